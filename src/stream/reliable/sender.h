// Sending half of one reliable channel: sequence numbers, retransmission
// timing with back-off and caps, cumulative and selective acknowledgements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace kx::stream {

// No limit on how far beyond the lowest unacknowledged fragment a new one
// may be handed out (channels 0 and 1).
inline constexpr uint64_t kUnlimitedSendWindow = std::numeric_limits<uint64_t>::max();

// The longest a fragment waits before it is handed out again.
inline constexpr int64_t kMaxResendIntervalUs = 500000;
// The interval doubles per send up to 2^5 times the RTO.
inline constexpr int kMaxResendDoublings = 5;

// Time after the last hand-out at which a fragment sent `sends` (>= 1) times
// is due again: min(rto << min(sends - 1, 5), 500000).
int64_t ResendIntervalUs(int64_t rtoUs, int32_t sends);

// A fragment's bytes left in the message they were cut from: its flag byte,
// then `length` message bytes from `offset`. Channel 2 keeps each message
// whole this way instead of a heap block per fragment.
struct MessageSlice {
  std::shared_ptr<const uint8_t> message;  // the message's first byte
  uint32_t offset = 0;
  uint32_t length = 0;
  uint8_t flag = 0;

  // As the fragment's bytes count: the flag byte and the message bytes.
  size_t size() const { return 1 + size_t{length}; }
  const uint8_t* data() const { return message.get() + offset; }
};

// No lock of its own: the session holds its reliable lock around every call
// (send on any thread, flush and acknowledgement intake on the receive
// thread, channel 2 on the send thread). Times are session-clock
// microseconds passed in by the caller.
//
// Cost: an acknowledgement costs what it covers (the fragments below its
// base that are still queued, and its bitmap), not the queue's length; a
// flush touches the fragments it hands out or finds due, and nextDue is
// constant time. Queues stay far below 2^31 fragments.
//
// `Bytes` holds a fragment's bytes and tells their count with size():
// a vector (flag byte, then the message bytes) or a MessageSlice.
template <typename Bytes>
class BasicReliableSender {
 public:
  struct Fragment {
    uint32_t seq = 0;
    Bytes bytes;
    int64_t lastSentUs = 0;      // 0 = never
    int32_t sends = 0;
    bool acked = false;
  };

  // Called for each due fragment in sequence order; returning false stops
  // the walk and leaves that fragment as it was (still due). It must not
  // call back into this sender.
  using Emit = std::function<bool(uint32_t seq, const Bytes& bytes)>;

  // A channel starts at sequence number 0; another start lets tests cross
  // the wrap at 2^32. A new fragment is handed out only while its sequence
  // number is at most `sendWindow` beyond the lowest unacknowledged one's;
  // resends are never held back. Channel 2 sets it to what the receiver
  // stores ahead of a gap: what it would drop only comes back as resends.
  explicit BasicReliableSender(uint32_t firstSeq = 0,
                               uint64_t sendWindow = kUnlimitedSendWindow)
      : nextSeq_(firstSeq), sendWindow_(sendWindow) {}

  // Appends a fragment with the next sequence number (wrapping at 2^32).
  void enqueue(Bytes bytes);
  // Hands out every fragment whose resend interval has passed, then the new
  // ones the send window admits. A hand-out after the first counts as a
  // retransmission.
  void flush(int64_t nowUs, int64_t rtoUs, const Emit& emit);
  // Earliest time an unacknowledged fragment is due: 0 when one was never
  // sent and the window admits it, the largest int64 when nothing is
  // unacknowledged. While the window holds new fragments back, the earliest
  // resend time of the sent ones (an acknowledgement moves the window).
  int64_t nextDue(int64_t rtoUs) const;
  // True while the next fragment never sent waits beyond the send window.
  bool newHeldBack() const;

  // Acknowledges every fragment before `base` and those whose bit i is set
  // in `bitmap` (bit i % 8 of byte i / 8, i < bitCount) for seq = base + 1 + i.
  // `base` itself is never acknowledged. With nowUs > 0, `sampleUs` gets
  // the smallest round trip of a newly acknowledged fragment that was sent
  // exactly once (Karn's rule), else -1. `bitmap` must hold
  // ceil(bitCount / 8) bytes.
  void onSelectiveAck(uint32_t base, const uint8_t* bitmap, size_t bitCount, int64_t nowUs,
                      int64_t& sampleUs);
  // Record 8 on channels 0 and 1: no round-trip sample.
  void onAck(uint32_t base, uint32_t bits32);
  // Record 8 on channel 2: with a sample.
  void onAckBulk(uint32_t base, uint32_t bits32, int64_t nowUs, int64_t& sampleUs);

  // Fragments in the queue, acknowledged ones behind a gap included.
  size_t queued() const { return fragments_.size(); }
  const std::deque<Fragment>& fragments() const { return fragments_; }
  uint32_t nextSeq() const { return nextSeq_; }
  uint64_t retransmissions() const { return retransmissions_; }
  // Bytes of queued fragments not yet acknowledged.
  uint64_t pendingBytes() const { return pendingBytes_; }

 private:
  // Fragments sent once, twice, ... and six or more times: within one class
  // every fragment has the same resend interval, so ordering a class by the
  // time of its last hand-out puts the due ones first.
  static constexpr int kSendClasses = kMaxResendDoublings + 1;
  // (lastSentUs, position); a position counts fragments from the channel's
  // start and, unlike a sequence number, never wraps.
  using SentKey = std::pair<int64_t, uint64_t>;

  struct SendClass {
    std::set<SentKey> sent;
    // Every member of `sent` at or below `promoted` is also in `dueAgain_`.
    bool hasPromoted = false;
    SentKey promoted;
  };

  static int ClassOf(int32_t sends);
  Fragment& at(uint64_t position) { return fragments_[position - frontPosition_]; }
  uint64_t endPosition() const { return frontPosition_ + fragments_.size(); }
  void markSent(uint64_t position, Fragment& fragment);
  void unmarkSent(uint64_t position, const Fragment& fragment);
  void acknowledge(uint64_t position, int64_t nowUs, int64_t& sampleUs);

  std::deque<Fragment> fragments_;  // oldest (lowest sequence) first
  uint64_t frontPosition_ = 0;      // position of fragments_.front()
  // Fragments from here on were never sent; before it, every one not
  // acknowledged was. Here itself is the end or an unacknowledged fragment.
  uint64_t unsentFrom_ = 0;
  SendClass classes_[kSendClasses];
  // Positions of sent fragments found due at some flush, in sequence order;
  // each is checked again before it is handed out, since a larger RTO may
  // have made it wait longer.
  std::set<uint64_t> dueAgain_;
  uint32_t nextSeq_ = 0;
  uint64_t sendWindow_ = kUnlimitedSendWindow;
  uint64_t retransmissions_ = 0;
  uint64_t pendingBytes_ = 0;
};

// Channels 0 and 1: a heap block per fragment.
using ReliableSender = BasicReliableSender<std::vector<uint8_t>>;
// Channel 2: fragments left in their messages.
using SliceSender = BasicReliableSender<MessageSlice>;

extern template class BasicReliableSender<std::vector<uint8_t>>;
extern template class BasicReliableSender<MessageSlice>;

}  // namespace kx::stream
