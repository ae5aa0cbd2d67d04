// Walks arbitrary bytes as the opened records of a stream datagram and
// checks that every body the walk hands out lies inside the input.
#include <cstddef>
#include <cstdint>

#include "stream/session/record_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t covered = 0;
  kx::stream::WalkRecords(data, size, [&](uint8_t, const uint8_t* body, size_t length) {
    if (length > 0 && (body < data || body + length > data + size)) __builtin_trap();
    covered += length;
    return true;
  });
  if (covered > size) __builtin_trap();
  return 0;
}
