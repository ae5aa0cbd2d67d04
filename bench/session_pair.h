// Helpers shared by the benchmarks that run two stream sessions on loopback.
#pragma once

#include <time.h>

#include <cstdint>
#include <string>

#include "stream/session/session.h"
#include "stream/net/udp_socket.h"

namespace kx::stream::bench {

// CPU time of the whole process (every session thread), in seconds.
inline double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A port that was free a moment ago (a session binds the port it is given).
inline uint16_t FreePort() {
  UdpSocket probe;
  std::string error;
  return probe.open(0, error) ? probe.boundPort() : 0;
}

// One end of a pair: distinct direction keys, path-MTU probing off so the
// datagram size stays put during a measurement.
inline SessionConfig PairConfig(Role role, uint32_t connId) {
  SessionConfig c;
  c.role = role;
  c.connId = connId;
  c.hostToViewer.fill(0x11);
  c.viewerToHost.fill(0x22);
  c.probeMtu = false;
  return c;
}

}  // namespace kx::stream::bench
