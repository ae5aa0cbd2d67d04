// The relay peer: the same bytes as BM_Relay in hub_bench.cpp (a TLS
// ClientHello naming the gate, then bulk bytes, 1 or 16 streams) through
// haproxy in TCP mode, which waits for the ClientHello, routes by its server
// name and passes the stream through to a sink that reads it. The hub seals
// every byte into a gate link on top of this; haproxy only copies.
//
// haproxy runs from PATH as a child process with a configuration written
// here (nbthread 1, and 8 for comparison); its CPU is the child process's
// CPU clock. Without haproxy the cases are skipped with a message.
//
// Not part of CI: build with the plain build and run
//   build/bench/bench_hub_peer_bench

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud/selftest/fake_gate.h"
#include "hub_rig.h"

namespace {

using namespace kx::cloud::bench;

constexpr size_t kTransferBytes = size_t(256) << 20;
constexpr int kStartMs = 5000;
constexpr int kAcceptMs = 10000;

// The path of an executable `name` on PATH, or "".
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// A listening TCP socket on 127.0.0.1 and an ephemeral port.
int Listen(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(fd, 64) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Fail("listen on 127.0.0.1");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// A port that was free a moment ago, for the peer to bind.
uint16_t FreeTcpPort() {
  uint16_t port = 0;
  ::close(Listen(port));
  return port;
}

// haproxy routing the gate's host name to the sink, as a child process.
struct Peer {
  std::string dir = TempDir();
  pid_t pid = -1;
  uint16_t port = FreeTcpPort();
  uint16_t sinkPort = 0;
  int sink = Listen(sinkPort);
  clockid_t clock{};

  Peer(const std::string& binary, int threads) {
    const std::string config = dir + "/relay.cfg";
    std::ofstream(config) << "global\n"
                          << "    nbthread " << threads << "\n"
                          << "    maxconn 1000\n"
                          << "defaults\n"
                          << "    mode tcp\n"
                          << "    timeout connect 5s\n"
                          << "    timeout client 60s\n"
                          << "    timeout server 60s\n"
                          << "frontend relay\n"
                          << "    bind 127.0.0.1:" << port << "\n"
                          << "    tcp-request inspect-delay 5s\n"
                          << "    tcp-request content accept if { req_ssl_hello_type 1 }\n"
                          << "    use_backend gate if { req_ssl_sni -i " << GateHost(0) << " }\n"
                          << "backend gate\n"
                          << "    server sink 127.0.0.1:" << sinkPort << "\n";
    const std::string log = dir + "/haproxy.log";
    pid = ::fork();
    if (pid == 0) {
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      ::execl(binary.c_str(), "haproxy", "-db", "-f", config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid < 0) Fail("fork");
    if (::clock_getcpuclockid(pid, &clock) != 0) Fail("clock_getcpuclockid of haproxy");
    const bool up = kx::cloud::WaitUntil(
        [&] {
          const int fd = kx::cloud::ConnectLoopback(port);
          if (fd >= 0) ::close(fd);
          return fd >= 0;
        },
        kStartMs);
    if (!up) {
      std::ifstream in(log);
      Fail("haproxy did not start:\n" + std::string(std::istreambuf_iterator<char>(in), {}));
    }
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(sink);
    std::filesystem::remove_all(dir);
  }

  // The sink's end of `n` routed streams.
  std::vector<int> acceptStreams(int n) {
    std::vector<int> fds;
    pollfd p{sink, POLLIN, 0};
    while (int(fds.size()) < n) {
      if (::poll(&p, 1, kAcceptMs) != 1) Fail("haproxy routed no stream to the sink");
      const int fd = ::accept4(sink, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) Fail("accept on the sink");
      fds.push_back(fd);
    }
    return fds;
  }
};

// Client sockets -> haproxy (`threads` threads) -> sink, `streams` at once.
void BM_PeerRelay(benchmark::State& state) {
  const int streams = int(state.range(0));
  const int threads = int(state.range(1));
  const std::string binary = FindOnPath("haproxy");
  if (binary.empty()) {
    state.SkipWithError("haproxy is not installed: no peer figures");
    return;
  }
  Peer peer(binary, threads);
  const size_t perStream = kTransferBytes / size_t(streams);
  const Bytes hello = kx::cloud::BuildClientHello(GateHost(0));

  double cpu = 0, sinkCpu = 0, secs = 0;
  for (auto _ : state) {
    const std::vector<int> clients = DialClients(peer.port, streams, hello);
    const std::vector<int> sunk = peer.acceptStreams(streams);
    // The hellos arrive before the clock starts, as in BM_Relay.
    DrainAll(sunk, hello.size() * size_t(streams));

    const auto begin = std::chrono::steady_clock::now();
    const double cpuBegin = CpuSeconds(peer.clock);
    const double sinkBegin = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    std::vector<std::thread> writers = StartWriters(clients, perStream);
    DrainAll(sunk, kTransferBytes);
    const double took = Seconds(begin);
    cpu += CpuSeconds(peer.clock) - cpuBegin;
    sinkCpu += CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - sinkBegin;
    secs += took;
    state.SetIterationTime(took);
    for (auto& w : writers) w.join();
    for (int fd : clients) ::close(fd);
    for (int fd : sunk) ::close(fd);
  }
  const double bytes = double(state.iterations()) * double(kTransferBytes);
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["MiB_s"] = bytes / double(kMiB) / secs;
  state.counters["peer_cpu_s_per_GiB"] = cpu / (bytes / kGiB);
  // Cores' worth of CPU the peer used while relaying (1 thread: at most 1).
  state.counters["peer_busy"] = cpu / secs;
  state.counters["sink_busy"] = sinkCpu / secs;
}
BENCHMARK(BM_PeerRelay)
    ->ArgNames({"streams", "threads"})
    ->Args({1, 1})
    ->Args({16, 1})
    ->Args({16, 8})
    ->Iterations(1)
    ->Repetitions(5)
    ->DisplayAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
