#include "stream/reliable/rtt_estimator.h"

#include <algorithm>

namespace kx::stream {

namespace {

// Samples are differences of session times, far below this; the cap only
// keeps 7 x srtt from overflowing on a nonsense input.
constexpr int64_t kMaxSampleUs = std::numeric_limits<int64_t>::max() / 16;

}  // namespace

void RttEstimator::addSample(int64_t us) {
  if (us < 0) return;
  const int64_t s = std::clamp(us, kRttMinSampleUs, kMaxSampleUs);
  minRtt_ = std::min(minRtt_, s);
  if (!hasSample_) {
    hasSample_ = true;
    srtt_ = s;
    rttvar_ = s >> 1;
    return;
  }
  const int64_t deviation = srtt_ > s ? srtt_ - s : s - srtt_;
  rttvar_ = (3 * rttvar_ + deviation) / 4;
  srtt_ = (7 * srtt_ + s) / 8;
}

int64_t RttEstimator::rto() const {
  if (!hasSample_) return kRtoInitialUs;
  return std::clamp(srtt_ + 4 * rttvar_, kRtoMinUs, kRtoMaxUs);
}

}  // namespace kx::stream
