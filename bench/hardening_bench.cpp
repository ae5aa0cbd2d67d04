// How the hub answers while hostile connections are held:
// - `status` over the control socket, and a routed ClientHello (connect, send
//   the hello, read it back from a gate that echoes it), while one address
//   holds N silent public connections, against none held;
// - `status` while 16 addresses hold 256 each, so the connection table is
//   full and only the control socket's own budget lets an operator in.
//
// The stalled connections are opened once per case and kept silent; the
// hub's handshake limit is raised for the run so that they stay as an
// attacker that reconnects would keep them.
//
// Not part of CI: build with the plain build and run
//   build/bench/bench_hardening_bench

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "cloud/cli/cli.h"
#include "cloud/hub/hub.h"
#include "cloud/selftest/fake_gate.h"
#include "cloud/selftest/util.h"
#include "stream/net/tcp_socket.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kx::net::Socket;

constexpr int kWaitMs = 10000;
constexpr int kWanted = 4096;
// Descriptors the benchmark needs besides the held connections (hub
// listeners, the gate link, logs, the measured connections).
constexpr int kSpareFds = 128;
constexpr char kSuffix[] = "gw.example.net";
constexpr char kAttacker[] = "127.0.0.1";
constexpr char kUser[] = "127.0.0.2";
// Far beyond the run, so held connections are not timed out mid-case.
constexpr int32_t kHoldLimitMs = 3600 * 1000;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "hardening bench: %s\n", what.c_str());
  std::abort();
}

// Raises the soft descriptor limit to the hard one; returns how many
// stalled connections fit (kWanted, or fewer when the hard limit is low).
int HeldThatFit() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // Each held connection costs the client end, and the hub end while held.
  const long fit = (long(lim.rlim_cur) - kSpareFds) / 2;
  if (fit < kWanted) {
    std::fprintf(stderr, "hardening bench: descriptor limit %ld: holding %ld instead of %d\n",
                 long(lim.rlim_cur), fit, kWanted);
  }
  return int(std::max(0L, std::min<long>(fit, kWanted)));
}

// A connected TCP socket from the given loopback address; -1 on failure.
int DialFrom(const char* from, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A hub with one linked gate that echoes every stream, and the silent
// connections of the case.
struct Scene {
  std::string dir;
  std::unique_ptr<kx::cloud::Hub> hub = std::make_unique<kx::cloud::Hub>();
  std::thread loop;
  std::unique_ptr<kx::cloud::FakeGate> gate;
  std::vector<int> held;  // silent connections the hub still holds
  int dialled = 0;
  size_t dropped = 0;

  // `count` silent connections spread evenly over `addresses` loopback
  // addresses 127.0.1.x.
  Scene(int count, int addresses) {
    kx::logMinLevel = int(kx::LogLevel::Error);
    dir = (std::filesystem::temp_directory_path() / "kxhardenXXXXXX").string();
    if (!::mkdtemp(dir.data())) Fail("mkdtemp");
    kx::cloud::HubConfig config;
    config.port = 0;
    config.bind = "127.0.0.1";
    config.domainSuffix = kSuffix;
    config.stateDir = dir;
    hub->handshakeLimitMs = kHoldLimitMs;
    std::string error;
    if (!hub->start(config, error)) Fail(error);
    loop = std::thread([this] { hub->run(); });

    gate = std::make_unique<kx::cloud::FakeGate>(hub->boundPort);
    kx::json::Value reply;
    const std::string code =
        hub->command(kx::cloud::JsonObject({{"cmd", "code"}, {"label", "bench"}})).get("code").asString();
    if (!gate->claim(code, reply, error) || !gate->connectAndLink(error)) Fail(error);

    const size_t tableBefore = hub->snapshot().connections;
    for (int i = 0; i < count; ++i) {
      std::string from = addresses == 1 ? kAttacker : "127.0.1." + std::to_string(1 + i % addresses);
      int fd = DialFrom(from.c_str(), hub->boundPort);
      if (fd < 0) Fail("dial a stalled connection");
      held.push_back(fd);
    }
    // Every dial is either in the hub's table or was closed by it at once
    // (beyond the per-address cap); wait until the hub has taken in the
    // whole load, then let go of what it closed.
    if (!kx::cloud::WaitUntil(
            [&] { return hub->snapshot().connections - tableBefore + dropClosed() >= size_t(count); },
            kWaitMs)) {
      Fail("the hub did not take in every stalled connection");
    }
    dialled = count;
  }
  // Closes and forgets the held connections the hub has closed; returns how
  // many were dropped so far.
  size_t dropClosed() {
    std::vector<pollfd> fds;
    for (int fd : held) fds.push_back({fd, POLLIN | POLLRDHUP, 0});
    if (!fds.empty() && ::poll(fds.data(), fds.size(), 0) > 0) {
      std::vector<int> open;
      for (const pollfd& p : fds) {
        if (p.revents != 0) {
          ::close(p.fd);
          ++dropped;
        } else {
          open.push_back(p.fd);
        }
      }
      held.swap(open);
    }
    return dropped;
  }
  ~Scene() {
    for (int fd : held) ::close(fd);
    gate->disconnect();
    hub->stop();
    loop.join();
    hub.reset();
    std::filesystem::remove_all(dir);
  }
  // Connections in the hub's table, the gate link included.
  double tableSize() { return double(hub->snapshot().connections); }
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// One `status` request on the control socket, as the command line asks it.
void BM_ControlStatus(benchmark::State& state) {
  const int fit = HeldThatFit();
  const int wanted = int(state.range(0));
  Scene scene(std::min(wanted, fit), int(state.range(1)));
  const kx::json::Value request = kx::cloud::JsonObject({{"cmd", "status"}});
  for (auto _ : state) {
    kx::json::Value reply;
    std::string error;
    auto begin = std::chrono::steady_clock::now();
    if (!ControlRequest(scene.dir, request, reply, error)) Fail("status: " + error);
    state.SetIterationTime(Seconds(begin));
    if (!reply.get("ok").asBool()) Fail("status refused: " + reply.dump());
  }
  state.counters["dialled"] = double(scene.dialled);
  state.counters["held"] = double(scene.held.size());
  state.counters["hub_table"] = scene.tableSize();
}
BENCHMARK(BM_ControlStatus)
    ->ArgNames({"held", "addrs"})
    ->Args({0, 1})
    ->Args({kWanted, 1})
    ->Args({kWanted, 16})
    ->Iterations(500)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// Connect from another address, send a ClientHello naming the gate, read
// the gate's echo of it back: the hub routed and opened a stream.
void BM_RoutedClientHello(benchmark::State& state) {
  const int fit = HeldThatFit();
  Scene scene(std::min(int(state.range(0)), fit), 1);
  const Bytes hello = kx::cloud::BuildClientHello(scene.gate->gateIdHex + "." + kSuffix);
  Bytes echo(hello.size());
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    Socket client(DialFrom(kUser, scene.hub->boundPort));
    if (client.fd < 0) Fail("dial the routed client");
    if (!client.sendAll(hello.data(), hello.size())) Fail("send the hello");
    for (size_t got = 0; got < echo.size();) {
      if (client.waitReadable(kWaitMs) != 1) Fail("no echo of the hello");
      const int n = client.recv(echo.data() + got, echo.size() - got);
      if (n <= 0) Fail("the routed connection closed");
      got += size_t(n);
    }
    state.SetIterationTime(Seconds(begin));
    client.close();
    // The next round starts with the stream gone, as the first one did.
    if (!kx::cloud::WaitUntil([&] { return scene.hub->snapshot().streams == 0; }, kWaitMs)) {
      Fail("the stream did not end");
    }
  }
  state.counters["dialled"] = double(scene.dialled);
  state.counters["held"] = double(scene.held.size());
  state.counters["hub_table"] = scene.tableSize();
}
BENCHMARK(BM_RoutedClientHello)
    ->ArgNames({"held"})
    ->Arg(0)
    ->Arg(kWanted)
    ->Iterations(500)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
