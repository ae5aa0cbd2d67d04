// Receiving half of one reliable channel: in-order release of fragments and
// the acknowledgement bitmaps of records 8 (32 bits) and 15 (up to 1024).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "stream/codec/serial_number.h"

namespace kx::stream {

// Fragments held ahead of a gap; more are dropped and resent by the peer.
inline constexpr size_t kMaxPendingFragments = 1024;

// No lock of its own: the session calls it under its reliable lock, from
// the receive thread (intake and sendAcks).
class ReliableReceiver {
 public:
  using Release = std::function<void(const uint8_t* data, size_t len)>;

  // A channel starts at sequence number 0; another start lets tests cross
  // the wrap at 2^32.
  explicit ReliableReceiver(uint32_t firstExpected = 0) : nextExpected_(firstExpected) {}

  // Every arrival, a duplicate too, makes an acknowledgement owed. A fragment
  // before nextExpected is ignored, one ahead of it is held (unless 1024 are
  // held or that number already is), and the expected one is released
  // together with the run of held fragments that follows it. `release` is
  // called in sequence order; the bytes it gets live only for the call.
  void onFragment(uint32_t seq, const uint8_t* data, size_t len, const Release& release);

  // Bit i set: nextExpected + 1 + i is held (i < 32).
  uint32_t ackBits32() const;
  // Writes n = min(maxBits, largest held - nextExpected) bits into out
  // (ceil(n / 8) bytes, bit i % 8 of byte i / 8 for nextExpected + 1 + i)
  // and returns n; 0 with nothing held. out must hold ceil(maxBits / 8) bytes.
  size_t ackBitmap(uint8_t* out, size_t maxBits) const;

  bool ackOwed() const { return ackOwed_; }
  void clearAckOwed() { ackOwed_ = false; }
  uint32_t nextExpected() const { return nextExpected_; }
  size_t heldCount() const { return pending_.size(); }

 private:
  uint32_t nextExpected_ = 0;
  // Every key lies within 2^31 after nextExpected_, so the serial order is a
  // proper order over the keys held.
  std::map<uint32_t, std::vector<uint8_t>, SerialOrder> pending_;
  bool ackOwed_ = false;
};

}  // namespace kx::stream
