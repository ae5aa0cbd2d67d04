// Hub throughput, footprint and link-up time on loopback:
// - bytes relayed per second from client sockets through the hub and one
//   gate link to a gate that grants window as it reads, for 1 and 16
//   parallel streams, with no other links and with 4000 idle linked gates
//   (handshaken, said hello, silent), and the CPU time of the hub's loop
//   thread per GiB relayed; beside it a direct loopback socket copy;
// - resident memory of the hub per idle linked gate, with 2000 links (the
//   hub runs in a child process so the gates' own memory is not counted);
// - the time to link N gates one after another, each waiting for its
//   welcome before the next connects.
//
// The relay peer (the same bytes through another SNI-routing relay) is in
// hub_peer_bench.cpp. Not part of CI: build with the plain build and run
//   build/bench/bench_hub_bench

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "cloud/selftest/fake_gate.h"
#include "hub_rig.h"

namespace {

using namespace kx::cloud::bench;
using kx::cloud::Frame;
using kx::cloud::FrameType;

constexpr size_t kTransferBytes = size_t(256) << 20;
// The gate grants back what it read once this much is pending.
constexpr uint32_t kGrantEvery = 65536;
constexpr int kMemoryLinks = 2000;
constexpr int kIdleLinks = 4000;
// Room in the hub's table for the idle links, the relay gate and the clients.
constexpr size_t kMaxConns = 8192;
// Descriptors the process needs besides two per link (hub end, gate end).
constexpr long kSpareFds = 256;
constexpr int kWaitMs = 10000;

bool FdsFor(benchmark::State& state, int links) {
  if (RaiseFdLimit() < 2L * links + kSpareFds) {
    state.SkipWithError("descriptor limit too low for the links");
    return false;
  }
  return true;
}

// A hub, the gate the clients reach (gate 0) and `idle` silent linked gates.
// Kept from one repetition to the next while the idle count stays.
struct RelayScene {
  const int idle;
  RunningHub h;
  std::vector<std::unique_ptr<GatePeer>> idleGates;
  GatePeer gate;
  clockid_t hubClock;

  explicit RelayScene(int idleLinks) : idle(idleLinks), h(1 + idleLinks, kMaxConns) {
    for (int i = 1; i <= idle; ++i) {
      idleGates.push_back(std::make_unique<GatePeer>());
      idleGates.back()->linkAndAwaitWelcome(h.hub.boundPort, i);
    }
    gate.linkAndAwaitWelcome(h.hub.boundPort, 0);
    if (h.hub.snapshot().links != size_t(idle) + 1) Fail("not every gate is linked");
    hubClock = h.loopClock();
  }
};
std::unique_ptr<RelayScene> relayScene;

RelayScene& RelayWithIdle(int idle) {
  if (!relayScene || relayScene->idle != idle) {
    relayScene.reset();
    relayScene = std::make_unique<RelayScene>(idle);
  }
  return *relayScene;
}

// Client sockets -> hub -> one gate link -> gate, `streams` at once, beside
// `idle` silent links. Hub CPU is the loop thread's CPU clock.
void BM_Relay(benchmark::State& state) {
  kx::logMinLevel = int(kx::LogLevel::Warn);
  const int streams = int(state.range(0));
  const int idle = int(state.range(1));
  if (!FdsFor(state, idle + 1 + streams)) return;
  RelayScene& scene = RelayWithIdle(idle);
  GatePeer& gate = scene.gate;
  const uint16_t port = scene.h.hub.boundPort;
  const size_t perStream = kTransferBytes / size_t(streams);
  const Bytes hello = kx::cloud::BuildClientHello(GateHost(0));

  double cpu = 0, gateCpu = 0, secs = 0;
  for (auto _ : state) {
    const std::vector<int> clients = DialClients(port, streams, hello);
    // Collect the Opens and the hellos before the clock starts.
    size_t helloBytes = 0;
    gate.readFrames([&](const Frame& f) {
      if (f.type == FrameType::Data) helloBytes += f.length;
      return helloBytes < hello.size() * size_t(streams);
    });

    const auto begin = std::chrono::steady_clock::now();
    const double cpuBegin = CpuSeconds(scene.hubClock);
    const double gateBegin = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    std::vector<std::thread> writers = StartWriters(clients, perStream);
    size_t total = 0;
    std::map<uint32_t, uint32_t> pending;
    gate.readFrames([&](const Frame& f) {
      if (f.type != FrameType::Data) return true;
      total += f.length;
      uint32_t& p = pending[f.streamId];
      p += uint32_t(f.length);
      if (p >= kGrantEvery) {
        gate.sendFrame(f.streamId, FrameType::Window, kx::cloud::U32Payload(p));
        p = 0;
      }
      return total < kTransferBytes;
    });
    const double took = Seconds(begin);
    cpu += CpuSeconds(scene.hubClock) - cpuBegin;
    gateCpu += CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - gateBegin;
    secs += took;
    state.SetIterationTime(took);
    for (auto& w : writers) w.join();
    for (int fd : clients) ::close(fd);
    // Let the hub see the clients go before the next round.
    if (!kx::cloud::WaitUntil([&] { return scene.h.hub.snapshot().streams == 0; }, kWaitMs)) {
      Fail("the streams did not end");
    }
  }
  const double bytes = double(state.iterations()) * double(kTransferBytes);
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["MiB_s"] = bytes / double(kMiB) / secs;
  state.counters["hub_cpu_s_per_GiB"] = cpu / (bytes / kGiB);
  // Share of one core the loop thread used while relaying: near 1 means the
  // hub itself is the limit.
  state.counters["hub_busy"] = cpu / secs;
  // The same for the gate (this thread): near 1 means the gate is the limit.
  state.counters["gate_busy"] = gateCpu / secs;
  state.counters["idle_links"] = idle;
}
BENCHMARK(BM_Relay)
    ->ArgNames({"streams", "idle"})
    ->Args({1, 0})
    ->Args({16, 0})
    ->Args({1, kIdleLinks})
    ->Args({16, kIdleLinks})
    ->Iterations(1)
    ->Repetitions(5)
    ->DisplayAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same amount copied over `streams` plain loopback sockets.
void BM_DirectLoopback(benchmark::State& state) {
  relayScene.reset();
  const int streams = int(state.range(0));
  const size_t perStream = kTransferBytes / size_t(streams);
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::listen(listener, 64);
  socklen_t len = sizeof(addr);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const uint16_t port = ntohs(addr.sin_port);

  for (auto _ : state) {
    std::vector<int> out, in;
    for (int i = 0; i < streams; ++i) {
      out.push_back(Dial(port));
      in.push_back(::accept(listener, nullptr, nullptr));
    }
    const auto begin = std::chrono::steady_clock::now();
    std::vector<std::thread> threads = StartWriters(out, perStream);
    for (int fd : in) {
      threads.emplace_back([fd, perStream] {
        Bytes buf(kChunk);
        for (size_t got = 0; got < perStream;) {
          const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
          if (n <= 0) Fail("direct copy ended early");
          got += size_t(n);
        }
      });
    }
    for (auto& t : threads) t.join();
    state.SetIterationTime(Seconds(begin));
    for (int fd : out) ::close(fd);
    for (int fd : in) ::close(fd);
  }
  ::close(listener);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTransferBytes));
}
BENCHMARK(BM_DirectLoopback)->Arg(1)->Arg(16)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// Linking `n` gates one after another: from the first connect to the last
// welcome; each gate handshakes, says hello and waits for its welcome
// before the next one connects.
void BM_LinkGates(benchmark::State& state) {
  relayScene.reset();
  kx::logMinLevel = int(kx::LogLevel::Warn);
  const int n = int(state.range(0));
  if (!FdsFor(state, n)) return;
  for (auto _ : state) {
    RunningHub h(n, kMaxConns);
    std::vector<std::unique_ptr<GatePeer>> gates;
    gates.reserve(size_t(n));
    const clockid_t hubClock = h.loopClock();
    const auto begin = std::chrono::steady_clock::now();
    const double cpuBegin = CpuSeconds(hubClock);
    for (int i = 0; i < n; ++i) {
      gates.push_back(std::make_unique<GatePeer>());
      gates.back()->linkAndAwaitWelcome(h.hub.boundPort, i);
    }
    const double took = Seconds(begin);
    const double cpu = CpuSeconds(hubClock) - cpuBegin;
    state.SetIterationTime(took);
    if (h.hub.snapshot().links != size_t(n)) Fail("not every gate is linked");
    state.counters["us_per_link"] = took * 1e6 / n;
    // The hub's own share: the rest is the gates' handshakes and the wake-ups.
    state.counters["hub_cpu_us_per_link"] = cpu * 1e6 / n;
    gates.clear();
  }
}
BENCHMARK(BM_LinkGates)
    ->ArgName("gates")
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Iterations(1)
    ->Repetitions(3)
    ->DisplayAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

long RssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Resident memory of a hub holding kMemoryLinks idle links, per link.
void BM_IdleLinkMemory(benchmark::State& state) {
  relayScene.reset();
  if (!FdsFor(state, kMemoryLinks)) return;
  for (auto _ : state) {
    std::string dir = TempDir();
    WriteGates(dir, kMemoryLinks);
    int portPipe[2];
    if (::pipe(portPipe) != 0) Fail("pipe");
    pid_t child = ::fork();
    if (child == 0) {
      // The hub alone in its own process; its loop runs on this thread.
      kx::logMinLevel = int(kx::LogLevel::Warn);
      kx::cloud::Hub hub;
      std::string err;
      if (!hub.start(Config(dir), err)) ::_exit(1);
      uint16_t port = hub.boundPort;
      if (::write(portPipe[1], &port, sizeof(port)) != sizeof(port)) ::_exit(1);
      hub.run();
      ::_exit(0);
    }
    uint16_t port = 0;
    if (::read(portPipe[0], &port, sizeof(port)) != sizeof(port)) Fail("the hub child did not start");
    ::close(portPipe[0]);
    ::close(portPipe[1]);

    const long before = RssKb(child);
    std::vector<std::unique_ptr<GatePeer>> gates;
    for (int i = 0; i < kMemoryLinks; ++i) {
      gates.push_back(std::make_unique<GatePeer>());
      gates.back()->linkAndAwaitWelcome(port, i);
    }
    const long after = RssKb(child);
    state.counters["links"] = kMemoryLinks;
    state.counters["hub_rss_before_KB"] = double(before);
    state.counters["hub_rss_after_KB"] = double(after);
    state.counters["KB_per_link"] = double(after - before) / kMemoryLinks;

    gates.clear();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    std::filesystem::remove_all(dir);
  }
}
BENCHMARK(BM_IdleLinkMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
