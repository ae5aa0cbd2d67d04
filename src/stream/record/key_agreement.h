// ECDH over P-256: one ephemeral key pair per handshake.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kx::stream {

// Uncompressed point: 0x04, X (32), Y (32).
inline constexpr size_t kPublicKeySize = 65;
inline constexpr uint8_t kUncompressedPointTag = 0x04;
inline constexpr size_t kSharedSecretSize = 32;

// No lock: one owner uses it for one handshake and drops it.
class KeyAgreement {
 public:
  KeyAgreement() = default;
  ~KeyAgreement();
  KeyAgreement(const KeyAgreement&) = delete;
  KeyAgreement& operator=(const KeyAgreement&) = delete;

  // Makes a fresh P-256 key pair (replacing any earlier one) and its 65-byte
  // public key. On failure returns false with "EC P-256 key generation
  // failed" or "cannot export the ECDH public key"; no key pair is kept then.
  bool generate(std::string& error);

  // Computes the 32-byte ECDH shared secret (the X coordinate) with the
  // peer's 65-byte uncompressed public key into `secret` (replaced only on
  // success). On failure returns false with one of "ECDH key pair was not
  // generated", "peer public key is not an uncompressed P-256 point", "peer
  // public key is not a valid P-256 point", "peer public key is not on the
  // P-256 curve", "ECDH derivation failed".
  bool derive(const uint8_t* peerKey, size_t peerKeyLength, std::vector<uint8_t>& secret,
              std::string& error);

  // Empty until generate succeeded, then exactly 65 bytes.
  const std::vector<uint8_t>& publicKey() const { return publicKey_; }

 private:
  EVP_PKEY* key_ = nullptr;  // owned
  std::vector<uint8_t> publicKey_;
};

}  // namespace kx::stream
