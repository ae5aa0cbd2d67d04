/*
 * Steps the channel-2 rate on a 100 ms grid: due() decides when a step runs and how long it
 * covered, step() turns that interval's measurements into a new rate, and nextStepDueUs() tells
 * the caller how long it may sleep. All three share lastStepUs_. step() leaves quiet_ for due()
 * and lastActiveUs_ for itself and nextStepDueUs(). A quiet step lets due() skip the grid points
 * slept through, and lets nextStepDueUs() jump ahead to the idle fall-back. Callers run due()
 * first, then step() with the interval due() returned.
 */
#include "stream/rate/bulk_rate.h"

#include <algorithm>

#include "stream/rate/controller.h"

namespace kx::stream {

namespace {

// due() needs strictly more than this gap, so steps come at least 100 ms apart; kStepEveryUs is
// the grid spacing used to skip and round steps.
constexpr int64_t kStepGapUs = 99999;
constexpr int64_t kStepEveryUs = kStepGapUs + 1;
constexpr uint64_t kRetransmitFloor = 2;      // more than this many ...
constexpr double kRetransmitShare = 0.04;     // ... and more than 4 % of fragments
constexpr int64_t kIdleResetUs = 5000000;

}  // namespace

uint32_t BulkCapFor(uint32_t limit) { return limit == 0 ? kDefaultBulkCap : limit; }

bool BulkRateStepper::due(int64_t nowUs, int64_t& intervalUs) {
  if (!started_) {
    started_ = true;
    lastStepUs_ = nowUs;
    return false;
  }
  if (nowUs - lastStepUs_ <= kStepGapUs) return false;
  // Example: last step at 0 and now 350000 after a quiet step: (350000 - 100000) / 100000 = 2
  // whole steps move lastStepUs_ to 200000, so the interval is 150000.
  if (quiet_) {
    // The last grid step at least 100 ms before now, as if each had run.
    lastStepUs_ += (nowUs - lastStepUs_ - kStepEveryUs) / kStepEveryUs * kStepEveryUs;
  }
  intervalUs = nowUs - lastStepUs_;
  lastStepUs_ = nowUs;
  return true;
}

uint32_t BulkRateStepper::step(int64_t nowUs, int64_t intervalUs, const BulkStepInput& in) {
  // Only the growth of the running total counts. A total smaller than the one seen counts as none
  // and becomes the new baseline.
  uint64_t newRetx = in.retransmissions >= retransmissionsSeen_
                         ? in.retransmissions - retransmissionsSeen_
                         : 0;
  retransmissionsSeen_ = in.retransmissions;

  bool hasSample = in.minSampleUs != kNoBulkSample;
  // Recomputed on every step. queueDelayUs_ keeps the last sampled delay through steps that have
  // no sample.
  quiet_ = in.sentBytes == 0 && !hasSample;
  int64_t qd = 0;
  if (hasSample) {
    qd = std::max<int64_t>(0, in.minSampleUs - in.baseRttUs);
    queueDelayUs_ = qd;
  }
  int64_t budget = QueueDelayBudget(in.baseRttUs);

  // 64 bits throughout: a quarter more of a rate near 2^32 must not wrap.
  uint64_t r = in.rate;
  uint64_t cap = in.cap;
  if (in.sentBytes != 0) {
    lastActiveUs_ = nowUs;
    // Retransmissions are checked first. Example: 100 fragments with 5 new retransmissions gives 5
    // > 2 and 0.05 > 0.04, so the rate drops 30 %.
    if (in.fragments != 0 && newRetx > kRetransmitFloor &&
        static_cast<double>(newRetx) / static_cast<double>(in.fragments) > kRetransmitShare) {
      r = static_cast<uint64_t>(0.7 * static_cast<double>(r));
    } else if ((hasSample && qd > budget / 2) || in.pressure) {
      r = static_cast<uint64_t>(0.6 * static_cast<double>(r));
    } else if (hasSample && qd < budget / 4 &&
               2 * in.sentBytes >= (r / 8) * static_cast<uint64_t>(intervalUs) / 1000000) {
      r += std::max<uint64_t>(r / 4, 250000);
    }
  } else if (lastActiveUs_ != 0 && nowUs - lastActiveUs_ > kIdleResetUs && r > kBulkStartRate) {
    // Reached only after the channel was busy once and then idle for more than 5 s. The start rate
    // is itself capped, so a smaller cap still wins.
    r = std::min<uint64_t>(kBulkStartRate, cap);
  }
  // The cap is applied after the floor, so a cap below 256000 wins over the floor.
  return static_cast<uint32_t>(std::min(std::max<uint64_t>(r, kBulkFloorRate), cap));
}

int64_t BulkRateStepper::nextStepDueUs(bool quiet, uint32_t rate, uint32_t cap) const {
  // Before the first due() there is no grid; 0 means a step is due now.
  if (!started_) return 0;
  const int64_t next = lastStepUs_ + kStepEveryUs;
  const uint64_t clamped = std::min<uint64_t>(std::max(rate, kBulkFloorRate), cap);
  // A rate that the final clamp of step() would change makes the next grid step matter even while
  // quiet.
  if (!quiet || clamped != rate) return next;
  if (lastActiveUs_ == 0 || rate <= kBulkStartRate) return std::numeric_limits<int64_t>::max();
  // The first grid step more than 5 s after the channel was last busy.
  const int64_t fallBack = lastActiveUs_ + kIdleResetUs + 1;
  if (next >= fallBack) return next;
  // Rounds up to the grid. Example: next 300000 and fallBack 5150001 give (4850001 + 99999) /
  // 100000 = 49 steps, so the result is 5200000.
  return next + (fallBack - next + kStepEveryUs - 1) / kStepEveryUs * kStepEveryUs;
}

}  // namespace kx::stream
