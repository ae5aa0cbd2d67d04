// Serial-number comparison of 32-bit sequence numbers, so that a channel
// keeps working across the wrap at 2^32: a is "before" b when b - a, taken
// modulo 2^32, is below 2^31.
#pragma once

#include <cstdint>

namespace kx::stream {

inline bool SerialLess(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

// Comparator for ordered containers; a strict weak order as long as every key
// held lies within 2^31 of the others, which the reliable receiver keeps.
struct SerialOrder {
  bool operator()(uint32_t a, uint32_t b) const { return SerialLess(a, b); }
};

}  // namespace kx::stream
