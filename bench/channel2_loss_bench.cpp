// Channel 2 under emulated loss and delay: 48 MiB from a viewer to a host on
// 127.0.0.1, both sessions' sends going through the same emulated link
// (loss on data and acknowledgements alike, and the delay each way). The
// receiver stores at most 1024 fragments ahead of a gap; what a sender puts
// out beyond that comes back as resends, which rate control reads as loss,
// so this is where a sender that runs ahead of its lowest unacknowledged
// fragment shows. Two feeders: 1 MiB messages while at most 4 MiB wait, and
// file transfer's own (32 KiB messages topped up while less than 768 KiB
// wait). The host runs in a forked child; what it received is hashed in
// order and compared with the bytes sent.
//
// Per run, on stderr: the time until the host had every byte (or "not done"
// at the time-out), the sender's channel-2 retransmissions, the time its
// channel-2 rate sat at the 256 kbit/s floor (sampled every 10 ms) and the
// lowest rate seen. Knobs: KX_BENCH_LOSS_RUNS (default 5),
// KX_BENCH_LOSS_ONLY=<case> (one case, e.g. 4MiB/loss1/delay50),
// KX_BENCH_LOSS_MIB (default 48), KX_BENCH_LOSS_LIMIT_S (default 20).
// bench/channel2_loss.sh alternates two builds of it case by case.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "session_pair.h"
#include "stream/rate/bulk_rate.h"
#include "stream/session/clock.h"
#include "stream/session/network_emulation.h"
#include "stream/session/session.h"

namespace {

using namespace kx::stream;
using kx::stream::bench::FreePort;
using kx::stream::bench::ServeUntilFinished;

constexpr uint32_t kConnId = 0xBE5C0010;
constexpr size_t kMiB = 1048576;
constexpr size_t kDefaultMiB = 48;
constexpr double kDefaultLimitSeconds = 20;
constexpr int kDefaultRuns = 5;
constexpr int64_t kConnectLimitUs = 15000000;
// The floor is sampled this often; each sample at the floor counts this long.
constexpr int64_t kFloorSampleUs = 10000;
constexpr auto kFeederPoll = std::chrono::milliseconds(1);
// The child outlives a parent that stopped answering by this much.
constexpr int64_t kChildGraceUs = 30000000;

// Feeder (a): a deep queue, as a program streaming its own data would keep.
constexpr size_t kDeepMessage = kMiB;
constexpr uint64_t kDeepQueue = 4 * kMiB;
// Feeder (b): file transfer's sender, 32 KiB per message while less than
// 768 KiB wait in the session.
constexpr size_t kFileMessage = 32768;
constexpr uint64_t kFileQueue = 786431;

struct Case {
  const char* name;
  bool deep;  // feeder (a), else (b)
  double loss;
  int32_t delayMs;  // each way
};

const Case kCases[] = {
    {"4MiB/loss0", true, 0, 0},          {"4MiB/loss0.1", true, 0.001, 0},
    {"4MiB/loss1", true, 0.01, 0},       {"768KiB/loss0", false, 0, 0},
    {"768KiB/loss0.1", false, 0.001, 0}, {"768KiB/loss1", false, 0.01, 0},
    {"4MiB/loss0/delay50", true, 0, 50}, {"4MiB/loss1/delay50", true, 0.01, 50},
    {"768KiB/loss0/delay50", false, 0, 50}, {"768KiB/loss1/delay50", false, 0.01, 50},
};

double EnvNumber(const char* name, double fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && std::atof(text) > 0 ? std::atof(text) : fallback;
}
const size_t kTotal = static_cast<size_t>(EnvNumber("KX_BENCH_LOSS_MIB", kDefaultMiB)) * kMiB;
const double kLimitSeconds = EnvNumber("KX_BENCH_LOSS_LIMIT_S", kDefaultLimitSeconds);
const int64_t kLimitUs = static_cast<int64_t>(kLimitSeconds * 1e6);

// A running hash of a byte stream that may be cut anywhere: whole 8-byte
// words are mixed in, a partial word waits for the next piece. Only to see
// a lost, doubled or reordered byte, not against an adversary.
class StreamHash {
 public:
  void add(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (fill_ == 0 && n - i >= 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        mix(w);
        i += 7;
        continue;
      }
      word_ |= uint64_t{p[i]} << (8 * fill_);
      if (++fill_ == 8) {
        mix(word_);
        word_ = 0;
        fill_ = 0;
      }
    }
    length_ += n;
  }
  uint64_t digest() const {
    uint64_t h = state_;
    h = (h ^ word_) * kPrime;
    h = (h ^ length_) * kPrime;
    return h ^ (h >> 31);
  }

 private:
  static constexpr uint64_t kPrime = 0x9E3779B97F4A7C15ULL;
  void mix(uint64_t w) {
    state_ = (state_ ^ w) * kPrime;
    state_ ^= state_ >> 29;
  }
  uint64_t state_ = 0xCBF29CE484222325ULL;
  uint64_t word_ = 0;
  unsigned fill_ = 0;
  uint64_t length_ = 0;
};

// The bytes sent: pseudo-random, so a misplaced fragment changes the hash.
const std::vector<uint8_t>& Payload() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(kTotal);
    std::mt19937_64 gen(0xC0FFEE);
    for (size_t i = 0; i + 8 <= b.size(); i += 8) {
      const uint64_t v = gen();
      std::memcpy(b.data() + i, &v, 8);
    }
    return b;
  }();
  return bytes;
}

// Between the sender and the receiving child (shared memory).
struct Shared {
  std::atomic<int> ready{0};   // 1: listening, -1: failed
  std::atomic<int> finish{0};  // set by the parent when it is done
  std::atomic<uint64_t> received{0};
  // Written once the host has stopped, so no message can follow them.
  std::atomic<uint64_t> finalReceived{0};
  std::atomic<uint64_t> digest{0};
  std::atomic<int> reported{0};
};

NetworkEmulation Emulation(const Case& c) {
  NetworkEmulation e;
  e.lossProbability = c.loss;
  e.delayMs = c.delayMs;
  return e;
}

[[noreturn]] void RunReceiver(Shared* shared, const Case& c, uint16_t port) {
  StreamHash hash;
  uint64_t got = 0;
  {
    Session host;
    Session::Callbacks callbacks;
    // The receive thread alone calls it, in order.
    callbacks.onMessage = [&](uint8_t channel, const uint8_t* data, size_t len) {
      if (channel != 2) return;
      hash.add(data, len);
      got += len;
      shared->received.store(got);
    };
    host.setNetworkEmulation(Emulation(c));  // start keeps it
    ServeUntilFinished(host, kx::stream::bench::PairConfig(Role::Host, kConnId), port, callbacks,
                       shared->ready, shared->finish, kConnectLimitUs + kLimitUs + kChildGraceUs);
  }
  shared->finalReceived = got;
  shared->digest = hash.digest();
  shared->reported = 1;
  _exit(0);
}

struct Run {
  bool connected = false;
  bool done = false;
  bool contentOk = false;
  bool closed = false;  // the sending session closed before the end
  double seconds = 0;   // the time-out when not done
  double receivedMiB = 0;
  double retransmissions = 0;
  double floorSeconds = 0;
  double lowestMbit = 0;
};

Run Transfer(const Case& c) {
  Run run;
  const std::vector<uint8_t>& payload = Payload();
  auto* shared = static_cast<Shared*>(
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (shared == MAP_FAILED) return run;
  new (shared) Shared;
  const uint16_t port = FreePort();
  const pid_t pid = fork();
  if (pid == 0) RunReceiver(shared, c, port);
  while (shared->ready.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  StreamHash sentHash;
  if (shared->ready.load() == 1) {
    Session viewer;
    SessionConfig config = kx::stream::bench::PairConfig(Role::Viewer, kConnId);
    Endpoint host;
    ParseEndpoint("127.0.0.1", port, host);
    config.candidates = {host};
    std::string error;
    if (viewer.start(config, {}, error)) {
      viewer.setNetworkEmulation(Emulation(c));
      const int64_t connectBy = NowUs() + kConnectLimitUs;
      while (viewer.state() == SessionState::Connecting && NowUs() < connectBy) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      run.connected = viewer.state() == SessionState::Connected;
    }
    if (run.connected) {
      const size_t message = c.deep ? kDeepMessage : kFileMessage;
      size_t handed = 0;
      int64_t floorUs = 0;
      uint32_t lowest = kDefaultBulkCap;
      const int64_t t0 = NowUs();
      int64_t nextSample = t0;
      int64_t end = 0;
      for (;;) {
        // Feeder (a) sends while a whole message still fits under 4 MiB;
        // (b) as file transfer does, while at most 768 KiB - 1 wait.
        while (handed < kTotal &&
               (c.deep ? viewer.bulkBytesPending() + message <= kDeepQueue
                       : viewer.bulkBytesPending() <= kFileQueue)) {
          const size_t n = std::min(message, kTotal - handed);
          if (!viewer.send(2, payload.data() + handed, n)) break;
          sentHash.add(payload.data() + handed, n);
          handed += n;
        }
        const int64_t now = NowUs();
        if (shared->received.load() >= kTotal) {
          run.done = true;
          end = now;
          break;
        }
        if (now - t0 >= kLimitUs) break;
        if (viewer.state() != SessionState::Connected) {
          run.closed = true;
          break;
        }
        if (now >= nextSample) {
          const uint32_t rate = viewer.stats().bulkRate;
          lowest = std::min(lowest, rate);
          if (rate <= kBulkFloorRate) floorUs += kFloorSampleUs;
          nextSample += kFloorSampleUs;
        }
        std::this_thread::sleep_for(kFeederPoll);
      }
      run.seconds = run.done ? static_cast<double>(end - t0) / 1e6 : kLimitSeconds;
      run.retransmissions = static_cast<double>(viewer.stats().bulkRetransmissions);
      run.floorSeconds = static_cast<double>(floorUs) / 1e6;
      run.lowestMbit = lowest / 1e6;
      viewer.stop(0);
    }
  }
  shared->finish = 1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (shared->reported.load() == 1) {
    // What the host got must be the first bytes sent, in order; on a
    // time-out that is a prefix.
    const uint64_t got = shared->finalReceived.load();
    run.receivedMiB = static_cast<double>(got) / kMiB;
    StreamHash expected;
    expected.add(payload.data(), std::min<uint64_t>(got, payload.size()));
    run.contentOk = got <= payload.size() && expected.digest() == shared->digest.load() &&
                    (!run.done || expected.digest() == sentHash.digest());
  }
  munmap(shared, sizeof(Shared));
  return run;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Medians of the runs; a run that did not finish counts as the time-out.
void BM_Channel2UnderLoss(benchmark::State& state, const Case& c) {
  const int runs = static_cast<int>(EnvNumber("KX_BENCH_LOSS_RUNS", kDefaultRuns));
  std::vector<double> seconds, retransmissions, floor;
  int done = 0, mismatches = 0, failed = 0;
  Payload();
  for (auto _ : state) {
    for (int r = 0; r < runs; ++r) {
      const Run run = Transfer(c);
      if (!run.connected) {
        ++failed;
        std::fprintf(stderr, "run %d %s: FAILED, the sessions did not connect\n", r + 1, c.name);
        continue;
      }
      char head[96];
      if (run.done) {
        std::snprintf(head, sizeof head, "%.2f s", run.seconds);
      } else {
        std::snprintf(head, sizeof head, "not done in %g s%s", kLimitSeconds,
                      run.closed ? " (session closed)" : "");
      }
      std::fprintf(stderr,
                   "run %d %s: %s, retransmissions %.0f, at the floor %.2f s, lowest rate %.2f Mbit/s, "
                   "%.1f of %.0f MiB, %s\n",
                   r + 1, c.name, head, run.retransmissions, run.floorSeconds, run.lowestMbit,
                   run.receivedMiB, static_cast<double>(kTotal) / kMiB,
                   run.contentOk ? "content ok" : "CONTENT MISMATCH: the host did not get the bytes sent");
      done += run.done ? 1 : 0;
      mismatches += run.contentOk ? 0 : 1;
      seconds.push_back(run.seconds);
      retransmissions.push_back(run.retransmissions);
      floor.push_back(run.floorSeconds);
    }
  }
  state.counters["median_s"] = Median(seconds);
  state.counters["slowest_s"] = seconds.empty() ? 0 : *std::max_element(seconds.begin(), seconds.end());
  state.counters["done"] = done;
  state.counters["retransmissions"] = Median(retransmissions);
  state.counters["floor_s"] = Median(floor);
  if (mismatches > 0) return state.SkipWithError("the host did not get the bytes sent");
  if (failed > 0) state.SkipWithError("the sessions did not connect");
}

const bool kRegistered = [] {
  const char* only = std::getenv("KX_BENCH_LOSS_ONLY");
  for (const Case& c : kCases) {
    if (only != nullptr && *only != '\0' && std::strcmp(only, c.name) != 0) continue;
    benchmark::RegisterBenchmark((std::string("BM_Channel2UnderLoss/") + c.name).c_str(),
                                 [&c](benchmark::State& state) { BM_Channel2UnderLoss(state, c); })
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
  }
  return true;
}();

}  // namespace
