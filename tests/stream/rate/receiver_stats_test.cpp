#include "stream/rate/receiver_stats.h"

#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "stream/rate/feedback.h"
#include "stream/codec/wire.h"

namespace kx::stream {
namespace {

constexpr uint32_t kAllOnes = std::numeric_limits<uint32_t>::max();

TEST(FeedbackRecord, LayoutAndRoundTrip) {
  Feedback report;
  report.highestSeq = 0x0102030405060708ULL;
  report.received = 0x11121314;
  report.expected = 0x21222324;
  report.receiveRate = 0x31323334;
  report.queueDelayUs = 0x41424344;
  report.delayTrend = -2;
  report.framesDelivered = 0x51525354;
  report.framesSkipped = 0x61626364;
  report.shardsRecovered = 0x71727374;
  report.nacksSent = 0x01020304;
  uint8_t buffer[64];
  Writer writer(buffer, sizeof buffer);
  WriteFeedbackRecord(writer, report);
  ASSERT_FALSE(writer.overflowed());
  ASSERT_EQ(writer.length(), 2 + kFeedbackBodySize);
  EXPECT_EQ(buffer[0], 9);
  EXPECT_EQ(buffer[1], 44);
  const uint8_t* body = buffer + 2;

  struct Field {
    size_t offset, size;
    uint64_t value;
  };
  const Field fields[] = {
      {0, 8, report.highestSeq},       {8, 4, report.received},
      {12, 4, report.expected},        {16, 4, report.receiveRate},
      {20, 4, report.queueDelayUs},    {24, 4, 0xFFFFFFFEu},
      {28, 4, report.framesDelivered}, {32, 4, report.framesSkipped},
      {36, 4, report.shardsRecovered}, {40, 4, report.nacksSent},
  };
  for (const Field& f : fields) {
    uint64_t got = 0;
    for (size_t i = 0; i < f.size; i++) got |= uint64_t{body[f.offset + i]} << (8 * i);
    EXPECT_EQ(got, f.value) << "offset " << f.offset;
  }

  Feedback back;
  ASSERT_TRUE(ReadFeedback(body, kFeedbackBodySize, back));
  EXPECT_EQ(back.highestSeq, report.highestSeq);
  EXPECT_EQ(back.received, report.received);
  EXPECT_EQ(back.expected, report.expected);
  EXPECT_EQ(back.receiveRate, report.receiveRate);
  EXPECT_EQ(back.queueDelayUs, report.queueDelayUs);
  EXPECT_EQ(back.delayTrend, -2);
  EXPECT_EQ(back.framesDelivered, report.framesDelivered);
  EXPECT_EQ(back.framesSkipped, report.framesSkipped);
  EXPECT_EQ(back.shardsRecovered, report.shardsRecovered);
  EXPECT_EQ(back.nacksSent, report.nacksSent);

  Feedback untouched;
  untouched.expected = 7;
  EXPECT_FALSE(ReadFeedback(body, kFeedbackBodySize - 1, untouched));
  EXPECT_EQ(untouched.expected, 7u);
}

TEST(FeedbackRecord, WriterTooSmallOverflows) {
  uint8_t buffer[45];
  Writer writer(buffer, sizeof buffer);
  WriteFeedbackRecord(writer, Feedback{});
  EXPECT_TRUE(writer.overflowed());
}

// Loss is counted 60 ms late: a datagram that arrives within 60 ms of a
// higher-numbered one still counts as received.
TEST(ReceiverStats, LossCountedLate) {
  struct Step {
    int64_t at;
    std::vector<uint64_t> seqs;  // arriving before the report at `at`
    uint32_t expected, received;
    uint64_t highest;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"gap not counted at once, counted 60 ms later",
       {{0, {1, 2, 4}, 0, 0, 4}, {60000, {}, 4, 3, 4}}},
      {"59999 us is still too early",
       {{0, {1, 2, 4}, 0, 0, 4}, {59999, {}, 0, 0, 4}, {60000, {}, 4, 3, 4}}},
      {"reordered datagram inside 60 ms counts as received",
       {{0, {1, 2, 4}, 0, 0, 4}, {30000, {3}, 0, 0, 4}, {60000, {}, 4, 4, 4}}},
      {"a datagram after its number was counted is not counted again",
       {{0, {1, 2, 4}, 0, 0, 4}, {60000, {}, 4, 3, 4}, {80000, {3, 2}, 0, 0, 4}}},
      {"counts reset after each report",
       {{0, {1, 2, 3}, 0, 0, 3}, {60000, {4, 5}, 3, 3, 5}, {120000, {}, 2, 2, 5}}},
      {"first number starts the count: nothing before it is lost",
       {{0, {1000, 1001}, 0, 0, 1001}, {60000, {}, 2, 2, 1001}}},
      {"duplicates count once", {{0, {1, 1, 2, 2}, 0, 0, 2}, {60000, {2}, 2, 2, 2}}},
  };
  for (const Case& c : cases) {
    ReceiverStats stats;
    for (const Step& s : c.steps) {
      for (uint64_t seq : s.seqs) stats.onSequence(seq);
      Feedback report = stats.buildFeedback(s.at);
      EXPECT_EQ(report.expected, s.expected) << c.name << " at " << s.at;
      EXPECT_EQ(report.received, s.received) << c.name << " at " << s.at;
      EXPECT_EQ(report.highestSeq, s.highest) << c.name << " at " << s.at;
    }
  }
}

TEST(ReceiverStats, LargeJumpCountedAsLossRightAway) {
  ReceiverStats stats;
  stats.onSequence(1);
  stats.onSequence(2);
  stats.onSequence(20002);  // 20000 above the counted 2: count up to 20002 - 8192 now
  Feedback now = stats.buildFeedback(0);
  EXPECT_EQ(now.expected, 20002u - 8192u);
  EXPECT_EQ(now.received, 2u);
  EXPECT_EQ(now.highestSeq, 20002u);
  Feedback later = stats.buildFeedback(60000);
  EXPECT_EQ(later.expected, 8192u);
  EXPECT_EQ(later.received, 1u);
}

TEST(ReceiverStats, JumpOfExactly16383IsNotAJump) {
  ReceiverStats stats;
  stats.onSequence(1);  // counted up to 0
  stats.onSequence(16383);
  EXPECT_EQ(stats.buildFeedback(0).expected, 0u);
  Feedback later = stats.buildFeedback(60000);
  EXPECT_EQ(later.expected, 16383u);
  EXPECT_EQ(later.received, 2u);
}

// One authenticated datagram with an enormous sequence number must neither
// stall the receive thread nor wrap the counts.
TEST(ReceiverStats, EnormousJumpSaturatesQuickly) {
  ReceiverStats stats;
  stats.onSequence(1);
  stats.onSequence(std::numeric_limits<uint64_t>::max() - 1);
  Feedback report = stats.buildFeedback(0);
  EXPECT_EQ(report.expected, kAllOnes);
  EXPECT_EQ(report.received, 1u);
  // Counting goes on normally afterwards: the report 60 ms later settles
  // what the first report saw.
  stats.onSequence(std::numeric_limits<uint64_t>::max());
  Feedback later = stats.buildFeedback(60000);
  EXPECT_EQ(later.expected, 8192u);
  EXPECT_EQ(later.received, 1u);
  EXPECT_EQ(later.highestSeq, std::numeric_limits<uint64_t>::max());
}

TEST(ReceiverStats, ReceiveRateOverLast250ms) {
  ReceiverStats stats;
  stats.onShard(0, 0, 1000);
  stats.onShard(100000, 100000, 1000);
  stats.onShard(200000, 200000, 1000);
  EXPECT_EQ(stats.buildFeedback(250000).receiveRate, 3000u * 32);  // bytes x 8 / 0.25 s
  EXPECT_EQ(stats.buildFeedback(250001).receiveRate, 2000u * 32);  // the first left the window
  EXPECT_EQ(stats.buildFeedback(500001).receiveRate, 0u);

  ReceiverStats huge;
  huge.onShard(0, 0, 134217727);
  EXPECT_EQ(huge.buildFeedback(0).receiveRate, 134217727u * 32);
  huge.onShard(1, 1, 1);
  EXPECT_EQ(huge.buildFeedback(1).receiveRate, kAllOnes);
}

// Shards one frame sends in a burst queue behind each other; only the
// smallest delay of each 2.5 ms of send time is a sample.
TEST(ReceiverStats, DelayGroupsTakeTheirMinimum) {
  ReceiverStats stats;
  // Group 1 (send times 0..2500): delays 1000, 5000, 3000 -> sample 1000.
  stats.onShard(1000, 0, 100);
  stats.onShard(6000, 1000, 100);
  stats.onShard(5500, 2500, 100);
  EXPECT_EQ(stats.queueDelayUs(), 0);  // no group closed yet
  // Group 2 starts at send time 2501 (delay 21000) and closes group 1.
  stats.onShard(23501, 2501, 100);
  EXPECT_EQ(stats.queueDelayUs(), 0);  // first sample: average = minimum
  // A stamp older than the group start is ignored for the delay.
  stats.onShard(23600, 2000, 100);
  // Group 3 closes group 2 (sample 21000): average 1000 + 0.3 x 20000 = 7000.
  stats.onShard(30000, 6000, 100);
  EXPECT_EQ(stats.queueDelayUs(), 6000);
}

TEST(ReceiverStats, StampsUnwrapAcross32Bits) {
  ReceiverStats stats;
  // The send stamp wraps from 0xFFFFF000 to 0x1000: 8192 us later, not four
  // billion earlier. Each shard closes the previous delay group.
  stats.onShard(10000, 0xFFFFF000u, 100);          // delay d
  stats.onShard(10000 + 8192 + 10000, 0x1000u, 100);  // delay d + 10000
  EXPECT_EQ(stats.queueDelayUs(), 0);                // first sample, d
  stats.onShard(60000, 0x1000u + 20000, 100);
  // Second sample d + 10000: average d + 3000 above the minimum d. A wrong
  // unwrap would make the second delay billions away.
  EXPECT_EQ(stats.queueDelayUs(), 3000);
}

TEST(ReceiverStats, MinimumWindowForgetsAfter10s) {
  ReceiverStats stats;
  uint32_t stamp = 0;
  int64_t now = 0;
  // One shard per 3 ms of send time: every shard closes the previous group.
  auto shard = [&](int64_t delay) {
    stats.onShard(now + delay, stamp, 100);
    stamp += 3000;
    now += 3000;
  };
  shard(1000);
  shard(5000);                                  // sample 1000: the path's base
  for (int i = 0; i < 3000; i++) shard(5000);   // 9 s at a steady 4 ms of queue
  EXPECT_GE(stats.queueDelayUs(), 3999);
  EXPECT_LE(stats.queueDelayUs(), 4000);
  for (int i = 0; i < 1000; i++) shard(5000);   // the 1000 minimum ages out
  EXPECT_EQ(stats.queueDelayUs(), 0);
}

TEST(ReceiverStats, ReportCutsDelayAndTracksTrend) {
  ReceiverStats stats;
  uint32_t stamp = 0;
  int64_t now = 0;
  std::vector<int64_t> delays;
  std::vector<Feedback> reports;
  // Delay ramps up and down; a report after each group.
  for (int i = 0; i < 20; i++) {
    int64_t delay = 1000 + 700 * (i < 12 ? i : 24 - i);
    stats.onShard(now + delay, stamp, 100);
    stamp += 3000;
    now += 3000;
    delays.push_back(stats.queueDelayUs());
    reports.push_back(stats.buildFeedback(now));
  }
  for (size_t k = 0; k < reports.size(); k++) {
    EXPECT_EQ(reports[k].queueDelayUs, static_cast<uint32_t>(delays[k]));
    int64_t compare = k < 7 ? delays[0] : delays[k - 7];
    EXPECT_EQ(reports[k].delayTrend, static_cast<int32_t>(delays[k] - compare)) << k;
  }

  // A queueing delay beyond 31 bits is reported as 2147483647.
  ReceiverStats far;
  far.onShard(0, 0, 100);
  far.onShard(10000, 10000, 100);
  far.onShard(10000000000000, 20000, 100);
  far.onShard(10000000000000, 30000, 100);
  ASSERT_GT(far.queueDelayUs(), 2147483647);
  EXPECT_EQ(far.buildFeedback(10000000000000).queueDelayUs, 2147483647u);
}

TEST(ReceiverStats, FrameCountersCopied) {
  ReceiverStats stats;
  stats.setFrameCounters(1, 2, 3, 4);
  Feedback report = stats.buildFeedback(0);
  EXPECT_EQ(report.framesDelivered, 1u);
  EXPECT_EQ(report.framesSkipped, 2u);
  EXPECT_EQ(report.shardsRecovered, 3u);
  EXPECT_EQ(report.nacksSent, 4u);
}

}  // namespace
}  // namespace kx::stream
