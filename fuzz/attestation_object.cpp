// Attestation objects arrive from browsers during FIDO key registration.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cloud/trust/webauthn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> object(data, data + size), authData;
  std::string fmt;
  kx::webauthn::ParseAttestationObject(object, authData, &fmt);
  return 0;
}
