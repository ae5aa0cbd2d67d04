/*
 * Tests ReliableReceiver, which passes fragments to a callback strictly in sequence order, holds
 * out-of-order ones ahead of a gap, and ignores duplicates and numbers already released. Every
 * arrival marks an acknowledgement as owed. The receiver builds two acknowledgement forms, a
 * 32-bit mask and a bitmap of up to maxBits bits; both count bit i as nextExpected + 1 + i, using
 * serial arithmetic across the 2^32 wrap. The last test drives a ReliableSender and a receiver
 * over a simulated lossy link until every fragment is delivered.
 */
#include "stream/reliable/receiver.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "stream/reliable/sender.h"

namespace kx::stream {
namespace {

// Feeds one fragment whose single byte is the low byte of its number;
// returns the low bytes released, in order.
std::string Feed(ReliableReceiver& receiver, uint32_t seq, uint8_t tag) {
  std::string out;
  // The callback may run several times in one call when a gap fills, so each released byte is
  // appended in release order.
  receiver.onFragment(seq, &tag, 1, [&](const uint8_t* data, size_t len) {
    out.append(reinterpret_cast<const char*>(data), len);
  });
  return out;
}

TEST(ReliableReceiver, ReleasesInOrderOnce) {
  struct Arrival {
    uint32_t seq;
    uint8_t tag;
    const char* released;
    uint32_t nextExpected;
    const char* fault;
  };
  const Arrival arrivals[] = {
      {2, 'c', "", 0, "held ahead of a gap"},
      {0, 'a', "a", 1, "the expected one goes at once"},
      {3, 'd', "", 1, ""},
      {2, 'X', "", 1, "a duplicate of a held one keeps the first copy"},
      {0, 'Y', "", 1, "an already released one is ignored"},
      {1, 'b', "bcd", 4, "a filled gap releases the run behind it"},
      {5, 'f', "", 4, ""},
      {4, 'e', "ef", 6, ""},
  };
  ReliableReceiver receiver;
  for (const Arrival& a : arrivals) {
    // Clearing the debt first shows that this arrival, and not an earlier one, set it.
    receiver.clearAckOwed();
    EXPECT_EQ(Feed(receiver, a.seq, a.tag), a.released) << a.fault;
    EXPECT_EQ(receiver.nextExpected(), a.nextExpected) << a.fault;
    EXPECT_TRUE(receiver.ackOwed()) << "every arrival, duplicates too, owes an ack";
  }
  EXPECT_EQ(receiver.heldCount(), 0u);
}

TEST(ReliableReceiver, HoldsAtMost1024AheadOfAGap) {
  ReliableReceiver receiver;
  for (uint32_t seq = 1; seq <= 1025; ++seq) Feed(receiver, seq, static_cast<uint8_t>(seq));
  EXPECT_EQ(receiver.heldCount(), 1024u);
  const std::string released = Feed(receiver, 0, 0);
  EXPECT_EQ(released.size(), 1025u) << "0 and the 1024 held ones; 1025 was dropped";
  // Releasing 0 and the 1024 held fragments moves nextExpected from 0 to 1025, which leaves room
  // for the resent one.
  EXPECT_EQ(receiver.nextExpected(), 1025u);
  EXPECT_EQ(Feed(receiver, 1025, 1), "\x01") << "the dropped one comes again and fits";
}

TEST(ReliableReceiver, AckBits32) {
  ReliableReceiver receiver;
  EXPECT_EQ(receiver.ackBits32(), 0u);
  for (uint32_t seq : {1u, 5u, 32u, 33u, 200u}) Feed(receiver, seq, 0);
  // Bit i = nextExpected + 1 + i: 1 -> bit 0, 5 -> bit 4, 32 -> bit 31;
  // 33 and 200 lie past the 32 bits.
  EXPECT_EQ(receiver.ackBits32(), 0x80000011u);
}

TEST(ReliableReceiver, AckBitmap) {
  struct Case {
    std::vector<uint32_t> held;  // offsets above nextExpected = 7
    size_t maxBits;
    size_t n;
    std::vector<uint8_t> bytes;  // the first ceil(n / 8) bytes written
    const char* fault;
  };
  const Case cases[] = {
      {{}, 1024, 0, {}, "nothing held: no bitmap"},
      {{3, 10}, 1024, 10, {0x04, 0x02}, "n reaches the largest held number"},
      {{1}, 1024, 1, {0x01}, "one bit"},
      {{8}, 1024, 8, {0x80}, "bit 7 in the first byte"},
      {{5, 1500}, 1024, 1024, {}, "cut to maxBits"},
      {{2, 9}, 4, 4, {0x02}, "bits past maxBits are left out"},
  };
  for (const Case& c : cases) {
    ReliableReceiver receiver(7);
    // Offset o is fed as sequence 7 + o and lands on bit o - 1. Offsets 3 and 10 give bits 2 and
    // 9, that is bytes 0x04 and 0x02, and n is 10, the offset of the highest held fragment.
    for (uint32_t offset : c.held) Feed(receiver, 7 + offset, 0);
    // Filling with 0xEE makes any byte the receiver did not write show up in the comparisons.
    std::vector<uint8_t> out(128, 0xEE);
    const size_t n = receiver.ackBitmap(out.data(), c.maxBits);
    EXPECT_EQ(n, c.n) << c.fault;
    if (!c.bytes.empty()) {
      EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + c.bytes.size()), c.bytes)
          << c.fault;
    }
    // At 1024 bits all 128 bytes are written. Only offset 5, bit 4, is set (0x10); the bit for
    // offset 1500 lies past the cut.
    if (n == 1024) {
      EXPECT_EQ(out[0], 0x10) << c.fault;
      for (size_t i = 1; i < 128; ++i) EXPECT_EQ(out[i], 0) << c.fault;
    }
  }
}

TEST(ReliableReceiver, SequenceNumbersWrap) {
  ReliableReceiver receiver(0xFFFFFFFE);
  EXPECT_EQ(Feed(receiver, 1, 'd'), "");
  EXPECT_EQ(Feed(receiver, 0, 'c'), "");
  // From FFFFFFFE, FFFFFFFF is bit 0, 0 is bit 1 and 1 is bit 2; only the latter two are held.
  EXPECT_EQ(receiver.ackBits32(), 0b110u) << "0 and 1 are ahead of FFFFFFFE, not behind it";
  uint8_t bitmap[1] = {};
  // n is 3 because the highest held number, 1, lies three past nextExpected across the wrap.
  EXPECT_EQ(receiver.ackBitmap(bitmap, 1024), 3u);
  EXPECT_EQ(bitmap[0], 0b110);
  EXPECT_EQ(Feed(receiver, 0xFFFFFFFD, 'z'), "") << "behind: already released";
  EXPECT_EQ(receiver.heldCount(), 2u);
  EXPECT_EQ(Feed(receiver, 0xFFFFFFFF, 'b'), "");
  // Filling FFFFFFFE releases all four in serial order, and nextExpected wraps to 2.
  EXPECT_EQ(Feed(receiver, 0xFFFFFFFE, 'a'), "abcd");
  EXPECT_EQ(receiver.nextExpected(), 2u);
}

// Sender and receiver over a lossy exchange, acknowledged alternately with
// record-8 style 32-bit bits and 1024-bit bitmaps: every fragment arrives
// once, in order, and the sender ends empty.
TEST(ReliableChannel, RecoversFromLossBothWays) {
  // One run starts at 0 and one starts 256 below the wrap, so the 600 fragments carry sequence
  // numbers across 2^32.
  for (uint32_t first : {0u, 0xFFFFFF00u}) {
    ReliableSender sender(first);
    ReliableReceiver receiver(first);
    const int kCount = 600;
    for (int k = 0; k < kCount; ++k) {
      // Each message carries k as two little-endian bytes, which are decoded again on release.
      sender.enqueue(std::vector<uint8_t>{static_cast<uint8_t>(k), static_cast<uint8_t>(k >> 8)});
    }
    std::vector<int> released;
    uint64_t dice = 12345;
    auto lost = [&dice] {  // about 30 % loss, deterministic
      // A fixed-seed linear congruential step, taken from the high bits, so the same fragments and
      // acknowledgements are lost on every run.
      dice = dice * 6364136223846793005u + 1442695040888963407u;
      return (dice >> 33) % 10 < 3;
    };
    int64_t now = 1000;
    // Rounds are 20 ms apart with a 15 ms RTO, so an unacknowledged fragment becomes due again
    // once its backed-off interval has passed; 400 rounds bound the loop if delivery stalls.
    for (int round = 0; round < 400 && sender.queued() != 0; ++round, now += 20000) {
      sender.flush(now, 15000, [&](uint32_t seq, const std::vector<uint8_t>& bytes) {
        if (!lost()) {
          receiver.onFragment(seq, bytes.data(), bytes.size(), [&](const uint8_t* d, size_t) {
            released.push_back(d[0] | d[1] << 8);
          });
        }
        // Returning true counts the hand-out as sent even when the fragment is then lost, as a
        // real send would.
        return true;
      });
      // An acknowledgement can be lost too; the debt then stays owed and goes out in a later
      // round.
      if (!receiver.ackOwed() || lost()) continue;
      receiver.clearAckOwed();
      int64_t sample = 0;
      // Even rounds use the 32-bit form and odd rounds the bitmap; an ack time 1 ms after the
      // round's sends yields samples that the test ignores.
      if (round % 2 == 0) {
        sender.onAckBulk(receiver.nextExpected(), receiver.ackBits32(), now + 1000, sample);
      } else {
        uint8_t bitmap[128];
        const size_t n = receiver.ackBitmap(bitmap, 1024);
        sender.onSelectiveAck(receiver.nextExpected(), bitmap, n, now + 1000, sample);
      }
    }
    ASSERT_EQ(released.size(), static_cast<size_t>(kCount)) << "start " << first;
    for (int k = 0; k < kCount; ++k) ASSERT_EQ(released[k], k & 0xFFFF);
    EXPECT_EQ(sender.queued(), 0u);
    EXPECT_EQ(sender.pendingBytes(), 0u);
    EXPECT_GT(sender.retransmissions(), 0u);
  }
}

}  // namespace
}  // namespace kx::stream
