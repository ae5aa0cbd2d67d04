// Parses arbitrary bytes and checks that what the writer emits reads back
// to the same text, compact and indented.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kx::json::Value v;
  if (!kx::json::Parse(std::string_view(reinterpret_cast<const char*>(data), size), v)) return 0;
  const std::string compact = v.dump();
  for (int indent : {-1, 2}) {
    kx::json::Value again;
    if (!kx::json::Parse(v.dump(indent), again)) std::abort();
    if (again.dump() != compact) std::abort();
  }
  return 0;
}
