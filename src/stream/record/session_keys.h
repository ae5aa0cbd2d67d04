// HKDF-SHA-256 and the derivation of a session's two direction keys from an
// ECDH shared secret.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "stream/record/aead_channel.h"

namespace kx::stream {

inline constexpr size_t kHkdfHashSize = 32;
// The expand counter is one byte, so HKDF cannot produce more than this.
inline constexpr size_t kHkdfMaxOutput = 255 * kHkdfHashSize;

// The two direction keys of a session (each a 32-byte AES key and a 4-byte
// nonce prefix). The host seals with hostToViewer and opens with
// viewerToHost, the viewer the reverse; on a link the hub is the host. Every
// copy wipes its bytes when destroyed.
struct SessionKeys {
  std::array<uint8_t, kDirectionKeySize> hostToViewer{};
  std::array<uint8_t, kDirectionKeySize> viewerToHost{};

  SessionKeys() = default;
  SessionKeys(const SessionKeys&) = default;
  SessionKeys& operator=(const SessionKeys&) = default;
  ~SessionKeys();
  // Zeroes both keys.
  void wipe();
};

// PRK = HMAC-SHA-256(salt, ikm); an empty salt stands for 32 zero bytes.
// Throws kx::Error when HMAC fails.
std::vector<uint8_t> HkdfExtract(const std::vector<uint8_t>& salt,
                                 const std::vector<uint8_t>& inputKeyMaterial);

// The first `length` bytes of T(1) || T(2) || ... with
// T(i) = HMAC-SHA-256(prk, T(i-1) || info || i). Returns an empty vector when
// length exceeds kHkdfMaxOutput. Throws kx::Error when HMAC fails.
std::vector<uint8_t> HkdfExpand(const std::vector<uint8_t>& prk, const char* info,
                                size_t infoLength, size_t length);

// Both direction keys from the ECDH shared secret, bound to the handshake
// transcript and both public keys (65 bytes each, host first). Both sides
// get the same 72 bytes from the same inputs. Throws kx::Error when SHA-256
// or HMAC fails.
SessionKeys DeriveSessionKeys(const std::vector<uint8_t>& sharedSecret,
                              const std::vector<uint8_t>& transcriptHash,
                              const std::vector<uint8_t>& hostPublicKey,
                              const std::vector<uint8_t>& viewerPublicKey);

}  // namespace kx::stream
