/*
 * Checks that a BulkBatch, built over a TokenBucket with a moment and a size limit, admits
 * datagram costs one at a time until the bucket holds them back or the size is reached, keeping
 * its own count and byte total. It also checks that BulkWaitUs gives how long channel 2 alone
 * waits for a batch's worth. Each case sets up a bucket with setRate(rate, 16000) and drains it
 * with consume at moment 1000 before the batch or the wait is computed.
 */
#include "stream/session/bulk_batch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kx::stream {
namespace {

constexpr uint64_t kFull = 1138;  // a datagram with a whole channel-2 fragment

TEST(BulkBatch, AdmitsWhatTheBucketLetsOutAtOneMoment) {
  struct Case {
    uint32_t rate;          // bit/s; 0: unlimited
    uint64_t taken;         // consumed at 1000 after the first refill filled 16000
    int64_t now;            // the batch's moment
    size_t max;
    std::vector<uint64_t> costs;
    size_t admitted;
    const char* fault;
  };
  const std::vector<uint64_t> full(20, kFull);
  const Case cases[] = {
      {8000000, 0, 1000, 16, full, 14,
       "a full bucket: while 1200 bytes are left, 16000 - 13 x 1138 = 1206 lets a 14th go"},
      {8000000, 0, 1000, 4, full, 4, "never more than the batch's size"},
      {8000000, 0, 1000, 0, full, 0, "a batch of size 0 takes nothing"},
      {8000000, 14801, 1000, 16, full, 0, "1199 bytes make the first one wait"},
      {8000000, 14800, 1000, 16, {1500, 10}, 1,
       "1200 bytes let a larger datagram go; the bucket is then below zero"},
      {8000000, 13500, 1000, 16, {kFull, 300, kFull}, 2,
       "a short last fragment fits where a whole one would not"},
      {8000000, 16000, 3400, 16, full, 2, "the bucket earns at the batch's moment: 2400 bytes"},
      {8000000, 16000, 500, 16, full, 0, "a moment before the last refill earns nothing"},
      {0, 0, 1000, 16, full, 16, "rate 0: an unlimited bucket holds nothing back"},
  };
  for (const Case& c : cases) {
    TokenBucket bucket;
    bucket.setRate(c.rate, 16000);
    bucket.consume(c.taken, 1000);
    const double tokensBefore = bucket.tokens();
    // Tracing the 3400 case: 8000000 bit/s is 1 byte per us, so the bucket emptied at 1000 earns
    // 2400 bytes by 3400; 2400 and then 1262 each admit a 1138-byte datagram, and the 124 left
    // stops the third.
    BulkBatch batch(bucket, c.now, c.max);
    uint64_t bytes = 0;
    size_t n = 0;
    for (uint64_t cost : c.costs) {
      if (!batch.admit(cost)) break;
      bytes += cost;
      ++n;
    }
    EXPECT_EQ(n, c.admitted) << c.fault;
    EXPECT_EQ(batch.count(), c.admitted) << c.fault;
    EXPECT_EQ(batch.bytes(), bytes) << c.fault;
    // Checked only when a cost was refused before the list ran out: even a 1-byte request must
    // then fail.
    EXPECT_FALSE(n < c.costs.size() && batch.admit(1)) << c.fault << ": a refusal is final";
    // The batch works on its own view of the bucket, so the tokens must read exactly as they did
    // before the batch was built.
    EXPECT_EQ(bucket.tokens(), tokensBefore) << c.fault << ": the session's bucket is untouched";
  }
}

TEST(BulkBatch, ChannelTwoAloneWaitsForABatchWorth) {
  struct Case {
    uint32_t rate;   // bit/s
    uint64_t taken;  // consumed at 1000 after the first refill filled 16000
    int64_t now;
    int64_t wait;
    const char* fault;
  };
  const Case cases[] = {
      {2000000, 16000, 1000, 4800, "a slow bucket: until 1200 bytes are in, as before"},
      {8000000, 16000, 1000, 1200, "1 byte per us: 1200 us"},
      {100000000, 16000, 1000, 1000, "12.5 bytes per us: 96 us would do, the floor holds it to 1 ms"},
      {100000000, 16000, 1050, 1000, "the floor counts from now"},
      {8000000, 15000, 1000, 1000, "200 bytes short at 1 byte per us: the floor"},
      {8000000, 16000, 2000, 1000, "after 1000 us, 200 more to go: the floor again"},
  };
  for (const Case& c : cases) {
    TokenBucket bucket;
    bucket.setRate(c.rate, 16000);
    bucket.consume(c.taken, 1000);
    // At 2000000 bit/s, 0.25 byte per us, 1200 bytes take 4800 us; at 8000000 bit/s, 200 bytes
    // short would take only 200 us, so the 1000 us floor applies, counted from now.
    EXPECT_EQ(BulkWaitUs(bucket, c.now), c.wait) << c.fault;
  }
}

}  // namespace
}  // namespace kx::stream
