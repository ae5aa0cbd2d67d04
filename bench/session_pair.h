// Helpers shared by the benchmarks that run two stream sessions on loopback.
#pragma once

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include "stream/session/clock.h"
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

// The receiving host of a pair whose sender is the parent process, in the
// forked child: starts `host` with `config` on `port` (when it cannot, sets
// `ready` to -1 and ends the child), sets `ready` to 1, serves until the
// parent sets `finish` or `limitUs` has passed, and stops it.
inline void ServeUntilFinished(Session& host, SessionConfig config, uint16_t port,
                               Session::Callbacks callbacks, std::atomic<int>& ready,
                               const std::atomic<int>& finish, int64_t limitUs) {
  config.localPort = port;
  std::string error;
  if (!host.start(config, std::move(callbacks), error)) {
    ready = -1;
    _exit(1);
  }
  ready = 1;
  const int64_t deadline = NowUs() + limitUs;
  while (finish.load() == 0 && NowUs() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  host.stop(0);
}

}  // namespace kx::stream::bench
