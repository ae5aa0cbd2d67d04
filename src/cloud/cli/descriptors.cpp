#include "cloud/cli/descriptors.h"

#include <dirent.h>

#include <algorithm>

namespace kx::cloud {

namespace {

// What the hub opens at once while it holds its lock: a state file and its
// ".tmp", users.lock with users.json, or the day's journal (state.lock is
// held for the whole run and already among those in use).
constexpr uint64_t kStateDescriptors = 4;
// The log's spare, given up for a line when the table is full, and the
// line being appended (the log file is opened per line).
constexpr uint64_t kLogDescriptors = 2;
// The wake-up pipe (2), the epoll set, the TCP and control listeners and the
// spare that lets accept refuse connections when descriptors run out.
constexpr uint64_t kHubDescriptors = 6;
// The HTTP server's listener, epoll set and wake-up descriptor.
constexpr uint64_t kCabinetDescriptors = 3;
// Name resolution, the TLS trust store and whatever else a library opens
// for a moment.
constexpr uint64_t kLibraryReserve = 16;

}  // namespace

uint64_t FixedDescriptors(uint64_t inUse, bool cabinet) {
  return inUse + kStateDescriptors + kLogDescriptors + kHubDescriptors +
         (cabinet ? kCabinetDescriptors : 0) + kLibraryReserve;
}

DescriptorPlan PlanDescriptors(uint64_t limit, uint64_t inUse, const ConnectionCaps& wanted) {
  const bool cabinet = wanted.cabinetConns > 0;
  const uint64_t fixed = FixedDescriptors(inUse, cabinet);
  const uint64_t cabinetWanted = wanted.cabinetConns * kDescriptorsPerCabinetConn;
  DescriptorPlan plan;
  plan.needed = fixed + wanted.publicConns + wanted.controlConns + cabinetWanted;
  if (plan.needed <= limit) {
    plan.softLimit = plan.needed;
    plan.caps = wanted;
    return plan;
  }
  plan.fits = false;
  plan.softLimit = limit;
  const uint64_t budget = limit > fixed ? limit - fixed : 0;
  // An operator must get in while the public port is flooded: the control
  // socket's few descriptors come first.
  const uint64_t control =
      std::min<uint64_t>(wanted.controlConns, std::max<uint64_t>(1, budget / 4));
  const uint64_t rest = budget > control ? budget - control : 0;
  const uint64_t shared = wanted.publicConns + cabinetWanted;
  const uint64_t publicShare = shared == 0 ? 0 : rest * wanted.publicConns / shared;
  plan.caps.controlConns = size_t(control);
  plan.caps.publicConns =
      size_t(std::clamp<uint64_t>(publicShare, 1, std::max<uint64_t>(1, wanted.publicConns)));
  if (cabinet) {
    const uint64_t cabinetConns = (rest - publicShare) / kDescriptorsPerCabinetConn;
    plan.caps.cabinetConns = size_t(std::clamp<uint64_t>(cabinetConns, 1, wanted.cabinetConns));
  }
  return plan;
}

uint64_t CountOpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 3;
  uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  // The directory's own descriptor was listed too.
  return count > 0 ? count - 1 : 0;
}

}  // namespace kx::cloud
