/*
 * Tracks accepted sequence numbers as a bitmap counted down from highest_. check reads it without
 * changing it, and update sets a bit or slides the window forward.
 */
#include "stream/record/replay_window.h"

namespace kx::stream {

bool ReplayWindow::testBit(uint64_t distance) const {
  return (bitmap_[distance / 64] >> (distance % 64)) & 1u;
}

void ReplayWindow::setBit(uint64_t distance) {
  bitmap_[distance / 64] |= uint64_t{1} << (distance % 64);
}

// Moves every mark from bit k to bit k + distance (distance < 1024); marks
// pushed past bit 1023 are dropped.
void ReplayWindow::shiftUp(uint64_t distance) {
  const size_t words = distance / 64;
  const unsigned bits = distance % 64;
  // Walking from the top word down reads each source word before it is overwritten.
  for (size_t i = kReplayWindowWords; i-- > 0;) {
    uint64_t value = 0;
    if (i >= words) {
      value = bitmap_[i - words] << bits;
      // The bits != 0 guard avoids shifting by 64; for example, distance 70 gives words 1 and bits
      // 6.
      if (bits != 0 && i >= words + 1) value |= bitmap_[i - words - 1] >> (64 - bits);
    }
    bitmap_[i] = value;
  }
}

bool ReplayWindow::check(uint64_t sequence) const {
  if (!initialised_ || sequence > highest_) return true;
  const uint64_t distance = highest_ - sequence;
  if (distance >= kReplayWindowBits) return false;
  return !testBit(distance);
}

void ReplayWindow::update(uint64_t sequence) {
  if (!initialised_) {
    initialised_ = true;
    highest_ = sequence;
    for (uint64_t& word : bitmap_) word = 0;
    setBit(0);
    return;
  }
  if (sequence > highest_) {
    const uint64_t jump = sequence - highest_;
    if (jump < kReplayWindowBits) {
      shiftUp(jump);
    } else {
      // A jump of 1024 or more leaves no old mark inside the window.
      for (uint64_t& word : bitmap_) word = 0;
    }
    setBit(0);
    highest_ = sequence;
    return;
  }
  const uint64_t distance = highest_ - sequence;
  if (distance < kReplayWindowBits) setBit(distance);
}

}  // namespace kx::stream
