// Launch parameters arrive from the embedding application and, inside
// addPeer commands, over a control connection. Whatever is taken must write
// a text that reads back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "stream/launch/launch_params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kx::stream::LaunchParams params;
  std::string error;
  if (!kx::stream::ParseLaunchParams(
          std::string_view(reinterpret_cast<const char*>(data), size), params, error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  const std::string written = kx::stream::WriteLaunchParams(params);
  kx::stream::LaunchParams again;
  if (!kx::stream::ParseLaunchParams(written, again, error)) std::abort();
  if (kx::stream::WriteLaunchParams(again) != written) std::abort();
  return 0;
}
