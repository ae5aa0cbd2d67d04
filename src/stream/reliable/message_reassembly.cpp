/*
 * Cuts messages into fragments that each start with a flag byte, and joins arriving fragments back
 * into messages. add appends message bytes to buffer_ until a fragment without the more bit
 * completes the message. discarding_ carries over between calls, so the remaining fragments of an
 * oversized message are skipped.
 */
#include "stream/reliable/message_reassembly.h"

namespace kx::stream {

std::vector<std::vector<uint8_t>> SplitMessage(const uint8_t* data, size_t len) {
  std::vector<std::vector<uint8_t>> fragments;
  // Rounds up: a 2500-byte message yields three fragments of 1100, 1100 and 300 bytes.
  fragments.reserve((len + kMaxFragmentPayload - 1) / kMaxFragmentPayload);
  ForEachFragment(len, [&](size_t at, size_t n, uint8_t flag) {
    std::vector<uint8_t> fragment;
    fragment.reserve(1 + n);
    fragment.push_back(flag);
    fragment.insert(fragment.end(), data + at, data + at + n);
    fragments.push_back(std::move(fragment));
  });
  return fragments;
}

MessageReassembly::Result MessageReassembly::add(const uint8_t* fragment, size_t len,
                                                 std::vector<uint8_t>& message) {
  if (len == 0) return Result::kNone;  // no flag byte: nothing to take
  const bool last = (fragment[0] & kFragmentMore) == 0;
  const size_t bytes = len - 1;
  if (discarding_) {
    if (last) discarding_ = false;
    return Result::kNone;
  }
  // buffer_ never exceeds the limit, so the subtraction cannot wrap, and comparing against the
  // room left avoids overflowing a sum.
  if (bytes > kMaxMessageBytes - buffer_.size()) {
    buffer_.clear();
    buffer_.shrink_to_fit();
    // If the crossing fragment is already the last one, there is no tail left to skip.
    discarding_ = !last;
    return Result::kOversized;
  }
  buffer_.insert(buffer_.end(), fragment + 1, fragment + len);
  // A last fragment that leaves the buffer empty, such as a lone flag byte, yields no message.
  if (!last || buffer_.empty()) return Result::kNone;
  // swap hands over the bytes without copying; the caller's old contents land in buffer_ and are
  // cleared.
  message.swap(buffer_);
  buffer_.clear();
  return Result::kMessage;
}

}  // namespace kx::stream
