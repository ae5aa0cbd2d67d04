#include "stream/reliable/receiver.h"

#include <algorithm>
#include <cstring>

namespace kx::stream {

void ReliableReceiver::onFragment(uint32_t seq, const uint8_t* data, size_t len,
                                  const Release& release) {
  ackOwed_ = true;
  if (seq == nextExpected_) {
    release(data, len);
    ++nextExpected_;
    while (!pending_.empty() && pending_.begin()->first == nextExpected_) {
      auto node = pending_.extract(pending_.begin());
      release(node.mapped().data(), node.mapped().size());
      ++nextExpected_;
    }
    return;
  }
  // Already released (or too far ahead to tell apart from old: the sender
  // never runs 2^31 ahead of what was acknowledged).
  if (!SerialLess(nextExpected_, seq)) return;
  if (pending_.size() >= kMaxPendingFragments) return;
  pending_.try_emplace(seq, data, data + len);
}

uint32_t ReliableReceiver::ackBits32() const {
  uint32_t bits = 0;
  for (const auto& [seq, bytes] : pending_) {
    const uint32_t i = seq - nextExpected_ - 1;
    if (i >= 32) break;  // keys ascend, so the rest lie further out
    bits |= uint32_t{1} << i;
  }
  return bits;
}

size_t ReliableReceiver::ackBitmap(uint8_t* out, size_t maxBits) const {
  if (pending_.empty()) return 0;
  const uint32_t span = pending_.rbegin()->first - nextExpected_;
  const size_t n = std::min<size_t>(maxBits, span);
  std::memset(out, 0, (n + 7) / 8);
  for (const auto& [seq, bytes] : pending_) {
    const uint32_t i = seq - nextExpected_ - 1;
    if (i >= n) break;
    out[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  return n;
}

}  // namespace kx::stream
