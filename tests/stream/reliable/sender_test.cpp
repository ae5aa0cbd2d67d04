#include "stream/reliable/sender.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace kx::stream {
namespace {

std::vector<uint8_t> Bytes(size_t n, uint8_t fill = 0x5A) { return std::vector<uint8_t>(n, fill); }

// Sends every fragment once at `now`; returns the sequence numbers emitted.
std::vector<uint32_t> FlushAll(ReliableSender& sender, int64_t now, int64_t rto) {
  std::vector<uint32_t> out;
  sender.flush(now, rto, [&](uint32_t seq, const std::vector<uint8_t>&) {
    out.push_back(seq);
    return true;
  });
  return out;
}

std::vector<uint32_t> QueuedSeqs(const ReliableSender& sender) {
  std::vector<uint32_t> out;
  for (const auto& f : sender.fragments()) out.push_back(f.seq);
  return out;
}

TEST(ReliableSender, ResendIntervalDoublesUpToItsCaps) {
  struct Case {
    int64_t rto;
    int32_t sends;
    int64_t interval;
    const char* fault;
  };
  const Case cases[] = {
      {200000, 1, 200000, "first resend after one RTO"},
      {200000, 2, 400000, "doubles per send"},
      {200000, 3, 500000, "800 ms capped at 500 ms"},
      {15000, 6, 480000, "32 x RTO"},
      {15000, 7, 480000, "no more than five doublings"},
      {15000, 1000000, 480000, "a large send count does not shift further"},
      {-5, 1, 0, "a negative RTO makes it due at once"},
      {std::numeric_limits<int64_t>::max(), 6, 500000, "a huge RTO does not overflow"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResendIntervalUs(c.rto, c.sends), c.interval) << c.fault;
  }
}

TEST(ReliableSender, HandsOutAgainAfterBackedOffIntervals) {
  ReliableSender sender;
  sender.enqueue(Bytes(10));
  std::vector<int64_t> handOuts;
  for (int64_t now = 1000; now <= 2200000; now += 1000) {
    sender.flush(now, 200000, [&](uint32_t, const std::vector<uint8_t>&) {
      handOuts.push_back(now);
      return true;
    });
  }
  // 200, 400, then 500 ms apart (the cap wins over 800 ms).
  EXPECT_EQ(handOuts, (std::vector<int64_t>{1000, 201000, 601000, 1101000, 1601000, 2101000}));
  EXPECT_EQ(sender.retransmissions(), 5u);
  EXPECT_EQ(sender.fragments().front().sends, 6);
  EXPECT_EQ(sender.nextDue(200000), 2601000);
}

TEST(ReliableSender, RefusedEmitStopsTheWalk) {
  ReliableSender sender;
  for (int i = 0; i < 3; ++i) sender.enqueue(Bytes(10));
  EXPECT_EQ(sender.nextDue(200000), 0) << "unsent fragments are due now";
  int accepted = 0;
  sender.flush(1000, 200000, [&](uint32_t, const std::vector<uint8_t>&) { return accepted++ < 1; });
  EXPECT_EQ(accepted, 2) << "the walk ends at the first refusal";
  EXPECT_EQ(sender.fragments()[0].sends, 1);
  EXPECT_EQ(sender.fragments()[1].sends, 0) << "the refused fragment stays as it was";
  EXPECT_EQ(sender.fragments()[1].lastSentUs, 0);
  EXPECT_EQ(sender.nextDue(200000), 0);
  EXPECT_EQ(FlushAll(sender, 2000, 200000), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(sender.retransmissions(), 0u);
  EXPECT_EQ(sender.nextDue(200000), 201000) << "the earliest of the sent ones";
}

TEST(ReliableSender, AcknowledgementsCumulativeAndSelective) {
  struct Case {
    uint32_t base;
    uint32_t bits;
    std::vector<uint32_t> queued;  // sequence numbers left in the queue
    std::vector<uint32_t> acked;   // of those, the ones marked
    uint64_t pendingBytes;
    const char* fault;
  };
  // Fragment k carries k + 1 bytes, so pendingBytes tells which were taken.
  const Case cases[] = {
      {3, 0, {3, 4, 5, 6, 7}, {}, 4 + 5 + 6 + 7 + 8, "everything below base"},
      {0, 0b101, {0, 1, 2, 3, 4, 5, 6, 7}, {1, 3}, 1 + 3 + 5 + 6 + 7 + 8,
       "bit i acknowledges base + 1 + i; marked ones stay behind the gap"},
      {2, 0b1, {2, 3, 4, 5, 6, 7}, {3}, 3 + 5 + 6 + 7 + 8, "base itself is never acknowledged"},
      {8, 0xFFFFFFFF, {}, {}, 0, "all below base"},
      {5, 0x80000000, {5, 6, 7}, {}, 6 + 7 + 8, "bit 31 reaches base + 32, past the queue"},
  };
  for (const Case& c : cases) {
    ReliableSender sender;
    for (size_t k = 0; k < 8; ++k) sender.enqueue(Bytes(k + 1));
    FlushAll(sender, 1000, 200000);
    sender.onAck(c.base, c.bits);
    EXPECT_EQ(QueuedSeqs(sender), c.queued) << c.fault;
    std::vector<uint32_t> acked;
    for (const auto& f : sender.fragments()) {
      if (f.acked) acked.push_back(f.seq);
    }
    EXPECT_EQ(acked, c.acked) << c.fault;
    EXPECT_EQ(sender.pendingBytes(), c.pendingBytes) << c.fault;
    EXPECT_EQ(sender.queued(), c.queued.size()) << c.fault;
  }
}

TEST(ReliableSender, FrontClearsWhenTheGapFills) {
  ReliableSender sender;
  for (int k = 0; k < 4; ++k) sender.enqueue(Bytes(10));
  FlushAll(sender, 1000, 200000);
  sender.onAck(0, 0b110);  // 2 and 3 arrived, 0 and 1 did not
  EXPECT_EQ(sender.queued(), 4u);
  EXPECT_EQ(FlushAll(sender, 201000, 200000), (std::vector<uint32_t>{0, 1}))
      << "acknowledged fragments are not resent";
  EXPECT_EQ(sender.nextDue(200000), 601000);
  sender.onAck(2, 0);  // 0 and 1 arrived: the marked ones leave with them
  EXPECT_EQ(sender.queued(), 0u);
  EXPECT_EQ(sender.pendingBytes(), 0u);
  EXPECT_EQ(sender.nextDue(200000), std::numeric_limits<int64_t>::max());
}

TEST(ReliableSender, RoundTripSamplesFollowKarnsRule) {
  ReliableSender sender;
  for (int k = 0; k < 4; ++k) sender.enqueue(Bytes(10));
  sender.flush(1000, 15000, [](uint32_t seq, const std::vector<uint8_t>&) { return seq == 0; });
  FlushAll(sender, 5000, 15000);  // 1, 2, 3 first sent at 5000
  FlushAll(sender, 17000, 15000);  // 0 handed out again (due at 16000)
  int64_t sample = 0;
  sender.onAckBulk(1, 0, 45000, sample);
  EXPECT_EQ(sample, -1) << "a retransmitted fragment gives no sample";
  sender.onAckBulk(2, 0b1, 45000, sample);
  EXPECT_EQ(sample, 40000) << "one sample from 1 (and 3), sent once at 5000";
  sender.onAckBulk(3, 0b1, 50000, sample);
  EXPECT_EQ(sample, 45000) << "2 is newly acknowledged; 3 was already";
  EXPECT_EQ(sender.queued(), 0u);

  ReliableSender quiet;
  quiet.enqueue(Bytes(10));
  FlushAll(quiet, 1000, 15000);
  int64_t none = 0;
  const uint8_t bitmap[1] = {0};
  quiet.onSelectiveAck(1, bitmap, 0, 0, none);
  EXPECT_EQ(none, -1) << "now 0 takes no sample (channels 0 and 1)";
  EXPECT_EQ(quiet.queued(), 0u);
}

TEST(ReliableSender, SmallestOfSeveralSamples) {
  ReliableSender sender;
  for (int k = 0; k < 3; ++k) sender.enqueue(Bytes(10));
  sender.flush(1000, 15000, [](uint32_t seq, const std::vector<uint8_t>&) { return seq == 0; });
  FlushAll(sender, 9000, 15000);
  int64_t sample = 0;
  sender.onAckBulk(3, 0, 41000, sample);
  EXPECT_EQ(sample, 32000);
}

TEST(ReliableSender, SelectiveBitmapUpTo1024Bits) {
  ReliableSender sender;
  for (int k = 0; k < 1100; ++k) sender.enqueue(Bytes(1));
  FlushAll(sender, 1000, 15000);
  std::vector<uint8_t> bitmap(128, 0);
  bitmap[127] = 0x80;  // bit 1023: base + 1024
  bitmap[0] = 0xFF;    // bits 0..7, but only 3 of them are counted below
  int64_t sample = 0;
  sender.onSelectiveAck(10, bitmap.data(), 1024, 2000, sample);
  EXPECT_TRUE(sender.fragments()[1034 - 10].acked);
  EXPECT_FALSE(sender.fragments()[1035 - 10].acked);
  EXPECT_EQ(sender.fragments().front().seq, 10u);
  EXPECT_EQ(sample, 1000);

  ReliableSender cut;
  for (int k = 0; k < 20; ++k) cut.enqueue(Bytes(1));
  FlushAll(cut, 1000, 15000);
  cut.onSelectiveAck(0, bitmap.data(), 3, 0, sample);
  std::vector<uint32_t> acked;
  for (const auto& f : cut.fragments()) {
    if (f.acked) acked.push_back(f.seq);
  }
  EXPECT_EQ(acked, (std::vector<uint32_t>{1, 2, 3})) << "bits past bitCount are ignored";
  cut.onSelectiveAck(5, bitmap.data(), 0, 0, sample);
  EXPECT_EQ(cut.fragments().front().seq, 5u) << "n = 0 acknowledges below base only";
}

TEST(ReliableSender, SequenceNumbersWrap) {
  ReliableSender sender(0xFFFFFFFE);
  for (int k = 0; k < 4; ++k) sender.enqueue(Bytes(1));
  EXPECT_EQ(QueuedSeqs(sender), (std::vector<uint32_t>{0xFFFFFFFE, 0xFFFFFFFF, 0, 1}));
  FlushAll(sender, 1000, 15000);
  sender.onAck(0, 0b1);  // below 0 across the wrap: FFFFFFFE, FFFFFFFF; and 1
  EXPECT_EQ(QueuedSeqs(sender), (std::vector<uint32_t>{0, 1}));
  EXPECT_TRUE(sender.fragments()[1].acked);
  sender.onAck(0xFFFFFFFF, 0);  // an old acknowledgement takes nothing back
  EXPECT_EQ(QueuedSeqs(sender), (std::vector<uint32_t>{0, 1}));
  sender.onAck(2, 0);
  EXPECT_EQ(sender.queued(), 0u);
  EXPECT_EQ(sender.nextSeq(), 2u);
}

}  // namespace
}  // namespace kx::stream
