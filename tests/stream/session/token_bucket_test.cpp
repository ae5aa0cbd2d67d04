/*
 * Checks TokenBucket, whose setRate takes bits per second and a burst in bytes, and whose refill,
 * consume and waitFor take times in microseconds. The checks cover refilling up to the burst and
 * waits of deficit over rate rounded up. They also cover tokens overdrawn below zero, a zero rate
 * that never delays, the burst raised to at least 1500, and a huge wait kept within int64.
 */
#include "stream/session/token_bucket.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace kx::stream {
namespace {

// One step of a scripted run: at `now`, either ask how long `bytes` must wait
// or take them.
struct Step {
  int64_t now;
  bool consume;
  uint64_t bytes;
  int64_t wait;  // expected waitFor result (ignored for consume)
  const char* fault;
};

TEST(TokenBucket, RefillsAtItsRateUpToTheBurst) {
  // 8 Mbit/s = 1 byte per microsecond, burst 16000.
  const Step steps[] = {
      {1000, false, 16000, 0, "the first refill fills the bucket"},
      {1000, false, 16001, 1, "never more than the burst at once"},
      {1000, true, 16000, 0, ""},
      {1000, false, 1200, 1200, "an empty bucket waits bytes / rate"},
      {1600, false, 1200, 600, "half the wait earned after 600 us"},
      {2200, false, 1200, 0, ""},
      {1500, false, 1201, 1, "a time before the last refill adds nothing"},
      {2200, true, 5000, 0, ""},  // tokens 1200 - 5000 = -3800
      {2200, false, 1, 3801, "negative tokens make the wait longer"},
      {10000000, false, 16000, 0, "a long pause refills to the burst"},
      {10000000, false, 16001, 1, "and not beyond"},
  };
  TokenBucket bucket;
  bucket.setRate(8000000, 16000);
  // The steps share one bucket, so each one sees the tokens and refill time left by the steps
  // before it. For example, at 1600 the bucket has earned 600 of the 1200 bytes, so the wait is
  // 600.
  for (const Step& step : steps) {
    if (step.consume) {
      bucket.consume(step.bytes, step.now);
    } else {
      EXPECT_EQ(bucket.waitFor(step.bytes, step.now), step.wait) << step.fault;
    }
  }
}

TEST(TokenBucket, WaitRoundsUpToWholeMicroseconds) {
  TokenBucket bucket;
  // 3000000 bits/s is 375000 bytes/s. Once the burst is spent, 1 byte takes 2.67 µs and 3 bytes
  // take exactly 8 µs.
  bucket.setRate(3000000, 1500);  // 0.375 bytes per microsecond
  bucket.consume(1500, 1000);
  EXPECT_EQ(bucket.waitFor(1, 1000), 3) << "2.67 us rounds up";
  EXPECT_EQ(bucket.waitFor(3, 1000), 8) << "an exact wait stays as it is";
}

TEST(TokenBucket, ZeroRateNeverHoldsBack) {
  TokenBucket bucket;  // created with rate 0
  EXPECT_EQ(bucket.waitFor(1000000, 5), 0);
  // At rate 0, consume still subtracts and drives the tokens negative, yet waitFor keeps returning
  // 0.
  bucket.consume(1000000, 5);
  EXPECT_LT(bucket.tokens(), 0);
  EXPECT_EQ(bucket.waitFor(1000000, 6), 0);
}

TEST(TokenBucket, SetRateRaisesSmallBurstsAndCutsTokens) {
  TokenBucket bucket;
  EXPECT_EQ(bucket.burst(), 64000);
  // A default bucket has rate 0 but a 64000-byte burst, which one refill fills.
  bucket.refill(10);
  EXPECT_EQ(bucket.tokens(), 64000);
  bucket.setRate(1000000, 100);
  EXPECT_EQ(bucket.burst(), 1500) << "bursts below one datagram are raised";
  EXPECT_EQ(bucket.tokens(), 1500) << "tokens above the new burst are cut";
  EXPECT_DOUBLE_EQ(bucket.bytesPerUs(), 0.125);
  bucket.setRate(1000000, 20000);
  EXPECT_EQ(bucket.tokens(), 1500) << "a larger burst does not add tokens";
}

TEST(TokenBucket, HugeWaitDoesNotOverflow) {
  TokenBucket bucket;
  bucket.setRate(1, 1500);
  // At 1 bit/s, or 0.125 bytes per second, the exact wait for UINT64_MAX bytes is far beyond
  // int64. The result must stay large and positive, with room left to add a time to it.
  const int64_t wait = bucket.waitFor(std::numeric_limits<uint64_t>::max(), 1);
  EXPECT_GT(wait, int64_t{1} << 60);
  EXPECT_GT(1 + wait, 0) << "room left to add a time to it";
}

}  // namespace
}  // namespace kx::stream
