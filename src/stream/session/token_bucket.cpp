#include "stream/session/token_bucket.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kx::stream {

void TokenBucket::setRate(uint32_t bitsPerSecond, uint64_t burstBytes) {
  bytesPerUs_ = bitsPerSecond * 0.125 / 1000000.0;
  burst_ = std::max(static_cast<double>(burstBytes), kTokenBucketMinBurst);
  tokens_ = std::min(tokens_, burst_);
}

void TokenBucket::refill(int64_t nowUs) {
  if (lastUs_ == 0) {
    tokens_ = burst_;
    lastUs_ = nowUs;
    return;
  }
  if (nowUs > lastUs_) {
    tokens_ = std::min(burst_, tokens_ + static_cast<double>(nowUs - lastUs_) * bytesPerUs_);
    lastUs_ = nowUs;
  }
}

int64_t TokenBucket::waitFor(uint64_t bytes, int64_t nowUs) {
  refill(nowUs);
  const double missing = static_cast<double>(bytes) - tokens_;
  if (missing <= 0 || bytesPerUs_ <= 0) return 0;
  const double wait = std::ceil(missing / bytesPerUs_);
  // A tiny rate and a large request would not fit in int64 (and converting
  // such a double is undefined): report "forever" instead.
  constexpr double kLimit = static_cast<double>(std::numeric_limits<int64_t>::max() / 2);
  if (wait >= kLimit) return std::numeric_limits<int64_t>::max() / 2;
  return static_cast<int64_t>(wait);
}

void TokenBucket::consume(uint64_t bytes, int64_t nowUs) {
  refill(nowUs);
  tokens_ -= static_cast<double>(bytes);
}

}  // namespace kx::stream
