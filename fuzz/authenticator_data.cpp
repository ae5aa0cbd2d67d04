// Authenticator data arrives from authenticators, through the browser.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cloud/trust/webauthn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kx::webauthn::AuthenticatorData out;
  kx::webauthn::ParseAuthenticatorData(std::vector<uint8_t>(data, data + size), out);
  return 0;
}
