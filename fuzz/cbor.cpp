/*
 * Fuzzes the CBOR decoder: a successful decode must never report consuming more than its input.
 */
#include <cstddef>
#include <cstdint>

#include "base/cbor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kx::cbor::Value value;
  size_t consumed = 0;
  if (kx::cbor::Decode(data, size, value, &consumed) && consumed > size) __builtin_trap();
  return 0;
}
