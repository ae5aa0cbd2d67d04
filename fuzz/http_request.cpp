// Feeds arbitrary bytes to the HTTP request-head parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cloud/http/request_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kx::HttpRequestHead head;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (kx::ParseHttpRequestHead(bytes, 1024, head) == kx::HttpHeadStatus::Parsed &&
      head.headBytes > size) {
    __builtin_trap();  // the head can never be longer than the input
  }
  return 0;
}
