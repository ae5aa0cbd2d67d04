// File transfer throughput on loopback: one file (256 MiB, or
// KX_BENCH_FILE_MIB) from one stream session to another, uncapped and at a
// 100 Mbit/s file-rate limit, beside a plain TCP loopback copy of the same
// file written to disk the same way, and beside channel 2 alone: the same
// bytes handed to Session::send on channel 2 the way file transfer hands
// them over (32 KiB messages, under 768 KiB queued), with no file read or
// written. The receiving side runs in a child process, so each side's CPU
// time is its own process's. Channel 2 starts at 2 Mbit/s and climbs, so
// goodput and CPU are also reported from the moment its rate reached 90 %
// of the cap ("after the ramp").
//
// Not part of CI: build with the plain build and run
//   build/bench/bench_file_transfer_bench

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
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
using Clock = std::chrono::steady_clock;

constexpr uint32_t kConnId = 0x0BE4C0DE;
constexpr size_t kDefaultFileMiB = 256;
constexpr double kMiB = 1048576.0;
constexpr auto kConnectLimit = std::chrono::seconds(30);
constexpr auto kTransferLimit = std::chrono::hours(2);
constexpr size_t kCopyChunk = 262144;
constexpr uint32_t kDefaultCap = 400000000;
// What file transfer's sender does: 32 KiB of file per message, topped up
// while less than 768 KiB wait in the session.
constexpr size_t kChannel2Message = 32768;
constexpr uint64_t kChannel2Queue = 786431;
// The sender's look at its rate and progress, and the receiver's at its own.
constexpr auto kSenderPoll = std::chrono::milliseconds(2);
constexpr auto kReceiverPoll = std::chrono::milliseconds(5);
constexpr int kDefaultRuns = 5;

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

bool WaitUntil(const std::function<bool()>& done, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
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

enum class Way { File, Channel2 };

// Between the sender and the receiving child (shared memory).
struct Shared {
  std::atomic<int> ready{0};         // 1: listening, -1: failed
  std::atomic<uint64_t> received{0};  // payload bytes the receiver has
  std::atomic<int> ramped{0};        // set by the sender at the ramp
  std::atomic<int> abandon{0};       // set by the sender when it gives up
  std::atomic<double> cpuAtRamp{-1};
  std::atomic<double> cpu{0};        // from start to the receiver's end
};

// The receiving host. File: into a folder of its own, done when the file is
// written; channel 2: done when every byte has arrived.
[[noreturn]] void RunReceiver(Shared* shared, Way way, uint16_t port) {
  const double cpu0 = CpuSeconds();
  const uint64_t total = FileBytes();
  SessionConfig config = Config(Role::Host);
  config.localPort = port;
  auto noteRamp = [&] {
    if (shared->ramped.load() != 0 && shared->cpuAtRamp.load() < 0) {
      shared->cpuAtRamp = CpuSeconds() - cpu0;
    }
  };
  const auto deadline = Clock::now() + kTransferLimit;
  if (way == Way::File) {
    End host;
    FileTransferOptions options;
    options.incomingDir = WorkDir() / ("in-" + std::to_string(getpid()));
    options.acceptIncoming = true;
    options.maxIncoming = 1;
    shared->ready = 1;
    if (!host.start(config, Role::Host, options)) _exit(2);
    for (;;) {
      const FileTransferStatus s = host.transfer.status();
      shared->received = s.bytesReceived;
      noteRamp();
      if (s.doneCount + s.failedCount > 0 || shared->abandon.load() != 0 || Clock::now() > deadline) break;
      std::this_thread::sleep_for(kReceiverPoll);
    }
    shared->cpu = CpuSeconds() - cpu0;
    fs::remove_all(options.incomingDir);
  } else {
    Session host;
    Session::Callbacks callbacks;
    callbacks.onMessage = [shared](uint8_t channel, const uint8_t*, size_t len) {
      if (channel == 2) shared->received += len;
    };
    std::string error;
    if (!host.start(config, callbacks, error)) {
      shared->ready = -1;
      _exit(1);
    }
    shared->ready = 1;
    for (;;) {
      noteRamp();
      if (shared->received.load() >= total || shared->abandon.load() != 0 || Clock::now() > deadline) break;
      std::this_thread::sleep_for(kReceiverPoll);
    }
    shared->cpu = CpuSeconds() - cpu0;
    host.stop(0);
  }
  _exit(0);
}

struct Run {
  bool ok = false;
  double seconds = 0;  // from the first byte handed over to the sender's end
  double rampSeconds = -1;
  double afterRampMbit = 0;
  double senderCpu = 0;  // seconds, whole run
  double receiverCpu = 0;
  double senderMsPerMiBAfterRamp = 0;
  double receiverMsPerMiBAfterRamp = 0;
  double retransmissions = 0;
};

// The sending viewer: a file transfer over its session, or the session
// alone (channel 2 has no peer transfer to wait for then).
struct Sender {
  std::unique_ptr<End> file;
  Session plain;
  Session& session() { return file ? file->session : plain; }

  bool start(Way way, uint16_t port) {
    SessionConfig config = Config(Role::Viewer);
    Endpoint host;
    ParseEndpoint("127.0.0.1", port, host);
    config.candidates = {host};
    if (way == Way::File) {
      file = std::make_unique<End>();
      FileTransferOptions options;
      options.sendEnabled = true;
      return file->start(config, Role::Viewer, options);
    }
    std::string error;
    return plain.start(config, {}, error) &&
           WaitUntil([&] { return plain.state() == SessionState::Connected; }, kConnectLimit);
  }
  ~Sender() { plain.stop(0); }
};

// One transfer of FileBytes() from a viewer in this process to a host in a
// child, at `limit` bit/s (0: the session's cap). The sender's end: the
// file's result has come back, or every byte of channel 2 has arrived.
Run Transfer(Way way, uint32_t limit) {
  Run run;
  const uint32_t cap = limit == 0 ? kDefaultCap : limit;
  const uint64_t total = FileBytes();
  auto* shared = static_cast<Shared*>(
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (shared == MAP_FAILED) return run;
  new (shared) Shared;
  const uint16_t port = FreeUdpPort();
  const pid_t pid = fork();
  if (pid == 0) RunReceiver(shared, way, port);
  while (shared->ready.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  double mibAfterRamp = 0;
  bool finished = false;
  if (shared->ready.load() == 1) {
    Sender viewer;
    if (viewer.start(way, port)) {
      Session& session = viewer.session();
      session.setFileRateLimit(limit);
      const std::vector<uint8_t> message(kChannel2Message, 0x5A);
      uint64_t handed = 0;
      const double cpu0 = CpuSeconds();
      const auto t0 = Clock::now();
      auto rampAt = Clock::time_point{}, allIn = Clock::time_point{};
      uint64_t atRamp = 0;
      double cpuAtRamp = 0;
      if (way == Way::File) viewer.file->transfer.sendFiles({SourceFile()});
      for (;;) {
        if (way == Way::Channel2) {
          while (handed < total && session.bulkBytesPending() <= kChannel2Queue) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kChannel2Message, total - handed));
            session.send(2, message.data(), n);
            handed += n;
          }
        }
        const uint64_t got = shared->received.load();
        if (rampAt == Clock::time_point{} && session.stats().bulkRate >= 0.9 * cap) {
          rampAt = Clock::now();
          atRamp = got;
          cpuAtRamp = CpuSeconds() - cpu0;
          shared->ramped = 1;
        }
        if (got >= total && allIn == Clock::time_point{}) allIn = Clock::now();
        const bool done = way == Way::File ? viewer.file->transfer.status().doneCount > 0 : got >= total;
        if (done) finished = true;
        if (done || Clock::now() - t0 > kTransferLimit) break;
        std::this_thread::sleep_for(kSenderPoll);
      }
      const auto end = Clock::now();
      run.senderCpu = CpuSeconds() - cpu0;
      run.seconds = std::chrono::duration<double>(end - t0).count();
      if (allIn == Clock::time_point{}) allIn = end;
      if (rampAt != Clock::time_point{} && allIn > rampAt) {
        mibAfterRamp = static_cast<double>(total - atRamp) / kMiB;
        run.rampSeconds = std::chrono::duration<double>(rampAt - t0).count();
        run.afterRampMbit = static_cast<double>(total - atRamp) * 8 /
                            std::chrono::duration<double>(allIn - rampAt).count() / 1e6;
        run.senderMsPerMiBAfterRamp = (run.senderCpu - cpuAtRamp) * 1000 / mibAfterRamp;
      }
      run.retransmissions = static_cast<double>(session.stats().bulkRetransmissions);
    }
  }
  shared->abandon = 1;
  int status = 0;
  waitpid(pid, &status, 0);
  // The file's result can come back before the child's last look at its
  // own count; it has looked by the time it exits.
  run.ok = finished && shared->received.load() >= total;
  run.receiverCpu = shared->cpu.load();
  if (mibAfterRamp > 0 && shared->cpuAtRamp.load() >= 0) {
    run.receiverMsPerMiBAfterRamp = (run.receiverCpu - shared->cpuAtRamp.load()) * 1000 / mibAfterRamp;
  }
  munmap(shared, sizeof(Shared));
  return run;
}

void Report(benchmark::State& state, double seconds, double senderCpu, double receiverCpu) {
  const double mib = static_cast<double>(FileBytes()) / kMiB;
  state.SetIterationTime(seconds);
  state.counters["MB/s"] = static_cast<double>(FileBytes()) / 1e6 / seconds;
  state.counters["sender_cpu_ms_per_MiB"] = senderCpu * 1000 / mib;
  state.counters["receiver_cpu_ms_per_MiB"] = receiverCpu * 1000 / mib;
}

void ReportRamp(benchmark::State& state, const Run& run) {
  state.counters["ramp_s"] = run.rampSeconds;
  state.counters["after_ramp_Mbit_s"] = run.afterRampMbit;
  state.counters["sender_ms_per_MiB_after_ramp"] = run.senderMsPerMiBAfterRamp;
  state.counters["receiver_ms_per_MiB_after_ramp"] = run.receiverMsPerMiBAfterRamp;
}

void BM_FileTransferSessions(benchmark::State& state) {
  const uint32_t limit = static_cast<uint32_t>(state.range(0));
  SourceFile();
  for (auto _ : state) {
    const Run run = Transfer(Way::File, limit);
    if (!run.ok) return state.SkipWithError("the transfer did not finish");
    Report(state, run.seconds, run.senderCpu, run.receiverCpu);
    ReportRamp(state, run);
  }
}
// 0: the session's own cap; 100000000: 100 Mbit/s.
BENCHMARK(BM_FileTransferSessions)->Arg(0)->Arg(100000000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The file against channel 2 alone under the session's cap, each
// KX_BENCH_FILE_RUNS times (default 5), alternating and the order swapped
// every other time; medians, and each run on stderr. KX_BENCH_FILE_ONLY=file
// or channel2 runs one way alone (for a profile).
void BM_FileAgainstChannel2(benchmark::State& state) {
  const char* runsText = std::getenv("KX_BENCH_FILE_RUNS");
  const int runs = runsText != nullptr && std::atoi(runsText) > 0 ? std::atoi(runsText) : kDefaultRuns;
  const std::string only = std::getenv("KX_BENCH_FILE_ONLY") ? std::getenv("KX_BENCH_FILE_ONLY") : "";
  SourceFile();
  std::vector<Run> file, alone;
  for (auto _ : state) {
    for (int r = 0; r < runs; ++r) {
      for (int k = 0; k < 2; ++k) {
        const Way way = (k == 0) == (r % 2 == 0) ? Way::File : Way::Channel2;
        const char* name = way == Way::File ? "file" : "channel2";
        if (!only.empty() && only != name) continue;
        const Run run = Transfer(way, 0);
        if (!run.ok) return state.SkipWithError(way == Way::File ? "file run failed" : "channel-2 run failed");
        std::fprintf(stderr,
                     "run %d %-8s ramp %.2f s, after ramp %.0f Mbit/s, overall %.0f Mbit/s, "
                     "CPU per MiB after ramp sender %.2f ms receiver %.2f ms, whole run %.2f / %.2f ms, "
                     "retransmissions %.0f\n",
                     r + 1, name, run.rampSeconds, run.afterRampMbit,
                     static_cast<double>(FileBytes()) * 8 / run.seconds / 1e6, run.senderMsPerMiBAfterRamp,
                     run.receiverMsPerMiBAfterRamp, run.senderCpu * 1000 * kMiB / static_cast<double>(FileBytes()),
                     run.receiverCpu * 1000 * kMiB / static_cast<double>(FileBytes()), run.retransmissions);
        (way == Way::File ? file : alone).push_back(run);
      }
    }
  }
  auto median = [](const std::vector<Run>& v, double Run::*field) {
    std::vector<double> values;
    for (const Run& r : v) values.push_back(r.*field);
    return Median(values);
  };
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
  const double fileSender = median(file, &Run::senderMsPerMiBAfterRamp);
  const double fileReceiver = median(file, &Run::receiverMsPerMiBAfterRamp);
  const double aloneSender = median(alone, &Run::senderMsPerMiBAfterRamp);
  const double aloneReceiver = median(alone, &Run::receiverMsPerMiBAfterRamp);
  state.counters["file_after_ramp_Mbit_s"] = median(file, &Run::afterRampMbit);
  state.counters["ch2_after_ramp_Mbit_s"] = median(alone, &Run::afterRampMbit);
  state.counters["file_ramp_s"] = median(file, &Run::rampSeconds);
  state.counters["ch2_ramp_s"] = median(alone, &Run::rampSeconds);
  state.counters["file_sender_ms_per_MiB"] = fileSender;
  state.counters["ch2_sender_ms_per_MiB"] = aloneSender;
  state.counters["sender_ratio"] = ratio(fileSender, aloneSender);
  state.counters["file_receiver_ms_per_MiB"] = fileReceiver;
  state.counters["ch2_receiver_ms_per_MiB"] = aloneReceiver;
  state.counters["receiver_ratio"] = ratio(fileReceiver, aloneReceiver);
}
BENCHMARK(BM_FileAgainstChannel2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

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
