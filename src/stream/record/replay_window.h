// Anti-replay window over the last 1024 sequence numbers of one direction.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx::stream {

inline constexpr size_t kReplayWindowBits = 1024;
inline constexpr size_t kReplayWindowWords = kReplayWindowBits / 64;

// No lock: the owner serialises access. check() before opening a record,
// update() only once it authenticated, so forged records cannot move the
// window.
class ReplayWindow {
 public:
  // True when `sequence` has not been accepted yet and is not more than 1023
  // below the highest accepted number; always true before the first update.
  bool check(uint64_t sequence) const;
  // Marks `sequence` as accepted, sliding the window forward when it is the
  // new highest. Numbers more than 1023 below the highest change nothing.
  void update(uint64_t sequence);

 private:
  bool testBit(uint64_t distance) const;
  void setBit(uint64_t distance);
  void shiftUp(uint64_t distance);

  uint64_t highest_ = 0;
  bool initialised_ = false;
  // Bit k (bit k % 64 of word k / 64) set: highest_ - k was accepted.
  uint64_t bitmap_[kReplayWindowWords] = {};
};

}  // namespace kx::stream
