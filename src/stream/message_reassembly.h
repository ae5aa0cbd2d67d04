// Joins the released fragments of one reliable channel into messages and
// enforces the 1 MiB message limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kx::stream {

inline constexpr size_t kMaxMessageBytes = 1048576;
// Flag byte bit 0: more fragments of this message follow.
inline constexpr uint8_t kFragmentMore = 0x01;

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
