// Manifest documents come from outside (owner uploads, offline signing):
// JSON text, then the manifest reader. Whatever it accepts must write a text
// that reads back to the same text, since signatures cover those bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "cloud/trust/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kx::json::Value value;
  if (!kx::json::Parse(std::string_view(reinterpret_cast<const char*>(data), size), value)) return 0;
  kx::cloud::Manifest first;
  std::string err;
  if (!kx::cloud::ParseManifest(value, first, err, 0)) return 0;
  const std::string text = kx::cloud::ManifestText(first);

  kx::json::Value again;
  kx::cloud::Manifest second;
  if (!kx::json::Parse(text, again) || !kx::cloud::ParseManifest(again, second, err, 0)) std::abort();
  if (kx::cloud::ManifestText(second) != text) std::abort();
  // The hub ships the stored text as a parsed object written compact.
  if (again.dump(-1) != text) std::abort();
  return 0;
}
