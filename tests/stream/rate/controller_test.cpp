/*
 * Tests for QueueDelayBudget and RateController. Each test drives the controller with hand-built
 * Feedback reports and checks its rate, state and remembered values. A controller comes from
 * Settled or setRange, and some fields are set directly before the call. Then either onFeedback
 * runs with a report, a microsecond clock, srtt and minRtt, or onFeedbackTimeout runs with just
 * the clock. State 0 goes with an increase, 1 with a hold and 2 with a decrease.
 */
#include "stream/rate/controller.h"

#include <limits>

#include <gtest/gtest.h>

#include "stream/rate/feedback.h"

namespace kx::stream {
namespace {

// All clocks are in microseconds, and 100 * kSec keeps test times far from 0.
constexpr int64_t kSec = 1000000;

// queueDelay is cast to the unsigned 32-bit field, so 0xFFFFFFFF arrives as all ones.
Feedback Report(int64_t queueDelay, int32_t trend, uint32_t receiveRate = 0,
                uint32_t expected = 0, uint32_t received = 0) {
  Feedback fb;
  fb.queueDelayUs = static_cast<uint32_t>(queueDelay);
  fb.delayTrend = trend;
  fb.receiveRate = receiveRate;
  fb.expected = expected;
  fb.received = received;
  return fb;
}

// A controller long past its last change, so that spacing does not interfere.
RateController Settled(uint32_t rate) {
  RateController rc;
  rc.setRange(1000000, 20000000, rate);
  rc.lossTolerance = 0.1;
  return rc;
}

// The budgets follow a quarter of the rtt, held between 12000 and 50000. So 47999 rises to 12000,
// 100000 gives 25000, and 200004 gives 50001, which is capped to 50000.
TEST(QueueDelayBudget, Ranges) {
  const struct {
    int64_t rtt, budget;
  } cases[] = {{0, 12000},      {47999, 12000},  {48000, 12000},  {100000, 25000},
               {200003, 50000}, {200004, 50000}, {1000000, 50000}};
  for (const auto& c : cases) EXPECT_EQ(QueueDelayBudget(c.rtt), c.budget) << c.rtt;
}

// The thresholds around the budget: which (queue delay, trend) pairs lower,
// hold or raise the rate, for a short path and for 100 ms (where minRtt 0
// falls back to srtt: budget 25000, high 62500, low 8333).
TEST(RateController, DelayThresholds) {
  struct Case {
    int64_t srtt, minRtt, qd;
    int32_t trend;
    uint32_t state;
    bool changed;
    const char* name;
  };
  // High is 2.5 x the budget and low is a third of it, with the budget taken from minRtt when
  // minRtt is nonzero. minRtt 300000 gives the 50000 cap, so high is 125000 and low 16666. minRtt
  // 20000 gives the 12000 floor, so high is 30000 and low 4000. A trend below -2000 counts as
  // draining and holds even above high.
  const Case cases[] = {
      {100000, 0, 62501, 0, 2, true, "above high with flat trend: congested"},
      {100000, 0, 62500, 0, 1, false, "at high, flat trend: hold"},
      {100000, 0, 25001, 1, 2, true, "above budget and growing: congested"},
      {100000, 0, 25001, 0, 1, false, "above budget but not growing: hold"},
      {100000, 0, 62501, -2001, 1, false, "above high but draining fast: hold"},
      {100000, 0, 62501, -2000, 2, true, "above high, trend -2000 counts as not draining"},
      {100000, 0, 8332, 0, 0, true, "below low: increase"},
      {100000, 0, 8333, 0, 1, false, "at low: hold"},
      {20000, 20000, 3999, 0, 0, true, "short path: low 4000"},
      {20000, 20000, 30001, 0, 2, true, "short path: high 30000"},
      {20000, 20000, 12001, 1, 2, true, "short path: budget 12000"},
      {20000, 300000, 125001, 0, 2, true, "long path from minRtt: high 125000"},
      {20000, 300000, 16665, 0, 0, true, "long path: low 16666"},
  };
  for (const Case& c : cases) {
    RateController rc = Settled(5000000);
    rc.onFeedback(Report(c.qd, c.trend), 100 * kSec, c.srtt, c.minRtt);
    EXPECT_EQ(rc.state, c.state) << c.name;
    EXPECT_EQ(rc.rate != 5000000, c.changed) << c.name;
  }
}

TEST(RateController, DecreaseTargets) {
  struct Case {
    uint32_t receiveRate;
    double lossEma;
    uint32_t rate;
    const char* name;
  };
  // The congested target is 0.9 x the receive rate, kept between half and 0.85 of the rate. So
  // 900000 rises to 2500000 and 4410000 drops to 4250000. In the lossy case the report has
  // expected 0, so lossEma stays 0.2, and its target of 0.9 x 5000000 = 4500000 loses to 4250000.
  const Case cases[] = {
      {3000000, 0, 2700000, "congested: 0.9 x receive rate"},
      {0, 0, 4250000, "congested, no receive rate: 0.85 x rate"},
      {1000000, 0, 2500000, "congested: at most halved"},
      {4900000, 0, 4250000, "congested: at least 15 % down"},
      {0, 0.2, 4250000, "lossy and congested: the smaller target"},
  };
  for (const Case& c : cases) {
    RateController rc = Settled(5000000);
    rc.lossEma = c.lossEma;
    // Queue delay 70000 is above the 62500 high threshold for rtt 100000, so every case is
    // congested.
    rc.onFeedback(Report(70000, 0, c.receiveRate), 100 * kSec, 100000, 100000);
    EXPECT_EQ(rc.rate, c.rate) << c.name;
    EXPECT_EQ(rc.lastDecreaseUs, 100 * kSec) << c.name;
  }

  // Lossy without queueing: (1 - 0.5 x lossEma) x rate. The report's own
  // loss (1 of 10) moves lossEma from 0.2 to 0.2 + (0.1 - 0.2) x 0.15.
  RateController rc = Settled(5000000);
  rc.lossEma = 0.2;
  rc.onFeedback(Report(0, 0, 0, 10, 9), 100 * kSec, 100000, 100000);
  EXPECT_DOUBLE_EQ(rc.lossEma, 0.185);
  // The updated 0.185 sets the target: (1 - 0.0925) x 5000000 = 4537500, within 1 to allow for
  // rounding.
  EXPECT_NEAR(rc.rate, 4537500, 1);
  EXPECT_EQ(rc.state, 2u);
}

TEST(RateController, LossAverageAndHolds) {
  RateController rc = Settled(5000000);
  rc.lossEma = 0.3;
  rc.onFeedback(Report(0, 0, 0, 0, 0), 100 * kSec, 100000, 100000);
  EXPECT_DOUBLE_EQ(rc.lossEma, 0.3) << "expected 0 leaves the average alone";

  // A report claiming more received than expected counts as no loss.
  rc.onFeedback(Report(0, 0, 0, 10, 20), 100 * kSec, 100000, 100000);
  // A loss of 0 moves the average 15 % of the way down: 0.3 - 0.045 = 0.255.
  EXPECT_DOUBLE_EQ(rc.lossEma, 0.3 - 0.3 * 0.15);

  // Lossy (0.2 > 0.08) but the queue drains (trend -3000): hold.
  RateController draining = Settled(5000000);
  draining.lossEma = 0.2;
  // Zero queue delay alone would raise the rate, but with this loss and a draining trend the test
  // expects neither a raise nor a decrease.
  draining.onFeedback(Report(0, -3000), 100 * kSec, 100000, 100000);
  EXPECT_EQ(draining.state, 1u);
  EXPECT_EQ(draining.rate, 5000000u);
}

TEST(RateController, DecreasesSpacedByHold) {
  // srtt 30 ms: hold is the 100 ms floor; the second report 50 ms later only
  // marks the state.
  RateController rc = Settled(5000000);
  rc.onFeedback(Report(70000, 0), 100 * kSec, 30000, 30000);
  EXPECT_EQ(rc.rate, 4250000u);
  rc.onFeedback(Report(70000, 0), 100 * kSec + 50000, 30000, 30000);
  EXPECT_EQ(rc.rate, 4250000u);
  EXPECT_EQ(rc.state, 2u);
  rc.onFeedback(Report(70000, 0), 100 * kSec + 100000, 30000, 30000);
  // 100 ms after the first decrease the hold has passed: 0.85 x 4250000 = 3612500.
  EXPECT_EQ(rc.rate, 3612500u);

  // An increase waits 2 x hold after a decrease and 200 ms after an increase.
  int64_t t = 100 * kSec + 100000;
  rc.onFeedback(Report(0, 0), t + 199999, 30000, 30000);
  EXPECT_EQ(rc.rate, 3612500u);
  EXPECT_EQ(rc.state, 0u);
  rc.onFeedback(Report(0, 0), t + 200000, 30000, 30000);
  uint32_t raised = rc.rate;
  EXPECT_GT(raised, 3612500u);
  rc.onFeedback(Report(0, 0), t + 399999, 30000, 30000);
  EXPECT_EQ(rc.rate, raised);
  rc.onFeedback(Report(0, 0), t + 400000, 30000, 30000);
  EXPECT_GT(rc.rate, raised);
}

TEST(RateController, IncreaseSteps) {
  struct Case {
    uint32_t rate, lastGood;
    int64_t goodAge;
    uint32_t expect;
    const char* name;
  };
  // From 3000000, 1.12 x gives 3360000, which is below 0.9 x 4000000 = 3600000. From 3300000, 1.12
  // x gives 3696000, which is capped at 3600000. From 10000000, 2 % = 200000 outweighs the 100000
  // step.
  const Case cases[] = {
      {3900000, 4000000, kSec, 4000000, "near the last good rate: + 100000"},
      {10000000, 10500000, kSec, 10200000, "near it and large: + 2 %"},
      {3000000, 4000000, kSec, 3360000, "far below: min(0.9 x good, 1.12 x rate)"},
      {3300000, 4000000, kSec, 3600000, "far below: capped at 0.9 x good"},
      {3000000, 4000000, 10 * kSec + 1, 3360000, "a good rate older than 10 s is forgotten"},
      {3000000, 0, 0, 3360000, "no good rate: + 12 %"},
      {19000000, 0, 0, 20000000, "clamped to the maximum"},
  };
  for (const Case& c : cases) {
    RateController rc = Settled(c.rate);
    int64_t now = 100 * kSec;
    rc.lastGoodRate = c.lastGood;
    rc.lastGoodUs = now - c.goodAge;
    rc.onFeedback(Report(0, 0), now, 100000, 100000);
    EXPECT_EQ(rc.rate, c.expect) << c.name;
    if (c.goodAge > 10 * kSec) {
      EXPECT_EQ(rc.lastGoodRate, 0u) << c.name;
    }
  }
}

TEST(RateController, GoodRateMemory) {
  RateController rc = Settled(8000000);
  // The decreases here are a second apart, well past any hold, so each one updates the good rate.
  rc.onFeedback(Report(70000, 0, 0), 100 * kSec, 100000, 100000);
  EXPECT_EQ(rc.lastGoodRate, 8000000u) << "no receive rate: the rate before the decrease";
  rc.onFeedback(Report(70000, 0, 3000000), 101 * kSec, 100000, 100000);
  EXPECT_EQ(rc.lastGoodRate, 4000000u) << "max(good / 2, receive rate)";
  rc.onFeedback(Report(70000, 0, 5000000), 102 * kSec, 100000, 100000);
  EXPECT_EQ(rc.lastGoodRate, 5000000u);
  EXPECT_EQ(rc.lastGoodUs, 102 * kSec);
}

// Rate arithmetic near 2^32 is clamped, never wrapped to a small rate.
TEST(RateController, NoWrapNearTopOfRange) {
  const uint32_t top = std::numeric_limits<uint32_t>::max();
  RateController rc;
  rc.setRange(1000000, top, 4000000000u);
  // 12 % above 4000000000 is 4480000000, which is past 2^32 - 1, so the rate must stop at top.
  rc.onFeedback(Report(0, 0), 100 * kSec, 100000, 100000);
  EXPECT_EQ(rc.rate, top);

  RateController near;
  near.setRange(1000000, top, 4290000000u);
  near.lastGoodRate = 4290000000u;
  near.lastGoodUs = 100 * kSec;
  near.onFeedback(Report(0, 0), 100 * kSec, 100000, 100000);
  EXPECT_EQ(near.rate, top);
}

TEST(RateController, FeedbackTimeoutHalvesEvery250ms) {
  RateController rc = Settled(8000000);
  // A last decrease at 0 lets the first check, at 500001, halve at once.
  rc.lastDecreaseUs = 0;
  std::vector<uint32_t> rates;
  // The session checks on every pass (here every 10 ms) once 500 ms passed.
  for (int64_t now = 500001; now <= 1600000; now += 10000) {
    uint32_t before = rc.rate;
    rc.onFeedbackTimeout(now);
    if (rc.rate != before) rates.push_back(rc.rate);
  }
  // Halvings fall at 500001, 750001, 1000001, 1250001 and 1500001. The last two leave the rate at
  // the 1000000 minimum, so they record no change.
  EXPECT_EQ(rates, (std::vector<uint32_t>{4000000, 2000000, 1000000}));
  EXPECT_EQ(rc.lastDecreaseUs, 1500001) << "halvings go on, held at the minimum";
  EXPECT_EQ(rc.state, 2u);
}

TEST(RateController, RangeSetting) {
  RateController rc;
  rc.lossEma = 0.5;
  rc.lastGoodRate = 7;
  rc.state = 2;
  rc.lastQueueDelayUs = 9;
  // A minimum under 100000 is raised to 100000, and a maximum under the minimum is raised to the
  // minimum. A rate of 0 is clamped into the range, and the learned state resets.
  rc.setRange(50000, 10, 0);
  EXPECT_EQ(rc.minRate, 100000u);
  EXPECT_EQ(rc.maxRate, 100000u);
  EXPECT_EQ(rc.rate, 100000u);
  EXPECT_EQ(rc.lossEma, 0);
  EXPECT_EQ(rc.lastGoodRate, 0u);
  EXPECT_EQ(rc.state, 0u);
  EXPECT_EQ(rc.lastQueueDelayUs, 0);

  rc.setRange(1000000, 20000000, 5000000);
  rc.lossEma = 0.5;
  // clampRange only moves the rate into the new bounds: 5000000 rises to 6000000 here and later
  // drops to 2000000.
  rc.clampRange(6000000, 8000000);
  EXPECT_EQ(rc.rate, 6000000u);
  EXPECT_EQ(rc.lossEma, 0.5) << "clampRange keeps the memory";
  rc.clampRange(1000000, 2000000);
  EXPECT_EQ(rc.rate, 2000000u);
}

TEST(RateController, KeepsLastReportValues) {
  RateController rc = Settled(5000000);
  rc.onFeedback(Report(0xFFFFFFFF, 0, 1234), 100 * kSec, 100000, 100000);
  EXPECT_EQ(rc.lastQueueDelayUs, -1) << "read as a signed 32-bit value";
  EXPECT_EQ(rc.lastReceiveRate, 1234u);
}

}  // namespace
}  // namespace kx::stream
