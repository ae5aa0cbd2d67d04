// File transfer throughput on loopback: one file (256 MiB, or
// KX_BENCH_FILE_MIB) from one stream session to another, uncapped and at a
// 100 Mbit/s file-rate limit, beside a plain TCP loopback copy of the same
// file written to disk the same way. The receiving side runs in a child
// process, so each side's CPU time is its own process's.
//
// Not part of CI: build with the plain build and run
//   build/bench/bench_file_transfer_bench

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "stream/net/endpoint.h"
#include "stream/files/file_transfer.h"
#include "stream/session/session.h"

namespace {

namespace fs = std::filesystem;
using namespace kx::stream;

constexpr uint32_t kConnId = 0x0BE4C0DE;
constexpr size_t kDefaultFileMiB = 256;
constexpr double kMiB = 1048576.0;
constexpr auto kConnectLimit = std::chrono::seconds(30);
constexpr auto kTransferLimit = std::chrono::hours(2);
constexpr size_t kCopyChunk = 262144;

size_t FileBytes() {
  const char* env = std::getenv("KX_BENCH_FILE_MIB");
  const size_t mib = env != nullptr && std::atoi(env) > 0 ? static_cast<size_t>(std::atoi(env)) : kDefaultFileMiB;
  return mib * 1048576;
}

const fs::path& WorkDir() {
  static const fs::path dir = [] {
    std::string templ = (fs::temp_directory_path() / "kx-ft-bench-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    return fs::path(templ);
  }();
  return dir;
}

const fs::path& SourceFile() {
  static const fs::path file = [] {
    const fs::path p = WorkDir() / "source.bin";
    std::ofstream out(p, std::ios::binary);
    std::mt19937_64 gen(42);
    std::vector<uint64_t> block(kCopyChunk / 8);
    for (size_t done = 0; done < FileBytes(); done += kCopyChunk) {
      for (uint64_t& v : block) v = gen();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(kCopyChunk));
    }
    return p;
  }();
  return file;
}

double CpuSeconds() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

uint16_t FreeUdpPort() {
  const int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin6_port);
}

SessionConfig Config(Role role) {
  SessionConfig c;
  c.role = role;
  c.connId = kConnId;
  c.hostToViewer.fill(1);
  c.viewerToHost.fill(2);
  return c;
}

// One end: a session whose messages go to its transfer.
struct End {
  FileTransfer transfer;
  Session session;
  bool start(SessionConfig config, Role role, const FileTransferOptions& options) {
    Session::Callbacks cb;
    cb.onMessage = [this](uint8_t channel, const uint8_t* data, size_t len) {
      transfer.onChannelMessage(channel, data, len);
    };
    std::string error;
    if (!session.start(config, cb, error)) return false;
    if (!transfer.start(&session, role, options, nullptr)) return false;
    if (!WaitUntil([&] { return session.state() == SessionState::Connected; }, kConnectLimit)) return false;
    transfer.announce();
    return WaitUntil([&] { return transfer.status().peerKnown; }, kConnectLimit);
  }
  ~End() {
    transfer.stop();
    session.stop(0);
  }
};

// The receiving host in a child: writes its port, then its CPU seconds for
// the run, to `out`.
[[noreturn]] void RunReceiver(int out, uint16_t port) {
  const double cpu0 = CpuSeconds();
  {
    End host;
    FileTransferOptions options;
    options.incomingDir = WorkDir() / ("in-" + std::to_string(getpid()));
    options.acceptIncoming = true;
    options.maxIncoming = 1;
    SessionConfig config = Config(Role::Host);
    config.localPort = port;
    if (write(out, &port, sizeof port) != sizeof port) _exit(1);
    if (!host.start(config, Role::Host, options)) _exit(2);
    WaitUntil([&] { return host.transfer.status().doneCount + host.transfer.status().failedCount > 0; },
              kTransferLimit);
    fs::remove_all(options.incomingDir);
  }
  const double cpu = CpuSeconds() - cpu0;
  if (write(out, &cpu, sizeof cpu) != sizeof cpu) _exit(3);
  _exit(0);
}

void Report(benchmark::State& state, double seconds, double senderCpu, double receiverCpu) {
  const double mib = static_cast<double>(FileBytes()) / kMiB;
  state.SetIterationTime(seconds);
  state.counters["MB/s"] = static_cast<double>(FileBytes()) / 1e6 / seconds;
  state.counters["sender_cpu_ms_per_MiB"] = senderCpu * 1000 / mib;
  state.counters["receiver_cpu_ms_per_MiB"] = receiverCpu * 1000 / mib;
}

void BM_FileTransferSessions(benchmark::State& state) {
  const uint32_t limit = static_cast<uint32_t>(state.range(0));
  SourceFile();
  for (auto _ : state) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return state.SkipWithError("pipe");
    const uint16_t port = FreeUdpPort();
    const pid_t pid = fork();
    if (pid == 0) RunReceiver(pipeFds[1], port);
    uint16_t ready = 0;
    double receiverCpu = 0;
    bool ok = read(pipeFds[0], &ready, sizeof ready) == sizeof ready;
    double seconds = 0, senderCpu = 0;
    if (ok) {
      End viewer;
      SessionConfig config = Config(Role::Viewer);
      Endpoint host;
      ok = ParseEndpoint("127.0.0.1:" + std::to_string(ready), ready, host);
      config.candidates = {host};
      FileTransferOptions options;
      options.sendEnabled = true;
      ok = ok && viewer.start(config, Role::Viewer, options);
      if (ok) {
        viewer.session.setFileRateLimit(limit);
        const double cpu0 = CpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        viewer.transfer.sendFiles({SourceFile()});
        ok = WaitUntil([&] { return viewer.transfer.status().doneCount > 0; }, kTransferLimit);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        senderCpu = CpuSeconds() - cpu0;
      }
    }
    ok = ok && read(pipeFds[0], &receiverCpu, sizeof receiverCpu) == sizeof receiverCpu;
    int status = 0;
    waitpid(pid, &status, 0);
    close(pipeFds[0]);
    close(pipeFds[1]);
    if (!ok) return state.SkipWithError("the transfer did not finish");
    Report(state, seconds, senderCpu, receiverCpu);
  }
}
// 0: the session's own cap; 100000000: 100 Mbit/s.
BENCHMARK(BM_FileTransferSessions)->Arg(0)->Arg(100000000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TcpLoopbackCopy(benchmark::State& state) {
  SourceFile();
  for (auto _ : state) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 1);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return state.SkipWithError("pipe");
    const pid_t pid = fork();
    if (pid == 0) {
      const double cpu0 = CpuSeconds();
      const int conn = accept(listener, nullptr, nullptr);
      const fs::path target = WorkDir() / ("tcp-" + std::to_string(getpid()));
      {
        std::ofstream out(target, std::ios::binary);
        std::vector<char> buf(kCopyChunk);
        for (ssize_t n; (n = read(conn, buf.data(), buf.size())) > 0;) out.write(buf.data(), n);
      }
      fs::remove(target);
      const double cpu = CpuSeconds() - cpu0;
      _exit(write(pipeFds[1], &cpu, sizeof cpu) == sizeof cpu ? 0 : 1);
    }
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    const int conn = socket(AF_INET, SOCK_STREAM, 0);
    bool ok = connect(conn, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    std::ifstream in(SourceFile(), std::ios::binary);
    std::vector<char> buf(kCopyChunk);
    while (ok && in.read(buf.data(), static_cast<std::streamsize>(buf.size())).gcount() > 0) {
      const char* p = buf.data();
      for (ssize_t left = in.gcount(), n; ok && left > 0; left -= n, p += n) {
        n = write(conn, p, static_cast<size_t>(left));
        ok = n > 0;
      }
    }
    close(conn);
    double receiverCpu = 0;
    ok = read(pipeFds[0], &receiverCpu, sizeof receiverCpu) == sizeof receiverCpu && ok;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double senderCpu = CpuSeconds() - cpu0;
    int status = 0;
    waitpid(pid, &status, 0);
    close(pipeFds[0]);
    close(pipeFds[1]);
    close(listener);
    if (!ok) return state.SkipWithError("the copy failed");
    Report(state, seconds, senderCpu, receiverCpu);
  }
}
BENCHMARK(BM_TcpLoopbackCopy)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
