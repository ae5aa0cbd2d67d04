// Cuts messages of a reliable channel into fragments and joins released
// fragments into messages again, enforcing the 1 MiB message limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kx::stream {

inline constexpr size_t kMaxMessageBytes = 1048576;
// Message bytes a fragment carries after its flag byte.
inline constexpr size_t kMaxFragmentPayload = 1100;
// Flag byte bit 0: more fragments of this message follow.
inline constexpr uint8_t kFragmentMore = 0x01;

// Cuts a message of 1 to 1 MiB bytes into fragments of 1100 message bytes
// (the last one shorter), each led by its flag byte. The caller checks the
// length limits first.
std::vector<std::vector<uint8_t>> SplitMessage(const uint8_t* data, size_t len);

// The cuts SplitMessage makes in a message of `len` bytes, without copying:
// cut(offset, length, flag) for each fragment in order.
template <typename Cut>
void ForEachFragment(size_t len, const Cut& cut) {
  for (size_t at = 0; at < len; at += kMaxFragmentPayload) {
    const size_t n = len - at < kMaxFragmentPayload ? len - at : kMaxFragmentPayload;
    cut(at, n, static_cast<uint8_t>(at + n < len ? kFragmentMore : 0));
  }
}

// No lock: one per channel, used only by the receive thread, outside the
// session's locks (delivery may call back into the session).
class MessageReassembly {
 public:
  enum class Result {
    kNone,       // nothing complete yet (or an empty fragment, or the tail of a dropped message)
    kMessage,    // `message` holds one whole, non-empty message
    kOversized,  // the message would pass 1 MiB: dropped; the caller logs it once
  };

  // Takes one released fragment: a flag byte, then message bytes. When a
  // message would pass 1 MiB, the buffer is emptied and every fragment from
  // the crossing one up to and including the one that ends that message is
  // dropped, so the tail never surfaces as a message of its own and the next
  // message is kept whole.
  Result add(const uint8_t* fragment, size_t len, std::vector<uint8_t>& message);

  size_t buffered() const { return buffer_.size(); }

 private:
  std::vector<uint8_t> buffer_;
  bool discarding_ = false;  // inside the rest of an oversized message
};

}  // namespace kx::stream
