// Channel-2 goodput between two stream sessions on loopback, beside a bare
// loop that moves the same bytes as 1200-byte UDP datagrams between two
// sockets in the same run. Reports goodput, the ramp time to 90 % of the
// cap, goodput after that ramp, and process CPU time per MiB (both sessions' threads together; the
// bare loop's sender and receiver together).
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "stream/session/clock.h"
#include "stream/session/session.h"
#include "stream/net/udp_socket.h"
#include "session_pair.h"

namespace {

using namespace kx::stream;
using kx::stream::bench::FreePort;
using kx::stream::bench::ProcessCpuSeconds;

constexpr uint32_t kConnId = 0xBE5C0002;
constexpr size_t kMessage = 1048576;
constexpr size_t kMiB = 1048576;

SessionConfig Config(Role role) { return kx::stream::bench::PairConfig(role, kConnId); }

Endpoint LoopbackPort(uint16_t port) {
  Endpoint e;
  ParseEndpoint("127.0.0.1", port, e);
  return e;
}

// range(0): file-rate limit in Mbit/s (0: the default cap of 400); range(1):
// MiB moved per iteration.
void BM_Channel2Goodput(benchmark::State& state) {
  const uint32_t limit = static_cast<uint32_t>(state.range(0)) * 1000000;
  const size_t mib = static_cast<size_t>(state.range(1));
  const uint32_t cap = limit == 0 ? 400000000 : limit;
  double seconds = 0, cpu = 0, ramp = 0, steadyBits = 0, steadySeconds = 0;
  for (auto _ : state) {
    std::atomic<uint64_t> received{0};
    Session host, viewer;
    Session::Callbacks hostCallbacks;
    hostCallbacks.onMessage = [&](uint8_t channel, const uint8_t*, size_t len) {
      if (channel == 2) received += len;
    };
    std::string error;
    SessionConfig h = Config(Role::Host);
    h.localPort = FreePort();
    if (!host.start(h, hostCallbacks, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    SessionConfig v = Config(Role::Viewer);
    v.candidates = {LoopbackPort(h.localPort)};
    v.fileRateLimit = limit;
    if (!viewer.start(v, {}, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    while (viewer.state() == SessionState::Connecting) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<uint8_t> message(kMessage, 0x5A);
    double cpu0 = ProcessCpuSeconds();
    int64_t t0 = NowUs();
    for (size_t i = 0; i < mib; i++) viewer.send(2, message.data(), message.size());
    int64_t rampAt = 0;
    uint64_t atRamp = 0;
    int64_t deadline = t0 + 120000000;
    while (received.load() < mib * kMiB && NowUs() < deadline) {
      if (rampAt == 0 && viewer.stats().bulkRate >= 0.9 * cap) {
        rampAt = NowUs();
        atRamp = received.load();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int64_t end = NowUs();
    seconds += static_cast<double>(end - t0) / 1e6;
    if (rampAt != 0 && end > rampAt) {
      steadyBits += static_cast<double>(received.load() - atRamp) * 8;
      steadySeconds += static_cast<double>(end - rampAt) / 1e6;
    }
    cpu += ProcessCpuSeconds() - cpu0;
    ramp += rampAt == 0 ? -1 : static_cast<double>(rampAt - t0) / 1e6;
  }
  double iterations = static_cast<double>(state.iterations());
  state.counters["goodput_Mbit_s"] = static_cast<double>(mib * kMiB) * 8 * iterations / seconds / 1e6;
  state.counters["ramp_s"] = ramp / iterations;
  state.counters["after_ramp_Mbit_s"] = steadySeconds > 0 ? steadyBits / steadySeconds / 1e6 : 0;
  state.counters["cpu_ms_per_MiB"] = cpu * 1000 / (static_cast<double>(mib) * iterations);
}
BENCHMARK(BM_Channel2Goodput)->Args({0, 256})->Args({100, 64})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The same bytes as 1200-byte datagrams from one socket to another, the
// receiver on a thread of its own; no sealing, no pacing, no acknowledgement.
void BM_BareUdpLoop(benchmark::State& state) {
  const size_t mib = static_cast<size_t>(state.range(0));
  const size_t total = mib * kMiB;
  double seconds = 0, cpu = 0;
  uint64_t got = 0;
  for (auto _ : state) {
    UdpSocket a, b;
    std::string error;
    if (!a.open(0, error) || !b.open(0, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    std::atomic<bool> done{false};
    std::atomic<uint64_t> bytes{0};
    std::thread receiver([&] {
      uint8_t buffer[2048];
      Endpoint from;
      while (!done) {
        int n = b.recvFrom(buffer, sizeof buffer, from, 5);
        if (n > 0) bytes += static_cast<uint64_t>(n);
      }
    });
    std::vector<uint8_t> datagram(1200, 0x5A);
    Endpoint to = LoopbackPort(b.boundPort());
    double cpu0 = ProcessCpuSeconds();
    int64_t t0 = NowUs();
    for (size_t sent = 0; sent < total; sent += datagram.size()) {
      // Hold back while the receiver is far behind: loopback drops what
      // overflows the buffer, and lost bytes would flatter the loop.
      while (sent - bytes.load() > 4 * kMiB) std::this_thread::yield();
      a.sendTo(to, datagram.data(), datagram.size());
    }
    while (bytes.load() + datagram.size() < total && NowUs() - t0 < 60000000) std::this_thread::yield();
    seconds += static_cast<double>(NowUs() - t0) / 1e6;
    cpu += ProcessCpuSeconds() - cpu0;
    got += bytes.load();
    done = true;
    receiver.join();
  }
  double iterations = static_cast<double>(state.iterations());
  state.counters["goodput_Mbit_s"] = static_cast<double>(got) * 8 / seconds / 1e6;
  state.counters["cpu_ms_per_MiB"] = cpu * 1000 / (static_cast<double>(mib) * iterations);
}
BENCHMARK(BM_BareUdpLoop)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
