#include "stream/reliable/sender.h"

#include <algorithm>
#include <limits>

#include "stream/codec/serial_number.h"

namespace kx::stream {

int64_t ResendIntervalUs(int64_t rtoUs, int32_t sends) {
  // Capping the RTO first gives the same result for every RTO >= 0 and keeps
  // the shift from overflowing on a nonsense one.
  const int64_t rto = std::clamp<int64_t>(rtoUs, 0, kMaxResendIntervalUs);
  const int shift = std::clamp(sends - 1, 0, kMaxResendDoublings);
  return std::min(rto << shift, kMaxResendIntervalUs);
}

void ReliableSender::enqueue(std::vector<uint8_t> bytes) {
  Fragment fragment;
  fragment.seq = nextSeq_++;
  pendingBytes_ += bytes.size();
  fragment.bytes = std::move(bytes);
  fragments_.push_back(std::move(fragment));
}

void ReliableSender::flush(int64_t nowUs, int64_t rtoUs, const Emit& emit) {
  for (Fragment& fragment : fragments_) {
    if (fragment.acked) continue;
    const bool due = fragment.sends == 0 ||
                     nowUs - fragment.lastSentUs >= ResendIntervalUs(rtoUs, fragment.sends);
    if (!due) continue;
    if (!emit(fragment.seq, fragment.bytes)) return;
    if (fragment.sends > 0) ++retransmissions_;
    fragment.lastSentUs = nowUs;
    ++fragment.sends;
  }
}

int64_t ReliableSender::nextDue(int64_t rtoUs) const {
  int64_t due = std::numeric_limits<int64_t>::max();
  for (const Fragment& fragment : fragments_) {
    if (fragment.acked) continue;
    if (fragment.sends == 0) return 0;
    due = std::min(due, fragment.lastSentUs + ResendIntervalUs(rtoUs, fragment.sends));
  }
  return due;
}

void ReliableSender::onSelectiveAck(uint32_t base, const uint8_t* bitmap, size_t bitCount,
                                    int64_t nowUs, int64_t& sampleUs) {
  sampleUs = -1;
  for (Fragment& fragment : fragments_) {
    if (fragment.acked) continue;
    bool acked = SerialLess(fragment.seq, base);
    if (!acked && SerialLess(base, fragment.seq)) {
      const uint32_t i = fragment.seq - base - 1;
      acked = i < bitCount && ((bitmap[i / 8] >> (i % 8)) & 1u) != 0;
    }
    if (!acked) continue;
    fragment.acked = true;
    pendingBytes_ -= std::min<uint64_t>(pendingBytes_, fragment.bytes.size());
    // Karn's rule: a fragment sent more than once gives no sample, since the
    // acknowledgement may answer any of its copies.
    if (nowUs > 0 && fragment.sends == 1 && fragment.lastSentUs > 0 &&
        fragment.lastSentUs < nowUs) {
      const int64_t sample = nowUs - fragment.lastSentUs;
      if (sampleUs < 0 || sample < sampleUs) sampleUs = sample;
    }
  }
  // Acknowledged fragments behind a gap stay, marked, until the front clears.
  while (!fragments_.empty() && fragments_.front().acked) fragments_.pop_front();
}

void ReliableSender::onAck(uint32_t base, uint32_t bits32) {
  int64_t ignored = -1;
  onAckBulk(base, bits32, 0, ignored);
}

void ReliableSender::onAckBulk(uint32_t base, uint32_t bits32, int64_t nowUs, int64_t& sampleUs) {
  const uint8_t bitmap[4] = {static_cast<uint8_t>(bits32), static_cast<uint8_t>(bits32 >> 8),
                             static_cast<uint8_t>(bits32 >> 16), static_cast<uint8_t>(bits32 >> 24)};
  onSelectiveAck(base, bitmap, 32, nowUs, sampleUs);
}

}  // namespace kx::stream
