/*
 * Checks the file-transfer model's texts and id rules by feeding fixed values to free functions
 * and comparing exact results. It covers byte and rate formatting at each unit boundary, state and
 * reason names with their fallbacks, per-role id numbering across wrap-around, and routing an id
 * back to its owner.
 */
#include "stream/files/transfer_model.h"

#include <gtest/gtest.h>

namespace kx::stream {
namespace {

// Units step at 1024, 1048576 and 1073741824 bytes, with 0, 0, 1 and 2 decimals. 1048575 is
// 1023.999 KB yet prints 1023, so KB is cut off. 1073741823 prints 1024.0 MB because the unit is
// picked from the raw count before rounding.
TEST(TransferTexts, FormatBytesChangesUnitAtEachPowerOf1024) {
  const struct {
    uint64_t n;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1048575, "1023 KB"},  // no rounding up into MB
      {1048576, "1.0 MB"},
      {1073741823, "1024.0 MB"},  // one below 1 GiB still counts in MB
      {1073741824, "1.00 GB"},
      {UINT64_MAX, "17179869184.00 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatBytes(c.n), c.text) << c.n;
}

// The input is bits: 8000 bits are 1000 bytes, 0.98 KB, printed as 1. 800000000 bits are 95.37 MB,
// printed as 95.4. Here the KB figure rounds, so 8388607 bits print 1024.
TEST(TransferTexts, FormatRateTakesBitsPerSecond) {
  const struct {
    double bps;
    const char* text;
  } cases[] = {
      {0, "0 KB/s"},
      {8000, "1 KB/s"},
      {8388607, "1024 KB/s"},
      {8388608, "1.0 MB/s"},
      {800000000, "95.4 MB/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRate(c.bps), c.text) << c.bps;
}

TEST(TransferTexts, StateAndReasonTexts) {
  const char* states[] = {"queued", "offered", "active", "finishing", "done", "failed", "cancelled", "?"};
  // Value 7 has no name and reads "?", as does 200.
  for (int v = 0; v < 8; ++v) EXPECT_STREQ(TransferStateName(static_cast<TransferState>(v)), states[v]);
  EXPECT_STREQ(TransferStateName(static_cast<TransferState>(200)), "?");

  const char* reasons[] = {"refused",
                           "the other side does not accept files",
                           "the other side is busy with other transfers",
                           "the file is larger than the other side allows",
                           "the other side refused the file name",
                           "the other side could not write the file",
                           "cancelled by the other side",
                           "size mismatch",
                           "refused"};
  // Values 0 and 8, and an unknown value such as 255, all share the generic "refused".
  for (int v = 0; v < 9; ++v) EXPECT_STREQ(TransferReasonText(static_cast<TransferReason>(v)), reasons[v]) << v;
  EXPECT_STREQ(TransferReasonText(static_cast<TransferReason>(255)), "refused");
}

TEST(TransferIds, RunFromOneSkipZeroAndMarkTheHost) {
  uint32_t viewer = 0, host = 0;
  for (uint32_t expect = 1; expect <= 3; ++expect) {
    EXPECT_EQ(NextTransferId(viewer, Role::Viewer), expect);
    // Host ids set bit 31 on top of the same sequence, so ids made by the two sides never collide.
    EXPECT_EQ(NextTransferId(host, Role::Host), expect | 0x80000000u);
  }
  // The 31 bits wrap to 1, never 0, also when the counter itself wraps.
  const struct {
    uint32_t counter;
    uint32_t first, second;
  } wraps[] = {
      {0x7FFFFFFEu, 0x7FFFFFFEu, 0x7FFFFFFFu},
      {0x7FFFFFFFu, 0x7FFFFFFFu, 1},
      {0xFFFFFFFFu, 0x7FFFFFFFu, 1},
  };
  // The id is the counter's low 31 bits with 0 replaced by 1: 0x7FFFFFFF is followed by 1, and
  // 0xFFFFFFFF gives 0x7FFFFFFF, then 1.
  for (const auto& w : wraps) {
    uint32_t counter = w.counter;
    EXPECT_EQ(NextTransferId(counter, Role::Viewer), w.first) << w.counter;
    EXPECT_EQ(NextTransferId(counter, Role::Viewer), w.second) << w.counter;
  }
}

// Ownership is read from bit 31 alone: a set bit belongs to the host, a clear one to the viewer.
TEST(TransferIds, CancelRoutingByBit31) {
  EXPECT_TRUE(IsOwnTransferId(0x80000001u, Role::Host));
  EXPECT_FALSE(IsOwnTransferId(0x80000001u, Role::Viewer));
  EXPECT_TRUE(IsOwnTransferId(1, Role::Viewer));
  EXPECT_FALSE(IsOwnTransferId(1, Role::Host));
}

}  // namespace
}  // namespace kx::stream
