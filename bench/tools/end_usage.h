// What one process of bench/stream_peers.sh spent over its measured window:
// CPU time of all its threads and their wake-ups (context switches, both
// kinds, summed over /proc/self/task), the same figures the script reads
// from /proc/<pid> for the peer programs. Also the signal set the tools stop
// on, blocked in every thread so the main thread can sleep in sigtimedwait.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace kx::bench {

struct Usage {
  double wallSeconds = 0;  // CLOCK_MONOTONIC
  double cpuSeconds = 0;   // every thread of the process, exited ones too
  uint64_t wakeups = 0;    // threads alive at the time of reading
};

inline double Seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Voluntary and involuntary context switches of every live thread; a thread
// that exits takes its count along, so the tools keep theirs alive.
inline uint64_t ProcessWakeups() {
  uint64_t total = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + entry->d_name + "/status";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) continue;
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      unsigned long long n = 0;
      if (std::sscanf(line, "voluntary_ctxt_switches: %llu", &n) == 1 ||
          std::sscanf(line, "nonvoluntary_ctxt_switches: %llu", &n) == 1) {
        total += n;
      }
    }
    std::fclose(f);
  }
  closedir(dir);
  return total;
}

inline Usage ReadUsage() {
  Usage u;
  u.wallSeconds = Seconds(CLOCK_MONOTONIC);
  u.cpuSeconds = Seconds(CLOCK_PROCESS_CPUTIME_ID);
  u.wakeups = ProcessWakeups();
  return u;
}

// SIGINT and SIGTERM, blocked before any thread starts so that every thread
// inherits the mask and only WaitForStop sees them.
inline sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// Sleeps up to `ms` (one system call); true when a stop signal came.
inline bool WaitForStop(const sigset_t& set, int64_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  return sigtimedwait(&set, nullptr, &ts) > 0;
}

}  // namespace kx::bench
