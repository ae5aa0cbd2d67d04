// Pieces shared by the hub benchmarks and the relay peer benchmark: gates
// written into a state directory, the gate's end of a real link, a hub
// running on its own thread, a sink that reads plain streams, and the CPU
// clocks the figures are taken from.
//
// Everything here aborts on a failure it cannot report: a benchmark whose
// setup broke has no figure worth printing.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/codec.h"
#include "base/json.h"
#include "cloud/hub/hub.h"
#include "cloud/link/frame.h"
#include "cloud/link/handshake.h"
#include "cloud/link/record_channel.h"
#include "cloud/selftest/util.h"

namespace kx::cloud::bench {

using Bytes = std::vector<uint8_t>;

inline constexpr char kSuffix[] = "gw.example.net";
inline constexpr size_t kChunk = 65536;
inline constexpr size_t kMiB = size_t(1) << 20;
inline constexpr double kGiB = double(size_t(1) << 30);

[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "hub bench: %s\n", what.c_str());
  std::abort();
}

inline std::string TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kxbenchXXXXXX").string();
  if (!::mkdtemp(tmpl.data())) Fail("mkdtemp");
  return tmpl;
}

inline double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// CPU seconds consumed so far on a thread's or a process's CPU clock.
inline double CpuSeconds(clockid_t clock) {
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) Fail("clock_gettime on a CPU clock");
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Raises the soft descriptor limit to the hard one; returns the new soft limit.
inline long RaiseFdLimit() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  ::getrlimit(RLIMIT_NOFILE, &lim);
  return long(lim.rlim_cur);
}

// Gate i's id (32 hex digits) and link secret, as written by WriteGates.
inline std::string GateId(int i) {
  Bytes id(16, 0);
  id[0] = 0xbe;
  id[13] = uint8_t(i >> 16);
  id[14] = uint8_t(i >> 8);
  id[15] = uint8_t(i);
  return kx::HexEncode(id, false);
}
inline Bytes Secret(int i) {
  Bytes s(32, uint8_t(i * 7 + 1));
  s[0] = uint8_t(i >> 8);
  s[1] = uint8_t(i >> 16);
  return s;
}

// A state.json in dir that knows gates 0 .. count-1.
inline void WriteGates(const std::string& dir, int count) {
  kx::json::Value gates(kx::json::Value::Type::Object);
  for (int i = 0; i < count; ++i) {
    kx::json::Value rec;
    rec.set("linkSecret", kx::HexEncode(Secret(i), false));
    gates.set(GateId(i), rec);
  }
  kx::json::Value state;
  state.set("gates", gates);
  state.set("codes", kx::json::Value(kx::json::Value::Type::Object));
  std::ofstream(dir + "/state.json") << state.dump() << "\n";
}

inline HubConfig Config(const std::string& dir) {
  HubConfig c;
  c.port = 0;
  c.bind = "127.0.0.1";
  c.domainSuffix = kSuffix;
  c.stateDir = dir;
  return c;
}

inline int Dial(uint16_t port) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) Fail("connect to 127.0.0.1:" + std::to_string(port));
  return fd;
}

inline bool ReadExact(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// The host name that routes a client to gate i.
inline std::string GateHost(int i) { return GateId(i) + "." + kSuffix; }

// The gate's end of a link.
struct GatePeer {
  int fd = -1;
  RecordChannel channel;

  GatePeer() = default;
  GatePeer(const GatePeer&) = delete;
  GatePeer& operator=(const GatePeer&) = delete;
  ~GatePeer() {
    if (fd >= 0) ::close(fd);
  }

  // Handshakes as gate `index` and says hello; the hub's welcome is not read.
  bool link(uint16_t port, int index) {
    fd = Dial(port);
    HandshakeClient hc;
    Bytes hello, finish, id;
    std::string err;
    kx::HexDecode(GateId(index), id);
    if (!hc.begin(HandshakeKind::Link, id, Secret(index), hello, err)) return false;
    if (!SendAll(fd, hello.data(), hello.size())) return false;
    Bytes sh(kServerHelloSize);
    if (!ReadExact(fd, sh.data(), sh.size())) return false;
    HandshakeResult result;
    if (!hc.onServerHello(sh.data(), finish, result, err)) return false;
    if (!channel.init(result, false, err)) return false;
    if (!SendAll(fd, finish.data(), finish.size())) return false;
    kx::json::Value msg;
    msg.set("t", "hello");
    msg.set("gateId", GateId(index));
    const std::string text = msg.dump();
    Bytes payload;
    AppendVarint(payload, text.size());
    payload.insert(payload.end(), text.begin(), text.end());
    return sendFrame(0, FrameType::Control, payload);
  }
  // link(), then reads up to the hub's first Control frame (the welcome).
  void linkAndAwaitWelcome(uint16_t port, int index) {
    if (!link(port, index)) Fail("link gate " + std::to_string(index));
    readFrames([](const Frame& f) { return f.type != FrameType::Control; });
  }
  bool sendFrame(uint32_t stream, FrameType type, const Bytes& payload) {
    Bytes frame, rec;
    AppendFrame(frame, stream, type, payload.data(), payload.size());
    if (!channel.send(frame.data(), frame.size(), rec)) return false;
    return SendAll(fd, rec.data(), rec.size());
  }
  // Reads until onFrame returns false.
  void readFrames(const std::function<bool(const Frame&)>& onFrame) {
    Bytes buf(kChunk);
    std::vector<Frame> frames;
    bool more = true;
    while (more) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) Fail("the hub closed a gate link");
      std::string err;
      const bool ok = channel.feed(buf.data(), size_t(n),
                                   [&](const uint8_t* p, size_t len) {
                                     if (!more) return;
                                     if (!ParseFrames(p, len, frames)) Fail("bad frames");
                                     for (const auto& f : frames) {
                                       if (more && !onFrame(f)) more = false;
                                     }
                                   },
                                   err);
      if (!ok) Fail("gate link: " + err);
    }
  }
};

// A hub on its own thread over a fresh state directory knowing `gates` gates.
// Link silence never closes a link here: idle gates stay silent for minutes.
struct RunningHub {
  std::string dir = TempDir();
  Hub hub;
  std::thread loop;

  explicit RunningHub(int gates, size_t maxConns = 4096) {
    WriteGates(dir, gates);
    hub.maxConns = maxConns;
    hub.pingAfterMs = 3600 * 1000;
    hub.silenceLimitMs = 2 * 3600 * 1000;
    std::string err;
    if (!hub.start(Config(dir), err)) Fail("hub start: " + err);
    loop = std::thread([this] { hub.run(); });
    // Named so a profile can be narrowed to the hub: perf report --comms kx-hub
    ::pthread_setname_np(loop.native_handle(), "kx-hub");
  }
  RunningHub(const RunningHub&) = delete;
  RunningHub& operator=(const RunningHub&) = delete;
  ~RunningHub() {
    hub.stop();
    loop.join();
    std::filesystem::remove_all(dir);
  }
  // The CPU clock of the loop thread, the only thread doing the hub's work.
  clockid_t loopClock() {
    clockid_t id{};
    if (::pthread_getcpuclockid(loop.native_handle(), &id) != 0) Fail("pthread_getcpuclockid");
    return id;
  }
};

// Connects `streams` clients to port and sends `hello` on each.
inline std::vector<int> DialClients(uint16_t port, int streams, const Bytes& hello) {
  std::vector<int> clients;
  for (int i = 0; i < streams; ++i) {
    clients.push_back(Dial(port));
    if (!SendAll(clients.back(), hello.data(), hello.size())) Fail("send a ClientHello");
  }
  return clients;
}

// One writer thread per client, each sending `perStream` bytes of a fixed
// pattern in kChunk pieces. Join the result.
inline std::vector<std::thread> StartWriters(const std::vector<int>& clients, size_t perStream) {
  std::vector<std::thread> writers;
  for (int fd : clients) {
    writers.emplace_back([fd, perStream] {
      const Bytes chunk(kChunk, 0x5a);
      for (size_t sent = 0; sent < perStream; sent += kChunk) {
        if (!SendAll(fd, chunk.data(), std::min(kChunk, perStream - sent))) Fail("client send");
      }
    });
  }
  return writers;
}

// Reads `total` bytes overall from the given sockets on the calling thread,
// as they come.
inline void DrainAll(const std::vector<int>& fds, size_t total) {
  std::vector<pollfd> set;
  for (int fd : fds) set.push_back({fd, POLLIN, 0});
  Bytes buf(4 * kChunk);
  for (size_t got = 0; got < total;) {
    if (::poll(set.data(), set.size(), 10000) <= 0) Fail("sink: no bytes for 10 s");
    for (pollfd& p : set) {
      if (p.revents == 0) continue;
      const ssize_t n = ::recv(p.fd, buf.data(), std::min(buf.size(), total - got), MSG_DONTWAIT);
      if (n == 0) Fail("sink: a stream ended early");
      if (n > 0) got += size_t(n);
      if (got == total) break;
    }
  }
}

}  // namespace kx::cloud::bench
