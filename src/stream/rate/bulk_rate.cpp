#include "stream/rate/bulk_rate.h"

#include <algorithm>

#include "stream/rate/controller.h"

namespace kx::stream {

namespace {

constexpr int64_t kStepGapUs = 99999;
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
  intervalUs = nowUs - lastStepUs_;
  lastStepUs_ = nowUs;
  return true;
}

uint32_t BulkRateStepper::step(int64_t nowUs, int64_t intervalUs, const BulkStepInput& in) {
  uint64_t newRetx = in.retransmissions >= retransmissionsSeen_
                         ? in.retransmissions - retransmissionsSeen_
                         : 0;
  retransmissionsSeen_ = in.retransmissions;

  bool hasSample = in.minSampleUs != kNoBulkSample;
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
    r = std::min<uint64_t>(kBulkStartRate, cap);
  }
  return static_cast<uint32_t>(std::min(std::max<uint64_t>(r, kBulkFloorRate), cap));
}

}  // namespace kx::stream
