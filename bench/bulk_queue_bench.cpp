// What a deep channel-2 queue costs the sender: 256 MiB handed to
// `Session::send` at once against the same 256 MiB fed so that at most
// 4 MiB wait unacknowledged, alternating in one run. The receiving host runs
// in a child process, so the sender's CPU time is its own process's: the
// session's two threads, and the feeding thread that copies the messages
// in (`Session::send`) and polls, reported apart. Medians over the runs.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "session_pair.h"
#include "stream/session/clock.h"
#include "stream/session/session.h"

namespace {

using namespace kx::stream;
using kx::stream::bench::FreePort;
using kx::stream::bench::ProcessCpuSeconds;
using kx::stream::bench::ServeUntilFinished;

constexpr uint32_t kConnId = 0xBE5C0003;
constexpr size_t kMiB = 1048576;
constexpr size_t kDefaultMiB = 256;
constexpr uint64_t kFedQueue = 4 * kMiB;  // the fed run's most bytes waiting
constexpr double kDefaultCap = 400e6;     // the default channel-2 cap, bit/s
constexpr int64_t kLimitUs = 180000000;

// Shared with the receiving child.
struct Shared {
  std::atomic<uint64_t> received{0};
  std::atomic<int> ready{0};     // 1: listening, -1: failed
  std::atomic<int> finish{0};    // set by the parent when it is done
  std::atomic<double> cpu{0};    // the child's CPU seconds for the run
};

[[noreturn]] void RunReceiver(Shared* shared, uint16_t port) {
  const double cpu0 = ProcessCpuSeconds();
  {
    Session host;
    Session::Callbacks callbacks;
    callbacks.onMessage = [shared](uint8_t channel, const uint8_t*, size_t len) {
      if (channel == 2) shared->received += len;
    };
    ServeUntilFinished(host, kx::stream::bench::PairConfig(Role::Host, kConnId), port, callbacks,
                       shared->ready, shared->finish, kLimitUs + 10000000);
  }
  shared->cpu = ProcessCpuSeconds() - cpu0;
  _exit(0);
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Run {
  bool ok = false;
  double senderCpuMsPerMiB = 0;   // the whole sending process
  double sessionCpuMsPerMiB = 0;  // its session threads alone
  double feederCpuMsPerMiB = 0;   // the thread that calls send
  double receiverCpuMsPerMiB = 0;
  double goodputMbit = 0;
  double afterRampMbit = 0;
  double rampSeconds = 0;
  double retransmissions = 0;
};

// KX_BENCH_QUEUE_LIMIT_MBIT sets a file-rate limit (the cap) in Mbit/s and
// KX_BENCH_QUEUE_MIB the amount moved per run; the defaults are 400 and 256.
double EnvNumber(const char* name, double fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && std::atof(text) > 0 ? std::atof(text) : fallback;
}
const double kCap = EnvNumber("KX_BENCH_QUEUE_LIMIT_MBIT", kDefaultCap / 1e6) * 1e6;
const size_t kTotalMiB = static_cast<size_t>(EnvNumber("KX_BENCH_QUEUE_MIB", kDefaultMiB));

// One transfer of kTotalMiB in 1 MiB messages; `fed` keeps at most
// kFedQueue bytes unacknowledged, else everything is queued at once.
Run Transfer(bool fed) {
  Run run;
  auto* shared = static_cast<Shared*>(
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (shared == MAP_FAILED) return run;
  new (shared) Shared;
  const uint16_t port = FreePort();
  const pid_t pid = fork();
  if (pid == 0) RunReceiver(shared, port);
  while (shared->ready.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (shared->ready.load() == 1) {
    Session viewer;
    SessionConfig config = kx::stream::bench::PairConfig(Role::Viewer, kConnId);
    Endpoint host;
    ParseEndpoint("127.0.0.1", port, host);
    config.candidates = {host};
    if (kCap != kDefaultCap) config.fileRateLimit = static_cast<uint32_t>(kCap);
    std::string error;
    if (viewer.start(config, {}, error)) {
      while (viewer.state() == SessionState::Connecting) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      const std::vector<uint8_t> message(kMiB, 0x5A);
      const uint64_t total = kTotalMiB * kMiB;
      const double cpu0 = ProcessCpuSeconds();
      const double feeder0 = ThreadCpuSeconds();
      const int64_t t0 = NowUs();
      size_t queued = 0;
      int64_t rampAt = 0;
      uint64_t atRamp = 0;
      while (shared->received.load() < total && NowUs() - t0 < kLimitUs) {
        while (queued < kTotalMiB && (!fed || viewer.bulkBytesPending() + kMiB <= kFedQueue)) {
          viewer.send(2, message.data(), message.size());
          ++queued;
        }
        if (rampAt == 0 && viewer.stats().bulkRate >= 0.9 * kCap) {
          rampAt = NowUs();
          atRamp = shared->received.load();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      const int64_t end = NowUs();
      const double cpu = ProcessCpuSeconds() - cpu0;
      const double feeder = ThreadCpuSeconds() - feeder0;
      const uint64_t got = shared->received.load();
      run.ok = got >= total;
      run.senderCpuMsPerMiB = cpu * 1000 / kTotalMiB;
      run.sessionCpuMsPerMiB = (cpu - feeder) * 1000 / kTotalMiB;
      run.feederCpuMsPerMiB = feeder * 1000 / kTotalMiB;
      run.goodputMbit = static_cast<double>(got) * 8 / (static_cast<double>(end - t0) / 1e6) / 1e6;
      run.rampSeconds = rampAt == 0 ? -1 : static_cast<double>(rampAt - t0) / 1e6;
      if (rampAt != 0 && end > rampAt) {
        run.afterRampMbit = static_cast<double>(got - atRamp) * 8 /
                            (static_cast<double>(end - rampAt) / 1e6) / 1e6;
      }
      run.retransmissions = static_cast<double>(viewer.stats().bulkRetransmissions);
      viewer.stop(0);
    }
  }
  shared->finish = 1;
  int status = 0;
  waitpid(pid, &status, 0);
  run.receiverCpuMsPerMiB = shared->cpu.load() * 1000 / kTotalMiB;
  munmap(shared, sizeof(Shared));
  return run;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs both ways KX_BENCH_QUEUE_RUNS times (default 5), the order swapped
// every other time. KX_BENCH_QUEUE_ONLY=at-once or fed runs one way alone
// (for a profile).
void BM_Channel2QueueDepth(benchmark::State& state) {
  const char* runsText = std::getenv("KX_BENCH_QUEUE_RUNS");
  const int runs = runsText != nullptr && std::atoi(runsText) > 0 ? std::atoi(runsText) : 5;
  const std::string only = std::getenv("KX_BENCH_QUEUE_ONLY") ? std::getenv("KX_BENCH_QUEUE_ONLY") : "";
  std::vector<Run> atOnce, fed;
  for (auto _ : state) {
    for (int r = 0; r < runs; ++r) {
      for (int k = 0; k < 2; ++k) {
        const bool isFed = (k == 0) == (r % 2 == 1);
        if (!only.empty() && only != (isFed ? "fed" : "at-once")) continue;
        const Run run = Transfer(isFed);
        if (!run.ok) return state.SkipWithError(isFed ? "fed run failed" : "queued run failed");
        (isFed ? fed : atOnce).push_back(run);
      }
    }
  }
  auto median = [](const std::vector<Run>& runs, double Run::*field) {
    std::vector<double> v;
    for (const Run& r : runs) v.push_back(r.*field);
    return Median(v);
  };
  const double cpuAtOnce = median(atOnce, &Run::senderCpuMsPerMiB);
  const double cpuFed = median(fed, &Run::senderCpuMsPerMiB);
  state.counters["at_once_sender_ms_per_MiB"] = cpuAtOnce;
  state.counters["fed_sender_ms_per_MiB"] = cpuFed;
  state.counters["sender_cpu_ratio"] = cpuFed > 0 ? cpuAtOnce / cpuFed : 0;
  const double sessionAtOnce = median(atOnce, &Run::sessionCpuMsPerMiB);
  const double sessionFed = median(fed, &Run::sessionCpuMsPerMiB);
  state.counters["at_once_session_ms_per_MiB"] = sessionAtOnce;
  state.counters["fed_session_ms_per_MiB"] = sessionFed;
  state.counters["session_cpu_ratio"] = sessionFed > 0 ? sessionAtOnce / sessionFed : 0;
  state.counters["at_once_feeder_ms_per_MiB"] = median(atOnce, &Run::feederCpuMsPerMiB);
  state.counters["fed_feeder_ms_per_MiB"] = median(fed, &Run::feederCpuMsPerMiB);
  state.counters["at_once_receiver_ms_per_MiB"] = median(atOnce, &Run::receiverCpuMsPerMiB);
  state.counters["fed_receiver_ms_per_MiB"] = median(fed, &Run::receiverCpuMsPerMiB);
  state.counters["at_once_after_ramp_Mbit_s"] = median(atOnce, &Run::afterRampMbit);
  state.counters["fed_after_ramp_Mbit_s"] = median(fed, &Run::afterRampMbit);
  state.counters["at_once_goodput_Mbit_s"] = median(atOnce, &Run::goodputMbit);
  state.counters["fed_goodput_Mbit_s"] = median(fed, &Run::goodputMbit);
  state.counters["at_once_ramp_s"] = median(atOnce, &Run::rampSeconds);
  state.counters["fed_ramp_s"] = median(fed, &Run::rampSeconds);
  state.counters["at_once_retransmissions"] = median(atOnce, &Run::retransmissions);
  state.counters["fed_retransmissions"] = median(fed, &Run::retransmissions);
}
BENCHMARK(BM_Channel2QueueDepth)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
