#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cabinet/cabinet.h"

// Request paths come straight from the network; decoding may shrink a piece
// but never adds segments beyond the slashes present, and never yields an
// empty one.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> segments = kx::cloud::DecodePathSegments(path);
  size_t slashes = 0;
  for (const char c : path) slashes += c == '/' ? 1 : 0;
  if (segments.size() > slashes + 1) __builtin_trap();
  for (const std::string& s : segments) {
    if (s.empty() || s.size() > path.size()) __builtin_trap();
  }
  return 0;
}
