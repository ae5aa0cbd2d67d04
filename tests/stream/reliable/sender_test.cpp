/*
 * Tests ReliableSender. It numbers queued fragments serially and hands due ones to an emit
 * callback in queue order, with resend intervals backed off from the RTO. Cumulative and selective
 * acknowledgements remove fragments, and round-trip samples come only from fragments sent once. A
 * send window limits how far past the lowest unacknowledged fragment new ones may go.
 * WholeQueueModel recomputes every result by walking the whole queue, and Twins runs it beside the
 * sender so that long and random operation sequences must yield identical outputs.
 */
#include "stream/reliable/sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "stream/codec/serial_number.h"

namespace kx::stream {
namespace {

std::vector<uint8_t> Bytes(size_t n, uint8_t fill = 0x5A) { return std::vector<uint8_t>(n, fill); }

// Sends every fragment once at `now`; returns the sequence numbers emitted.
std::vector<uint32_t> FlushAll(ReliableSender& sender, int64_t now, int64_t rto) {
  // Every emit returns true, so the walk never stops early; only fragments due at `now` are
  // emitted.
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
    // The expected figures fit the RTO doubled once per send after the first, at most five times,
    // then capped at 500 ms. For example, 15000 with six sends is 15000 * 32 = 480000, while
    // 200000 with three sends is 800000, cut to 500000.
    EXPECT_EQ(ResendIntervalUs(c.rto, c.sends), c.interval) << c.fault;
  }
}

TEST(ReliableSender, HandsOutAgainAfterBackedOffIntervals) {
  ReliableSender sender;
  sender.enqueue(Bytes(10));
  std::vector<int64_t> handOuts;
  // Flushing every millisecond shows the exact due time of each resend.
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
  // A sixth send keeps the 500 ms interval, so the next resend is due at 2101000 + 500000.
  EXPECT_EQ(sender.nextDue(200000), 2601000);
}

TEST(ReliableSender, RefusedEmitStopsTheWalk) {
  ReliableSender sender;
  for (int i = 0; i < 3; ++i) sender.enqueue(Bytes(10));
  EXPECT_EQ(sender.nextDue(200000), 0) << "unsent fragments are due now";
  int accepted = 0;
  // The lambda accepts the first call (0 < 1) and refuses the second, so accepted ends at 2 and
  // fragment 2 is never offered.
  sender.flush(1000, 200000, [&](uint32_t, const std::vector<uint8_t>&) { return accepted++ < 1; });
  EXPECT_EQ(accepted, 2) << "the walk ends at the first refusal";
  EXPECT_EQ(sender.fragments()[0].sends, 1);
  EXPECT_EQ(sender.fragments()[1].sends, 0) << "the refused fragment stays as it was";
  EXPECT_EQ(sender.fragments()[1].lastSentUs, 0);
  EXPECT_EQ(sender.nextDue(200000), 0);
  EXPECT_EQ(FlushAll(sender, 2000, 200000), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(sender.retransmissions(), 0u);
  // Fragment 0 went out at 1000, and 1 and 2 at 2000; the earliest due time is 1000 + 200000.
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
    // Lengths 1 to 8 total 36 bytes; base 3, for example, removes 1 + 2 + 3 and leaves 4 + 5 + 6 +
    // 7 + 8 = 30.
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
  // The marked 2 and 3 no longer count. Fragments 0 and 1 were resent at 201000 with two sends, so
  // they are due 400 ms later.
  EXPECT_EQ(sender.nextDue(200000), 601000);
  sender.onAck(2, 0);  // 0 and 1 arrived: the marked ones leave with them
  EXPECT_EQ(sender.queued(), 0u);
  EXPECT_EQ(sender.pendingBytes(), 0u);
  EXPECT_EQ(sender.nextDue(200000), std::numeric_limits<int64_t>::max());
}

TEST(ReliableSender, RoundTripSamplesFollowKarnsRule) {
  ReliableSender sender;
  for (int k = 0; k < 4; ++k) sender.enqueue(Bytes(10));
  // Only 0 leaves at 1000: the callback refuses 1 and the walk stops.
  sender.flush(1000, 15000, [](uint32_t seq, const std::vector<uint8_t>&) { return seq == 0; });
  FlushAll(sender, 5000, 15000);  // 1, 2, 3 first sent at 5000
  FlushAll(sender, 17000, 15000);  // 0 handed out again (due at 16000)
  int64_t sample = 0;
  // Fragment 0 was sent at 1000 and again at 17000; it is the only one acknowledged here, so no
  // sample is taken.
  sender.onAckBulk(1, 0, 45000, sample);
  EXPECT_EQ(sample, -1) << "a retransmitted fragment gives no sample";
  sender.onAckBulk(2, 0b1, 45000, sample);
  EXPECT_EQ(sample, 40000) << "one sample from 1 (and 3), sent once at 5000";
  // Base 3 takes 2, sent once at 5000, giving 50000 - 5000. Bit 0 points at 4, which does not
  // exist.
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
  // Fragment 0 gives 41000 - 1000 = 40000, and fragments 1 and 2 give 41000 - 9000 = 32000; the
  // smallest is reported.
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
  // Base 10 clears 0 to 9. Bit i marks 11 + i, so bit 1023 marks 1034 and the 0xFF byte marks 11
  // to 18, all behind the unacknowledged front 10.
  sender.onSelectiveAck(10, bitmap.data(), 1024, 2000, sample);
  // With the front at 10, sequence s sits at index s - 10.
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
  // After 0xFFFFFFFE, 0xFFFFFFFF, 0 and 1, the next number is 2.
  EXPECT_EQ(sender.nextSeq(), 2u);
}

// A send window of w hands out a new fragment only while seq - front.seq <= w,
// front being the lowest unacknowledged fragment; resends are never held.
TEST(ReliableSender, SendWindowHoldsNewFragmentsBack) {
  constexpr int64_t kRto = 200000;
  for (const uint32_t first : {0u, 0xFFFFFFFDu}) {  // also across the wrap
    SCOPED_TRACE(first);
    auto seqs = [first](std::vector<uint32_t> offsets) {
      for (uint32_t& o : offsets) o += first;
      return offsets;
    };
    ReliableSender sender(first, 4);
    for (int k = 0; k < 8; ++k) sender.enqueue(Bytes(10));
    EXPECT_FALSE(sender.newHeldBack());
    // With window 4 and the front at 0, offsets 0 to 4 satisfy seq - front <= 4; offset 5 and
    // later wait.
    EXPECT_EQ(FlushAll(sender, 1000, kRto), seqs({0, 1, 2, 3, 4})) << "stops 4 beyond the front";
    EXPECT_TRUE(sender.newHeldBack());
    // Held-back new fragments are not due now, so the earliest resend of those sent at 1000 sets
    // the time.
    EXPECT_EQ(sender.nextDue(kRto), 201000) << "held back: the first resend time, not 0";

    sender.onAck(first, 0b0011);  // 1 and 2 arrived; the front stays
    EXPECT_TRUE(sender.newHeldBack()) << "fragments acknowledged behind the front move nothing";
    EXPECT_TRUE(FlushAll(sender, 2000, kRto).empty());
    // The marked 1 and 2 are skipped; 0, 3 and 4 are resent 200 ms after 1000, and still no new
    // fragment leaves.
    EXPECT_EQ(FlushAll(sender, 201000, kRto), seqs({0, 3, 4})) << "resends still leave";
    EXPECT_EQ(sender.retransmissions(), 3u);

    sender.onAck(first + 3, 0);  // the front moves to 3: up to 7 may leave
    EXPECT_FALSE(sender.newHeldBack());
    EXPECT_EQ(sender.nextDue(kRto), 0);
    EXPECT_EQ(FlushAll(sender, 202000, kRto), seqs({5, 6, 7}));
    EXPECT_FALSE(sender.newHeldBack()) << "nothing left unsent";
  }

  // At the receiver's store of 1024 ahead of a gap: 1025 leave, front included.
  ReliableSender sender(0, 1024);
  for (int k = 0; k < 1100; ++k) sender.enqueue(Bytes(1));
  const std::vector<uint32_t> sent = FlushAll(sender, 1000, kRto);
  ASSERT_EQ(sent.size(), 1025u);
  EXPECT_EQ(sent.back(), 1024u);
  // The front moves to 1, so 1025 is 1024 past it and may leave.
  sender.onAck(1, 0);
  EXPECT_EQ(FlushAll(sender, 2000, kRto), std::vector<uint32_t>{1025});
}

// The sender as it was before its indexes: every call walks the whole queue.
// Kept here, test-only, as the model whose every output the indexed sender
// must reproduce.
class WholeQueueModel {
 public:
  using Fragment = ReliableSender::Fragment;

  // The model keeps the same fragment fields and counters as the sender and applies each rule in a
  // linear pass, so its results serve as the expected ones.
  WholeQueueModel(uint32_t firstSeq, uint64_t sendWindow)
      : nextSeq_(firstSeq), sendWindow_(sendWindow) {}

  void enqueue(std::vector<uint8_t> bytes) {
    Fragment fragment;
    fragment.seq = nextSeq_++;
    // pendingBytes counts every queued byte, sent or not, until its fragment is acknowledged.
    pendingBytes_ += bytes.size();
    fragment.bytes = std::move(bytes);
    fragments_.push_back(std::move(fragment));
  }

  void flush(int64_t nowUs, int64_t rtoUs, const ReliableSender::Emit& emit) {
    for (Fragment& fragment : fragments_) {
      // Acknowledged fragments stay in the queue while an older one is missing, so they are
      // skipped here rather than removed.
      if (fragment.acked || beyondWindow(fragment)) continue;
      const bool due = fragment.sends == 0 ||
                       nowUs - fragment.lastSentUs >= ResendIntervalUs(rtoUs, fragment.sends);
      if (!due) continue;
      // A refusal returns before the fragment's fields change, so the same fragment is offered
      // again on the next flush.
      if (!emit(fragment.seq, fragment.bytes)) return;
      if (fragment.sends > 0) ++retransmissions_;
      fragment.lastSentUs = nowUs;
      ++fragment.sends;
    }
  }

  // Any eligible unsent fragment makes the answer 0. Otherwise the answer is the minimum of last
  // send plus backed-off interval, or the int64 maximum when nothing is eligible.
  int64_t nextDue(int64_t rtoUs) const {
    int64_t due = std::numeric_limits<int64_t>::max();
    for (const Fragment& fragment : fragments_) {
      if (fragment.acked || beyondWindow(fragment)) continue;
      if (fragment.sends == 0) return 0;
      due = std::min(due, fragment.lastSentUs + ResendIntervalUs(rtoUs, fragment.sends));
    }
    return due;
  }

  void onSelectiveAck(uint32_t base, const uint8_t* bitmap, size_t bitCount, int64_t nowUs,
                      int64_t& sampleUs) {
    // -1 means no sample. After the pass only the run of acknowledged fragments at the front is
    // popped, so those behind a gap wait.
    sampleUs = -1;
    for (Fragment& fragment : fragments_) {
      if (fragment.acked) continue;
      // Serial comparison lets the cumulative part work across the wrap: FFFFFFFE counts as below
      // base 0.
      bool acked = SerialLess(fragment.seq, base);
      if (!acked && SerialLess(base, fragment.seq)) {
        // i counts from the number just above base: with base 10, sequence 11 is bit 0, found in
        // byte i / 8 at bit i % 8.
        const uint32_t i = fragment.seq - base - 1;
        acked = i < bitCount && ((bitmap[i / 8] >> (i % 8)) & 1u) != 0;
      }
      if (!acked) continue;
      fragment.acked = true;
      // The min keeps the subtraction from going below zero.
      pendingBytes_ -= std::min<uint64_t>(pendingBytes_, fragment.bytes.size());
      // A sample needs a real ack time, exactly one send (Karn's rule), and a send time before
      // now, so a clock that steps back gives none; the smallest sample of the call wins.
      if (nowUs > 0 && fragment.sends == 1 && fragment.lastSentUs > 0 &&
          fragment.lastSentUs < nowUs) {
        const int64_t sample = nowUs - fragment.lastSentUs;
        if (sampleUs < 0 || sample < sampleUs) sampleUs = sample;
      }
    }
    while (!fragments_.empty() && fragments_.front().acked) fragments_.pop_front();
  }

  void onAck(uint32_t base, uint32_t bits32) {
    int64_t ignored = -1;
    // An ack time of 0 takes no sample.
    onAckBulk(base, bits32, 0, ignored);
  }

  void onAckBulk(uint32_t base, uint32_t bits32, int64_t nowUs, int64_t& sampleUs) {
    // The 32 bits become four little-endian bytes, so bit i lands in byte i / 8 at bit i % 8, as
    // in the bitmap form.
    const uint8_t bitmap[4] = {static_cast<uint8_t>(bits32), static_cast<uint8_t>(bits32 >> 8),
                               static_cast<uint8_t>(bits32 >> 16),
                               static_cast<uint8_t>(bits32 >> 24)};
    onSelectiveAck(base, bitmap, 32, nowUs, sampleUs);
  }

  // The next fragment never sent may not leave for the window.
  bool newHeldBack() const {
    for (const Fragment& fragment : fragments_) {
      // Only the first unsent, unacknowledged fragment in queue order decides, since later ones
      // lie further past the front.
      if (!fragment.acked && fragment.sends == 0) return beyondWindow(fragment);
    }
    return false;
  }

  const std::deque<Fragment>& fragments() const { return fragments_; }
  uint32_t nextSeq() const { return nextSeq_; }
  uint64_t retransmissions() const { return retransmissions_; }
  uint64_t pendingBytes() const { return pendingBytes_; }

 private:
  // A new fragment too far beyond the front, the lowest unacknowledged one.
  bool beyondWindow(const Fragment& fragment) const {
    // Resends are never held back, and the unsigned difference keeps the distance right across the
    // wrap. front() is only read while a queued fragment is being examined, so the queue is not
    // empty.
    return fragment.sends == 0 &&
           static_cast<uint32_t>(fragment.seq - fragments_.front().seq) > sendWindow_;
  }

  std::deque<Fragment> fragments_;
  uint32_t nextSeq_ = 0;
  uint64_t sendWindow_;
  uint64_t retransmissions_ = 0;
  uint64_t pendingBytes_ = 0;
};

// One operation, applied to the sender and the model alike. Sequence numbers
// in `base` are offsets from the first sequence number of the run.
struct Op {
  enum Kind { kEnqueue, kFlush, kAck32, kAckBulk, kSelective } kind;
  int64_t nowUs = 0;
  int64_t rtoUs = 0;     // kFlush
  int64_t count = 0;     // kEnqueue: fragments; kFlush: emits accepted (-1: all)
  uint32_t base = 0;     // acknowledgements: offset from the first sequence number
  std::vector<uint8_t> bitmap;  // kAck32, kAckBulk: 4 bytes; kSelective: ceil(bits / 8)
  size_t bits = 0;       // kSelective
};

// Runs the sender and the model side by side and fails at the first output
// that differs: emitted fragments, samples, due times, counters, the queue.
class Twins {
 public:
  // Both start with the same first number and window, so every later step can be compared output
  // for output.
  explicit Twins(uint32_t firstSeq, uint64_t sendWindow = kUnlimitedSendWindow)
      : first_(firstSeq), sender_(firstSeq, sendWindow), model_(firstSeq, sendWindow) {}

  void apply(const Op& op, const std::string& where) {
    switch (op.kind) {
      case Op::kEnqueue:
        for (int64_t k = 0; k < op.count; ++k) {
          // Sizes and contents differ per fragment, so a mixed-up hand-out shows.
          const uint32_t n = counter_++;
          // Fragment n is 1 + n % 61 bytes of its low byte, with n >> 8 in front. For example, n =
          // 300 gives 57 bytes of 44 with a first byte of 1.
          std::vector<uint8_t> bytes(1 + n % 61, static_cast<uint8_t>(n));
          bytes[0] = static_cast<uint8_t>(n >> 8);
          sender_.enqueue(bytes);
          model_.enqueue(std::move(bytes));
        }
        break;
      case Op::kFlush: {
        // Each hand-out as its sequence number and the bytes' size, first and
        // last byte, which tell the fragments apart (see kEnqueue).
        std::vector<uint64_t> got, want;
        auto emitter = [&op](std::vector<uint64_t>& out) {
          return [&op, &out](uint32_t seq, const std::vector<uint8_t>& bytes) {
            // A non-negative count refuses every hand-out after that many, which checks that both
            // walks stop at the same fragment; -1 accepts all.
            if (op.count >= 0 && static_cast<int64_t>(out.size()) >= op.count) return false;
            // Sizes stay under 62, so each field fits its own slot in the 64-bit key.
            out.push_back(uint64_t{seq} << 32 | bytes.size() << 16 | bytes.front() << 8 |
                          bytes.back());
            return true;
          };
        };
        sender_.flush(op.nowUs, op.rtoUs, emitter(got));
        model_.flush(op.nowUs, op.rtoUs, emitter(want));
        ASSERT_EQ(got.size(), want.size()) << where;
        for (size_t k = 0; k < got.size(); ++k) {
          ASSERT_EQ(got[k], want[k]) << where << ", hand-out " << k;
        }
        break;
      }
      case Op::kAck32:
      case Op::kAckBulk:
      case Op::kSelective: {
        const uint32_t base = first_ + op.base;
        // Both start at -7 so that a call which sets the sample on one side only shows up; the
        // 32-bit form takes no sample, and both stay -7.
        int64_t got = -7, want = -7;
        if (op.kind == Op::kAck32) {
          const uint32_t bits = Bits32(op.bitmap);
          sender_.onAck(base, bits);
          model_.onAck(base, bits);
        } else if (op.kind == Op::kAckBulk) {
          const uint32_t bits = Bits32(op.bitmap);
          sender_.onAckBulk(base, bits, op.nowUs, got);
          model_.onAckBulk(base, bits, op.nowUs, want);
        } else {
          sender_.onSelectiveAck(base, op.bitmap.data(), op.bits, op.nowUs, got);
          model_.onSelectiveAck(base, op.bitmap.data(), op.bits, op.nowUs, want);
        }
        ASSERT_EQ(got, want) << where << ": round-trip sample";
        break;
      }
    }
    // op.rtoUs is 0 for every operation but a flush.
    compare(where, op.rtoUs, fullCompare_);
  }

  // Every queued fragment is compared after each step unless turned off;
  // the counters, due times and the front always are.
  void compareQueueEachStep(bool on) { fullCompare_ = on; }

  void compare(const std::string& where, int64_t rtoUs, bool wholeQueue = true) const {
    // Due times depend on the RTO passed in, so they are compared under several values, 0 and the
    // step's own included.
    for (int64_t rto : {rtoUs, int64_t{0}, int64_t{15000}, int64_t{200000}, int64_t{1000000}}) {
      ASSERT_EQ(sender_.nextDue(rto), model_.nextDue(rto)) << where << ", rto " << rto;
    }
    ASSERT_EQ(sender_.newHeldBack(), model_.newHeldBack()) << where;
    ASSERT_EQ(sender_.nextSeq(), model_.nextSeq()) << where;
    ASSERT_EQ(sender_.retransmissions(), model_.retransmissions()) << where;
    ASSERT_EQ(sender_.pendingBytes(), model_.pendingBytes()) << where;
    ASSERT_EQ(sender_.queued(), model_.fragments().size()) << where;
    const auto& got = sender_.fragments();
    const auto& want = model_.fragments();
    // The front is compared even when the full queue is not.
    if (!want.empty()) {
      ASSERT_EQ(got.front().seq, want.front().seq) << where;
    }
    for (size_t k = 0; wholeQueue && k < want.size(); ++k) {
      const auto& a = got[k];
      const auto& b = want[k];
      ASSERT_TRUE(a.seq == b.seq && a.acked == b.acked && a.sends == b.sends &&
                  a.lastSentUs == b.lastSentUs && a.bytes == b.bytes)
          << where << ": fragment " << k << " (seq " << b.seq << ") differs";
    }
  }

  const ReliableSender& sender() const { return sender_; }
  const WholeQueueModel& model() const { return model_; }

 private:
  static uint32_t Bits32(const std::vector<uint8_t>& b) {
    // Fewer than four bytes read as 0. b[3] is widened before the 24-bit shift so that a top byte
    // of 0x80 or more does not shift into int's sign bit.
    return b.size() < 4 ? 0 : b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
  }

  uint32_t first_;
  uint32_t counter_ = 0;
  bool fullCompare_ = true;
  ReliableSender sender_;
  WholeQueueModel model_;
};

Op Enqueue(int64_t count) { return Op{Op::kEnqueue, 0, 0, count, 0, {}, 0}; }
Op Flush(int64_t now, int64_t rto, int64_t accept = -1) {
  return Op{Op::kFlush, now, rto, accept, 0, {}, 0};
}
Op Bulk(int64_t now, uint32_t base, uint32_t bits = 0) {
  // The 32 bits are stored little-endian, as Bits32 reads them back.
  return Op{Op::kAckBulk, now, 0, 0, base,
            {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
             static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 24)},
            0};
}
// A 1024-bit selective acknowledgement with every `stride`-th bit set from `from`.
Op Selective(int64_t now, uint32_t base, size_t from, size_t stride, size_t bits = 1024) {
  Op op{Op::kSelective, now, 0, 0, base, std::vector<uint8_t>((bits + 7) / 8, 0), bits};
  // Selective(9000, 10, 0, 3) sets bits 0, 3, 6 and so on below 1024, marking base + 1, base + 4
  // and so on.
  for (size_t i = from; i < bits; i += stride) op.bitmap[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  return op;
}

// The earlier behaviour's cases with a queue of 100000 fragments: every
// output matches the whole-queue model, and the rows' own figures pin what
// is left.
TEST(ReliableSender, LongQueueMatchesTheWholeQueueWalk) {
  constexpr int64_t kLong = 100000;
  constexpr uint32_t kHalf = 0x80000000u;
  struct Case {
    const char* fault;
    uint32_t firstSeq;
    std::vector<Op> ops;
    size_t queuedAfter;
    uint64_t retransmissionsAfter;
  };
  // In the first case, base 50000 removes 0 to 49999, and bits 0, 1 and 3 mark 50001, 50002 and
  // 50004 behind the front, leaving 50000 queued.
  const Case cases[] = {
      {"a cumulative acknowledgement in the middle takes exactly the front half",
       0,
       {Enqueue(kLong), Flush(1000, 15000), Bulk(31000, 50000, 0b1011)},
       50000, 0},
      {"selective bits behind a gap at the front stay marked until the gap fills",
       7,
       {Enqueue(kLong), Flush(1000, 200000), Selective(9000, 10, 0, 3),
        Bulk(9500, 10, 0xF0F0F0F0), Flush(201000, 200000, 5000), Selective(250000, 10, 1, 2),
        Bulk(260000, 11)},
       kLong - 13, 5000},
      {"backed-off resends of a long queue: 200 ms, then 400, then the 500 ms cap",
       0,
       {Enqueue(kLong), Flush(1000, 200000), Bulk(2000, 50000), Flush(201000, 200000),
        Flush(401000, 200000), Flush(601000, 200000, 10), Flush(1101000, 200000)},
       50000, 50000 + 10 + 50000},
      {"sequence numbers wrap at 2^32 in the middle of the queue",
       0xFFFFFFFFu - 49999,
       {Enqueue(kLong), Flush(1000, 15000), Selective(2000, 49990, 0, 1, 64),
        Bulk(3000, 50002, 0xFFFF0000), Flush(16000, 15000, 3), Bulk(40000, 60000)},
       40000, 3},
      {"a refused hand-out leaves a long unsent tail; resends come first, in order",
       0,
       {Enqueue(kLong), Flush(1000, 15000, 30000), Flush(5000, 15000, 30000),
        Bulk(20000, 100, 0x55555555), Flush(16000, 15000, 40000), Flush(60000, 15000, 25),
        Selective(61000, 29990, 2, 5), Flush(1000000, 15000)},
       // 29884 resends of the first 30000 (100 acknowledged, 16 marked), 25,
       // then every sent one from 29990 to 70115 but 205 marked.
       70010, 29884 + 25 + 39921},
      {"a base half the circle away acknowledges all but the front, as serial order says",
       0xFFFF0000u,
       {Enqueue(kLong), Flush(1000, 15000, 60000), Bulk(2000, kHalf + 7), Flush(500000, 15000)},
       kLong, 7},
      {"an old base takes nothing back until serial order reads it as past the tail",
       0,
       {Enqueue(kLong), Flush(1000, 15000), Bulk(2000, 40000), Bulk(3000, 39000, 0xFFFFFFFF),
        Bulk(4000, 40000 - (kHalf - 60000), 0xFFFFFFFF), Bulk(5000, 40000 - (kHalf - 60000) - 1)},
       60000, 0},
      {"an acknowledgement may cover fragments never sent",
       0,
       {Enqueue(kLong), Flush(1000, 15000, 100), Bulk(2000, 90000, 0xFF), Flush(3000, 15000),
        Bulk(4000, 99990, 0)},
       10, 0},
  };
  // Each case runs its operation list on a fresh pair. The 100000-fragment queue is compared in
  // full only at the end, and the other outputs after every step.
  for (const Case& c : cases) {
    Twins twins(c.firstSeq);
    twins.compareQueueEachStep(false);  // the whole queue once, at the end
    for (size_t k = 0; k < c.ops.size(); ++k) {
      twins.apply(c.ops[k], std::string(c.fault) + ", step " + std::to_string(k));
      // ASSERTs inside apply only leave apply, so the test checks for a fatal failure and stops
      // there.
      if (testing::Test::HasFatalFailure()) return;
    }
    twins.compare(std::string(c.fault) + ", at the end", 15000);
    if (testing::Test::HasFatalFailure()) return;
    // In the backed-off case the 50000 left are resent at 201000. None is due at 401000, and at
    // 601000 only 10 are accepted. At 1101000 those 10 reach their 500 ms cap and the rest have
    // waited 900 ms, so all 50000 go again.
    EXPECT_EQ(twins.sender().queued(), c.queuedAfter) << c.fault;
    EXPECT_EQ(twins.sender().retransmissions(), c.retransmissionsAfter) << c.fault;
  }
}

// Random sequences of every operation, times that jump and even step back,
// RTOs that change between calls, bases anywhere on the circle: the sender
// and the whole-queue model agree on every output of every step. Seeds past
// 60 run with a send window of 0 to 39 fragments.
TEST(ReliableSender, RandomOperationsMatchTheWholeQueueWalk) {
  // -5 makes every sent fragment due at once, and 3000000 is cut to the 500 ms cap.
  const int64_t rtos[] = {-5, 0, 15000, 40000, 200000, 500000, 3000000};
  for (uint32_t seed = 1; seed <= 100; ++seed) {
    std::mt19937_64 rng(seed);
    auto pick = [&rng](uint64_t n) { return static_cast<int64_t>(rng() % n); };
    // A third of the seeds start at 0; the rest start up to 600 below 2^32, so the queue soon
    // crosses the wrap.
    const uint32_t firstSeq = seed % 3 == 0 ? 0 : 0xFFFFFFFFu - static_cast<uint32_t>(pick(600));
    Twins twins(firstSeq, seed <= 60 ? kUnlimitedSendWindow : (seed * 7) % 40);
    int64_t now = 1000;
    for (int step = 0; step < 500; ++step) {
      const std::string where = "seed " + std::to_string(seed) + ", step " + std::to_string(step);
      switch (pick(10)) {
        case 0: now -= pick(400000); break;  // a clock that steps back
        case 1: break;                       // two calls at the same time
        default: now += pick(120000); break;
      }
      // Times are kept at 1 or more; only acknowledgements deliberately pass 0, the no-sample
      // time.
      if (now < 1) now = 1;
      const auto& front = twins.model().fragments();
      // Offset of the model's front from the first sequence number.
      const uint32_t frontOffset =
          (front.empty() ? twins.model().nextSeq() : front.front().seq) - firstSeq;
      const uint32_t span = static_cast<uint32_t>(front.size());
      // Mostly near the front, as a receiver's next expected number is;
      // sometimes anywhere in or past the queue, half the circle away, or
      // anywhere at all.
      uint32_t base = frontOffset + static_cast<uint32_t>(pick(24)) - 8;
      switch (pick(12)) {
        // This puts base within three of half the circle, where serial order flips.
        case 0: base += 0x80000000u - 3 + static_cast<uint32_t>(pick(7)); break;
        case 1: base = static_cast<uint32_t>(rng()); break;
        case 2:
        // This puts base anywhere from 40 below the front to 40 past the tail.
        case 3: base = frontOffset + static_cast<uint32_t>(pick(span + 80)) - 40; break;
        default: break;
      }
      Op op;
      switch (pick(5)) {
        case 0:
          // Usually 1 to 20 fragments, and one time in four up to 300.
          op = Enqueue(1 + pick(pick(4) == 0 ? 300 : 20));
          break;
        case 1:
          // One flush in three accepts everything; the rest accept 0 to 39, where 0 refuses the
          // first hand-out.
          op = Flush(now, rtos[pick(std::size(rtos))], pick(3) == 0 ? -1 : pick(40));
          break;
        case 2:
          // A quarter of these calls pass an ack time of 0 and take no sample. ANDing two draws
          // gives sparser bits, and half of the calls go through onAck instead.
          op = Bulk(pick(4) == 0 ? 0 : now, base, static_cast<uint32_t>(rng() & rng()));
          if (pick(2) == 0) op.kind = Op::kAck32;
          break;
        default: {
          // A third of the calls use a random bit count up to 1024, so partial last bytes and
          // zero-bit acknowledgements occur.
          const size_t bits = pick(3) == 0 ? static_cast<size_t>(pick(1025)) : 1024;
          op = Selective(pick(4) == 0 ? 0 : now, base, static_cast<size_t>(pick(4)),
                         1 + static_cast<size_t>(pick(5)), bits);
          // Masking each byte with a random one thins the stride pattern unpredictably.
          for (uint8_t& b : op.bitmap) b &= static_cast<uint8_t>(rng());
          break;
        }
      }
      twins.apply(op, where);
      if (testing::Test::HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace kx::stream
