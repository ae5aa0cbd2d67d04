// The stream session against bare loops doing the same socket and cipher
// work, in one run: CPU per 1200-byte datagram sent and received (process
// CPU, both ends in this process), channel-0 round trip with and without a
// busy channel 2, and the connect time of a session pair once the process
// has connected one before.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bare_gcm.h"
#include "stream/session/session.h"
#include "stream/net/udp_socket.h"

namespace {

using kx::stream::kMinDatagramSize;
using kx::stream::kRecordOverhead;
using kx::stream::Role;
using kx::stream::Session;
using kx::stream::SessionConfig;
using kx::stream::SessionState;
using Clock = std::chrono::steady_clock;

constexpr size_t kDatagram = kMinDatagramSize;
// The largest unreliable payload that still fits one 1200-byte datagram.
constexpr size_t kUnreliablePayload = kDatagram - 45;
// At most this many unreliable records in flight, below the session's queue
// of 16 so none gives way; once there, the sender waits until no more than
// kUnreliableRefill are left, so it wakes once per batch, not per datagram.
constexpr uint64_t kUnreliableWindow = 12;
constexpr uint64_t kUnreliableRefill = 4;
constexpr size_t kPingBytes = 16;
constexpr size_t kBulkMessage = 1 << 20;
// Channel 2 is topped up to this much pending so it never runs dry.
constexpr uint64_t kBulkBacklog = 8u << 20;
// The channel-2 rate (bit/s) a busy round-trip run waits for first.
constexpr uint32_t kBusyBulkRate = 100000000;
constexpr auto kWaitBound = std::chrono::seconds(5);
constexpr int kPortAttempts = 20;
constexpr uint32_t kConnId = 0x5e55b0c4;

// ---- bare loops -------------------------------------------------------

// A blocking UDP socket on 127.0.0.1, port chosen by the system.
struct BareSocket {
  BareSocket() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
  }
  ~BareSocket() { close(fd); }
  BareSocket(const BareSocket&) = delete;
  BareSocket& operator=(const BareSocket&) = delete;

  bool sendTo(const BareSocket& to, const uint8_t* data, size_t len) const {
    return sendto(fd, data, len, 0, reinterpret_cast<const sockaddr*>(&to.address),
                  sizeof to.address) == static_cast<ssize_t>(len);
  }
  ssize_t receive(uint8_t* data, size_t capacity) const {
    return recvfrom(fd, data, capacity, 0, nullptr, nullptr);
  }

  int fd;
  sockaddr_in address{};
};

// Seal, sendto, recvfrom, open of one 1200-byte datagram per iteration.
void BM_BareDatagramLoop(benchmark::State& state) {
  const size_t n = kDatagram - kRecordOverhead;
  kx::bench::BareGcm gcm;
  BareSocket a, b;
  std::vector<uint8_t> packet(kDatagram, 0x5a), in(kDatagram + 64);
  uint64_t sequence = 0;
  for (auto _ : state) {
    kx::bench::WriteHeader(packet, ++sequence);
    gcm.seal(packet, n);
    if (!a.sendTo(b, packet.data(), packet.size()) ||
        b.receive(in.data(), in.size()) != static_cast<ssize_t>(kDatagram) ||
        !gcm.open(in.data(), n)) {
      state.SkipWithError("bare datagram lost or not opened");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDatagram));
}

struct Percentiles {
  double p50Us = 0;
  double p99Us = 0;
};

Percentiles Summarise(std::vector<double>& samplesUs) {
  if (samplesUs.empty()) return {};
  std::sort(samplesUs.begin(), samplesUs.end());
  auto at = [&](double q) { return samplesUs[static_cast<size_t>(q * (samplesUs.size() - 1))]; };
  return {at(0.50), at(0.99)};
}

void Report(benchmark::State& state, std::vector<double>& samplesUs) {
  Percentiles p = Summarise(samplesUs);
  state.counters["p50_us"] = p.p50Us;
  state.counters["p99_us"] = p.p99Us;
}

// A 16-byte ping echoed by a second thread, as the session's peer does.
void BM_BareUdpPingPong(benchmark::State& state) {
  BareSocket client, server;
  std::thread echo([&] {
    uint8_t buffer[64];
    for (;;) {
      ssize_t got = server.receive(buffer, sizeof buffer);
      if (got <= 0 || buffer[0] == 0xff) return;  // 0xff: stop
      server.sendTo(client, buffer, static_cast<size_t>(got));
    }
  });
  uint8_t ping[kPingBytes] = {}, pong[64];
  std::vector<double> samples;
  for (auto _ : state) {
    auto start = Clock::now();
    if (!client.sendTo(server, ping, sizeof ping) || client.receive(pong, sizeof pong) <= 0) {
      state.SkipWithError("bare ping lost");
      break;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ping[0] = 0xff;
  client.sendTo(server, ping, sizeof ping);
  echo.join();
  Report(state, samples);
}

// ---- sessions ---------------------------------------------------------

SessionConfig PairConfig(Role role) {
  SessionConfig config;
  config.role = role;
  config.connId = kConnId;
  for (size_t i = 0; i < config.hostToViewer.size(); ++i) {
    config.hostToViewer[i] = static_cast<uint8_t>(i + 1);
    config.viewerToHost[i] = static_cast<uint8_t>(0x80 + i);
  }
  // A fixed datagram size: probing would change what is measured midway.
  config.probeMtu = false;
  return config;
}

// What the callbacks of one side saw; the waits are bounded.
struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  bool connected = false;
  uint64_t unreliable = 0;
  uint64_t pongs = 0;
  Clock::time_point pongAt{};  // when the latest pong reached the callback

  template <typename Pred>
  bool waitFor(Pred pred) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kWaitBound, pred);
  }
  void bump(uint64_t Events::*counter) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++(this->*counter);
    }
    changed.notify_all();
  }
};

// A host and a viewer on loopback. The host echoes channel 0.
struct SessionPair {
  Events hostEvents, viewerEvents;  // outlive the sessions
  Session host, viewer;

  // False with the reason in `error`.
  bool connect(std::string& error) {
    Session::Callbacks hostCallbacks = callbacks(hostEvents);
    hostCallbacks.onMessage = [this](uint8_t channel, const uint8_t* data, size_t len) {
      if (channel == 0) host.send(0, data, len);
    };
    uint16_t port = startHost(hostCallbacks, error);
    if (port == 0) return false;
    SessionConfig config = PairConfig(Role::Viewer);
    kx::stream::Endpoint candidate;
    kx::stream::ParseEndpoint("127.0.0.1", port, candidate);
    config.candidates = {candidate};
    Session::Callbacks viewerCallbacks = callbacks(viewerEvents);
    viewerCallbacks.onMessage = [this](uint8_t channel, const uint8_t*, size_t) {
      if (channel != 0) return;
      const auto now = Clock::now();
      {
        std::lock_guard<std::mutex> lock(viewerEvents.mutex);
        viewerEvents.pongAt = now;
        ++viewerEvents.pongs;
      }
      viewerEvents.changed.notify_all();
    };
    if (!viewer.start(config, viewerCallbacks, error)) return false;
    auto up = [](Events& e) { return e.waitFor([&] { return e.connected; }); };
    if (!up(hostEvents) || !up(viewerEvents)) {
      error = "pair did not connect";
      return false;
    }
    return true;
  }

 private:
  static Session::Callbacks callbacks(Events& events) {
    Session::Callbacks c;
    c.onState = [&events](int state, const std::string&) {
      {
        std::lock_guard<std::mutex> lock(events.mutex);
        events.connected = state == static_cast<int>(SessionState::Connected);
      }
      events.changed.notify_all();
    };
    c.onUnreliable = [&events](uint32_t, uint64_t, uint8_t, const uint8_t*, size_t) {
      events.bump(&Events::unreliable);
    };
    return c;
  }

  // The host binds a fixed port the viewer must know: find a free one by
  // binding port 0 first, and try again when something takes it meanwhile.
  uint16_t startHost(const Session::Callbacks& callbacks, std::string& error) {
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
      kx::stream::UdpSocket probe;
      if (!probe.open(0, error)) return 0;
      SessionConfig config = PairConfig(Role::Host);
      config.localPort = probe.boundPort();
      probe.close();
      if (host.start(config, callbacks, error)) return config.localPort;
      if (error.rfind("bind(", 0) != 0) return 0;
    }
    return 0;
  }
};

// One unreliable record of 1155 bytes per 1200-byte datagram, viewer to
// host, at most kUnreliableWindow in flight. Process CPU per datagram
// includes both sessions' threads and whatever acknowledgements and pings
// they exchange meanwhile.
void BM_SessionDatagrams(benchmark::State& state) {
  SessionPair pair;
  std::string error;
  if (!pair.connect(error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<uint8_t> payload(kUnreliablePayload, 0x5a);
  Events& host = pair.hostEvents;
  uint64_t sent = 0, lost = 0;
  for (auto _ : state) {
    bool full;
    {
      std::lock_guard<std::mutex> lock(host.mutex);
      full = host.unreliable + lost + kUnreliableWindow <= sent;
    }
    if (full && !host.waitFor([&] { return host.unreliable + lost + kUnreliableRefill >= sent; })) {
      // Loopback drops only under memory pressure; count it and go on.
      std::lock_guard<std::mutex> lock(host.mutex);
      lost = sent - host.unreliable;
    }
    pair.viewer.sendUnreliable(1, sent, 0, payload.data(), payload.size());
    ++sent;
  }
  host.waitFor([&] { return host.unreliable + lost >= sent; });
  uint64_t received;
  {
    std::lock_guard<std::mutex> lock(host.mutex);
    received = host.unreliable;
  }
  state.SetItemsProcessed(static_cast<int64_t>(received));
  state.SetBytesProcessed(static_cast<int64_t>(received * kDatagram));
  state.counters["lost"] = static_cast<double>(sent - received);
  pair.viewer.stop(0);
  pair.host.stop(0);
}

// Channel-0 round trips (viewer -> host -> viewer, 16 bytes each way); with
// range(0) set, the viewer keeps channel 2 busy with 1 MiB messages at its
// rate limit meanwhile.
void BM_SessionChannel0RoundTrip(benchmark::State& state) {
  const bool busy = state.range(0) != 0;
  SessionPair pair;
  std::string error;
  if (!pair.connect(error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::atomic<bool> done{false};
  std::thread bulk;
  if (busy) {
    bulk = std::thread([&] {
      std::vector<uint8_t> message(kBulkMessage, 0xb5);
      while (!done.load()) {
        if (pair.viewer.bulkBytesPending() < kBulkBacklog) {
          pair.viewer.send(2, message.data(), message.size());
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
    // Let rate control take channel 2 up before sampling, within a bound.
    auto until = Clock::now() + kWaitBound;
    while (pair.viewer.stats().bulkRate < kBusyBulkRate && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  Events& viewer = pair.viewerEvents;
  uint8_t ping[kPingBytes] = {};
  std::vector<double> samples, arrivals;
  uint64_t expected = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    pair.viewer.send(0, ping, sizeof ping);
    ++expected;
    if (!viewer.waitFor([&] { return viewer.pongs >= expected; })) {
      state.SkipWithError("channel-0 echo did not come back");
      break;
    }
    const auto end = Clock::now();
    samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    std::lock_guard<std::mutex> lock(viewer.mutex);
    arrivals.push_back(std::chrono::duration<double, std::micro>(viewer.pongAt - start).count());
  }
  done = true;
  if (bulk.joinable()) bulk.join();
  kx::stream::SessionStats stats = pair.viewer.stats();
  state.counters["bulk_MB_sent"] = static_cast<double>(stats.bulkBytesSent) / 1e6;
  // Where rate control had taken channel 2 by the end: "busy" means
  // backlogged at that rate, not at the 400 Mbit/s cap.
  state.counters["bulk_Mbps"] = busy ? stats.bulkRate / 1e6 : 0;
  Report(state, samples);
  // The same round trips up to the viewer's callback, without the last
  // hand-over from the session's receive thread to the waiting thread.
  Percentiles atCallback = Summarise(arrivals);
  state.counters["callback_p50_us"] = atCallback.p50Us;
  state.counters["callback_p99_us"] = atCallback.p99Us;
  pair.viewer.stop(0);
  pair.host.stop(0);
}

// Time from the first start() to both ends Connected, for a pair after the
// first one the process connected (the first Hello of a process waits about
// 100 ms; later sessions do not).
void BM_SessionConnect(benchmark::State& state) {
  {
    SessionPair first;
    std::string error;
    if (!first.connect(error)) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  for (auto _ : state) {
    auto pair = std::make_unique<SessionPair>();
    std::string error;
    auto start = Clock::now();
    if (!pair->connect(error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    pair->viewer.stop(0);
    pair->host.stop(0);
  }
}

BENCHMARK(BM_BareDatagramLoop)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_SessionDatagrams)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_BareUdpPingPong)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_SessionChannel0RoundTrip)->Arg(0)->Arg(1)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_SessionConnect)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
