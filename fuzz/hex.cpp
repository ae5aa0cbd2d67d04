/*
 * Fuzzes the hex decoder: any accepted text must re-encode and decode back to the same bytes, and
 * a rejected text must leave the output empty.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (kx::HexDecode(text, out)) {
    std::vector<uint8_t> again;
    if (!kx::HexDecode(kx::HexEncode(out, false), again) || again != out) __builtin_trap();
  } else if (!out.empty()) {
    __builtin_trap();
  }
  return 0;
}
