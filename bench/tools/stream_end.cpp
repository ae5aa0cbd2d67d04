// One end of a stream session on 127.0.0.1 in a process of its own, for
// bench/stream_peers.sh, which starts the other end in another process.
// Usage:
//   stream_end host MODE [options]            prints "port P" first
//   stream_end viewer MODE --port P [options]
// MODE idle: once connected and after --settle-ms (1000), measures
//   --seconds (10) with nothing to send.
// MODE bulk: both ends carry a file-rate limit of --rate-mbit (200) Mbit/s;
//   the viewer keeps at most 4 MiB pending on channel 2 in 1 MiB messages.
//   Once its channel-2 rate has reached 90 % of the limit (or after 30 s),
//   it sends a mark on channel 0 and measures until --mib more MiB
//   (default: --seconds at the limit) are acknowledged; the host measures
//   from the first channel-2 message after the mark until it has received
//   as many.
// Each end then prints one line of key=value pairs,
//   "result end=... mode=... seconds=... cpu_ms=... wakeups=..." and more,
// its own process's CPU time and wake-ups over its window (end_usage.h),
// and runs on until SIGINT or SIGTERM, so the other end can finish its own
// window. Exit status 1 when it cannot start, connect or finish a window.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "end_usage.h"
#include "session_pair.h"
#include "stream/session/clock.h"
#include "stream/session/session.h"

namespace {

using namespace kx::stream;
using kx::bench::ReadUsage;
using kx::bench::Usage;
using kx::bench::WaitForStop;

constexpr uint32_t kConnId = 0xBE5C0004;
constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kMessageBytes = kMiB;
constexpr uint64_t kMostPending = 4 * kMiB;  // a fed queue, as a file transfer keeps
constexpr int64_t kFeedTickMs = 10;
constexpr int64_t kConnectLimitUs = 15000000;
constexpr int64_t kRampLimitUs = 30000000;
constexpr int64_t kWindowLimitUs = 180000000;
constexpr int64_t kLingerLimitMs = 600000;  // the script stops us long before
const uint8_t kMark[] = {'m', 'a', 'r', 'k'};

struct Options {
  bool host = false;
  bool bulk = false;
  uint16_t port = 0;
  double seconds = 10;
  double rateMbit = 200;
  double mib = 0;  // 0: seconds at the rate
  int64_t settleMs = 1000;
};

[[noreturn]] void PrintUsageAndExit() {
  std::fprintf(stderr,
               "usage: stream_end host|viewer idle|bulk [--port P] [--seconds S] "
               "[--rate-mbit R] [--mib N] [--settle-ms MS]\n");
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  if (argc < 3) PrintUsageAndExit();
  Options o;
  const std::string role = argv[1], mode = argv[2];
  if (role != "host" && role != "viewer") PrintUsageAndExit();
  if (mode != "idle" && mode != "bulk") PrintUsageAndExit();
  o.host = role == "host";
  o.bulk = mode == "bulk";
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const double value = std::atof(argv[i + 1]);
    if (key == "--port") o.port = static_cast<uint16_t>(value);
    else if (key == "--seconds") o.seconds = value;
    else if (key == "--rate-mbit") o.rateMbit = value;
    else if (key == "--mib") o.mib = value;
    else if (key == "--settle-ms") o.settleMs = static_cast<int64_t>(value);
    else PrintUsageAndExit();
  }
  if ((argc - 3) % 2 != 0 || (!o.host && o.port == 0) || o.seconds <= 0 || o.rateMbit <= 0) {
    PrintUsageAndExit();
  }
  if (o.mib <= 0) o.mib = o.seconds * o.rateMbit * 1e6 / 8 / static_cast<double>(kMiB);
  return o;
}

void PrintResult(const Options& o, const Usage& from, const Usage& to, double bytes,
                 const std::string& extra) {
  const double seconds = to.wallSeconds - from.wallSeconds;
  const double cpuMs = (to.cpuSeconds - from.cpuSeconds) * 1000;
  const double wakeups = static_cast<double>(to.wakeups - from.wakeups);
  std::printf("result end=%s mode=%s seconds=%.3f cpu_ms=%.2f wakeups=%.0f cpu_ms_per_s=%.3f "
              "wakeups_per_s=%.1f",
              o.host ? "host" : "viewer", o.bulk ? "bulk" : "idle", seconds, cpuMs, wakeups,
              cpuMs / seconds, wakeups / seconds);
  if (o.bulk) {
    const double mib = bytes / static_cast<double>(kMiB);
    std::printf(" mib=%.1f mbit_s=%.1f cpu_ms_per_mib=%.3f wakeups_per_mib=%.1f", mib,
                bytes * 8 / seconds / 1e6, cpuMs / mib, wakeups / mib);
  }
  std::printf("%s\n", extra.c_str());
  std::fflush(stdout);
}

// What the host's receive thread hands the main thread in bulk mode.
struct HostWindow {
  std::mutex mutex;
  std::condition_variable done;
  bool marked = false;
  bool started = false;
  bool finished = false;
  uint64_t bytes = 0;  // channel-2 bytes received since the start
  uint64_t goal = 0;
  Usage from, to;
};

bool WaitConnected(Session& session) {
  const int64_t limit = NowUs() + kConnectLimitUs;
  while (session.state() == SessionState::Connecting && NowUs() < limit) {
    struct timespec ts {0, 1000000};
    nanosleep(&ts, nullptr);
  }
  return session.state() == SessionState::Connected;
}

int Run(const Options& o, const sigset_t& stopSignals) {
  HostWindow window;  // outlives the session, whose callback uses it
  Session session;
  window.goal = static_cast<uint64_t>(o.mib * static_cast<double>(kMiB));
  Session::Callbacks callbacks;
  if (o.host && o.bulk) {
    // Snapshots are taken here, on the receive thread, so the window's ends
    // cost no extra hand-over; the messages are 1 MiB, so this runs rarely.
    callbacks.onMessage = [&window](uint8_t channel, const uint8_t*, size_t len) {
      std::lock_guard<std::mutex> lock(window.mutex);
      if (channel == 0) {
        window.marked = true;
      } else if (channel == 2 && window.marked && !window.finished) {
        if (!window.started) {
          window.started = true;
          window.from = ReadUsage();
          return;
        }
        window.bytes += len;
        if (window.bytes >= window.goal) {
          window.to = ReadUsage();
          window.finished = true;
          window.done.notify_one();
        }
      }
    };
  }
  SessionConfig config =
      kx::stream::bench::PairConfig(o.host ? Role::Host : Role::Viewer, kConnId);
  config.fileRateLimit = static_cast<uint32_t>(o.rateMbit * 1e6);
  if (o.host) {
    config.localPort = o.port != 0 ? o.port : kx::stream::bench::FreePort();
  } else {
    Endpoint host;
    ParseEndpoint("127.0.0.1", o.port, host);
    config.candidates = {host};
  }
  std::string error;
  if (!session.start(config, callbacks, error)) {
    std::fprintf(stderr, "stream_end: start: %s\n", error.c_str());
    return 1;
  }
  if (o.host) {
    std::printf("port %u\n", config.localPort);
    std::fflush(stdout);
  }
  if (!WaitConnected(session)) {
    std::fprintf(stderr, "stream_end: not connected\n");
    return 1;
  }
  std::printf("connected\n");
  std::fflush(stdout);

  if (!o.bulk) {
    if (WaitForStop(stopSignals, o.settleMs)) return 0;
    const Usage from = ReadUsage();
    if (WaitForStop(stopSignals, static_cast<int64_t>(o.seconds * 1000))) return 0;
    PrintResult(o, from, ReadUsage(), 0, "");
  } else if (o.host) {
    std::unique_lock<std::mutex> lock(window.mutex);
    if (!window.done.wait_for(lock, std::chrono::microseconds(kWindowLimitUs),
                              [&window] { return window.finished; })) {
      std::fprintf(stderr, "stream_end: host window did not finish (%llu bytes)\n",
                   static_cast<unsigned long long>(window.bytes));
      return 1;
    }
    PrintResult(o, window.from, window.to, static_cast<double>(window.bytes), "");
  } else {
    const std::vector<uint8_t> message(kMessageBytes, 0x5A);
    const int64_t connectedUs = NowUs();
    const uint32_t rampGoal = static_cast<uint32_t>(0.9 * o.rateMbit * 1e6);
    uint64_t queued = 0;
    bool started = false, ramped = false;
    uint64_t acked0 = 0;
    uint64_t retransmitted0 = 0;
    Usage from;
    for (;;) {
      uint64_t pending = session.bulkBytesPending();
      while (pending + kMessageBytes <= kMostPending) {
        session.send(2, message.data(), message.size());
        queued += kMessageBytes;
        pending += kMessageBytes;
      }
      const uint64_t acked = queued - session.bulkBytesPending();
      const int64_t now = NowUs();
      if (!started) {
        const SessionStats stats = session.stats();
        ramped = stats.bulkRate >= rampGoal;
        if (ramped || now - connectedUs > kRampLimitUs) {
          session.send(0, kMark, sizeof kMark);
          from = ReadUsage();
          acked0 = acked;
          retransmitted0 = stats.bulkRetransmissions;
          started = true;
        }
      } else if (acked - acked0 >= window.goal) {
        const Usage to = ReadUsage();
        const SessionStats stats = session.stats();
        char extra[128];
        std::snprintf(extra, sizeof extra, " ramped=%d retransmissions=%llu", ramped ? 1 : 0,
                      static_cast<unsigned long long>(stats.bulkRetransmissions - retransmitted0));
        PrintResult(o, from, to, static_cast<double>(acked - acked0), extra);
        break;
      } else if (now - connectedUs > kRampLimitUs + kWindowLimitUs) {
        std::fprintf(stderr, "stream_end: viewer window did not finish\n");
        return 1;
      }
      if (WaitForStop(stopSignals, kFeedTickMs)) return 0;
    }
    // Keep the channel fed so the host can finish its own window.
    for (;;) {
      uint64_t pending = session.bulkBytesPending();
      while (pending + kMessageBytes <= kMostPending) {
        session.send(2, message.data(), message.size());
        pending += kMessageBytes;
      }
      if (WaitForStop(stopSignals, kFeedTickMs)) return 0;
    }
  }
  WaitForStop(stopSignals, kLingerLimitMs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = Parse(argc, argv);
  const sigset_t stopSignals = kx::bench::BlockStopSignals();
  return Run(options, stopSignals);
}
