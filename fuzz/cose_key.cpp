// COSE key JSON texts come from stored credentials, manifests and uploads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cloud/trust/cose_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kx::webauthn::CoseKey key;
  kx::webauthn::CoseKeyFromJson(std::string_view(reinterpret_cast<const char*>(data), size), key);
  return 0;
}
