// The emulated link as a table over an explicit "now": loss, bandwidth,
// delay, jitter and the order of delayed datagrams.
#include "stream/session/network_emulation.h"

#include <gtest/gtest.h>

namespace kx::stream {
namespace {

const uint8_t kBytes[1200] = {};

TEST(EmulatedLink, ActiveOnlyWithLossDelayOrBandwidth) {
  struct Row {
    NetworkEmulation settings;
    bool active;
  } rows[] = {
      {{0, 0, 0, 0}, false},
      {{0, 0, 30, 0}, false},  // jitter alone changes nothing
      {{0.01, 0, 0, 0}, true},
      {{0, 1, 0, 0}, true},
      {{0, 0, 0, 1000000}, true},
  };
  for (const Row& row : rows) {
    EmulatedLink link;
    link.configure(row.settings);
    EXPECT_EQ(link.active(), row.active) << row.settings.lossProbability << " "
                                         << row.settings.delayMs << " " << row.settings.jitterMs;
  }
}

TEST(EmulatedLink, LossOfOneDropsEverythingAndSmallLossSomething) {
  EmulatedLink all;
  all.configure({1.0, 0, 0, 0});
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(all.admit({}, kBytes, 100, 1000 + i), EmulatedLink::Verdict::Dropped);
  }
  EmulatedLink some;
  some.configure({0.1, 0, 0, 0});
  int dropped = 0;
  for (int i = 0; i < 1000; ++i) {
    dropped += some.admit({}, kBytes, 100, 1000 + i) == EmulatedLink::Verdict::Dropped;
  }
  // The seeded draw is uniform: about 10 %, never none or all.
  EXPECT_GT(dropped, 50);
  EXPECT_LT(dropped, 150);
}

TEST(EmulatedLink, DelayKeepsDueOrderAndSurvivesTurningOff) {
  EmulatedLink link;
  link.configure({0, 50, 0, 0});
  const int64_t now = 1000000;
  for (uint8_t i = 0; i < 3; ++i) {
    uint8_t tag = i;
    EXPECT_EQ(link.admit({}, &tag, 1, now + i), EmulatedLink::Verdict::Delayed);
  }
  EXPECT_EQ(link.firstDueUs(), now + 50000);
  link.configure({});  // off: what waits still leaves when due
  EmulatedLink::Delayed out;
  EXPECT_FALSE(link.popDue(now + 49999, out));
  for (uint8_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(link.popDue(now + 60000, out));
    EXPECT_EQ(out.bytes, std::vector<uint8_t>{i});
  }
  EXPECT_FALSE(link.hasDelayed());
}

TEST(EmulatedLink, JitterSpreadsAroundTheDelayWithinItsBounds) {
  EmulatedLink link;
  link.configure({0, 20, 10, 0});
  const int64_t now = 1000000;
  int64_t lowest = INT64_MAX, highest = 0;
  for (int i = 0; i < 500; ++i) link.admit({}, kBytes, 1, now);
  EmulatedLink::Delayed out;
  int64_t previous = 0;
  while (link.hasDelayed()) {
    int64_t due = link.firstDueUs();
    EXPECT_GE(due, previous);  // handed out in due order
    previous = due;
    lowest = std::min(lowest, due - now);
    highest = std::max(highest, due - now);
    ASSERT_TRUE(link.popDue(due, out));
  }
  EXPECT_EQ(lowest, 10000);
  EXPECT_EQ(highest, 30000);
}

TEST(EmulatedLink, BandwidthQueuesUpTo60msThenDrops) {
  EmulatedLink link;
  link.configure({0, 0, 0, 800000});  // 100 bytes per ms, burst 1500
  const int64_t now = 1000000;
  // The burst goes at once; then each 1000-byte datagram waits 10 ms more.
  EXPECT_EQ(link.admit({}, kBytes, 1000, now), EmulatedLink::Verdict::SendNow);
  int delayed = 0;
  EmulatedLink::Verdict v;
  while ((v = link.admit({}, kBytes, 1000, now)) == EmulatedLink::Verdict::Delayed) ++delayed;
  EXPECT_EQ(v, EmulatedLink::Verdict::Dropped);
  EXPECT_EQ(delayed, 6);  // waits of 5, 15, ..., 55 ms; 65 ms is too long
}

TEST(EmulatedLink, HugeDelayAndJitterDoNotWrap) {
  EmulatedLink link;
  link.configure({0, INT32_MAX, INT32_MAX, 0});
  const int64_t now = 1000;
  ASSERT_NE(link.admit({}, kBytes, 1, now), EmulatedLink::Verdict::Dropped);
  if (link.hasDelayed()) {
    EXPECT_GE(link.firstDueUs(), now);
    EXPECT_LE(link.firstDueUs(), now + 2 * int64_t{INT32_MAX} * 1000);
  }
}

}  // namespace
}  // namespace kx::stream
