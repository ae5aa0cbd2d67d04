#include "stream/reliable/sender.h"

#include <algorithm>
#include <iterator>
#include <limits>

namespace kx::stream {

namespace {

constexpr uint64_t kCircle = uint64_t{1} << 32;  // sequence numbers wrap here
constexpr uint64_t kHalf = kCircle / 2;          // serial order looks this far

// Calls run(from, to) for the stretches of queue offsets k in [0, n) whose
// (k + shift) mod 2^32 lies in [lo, hi) (lo <= hi <= 2^32): a window of the
// sequence circle meets the queue in at most two stretches, in queue order.
template <typename Run>
void ForEachStretch(uint64_t n, uint32_t shift, uint64_t lo, uint64_t hi, const Run& run) {
  const uint64_t start = (lo + kCircle - shift) % kCircle;  // offset where lo falls
  const uint64_t end = start + (hi - lo);
  if (end > kCircle) run(uint64_t{0}, std::min(n, end - kCircle));
  if (start < n) run(start, std::min({n, end, kCircle}));
}

}  // namespace

int64_t ResendIntervalUs(int64_t rtoUs, int32_t sends) {
  // Capping the RTO first gives the same result for every RTO >= 0 and keeps
  // the shift from overflowing on a nonsense one.
  const int64_t rto = std::clamp<int64_t>(rtoUs, 0, kMaxResendIntervalUs);
  const int shift = std::clamp(sends - 1, 0, kMaxResendDoublings);
  return std::min(rto << shift, kMaxResendIntervalUs);
}

template <typename Bytes>
int BasicReliableSender<Bytes>::ClassOf(int32_t sends) {
  return std::clamp(sends, 1, kSendClasses) - 1;
}

template <typename Bytes>
void BasicReliableSender<Bytes>::enqueue(Bytes bytes) {
  Fragment fragment;
  fragment.seq = nextSeq_++;
  pendingBytes_ += bytes.size();
  fragment.bytes = std::move(bytes);
  fragments_.push_back(std::move(fragment));
}

template <typename Bytes>
void BasicReliableSender<Bytes>::markSent(uint64_t position, Fragment& fragment) {
  SendClass& sendClass = classes_[ClassOf(fragment.sends)];
  const SentKey key{fragment.lastSentUs, position};
  sendClass.sent.insert(key);
  // Behind the promoted mark (a clock that stepped back, an RTO of 0) it
  // would never be promoted: list it now and let the flush check it.
  if (sendClass.hasPromoted && !(sendClass.promoted < key)) dueAgain_.insert(position);
}

template <typename Bytes>
void BasicReliableSender<Bytes>::unmarkSent(uint64_t position, const Fragment& fragment) {
  classes_[ClassOf(fragment.sends)].sent.erase(SentKey{fragment.lastSentUs, position});
  dueAgain_.erase(position);
}

template <typename Bytes>
void BasicReliableSender<Bytes>::flush(int64_t nowUs, int64_t rtoUs, const Emit& emit) {
  // Sent fragments that came due since the last flush join dueAgain_; in
  // each class they are the oldest hand-outs, so the scan stops at the first
  // one that is not due.
  for (int c = 0; c < kSendClasses; ++c) {
    SendClass& sendClass = classes_[c];
    const int64_t interval = ResendIntervalUs(rtoUs, c + 1);
    auto it = sendClass.hasPromoted ? sendClass.sent.upper_bound(sendClass.promoted)
                                    : sendClass.sent.begin();
    for (; it != sendClass.sent.end() && nowUs - it->first >= interval; ++it) {
      dueAgain_.insert(it->second);
      sendClass.promoted = *it;
      sendClass.hasPromoted = true;
    }
  }
  // Every sent fragment lies before every unsent one, so the resends go
  // first and the walk stays in sequence order.
  for (auto it = dueAgain_.begin(); it != dueAgain_.end();) {
    const uint64_t position = *it;
    Fragment& fragment = at(position);
    if (nowUs - fragment.lastSentUs < ResendIntervalUs(rtoUs, fragment.sends)) {
      ++it;
      continue;
    }
    if (!emit(fragment.seq, fragment.bytes)) return;
    it = std::next(it);
    unmarkSent(position, fragment);
    ++retransmissions_;
    fragment.lastSentUs = nowUs;
    ++fragment.sends;
    markSent(position, fragment);  // may list it again, but behind `it`
  }
  for (uint64_t position = unsentFrom_; position < endPosition(); ++position) {
    Fragment& fragment = at(position);
    if (fragment.acked) continue;
    // The front is the lowest unacknowledged fragment, so the distance in
    // positions is the distance in sequence numbers.
    if (position - frontPosition_ > sendWindow_ || !emit(fragment.seq, fragment.bytes)) {
      unsentFrom_ = position;
      return;
    }
    fragment.lastSentUs = nowUs;
    ++fragment.sends;
    markSent(position, fragment);
  }
  unsentFrom_ = endPosition();
}

template <typename Bytes>
int64_t BasicReliableSender<Bytes>::nextDue(int64_t rtoUs) const {
  // Held back, the front was sent and is not acknowledged: a class below
  // holds it, so the result is a resend time, never "nothing".
  if (unsentFrom_ != endPosition() && !newHeldBack()) return 0;
  int64_t due = std::numeric_limits<int64_t>::max();
  for (int c = 0; c < kSendClasses; ++c) {
    const std::set<SentKey>& sent = classes_[c].sent;
    if (!sent.empty()) due = std::min(due, sent.begin()->first + ResendIntervalUs(rtoUs, c + 1));
  }
  return due;
}

template <typename Bytes>
bool BasicReliableSender<Bytes>::newHeldBack() const {
  return unsentFrom_ != endPosition() && unsentFrom_ - frontPosition_ > sendWindow_;
}

template <typename Bytes>
void BasicReliableSender<Bytes>::acknowledge(uint64_t position, int64_t nowUs,
                                              int64_t& sampleUs) {
  Fragment& fragment = at(position);
  if (fragment.acked) return;
  fragment.acked = true;
  pendingBytes_ -= std::min<uint64_t>(pendingBytes_, fragment.bytes.size());
  if (fragment.sends > 0) unmarkSent(position, fragment);
  // Karn's rule: a fragment sent more than once gives no sample, since the
  // acknowledgement may answer any of its copies.
  if (nowUs > 0 && fragment.sends == 1 && fragment.lastSentUs > 0 &&
      fragment.lastSentUs < nowUs) {
    const int64_t sample = nowUs - fragment.lastSentUs;
    if (sampleUs < 0 || sample < sampleUs) sampleUs = sample;
  }
}

template <typename Bytes>
void BasicReliableSender<Bytes>::onSelectiveAck(uint32_t base, const uint8_t* bitmap,
                                                 size_t bitCount, int64_t nowUs,
                                                 int64_t& sampleUs) {
  sampleUs = -1;
  if (fragments_.empty()) return;
  const uint64_t n = fragments_.size();
  const uint32_t front = fragments_.front().seq;
  // Queue offset k holds seq = front + k. Before base in serial order:
  // seq - base, as 32 bits, in the upper half of the circle. Those below
  // base at the front are removed below, so a repeated base costs nothing.
  ForEachStretch(n, front - base, kHalf, kCircle, [&](uint64_t from, uint64_t to) {
    for (uint64_t k = from; k < to; ++k) acknowledge(frontPosition_ + k, nowUs, sampleUs);
  });
  // Bit i stands for seq = base + 1 + i, which follows base only while
  // i + 1 < 2^31.
  const uint64_t bits = std::min<uint64_t>(bitCount, kHalf - 1);
  ForEachStretch(n, front - base - 1, 0, bits, [&](uint64_t from, uint64_t to) {
    for (uint64_t k = from; k < to; ++k) {
      const uint32_t i = static_cast<uint32_t>(front + k - base - 1);
      if (((bitmap[i / 8] >> (i % 8)) & 1u) != 0) acknowledge(frontPosition_ + k, nowUs, sampleUs);
    }
  });
  // Acknowledged fragments behind a gap stay, marked, until the front clears.
  while (!fragments_.empty() && fragments_.front().acked) {
    fragments_.pop_front();
    ++frontPosition_;
  }
  unsentFrom_ = std::max(unsentFrom_, frontPosition_);
  while (unsentFrom_ < endPosition() && at(unsentFrom_).acked) ++unsentFrom_;
}

template <typename Bytes>
void BasicReliableSender<Bytes>::onAck(uint32_t base, uint32_t bits32) {
  int64_t ignored = -1;
  onAckBulk(base, bits32, 0, ignored);
}

template <typename Bytes>
void BasicReliableSender<Bytes>::onAckBulk(uint32_t base, uint32_t bits32, int64_t nowUs,
                                            int64_t& sampleUs) {
  const uint8_t bitmap[4] = {static_cast<uint8_t>(bits32), static_cast<uint8_t>(bits32 >> 8),
                             static_cast<uint8_t>(bits32 >> 16), static_cast<uint8_t>(bits32 >> 24)};
  onSelectiveAck(base, bitmap, 32, nowUs, sampleUs);
}

template class BasicReliableSender<std::vector<uint8_t>>;
template class BasicReliableSender<MessageSlice>;

}  // namespace kx::stream
