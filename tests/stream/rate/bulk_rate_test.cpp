/*
 * Tests the bulk channel's rate settings and BulkRateStepper. PacerSetting and BulkBucketSetting
 * turn a rate into a BucketSetting of bits per second and burst bytes, and BulkCapFor picks the
 * cap. The stepper is driven in two calls: due() reports whether 100 ms have passed since the last
 * step and gives the interval, then step() takes that interval and the counters in BulkStepInput
 * and returns the new rate. nextStepDueUs() lets a caller sleep through steps that cannot change
 * the rate, and the last tests check that sleeping this way gives the same results.
 */
#include "stream/rate/bulk_rate.h"

#include <limits>

#include <gtest/gtest.h>

#include "stream/session/pacer.h"

namespace kx::stream {
namespace {

TEST(PacerSetting, FollowsVideoRate) {
  const struct {
    uint32_t video, rate;
    uint64_t burst;
  } cases[] = {
      {5000000, 10000000, 64000},
      {6000000, 12000000, 75000},
      {500000, 2000000, 64000},
      {5119999, 10239998, 64000},
      {5120000, 10240000, 64000},
      {0, 2000000, 64000},
      // Doubling past 32 bits is held at the top, not wrapped to a crawl.
      {std::numeric_limits<uint32_t>::max(), std::numeric_limits<uint32_t>::max(),
       uint64_t{2} * std::numeric_limits<uint32_t>::max() / 160},
  };
  for (const auto& c : cases) {
    // In the top row bitsPerSecond is held at the 32-bit maximum, while the burst comes from the
    // unclamped 64-bit double of the video rate.
    BucketSetting s = PacerSetting(c.video);
    EXPECT_EQ(s.bitsPerSecond, c.rate) << c.video;
    EXPECT_EQ(s.burstBytes, c.burst) << c.video;
  }
}

TEST(BulkBucketSetting, BurstFromRate) {
  const struct {
    uint32_t rate;
    uint64_t burst;
  } cases[] = {{256000, 16000}, {2000000, 16000}, {6399999, 16000}, {6400000, 16000},
               {400000000, 1000000}};
  for (const auto& c : cases) {
    BucketSetting s = BulkBucketSetting(c.rate);
    EXPECT_EQ(s.bitsPerSecond, c.rate);
    EXPECT_EQ(s.burstBytes, c.burst) << c.rate;
  }
  // A cap of 0 selects the default of 400000000; any other cap is returned unchanged.
  EXPECT_EQ(BulkCapFor(0), 400000000u);
  EXPECT_EQ(BulkCapFor(100000), 100000u);
}

TEST(BulkRateStepper, StepsEvery100ms) {
  BulkRateStepper stepper;
  int64_t interval = -1;
  EXPECT_FALSE(stepper.due(1000, interval)) << "the first call only notes the time";
  EXPECT_FALSE(stepper.due(100999, interval));
  // The step is due once 100 ms have passed since the noted time (101000 - 1000), and the interval
  // is the time since the previous step.
  EXPECT_TRUE(stepper.due(101000, interval));
  EXPECT_EQ(interval, 100000);
  EXPECT_FALSE(stepper.due(150000, interval));
  // At 150 ms only 49 ms had passed, so no step; at 350 ms the interval covers all 249 ms since
  // the step at 101 ms.
  EXPECT_TRUE(stepper.due(350000, interval));
  EXPECT_EQ(interval, 249000);
}

// One step from a fresh stepper, 100 ms after the previous one. Base round
// trip 100 ms: budget 25000, so a queue above 12500 backs off and one below
// 6250 may grow.
TEST(BulkRateStepper, OneStep) {
  constexpr uint32_t kTop = std::numeric_limits<uint32_t>::max();
  struct Case {
    const char* name;
    uint32_t rate, cap;
    uint64_t sent, frags, retx;
    int64_t sample;
    bool pressure;
    uint32_t expect;
  };
  // With a 100 ms base, queue delay is minSampleUs minus the base, so 112501 gives 12501, above
  // half the budget. Use is sent bytes over the interval, and 12500 bytes in 100 ms is 1 Mbit/s,
  // half of 2 Mbit/s. A back-off for retransmissions needs more than 4 % of fragments, and two
  // retransmissions are not enough even at 2 of 10.
  const Case cases[] = {
      {"retransmissions above 4 %: -30 %", 2000000, kDefaultBulkCap, 20000, 50, 3, kNoBulkSample,
       false, 1400000},
      {"two retransmissions are not enough", 2000000, kDefaultBulkCap, 20000, 10, 2, kNoBulkSample,
       false, 2000000},
      {"exactly 4 % is not enough", 2000000, kDefaultBulkCap, 20000, 100, 4, kNoBulkSample, false,
       2000000},
      {"queue above half the budget: -40 %", 2000000, kDefaultBulkCap, 20000, 10, 0, 112501,
       false, 1200000},
      {"queue at half the budget holds", 2000000, kDefaultBulkCap, 20000, 10, 0, 112500, false,
       2000000},
      {"video pressure: -40 %", 2000000, kDefaultBulkCap, 20000, 10, 0, kNoBulkSample, true,
       1200000},
      {"short queue, channel used half its share: +25 %", 2000000, kDefaultBulkCap, 12500, 10, 0,
       100000, false, 2500000},
      {"short queue but channel under-used: hold", 2000000, kDefaultBulkCap, 12499, 10, 0, 100000,
       false, 2000000},
      {"no sample: hold", 2000000, kDefaultBulkCap, 20000, 10, 0, kNoBulkSample, false, 2000000},
      {"small rate grows by at least 250000", 500000, kDefaultBulkCap, 20000, 10, 0, 100000, false,
       750000},
      {"a sample below the base counts as no queue", 500000, kDefaultBulkCap, 20000, 10, 0, 50000,
       false, 750000},
      {"pressure ignored while idle", 2000000, kDefaultBulkCap, 0, 0, 0, kNoBulkSample, true,
       2000000},
      {"floor 256000 after a decrease", 300000, kDefaultBulkCap, 20000, 10, 0, kNoBulkSample, true,
       256000},
      {"cap below the floor wins while rising", 100000, 100000, 20000, 10, 0, 100000, false,
       100000},
      {"cap below the floor wins after a decrease", 100000, 100000, 20000, 10, 0, kNoBulkSample,
       true, 100000},
      {"cap holds a rise", 2000000, 2100000, 20000, 10, 0, 100000, false, 2100000},
      {"near 2^32 the rise is clamped, not wrapped", 4000000000u, kTop, 100000000, 10, 0, 100000,
       false, kTop},
  };
  for (const Case& c : cases) {
    BulkRateStepper stepper;
    // Each case starts a fresh stepper and makes it due at 100 ms, so the interval is exactly
    // 100000.
    int64_t interval = 0;
    stepper.due(0, interval);
    ASSERT_TRUE(stepper.due(100000, interval));
    BulkStepInput in;
    in.sentBytes = c.sent;
    in.fragments = c.frags;
    in.retransmissions = c.retx;
    in.baseRttUs = 100000;
    in.minSampleUs = c.sample;
    in.pressure = c.pressure;
    in.rate = c.rate;
    in.cap = c.cap;
    // A rise adds the larger of 25 % and 250000 and is then held to the cap. A cut stops at the
    // 256000 floor unless the cap is lower: 300000 cut by 40 % gives 180000, raised to 256000.
    EXPECT_EQ(stepper.step(100000, interval, in), c.expect) << c.name;
  }
}

TEST(BulkRateStepper, RetransmissionsCountedSinceLastStep) {
  BulkRateStepper stepper;
  BulkStepInput in;
  in.sentBytes = 20000;
  in.fragments = 50;
  in.rate = 2000000;
  in.retransmissions = 3;
  // step() is called without due(), and the interval is passed in directly.
  EXPECT_EQ(stepper.step(100000, 100000, in), 1400000u);
  in.rate = 1400000;
  in.retransmissions = 4;  // one new
  // retransmissions is a running total, so this step sees only 4 - 3 = 1 new one, too few to cut
  // the rate again.
  EXPECT_EQ(stepper.step(200000, 100000, in), 1400000u);
}

TEST(BulkRateStepper, QueueDelayKeptFromLastSample) {
  BulkRateStepper stepper;
  BulkStepInput in;
  in.rate = 2000000;
  in.baseRttUs = 40000;
  in.minSampleUs = 43000;
  stepper.step(100000, 100000, in);
  // The queue delay is 43000 - 40000 = 3000 µs, and a step with no sample keeps the last value.
  EXPECT_EQ(stepper.queueDelayUs(), 3000);
  in.minSampleUs = kNoBulkSample;
  stepper.step(200000, 100000, in);
  EXPECT_EQ(stepper.queueDelayUs(), 3000);
}

TEST(BulkRateStepper, IdleForFiveSecondsFallsBackTo2Mbit) {
  const struct {
    uint32_t rate, cap, expect;
  } cases[] = {{50000000, kDefaultBulkCap, 2000000},
               {50000000, 30000000, 2000000},
               {1500000, kDefaultBulkCap, 1500000}};
  for (const auto& c : cases) {
    BulkRateStepper stepper;
    BulkStepInput busy;
    busy.sentBytes = 1000;
    busy.fragments = 1;
    busy.rate = c.rate;
    busy.cap = c.cap;
    // The busy step at 1 s starts the idle clock.
    stepper.step(1000000, 100000, busy);
    BulkStepInput idle;
    idle.rate = c.rate;
    idle.cap = c.cap;
    // At 6 s exactly 5 s have passed, which is not enough to fall back, though the cap still
    // applies, as the 30000000 row shows.
    EXPECT_EQ(stepper.step(6000000, 100000, idle), std::min(c.rate, c.cap)) << "5 s is not more";
    // One microsecond later a rate above 2 Mbit/s falls back to it, and 1500000 is not raised.
    EXPECT_EQ(stepper.step(6000001, 100000, idle), c.expect);
  }
  // Never busy: no fallback.
  BulkRateStepper fresh;
  BulkStepInput idle;
  idle.rate = 50000000;
  // Without any busy step there is no idle clock, so even after 60 s the rate stays.
  EXPECT_EQ(fresh.step(60000000, 100000, idle), 50000000u);
}

// A caller may sleep through steps that can change nothing. Each row: the
// stepper's last step at 1 s, then whether the channel is quiet and the
// rate and cap it holds; the time of the next step that matters.
TEST(BulkRateStepper, NextStepThatMatters) {
  constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
  const struct {
    const char* fault;
    bool busyBefore;  // the step at 0.5 s sent something
    bool quiet;
    uint32_t rate, cap;
    int64_t expect;
  } rows[] = {
      {"busy: the next step on the grid", false, false, 2000000, kDefaultBulkCap, 1100000},
      {"quiet and never busy: no step matters", false, true, 50000000, kDefaultBulkCap, kNever},
      {"quiet at 2 Mbit/s: nothing to fall back from", true, true, 2000000, kDefaultBulkCap,
       kNever},
      {"quiet above 2 Mbit/s: the first grid step more than 5 s after the busy one", true, true,
       50000000, kDefaultBulkCap, 5600000},
      {"a rate below the floor moves at the next step", false, true, 100000, 1000000, 1100000},
      {"a rate above a lowered cap moves at the next step", false, true, 3000000, 2000000,
       1100000},
      {"a rate at a cap below the floor stays", false, true, 100000, 100000, kNever},
  };
  // Each row notes 0.4 s and then steps at 0.5 s and 1 s on a 100 ms grid. 5.5 s is exactly 5 s
  // after the busy step, not more, so the fallback step is 5.6 s.
  for (const auto& row : rows) {
    BulkRateStepper stepper;
    int64_t interval = 0;
    // Before due() has noted any time, the next step is due at once (0).
    EXPECT_EQ(stepper.nextStepDueUs(row.quiet, row.rate, row.cap), 0) << "not started";
    stepper.due(400000, interval);
    BulkStepInput in;
    in.rate = row.rate;
    in.cap = row.cap;
    // Only the step at 0.5 s may be busy; the step at 1 s is always quiet.
    in.sentBytes = row.busyBefore ? 1000 : 0;
    ASSERT_TRUE(stepper.due(500000, interval));
    stepper.step(500000, interval, in);
    in.sentBytes = 0;
    ASSERT_TRUE(stepper.due(1000000, interval));
    stepper.step(1000000, interval, in);
    EXPECT_EQ(stepper.nextStepDueUs(row.quiet, row.rate, row.cap), row.expect) << row.fault;
  }
}

// After steps slept through while quiet, the first step takes the interval
// since the last grid step at least 100 ms back, as if every step had run;
// after a busy step a late step still takes the whole time since it.
TEST(BulkRateStepper, SleptThroughStepsCountAsRun) {
  BulkRateStepper stepper;
  int64_t interval = 0;
  stepper.due(0, interval);
  BulkStepInput quiet;
  quiet.rate = 2000000;
  ASSERT_TRUE(stepper.due(100000, interval));
  stepper.step(100000, interval, quiet);
  // After the quiet step at 100 ms, the grid steps before 7.35 s include 7.2 s and 7.3 s; 7.2 s is
  // the last one at least 100 ms back, so the interval is 150000.
  ASSERT_TRUE(stepper.due(7350000, interval));
  EXPECT_EQ(interval, 150000);
  BulkStepInput busy = quiet;
  busy.sentBytes = 1000;
  stepper.step(7350000, interval, busy);
  // After the busy step at 7.35 s, the step at 7.6 s takes the whole 250000 since it.
  ASSERT_TRUE(stepper.due(7600000, interval));
  EXPECT_EQ(interval, 250000);
}

}  // namespace
}  // namespace kx::stream
