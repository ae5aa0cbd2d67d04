/*
 * Tests ReplayWindow, which keeps the highest number marked with update and which of the numbers
 * up to 1023 below it were marked. check accepts a number above the highest, or an unmarked one
 * within distance 1023, and marks nothing itself; update records a number. The cases probe the
 * window's edges, jumps of many sizes up to and past the edge, and agreement with a plain set over
 * a long random walk.
 */
#include "stream/record/replay_window.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace kx::stream {
namespace {

TEST(ReplayWindow, UninitialisedAcceptsAnything) {
  ReplayWindow window;
  // With nothing marked yet, every number passes, including 0 and UINT64_MAX.
  EXPECT_TRUE(window.check(0));
  EXPECT_TRUE(window.check(5));
  EXPECT_TRUE(window.check(UINT64_MAX));
}

TEST(ReplayWindow, MarksOlderNumbersInsideTheWindow) {
  ReplayWindow window;
  window.update(100);
  // check only looks: the marked 100 is refused while 101 and 77 still pass.
  EXPECT_FALSE(window.check(100));
  EXPECT_TRUE(window.check(101));
  EXPECT_TRUE(window.check(77));
  window.update(77);
  EXPECT_FALSE(window.check(77));
  EXPECT_TRUE(window.check(78));
  // 0 is at distance exactly 100 from the highest and was never marked.
  EXPECT_TRUE(window.check(0));  // distance 100, never seen
}

TEST(ReplayWindow, LongJumpClearsTheMap) {
  ReplayWindow window;
  window.update(100);
  window.update(99);
  // After the jump the highest is 2000 and the window reaches down to 977, so the marks on 99 and
  // 100 no longer count.
  window.update(2000);  // a jump of 1900
  EXPECT_FALSE(window.check(2000));
  EXPECT_TRUE(window.check(1999));
  EXPECT_TRUE(window.check(977));   // distance 1023
  // 2000 - 976 = 1024, one past the 1023 limit.
  EXPECT_FALSE(window.check(976));  // distance 1024: too old
  EXPECT_FALSE(window.check(100));
  window.update(977);
  EXPECT_FALSE(window.check(977));
  // A number already outside the window is ignored by update, and 978 stays unmarked.
  window.update(976);  // too old: changes nothing
  EXPECT_TRUE(window.check(978));
}

TEST(ReplayWindow, ShiftsCarryMarksAcrossWords) {
  // Jumps of exactly one word, across a word boundary, and to the edge.
  for (uint64_t jump : {1u, 63u, 64u, 65u, 127u, 128u, 1000u, 1023u, 1024u}) {
    ReplayWindow window;
    const uint64_t base = 5000;
    // Marks every third number from 5000 down to 4802, then the base itself again.
    for (uint64_t k = 0; k < 200; k += 3) window.update(base - k);
    window.update(base);
    window.update(base + jump);
    for (uint64_t k = 0; k < 200; ++k) {
      const uint64_t s = base - k;
      const bool seen = k % 3 == 0;
      // The highest is now base + jump; a jump of 1024 pushes every number up to base out, so all
      // must be refused.
      const bool inWindow = base + jump - s <= 1023;
      EXPECT_EQ(window.check(s), !seen && inWindow) << "jump " << jump << " seq " << s;
    }
  }
}

// A random walk checked against a plain set of accepted numbers.
TEST(ReplayWindow, AgreesWithAReferenceModel) {
  std::mt19937_64 random(12345);
  ReplayWindow window;
  std::set<uint64_t> accepted;
  uint64_t highest = 0;
  // Starting high keeps old and reordered picks well above zero.
  uint64_t next = 1 << 20;
  for (int i = 0; i < 20000; ++i) {
    uint64_t s;
    switch (random() % 4) {
      case 0: s = next + random() % 3; break;                                 // in order
      case 1: s = next + random() % 2000; break;                              // jump
      // Old picks reach up to 1099 back, so some land beyond the 1023 edge.
      case 2: s = next > 1100 ? next - random() % 1100 : next; break;         // old
      default: s = next > 64 ? next - random() % 64 : next; break;            // reorder
    }
    // next stays above every number drawn so far.
    next = std::max(next, s) + 1;
    // The model: the first number, anything above the highest, or an unaccepted number within 1023
    // of the highest; the highest itself is already in the set.
    const bool expected =
        accepted.empty() || s > highest || (highest - s <= 1023 && accepted.count(s) == 0);
    ASSERT_EQ(window.check(s), expected) << "step " << i << " seq " << s;
    // Only numbers that pass check are marked, in both the window and the model.
    if (expected) {
      window.update(s);
      accepted.insert(s);
      highest = std::max(highest, s);
    }
  }
}

}  // namespace
}  // namespace kx::stream
