#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "stream/files/names.h"

namespace {

bool Forbidden(unsigned char c) {
  switch (c) {
    case ':': case '*': case '?': case '"': case '<': case '>': case '|': case '\\':
      return true;
    default:
      return c < 32 || c == 127;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name = kx::stream::SanitizeOfferedName(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (name.empty()) return 0;
  // Relative, every element present, neither "." nor "..", within 200 bytes,
  // and no byte that a file system or a log line would read specially.
  if (name.front() == '/') __builtin_trap();
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const std::string_view element =
        std::string_view(name).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (element.empty() || element == "." || element == ".." || element.size() > 200) __builtin_trap();
    for (char c : element) {
      if (Forbidden(static_cast<unsigned char>(c))) __builtin_trap();
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return 0;
}
