/*
 * Appends each fragment's bytes to one buffer until a fragment without the more bit arrives, then
 * hands the buffer over by swap.
 */
#include "stream/message_reassembly.h"

namespace kx::stream {

MessageReassembly::Result MessageReassembly::add(const uint8_t* fragment, size_t len,
                                                 std::vector<uint8_t>& message) {
  if (len == 0) return Result::kNone;  // no flag byte: nothing to take
  const bool last = (fragment[0] & kFragmentMore) == 0;
  const size_t bytes = len - 1;
  if (discarding_) {
    if (last) discarding_ = false;
    return Result::kNone;
  }
  // Subtracting instead of adding cannot overflow, and buffer_ never holds more than
  // kMaxMessageBytes.
  if (bytes > kMaxMessageBytes - buffer_.size()) {
    buffer_.clear();
    buffer_.shrink_to_fit();
    discarding_ = !last;
    return Result::kOversized;
  }
  buffer_.insert(buffer_.end(), fragment + 1, fragment + len);
  // A last fragment that leaves the buffer empty gives kNone, so kMessage never hands over an
  // empty message.
  if (!last || buffer_.empty()) return Result::kNone;
  message.swap(buffer_);
  buffer_.clear();
  return Result::kMessage;
}

}  // namespace kx::stream
