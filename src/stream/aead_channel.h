// One direction of AES-256-GCM record protection: keyed once, then each
// record only sets a fresh IV built from the nonce prefix and the record's
// own sequence number.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace kx::stream {

// A direction key: the 32-byte AES-256 key followed by the 4-byte nonce prefix.
inline constexpr size_t kAesKeySize = 32;
inline constexpr size_t kNoncePrefixSize = 4;
inline constexpr size_t kDirectionKeySize = kAesKeySize + kNoncePrefixSize;
inline constexpr size_t kGcmIvSize = 12;

// Thread-safe: seal and open hold the channel's own mutex for the whole
// cipher operation, so one channel may be shared by several threads. init
// must not race with seal or open.
class AeadChannel {
 public:
  AeadChannel() = default;
  ~AeadChannel();
  AeadChannel(const AeadChannel&) = delete;
  AeadChannel& operator=(const AeadChannel&) = delete;

  // Keys both contexts with the first 32 bytes of `key` (36 bytes) and keeps
  // the last 4 as the nonce prefix. Re-initialising replaces the old key. On
  // failure returns false with "AES-256-GCM initialisation failed" in
  // `error`; the channel is then uninitialised.
  bool init(const uint8_t* key, std::string& error);

  // `packet` holds a written 13-byte header followed by n payload bytes;
  // encrypts the payload in place and writes the 16-byte tag behind it.
  // Returns n + 29, or 0 when uninitialised, when capacity < n + 29 (nothing
  // is written then) or when the cipher fails. Allocates nothing.
  size_t seal(uint8_t* packet, size_t payloadLength, size_t capacity);

  // Authenticates and decrypts the sealed record of `length` bytes in place.
  // Returns the plaintext length (length - 29) with `plaintext` pointing at
  // packet + 13, or -1 when length <= 28, uninitialised, or the tag does not
  // verify (the packet's payload bytes are then garbage).
  ptrdiff_t open(uint8_t* packet, size_t length, uint8_t** plaintext);

  bool initialised() const { return sealCtx_ != nullptr; }

 private:
  void freeContexts();
  void makeIv(const uint8_t* packet, uint8_t* iv) const;

  EVP_CIPHER_CTX* sealCtx_ = nullptr;  // owned
  EVP_CIPHER_CTX* openCtx_ = nullptr;  // owned
  std::array<uint8_t, kNoncePrefixSize> prefix_{};
  std::mutex mutex_;
};

}  // namespace kx::stream
