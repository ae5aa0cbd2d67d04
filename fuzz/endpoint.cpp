#include <cstddef>
#include <cstdint>
#include <string_view>

#include "stream/net/endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kx::stream::Endpoint e;
  if (kx::stream::ParseEndpoint(text, 4433, e)) {
    // Whatever parses must print and parse back to the same endpoint.
    kx::stream::Endpoint again;
    if (!kx::stream::ParseEndpoint(e.toString(), 1, again) || !(again == e)) __builtin_trap();
  } else if (!e.empty()) {
    __builtin_trap();
  }
  return 0;
}
