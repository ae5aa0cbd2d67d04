/*
 * Tests RttEstimator. Before any sample the RTO is 200 ms and minRtt is the int64 maximum. Each
 * non-negative sample, raised to at least 50 us, updates srtt with gain 1/8 and rttvar with gain
 * 1/4. The expected figures fit rto = srtt + 4 * rttvar, kept between 15 ms and 500 ms.
 */
#include "stream/reliable/rtt_estimator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace kx::stream {
namespace {

TEST(RttEstimator, BeforeTheFirstSample) {
  RttEstimator rtt;
  rtt.addSample(-1);  // ignored
  EXPECT_FALSE(rtt.hasSample());
  EXPECT_EQ(rtt.rto(), 200000);
  EXPECT_EQ(rtt.minRtt(), std::numeric_limits<int64_t>::max());
}

TEST(RttEstimator, FormulasAndBounds) {
  struct Case {
    std::vector<int64_t> samples;
    int64_t srtt, rttvar, minRtt, rto;
    const char* fault;
  };
  const Case cases[] = {
      {{2000}, 2000, 1000, 2000, 15000, "rto raised to its 15 ms floor"},
      {{10}, 50, 25, 50, 15000, "samples below 50 us count as 50"},
      {{0}, 50, 25, 50, 15000, "a zero sample is a sample"},
      {{100000, 200000}, 112500, 62500, 100000, 362500, "gains 1/8 and 1/4"},
      {{20000, 10000}, 18750, 10000, 10000, 58750, "deviation taken as absolute value"},
      {{100, 103}, 100, 38, 100, 15000, "integer division truncates"},
      {{400000}, 400000, 200000, 400000, 500000, "rto capped at 500 ms"},
      {{100000, -5, 100000}, 100000, 37500, 100000, 250000, "a negative sample is skipped"},
      {{30000, 30000, 30000, 30000}, 30000, 6327, 30000, 55308, "variance decays by 3/4"},
  };
  // For 100000 then 200000: the first sample sets srtt 100000 and rttvar 50000. The second gives
  // srtt 100000 + 100000 / 8 = 112500, rttvar 3/4 * 50000 + 1/4 * 100000 = 62500, and rto 112500 +
  // 4 * 62500 = 362500.
  for (const Case& c : cases) {
    RttEstimator rtt;
    for (int64_t s : c.samples) rtt.addSample(s);
    EXPECT_TRUE(rtt.hasSample()) << c.fault;
    EXPECT_EQ(rtt.srtt(), c.srtt) << c.fault;
    EXPECT_EQ(rtt.rttvar(), c.rttvar) << c.fault;
    EXPECT_EQ(rtt.minRtt(), c.minRtt) << c.fault;
    EXPECT_EQ(rtt.rto(), c.rto) << c.fault;
  }
}

TEST(RttEstimator, AbsurdSampleDoesNotOverflow) {
  RttEstimator rtt;
  // Two maximal samples must not overflow the sums, and the rto ends at its 500 ms cap.
  rtt.addSample(std::numeric_limits<int64_t>::max());
  rtt.addSample(std::numeric_limits<int64_t>::max());
  EXPECT_GT(rtt.srtt(), 0);
  EXPECT_EQ(rtt.rto(), 500000);
}

}  // namespace
}  // namespace kx::stream
