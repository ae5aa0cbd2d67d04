// WebAuthn registration data: the attestation object, the authenticator
// data with its attested credential, the credential's COSE_Key, and the
// client data a browser returns. Input comes from browsers and
// authenticators, so every parser bounds every length. Nothing here keeps
// state or throws for bad input; every function may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/trust/cose_key.h"

namespace kx::webauthn {

// Authenticator data flag bits.
constexpr uint8_t kFlagUserPresent = 0x01;
constexpr uint8_t kFlagUserVerified = 0x04;
constexpr uint8_t kFlagAttestedCredential = 0x40;
constexpr uint8_t kFlagExtensions = 0x80;

// Credential ids longer than this are refused.
constexpr size_t kMaxCredentialIdLen = 1023;

// Decoded authenticator data. `aaguid` and `credentialId` stay empty and
// `credentialPublicKey` reset unless the attested-credential flag was set.
struct AuthenticatorData {
  std::vector<uint8_t> rpIdHash;      // 32 bytes
  uint8_t flags = 0;                  // as received; see kFlag*
  uint32_t signCount = 0;
  std::vector<uint8_t> aaguid;        // 16 bytes
  std::vector<uint8_t> credentialId;  // 1 to kMaxCredentialIdLen bytes
  CoseKey credentialPublicKey;
  bool hasAttestedCredential = false;
};

// Opens a CBOR attestation object (bytes after the item are ignored) and
// copies its "authData" byte string into `authData`. When `fmt` is given it
// receives the "fmt" text, or empty text when "fmt" is missing or not text.
// Returns false when the bytes are not a CBOR map holding "authData" as a
// byte string; the outputs are then untouched.
bool ParseAttestationObject(const std::vector<uint8_t>& object, std::vector<uint8_t>& authData,
                            std::string* fmt = nullptr);

// Cuts authenticator data into its fields (`out` is reset first). Returns
// false when the data is shorter than its fixed part, a length is out of
// bounds, the credential key or extensions are not one CBOR item each, the
// COSE_Key is unusable, or any byte follows the last item; `out` is then
// unspecified. Flags other than attested-credential and extensions do not
// steer the parse: the caller tests user presence and verification.
bool ParseAuthenticatorData(const std::vector<uint8_t>& data, AuthenticatorData& out);

// Reads one CBOR COSE_Key (bytes after the item are ignored) into `key`:
// EC2 (kty 2: crv, x, y) or RSA (kty 3: n, e). Returns false for a
// non-map, missing labels 1 or 3, another kty, or missing or empty
// coordinates / n / e; `key` is then unspecified.
bool ParseCoseKey(const std::vector<uint8_t>& cbor, CoseKey& key);

// Checks the client data JSON against the ceremony's expected type,
// challenge and origin, and refuses cross-origin data. On failure, and only
// when `message` is given, writes the first failed check's message:
// "clientData is not JSON", "clientData type mismatch", "clientData
// challenge is not base64url", "clientData challenge mismatch", "clientData
// origin mismatch" or "crossOrigin not allowed".
bool VerifyClientData(const std::vector<uint8_t>& clientData, std::string_view expectedType,
                      const std::vector<uint8_t>& expectedChallenge,
                      std::string_view expectedOrigin, std::string* message = nullptr);

// The compact client data JSON: "type", "challenge" (base64url without
// fill), "origin", "crossOrigin", in this order.
std::string MakeClientDataJson(std::string_view type, const std::vector<uint8_t>& challenge,
                               std::string_view origin, bool crossOrigin);

// The bytes a WebAuthn assertion signs: the authenticator data followed by
// the SHA-256 of the client data.
std::vector<uint8_t> SignedData(const std::vector<uint8_t>& authData,
                                const std::vector<uint8_t>& clientData);

}  // namespace kx::webauthn
