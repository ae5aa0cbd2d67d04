// Token bucket in bytes, refilled from the session clock: the pacer, the
// bulk (channel 2) bucket and the network emulation's bandwidth bucket.
#pragma once

#include <cstdint>

namespace kx::stream {

inline constexpr double kTokenBucketDefaultBurst = 64000;
inline constexpr double kTokenBucketMinBurst = 1500;

// No lock of its own: the session guards its buckets with the send-queue
// lock (pacer, bulk bucket) or the emulation lock. O(1), no allocation.
class TokenBucket {
 public:
  // bitsPerSecond becomes bytes per microsecond; the burst is at least 1500
  // bytes, and tokens above the new burst are cut.
  void setRate(uint32_t bitsPerSecond, uint64_t burstBytes);
  // The first refill fills the bucket; later ones add what the rate earned
  // since the last one, up to the burst. A time not after the last refill
  // changes nothing.
  void refill(int64_t nowUs);
  // Microseconds until `bytes` tokens are there (after a refill): 0 when
  // they are, or when the rate is 0 (an unlimited bucket never holds back).
  int64_t waitFor(uint64_t bytes, int64_t nowUs);
  // Refills, then takes `bytes`; the tokens may go negative, which makes
  // later waits longer.
  void consume(uint64_t bytes, int64_t nowUs);

  double tokens() const { return tokens_; }
  double bytesPerUs() const { return bytesPerUs_; }
  double burst() const { return burst_; }

 private:
  double tokens_ = 0;
  double bytesPerUs_ = 0;
  double burst_ = kTokenBucketDefaultBurst;
  int64_t lastUs_ = 0;  // 0 = never refilled
};

}  // namespace kx::stream
