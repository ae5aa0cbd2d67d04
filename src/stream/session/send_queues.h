// The queued datagram and the session's four send queues with their strict
// priority: control, then unreliable, then (paced) video, then (paced) large
// channel-0/1 fragments.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>

#include "stream/record/header.h"
#include "stream/session/token_bucket.h"

namespace kx::stream {

// Every datagram is built in a buffer of this size and sealed in place.
inline constexpr size_t kDatagramBufferSize = 1536;
// At most this many unreliable datagrams wait; the oldest give way.
inline constexpr size_t kMaxUnreliableQueued = 16;
// At most this many large channel-0/1 fragments wait; the rest stay in their
// sender until the queue drains.
inline constexpr size_t kMaxFragmentsQueued = 16;
// What next() reports as the wait when nothing paced is queued. With no
// peer known yet or channel 2 empty, the send loop then sleeps until it is
// woken (a datagram queued, a channel-2 message queued, a rate change, a
// close), as nothing else could give it work. Once the peer is known and
// channel 2 holds anything, its wait is finite: the bulk bucket's, or the
// sent fragments' next resend time (up to 500 ms) while the send window
// holds new ones back; an acknowledgement that lets them leave wakes it
// from that wait.
inline constexpr int64_t kIdleWaitUs = std::numeric_limits<int64_t>::max();

inline constexpr uint8_t kHandshakeKind = 1;
inline constexpr uint8_t kDataKind = 2;

// One datagram waiting to leave; owned by its queue until sent or dropped.
struct OutDatagram {
  // Bytes 0..12 are room for the record header, records start at byte 13;
  // sealing writes the header and appends the tag in place.
  std::array<uint8_t, kDatagramBufferSize> buffer{};
  uint64_t recordLength = 0;
  uint8_t kind = kDataKind;
  int64_t enqueuedUs = 0;
  uint32_t frameId = 0;  // video: the frame it belongs to
  bool video = false;
  bool stamp = false;        // write the send time into the records at sealing
  uint64_t stampOffset = 0;  // where in the record space that time goes

  uint8_t* records() { return buffer.data() + kRecordHeaderSize; }
  // Bytes the pacer charges for it.
  uint64_t cost() const { return recordLength + kRecordOverhead; }
};

using OutDatagramPtr = std::unique_ptr<OutDatagram>;

// No lock of its own: the session's send-queue lock guards the queues and
// the pacer passed to next().
class SendQueues {
 public:
  void pushControl(OutDatagramPtr d) { control_.push_back(std::move(d)); }
  // Drops the oldest while more than 15 wait, so at most 16 wait after it.
  void pushUnreliable(OutDatagramPtr d);
  // Video: retransmissions at the front, new shards at the back.
  void pushVideo(OutDatagramPtr d, bool front);
  // False (and `d` left with the caller) when 16 fragments already wait.
  bool pushFragment(OutDatagramPtr& d);

  // The next datagram in strict priority: the oldest control datagram, else
  // the oldest unreliable one, else the front of the video queue, else of
  // the fragment queue when the pacer's wait for its cost is below 1 us (the
  // pacer then consumes the cost). Returns null when nothing may leave now;
  // `waitUs` then says how long the paced head must wait, or kIdleWaitUs
  // when nothing paced is queued.
  OutDatagramPtr next(TokenBucket& pacer, int64_t nowUs, int64_t& waitUs);

  size_t controlSize() const { return control_.size(); }
  size_t unreliableSize() const { return unreliable_.size(); }
  size_t fragmentSize() const { return fragment_.size(); }
  std::deque<OutDatagramPtr>& video() { return video_; }

 private:
  std::deque<OutDatagramPtr> control_;
  std::deque<OutDatagramPtr> unreliable_;
  std::deque<OutDatagramPtr> video_;
  std::deque<OutDatagramPtr> fragment_;
};

}  // namespace kx::stream
