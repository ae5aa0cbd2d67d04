// Feeds arbitrary bytes to the UTF-8 decoder and checks the way back: after
// one round trip the text is valid UTF-8, so a second one must not change it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::wstring wide = kx::Utf8ToWide(input);
  if (wide.size() > size) __builtin_trap();
  const std::string back = kx::WideToUtf8(wide);
  if (kx::WideToUtf8(kx::Utf8ToWide(back)) != back) __builtin_trap();
  return 0;
}
