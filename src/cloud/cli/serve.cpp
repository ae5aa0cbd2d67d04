// The serve command: hub and cabinet as one service under state.lock, a
// stats timer on the main thread and an orderly stop on SIGINT or SIGTERM.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "cloud/cabinet/cabinet.h"
#include "cloud/cli/cli.h"
#include "cloud/cli/descriptors.h"
#include "cloud/hub/hub.h"
#include "cloud/state/config.h"
#include "cloud/state/file_lock.h"

namespace {

constexpr int64_t kDefaultStatsSeconds = 300;
// How often the main thread looks at the stop flag.
constexpr useconds_t kStopPollMicros = 250000;
constexpr const wchar_t* kLogName = L"kestrix-cloud";

// Set only by OnSignal and read by the main thread; lock-free so that the
// store is safe inside a signal handler.
std::atomic<int> stopFlag{0};
static_assert(std::atomic<int>::is_always_lock_free);

// "Sep 28 2026 08:15:18": the compiler's date pads a one-digit day with a
// blank, which is dropped here so that single blanks separate the fields.
std::string BuildStamp() {
  std::string date = __DATE__;
  if (date.size() > 4 && date[4] == ' ') date.erase(4, 1);
  return date + " " + __TIME__;
}

// The log directory: logDir when it exists or can be made and is writable,
// else stateDir.
std::string ChooseLogDir(const kx::cloud::HubConfig& config) {
  if (kx::EnsureDirectory(kx::Utf8ToWide(config.logDir)) && access(config.logDir.c_str(), W_OK) == 0) {
    return config.logDir;
  }
  return config.stateDir;
}

// Raises the soft open-file limit as far as the wanted caps need (never
// above the hard limit, never lowering it) and returns the caps to run
// with. Where the limit is too low for the wanted caps, they are lowered to
// fit, with one warning, so that a cap refuses a connection before accept
// runs out of descriptors.
kx::cloud::ConnectionCaps SizeCaps(const kx::cloud::ConnectionCaps& wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  const uint64_t inUse = kx::cloud::CountOpenDescriptors();
  const uint64_t hard = limit.rlim_max == RLIM_INFINITY ? UINT64_MAX : uint64_t(limit.rlim_max);
  kx::cloud::DescriptorPlan plan = kx::cloud::PlanDescriptors(hard, inUse, wanted);
  uint64_t have = limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : uint64_t(limit.rlim_cur);
  if (plan.softLimit > have) {
    rlimit raised = limit;
    raised.rlim_cur = rlim_t(plan.softLimit);
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      have = plan.softLimit;
    } else {
      // The kernel's own ceiling (fs.nr_open) may lie below the hard limit.
      plan = kx::cloud::PlanDescriptors(have, inUse, wanted);
    }
  }
  if (!plan.fits) {
    kx::Log(kx::LogLevel::Warn,
            "open-file limit %llu is below the %llu descriptors the connection caps need: at most %zu public, "
            "%zu control and %zu cabinet connections",
            (unsigned long long)have, (unsigned long long)plan.needed, plan.caps.publicConns,
            plan.caps.controlConns, plan.caps.cabinetConns);
  }
  return plan.caps;
}

}  // namespace

void OnSignal(int) { stopFlag.store(1); }

int Serve(const kx::cloud::HubConfig& config, int argc, char** argv, int first) {
  kx::cloud::HubConfig cfg = config;
  int64_t statsSeconds = kDefaultStatsSeconds;
  bool verbose = false;
  for (int i = first; i < argc; ++i) {
    const bool hasValue = i + 1 < argc;
    if (hasValue && std::strcmp(argv[i], "--stats") == 0) {
      if (!ReadIntOption(argv[++i], INT32_MIN, INT32_MAX, statsSeconds)) {
        PrintUsage();
        return 2;
      }
    } else if (std::strcmp(argv[i], "--verbose") == 0 || std::strcmp(argv[i], "-v") == 0) {
      verbose = true;
    } else if (hasValue && std::strcmp(argv[i], "--port") == 0) {
      int64_t port = 0;
      // A port beyond 65535 is refused rather than wrapped to another port.
      if (!ReadIntOption(argv[++i], 0, 65535, port)) {
        PrintUsage();
        return 2;
      }
      cfg.port = static_cast<uint16_t>(port);
    } else {
      PrintUsage();
      return 2;
    }
  }
  if (verbose) setenv("KESTRIX_DEBUG", "1", 1);

  const std::string logDir = ChooseLogDir(cfg);
  kx::InitLog(kx::Utf8ToWide(logDir), kLogName);
  kx::Log(kx::LogLevel::Info, "kestrix-cloud %s starting (build %s), log in %s", kProgramVersion,
          BuildStamp().c_str(), logDir.c_str());

  // Held for the whole run and released last: no offline command may write
  // the state files while this hub owns them.
  kx::cloud::FileLock stateLock(cfg.stateDir, kx::cloud::kStateLockName);
  if (!LockState(stateLock, cfg.stateDir, true)) return 1;
  std::string err;

  auto hub = std::make_unique<kx::cloud::Hub>();
  const kx::cloud::ConnectionCaps caps = SizeCaps(
      {hub->maxConns, hub->maxControlConns, cfg.adminPort != 0 ? kx::cloud::kCabinetMaxConnections : 0});
  hub->maxConns = caps.publicConns;
  hub->maxControlConns = caps.controlConns;
  if (!hub->start(cfg, err)) {
    std::fprintf(stderr, "kestrix-cloud: %s\n", err.c_str());
    return 1;
  }

  // Only now: a signal during start-up ends the process the default way.
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGPIPE, SIG_IGN);

  // Declared after the hub, so it is destroyed before it on every return:
  // its handlers use the hub.
  auto cabinet = std::make_unique<kx::cloud::Cabinet>(hub.get());
  if (caps.cabinetConns > 0) cabinet->maxConnections = caps.cabinetConns;
  if (cfg.adminPort != 0 && !cabinet->start(err)) {
    std::fprintf(stderr, "kestrix-cloud: cabinet: %s\n", err.c_str());
    return 1;
  }

  std::printf("kestrix-cloud: '%s' listening on TCP %u, gates *.%s, cabinet on %s:%u\n", cfg.hub.c_str(),
              static_cast<unsigned>(hub->boundPort), cfg.domainSuffix.c_str(), cfg.adminBind.c_str(),
              static_cast<unsigned>(cfg.adminPort));
  std::fflush(stdout);

  kx::cloud::Hub* hubPtr = hub.get();
  std::thread hubThread([hubPtr] { hubPtr->run(); });

  const int64_t intervalMs = statsSeconds * 1000;
  int64_t t0 = kx::MonotonicMs();
  while (stopFlag.load() == 0) {
    usleep(kStopPollMicros);
    if (statsSeconds > 0 && kx::MonotonicMs() - t0 >= intervalMs) {
      t0 = kx::MonotonicMs();
      hub->logStats();
    }
  }

  // The cabinet goes first so no handler touches the hub while it stops;
  // both objects outlive the hub thread.
  kx::Log(kx::LogLevel::Info, "stopping");
  cabinet->stop();
  hub->stop();
  hubThread.join();
  std::printf("kestrix-cloud: stopped\n");
  std::fflush(stdout);
  return 0;
}
