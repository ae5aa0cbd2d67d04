// One direction of AES-256-GCM record protection: keyed once, then each
// record only sets a fresh IV built from the nonce prefix and the record's
// own sequence number.
#pragma once

#include <openssl/core.h>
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

// Thread-safe: every form of seal and open holds the channel's own mutex for
// the whole cipher operation, so one channel may be shared by several
// threads. init must not race with seal or open.
class AeadChannel {
 public:
  AeadChannel();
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

  // As seal, but the n plaintext bytes are read from `plaintext` and the
  // ciphertext is written straight to packet + 13, so the caller need not
  // copy them there first. `plaintext` is either packet + 13 (in place) or
  // does not overlap packet[13, 13 + n + 16).
  size_t sealFrom(uint8_t* packet, const uint8_t* plaintext, size_t n, size_t capacity);

  // One record whose plaintext is `head` followed by `body`, encrypted piece
  // by piece so the caller never joins them. Neither piece may overlap the
  // packet. Returns headLength + bodyLength + 29, or 0 as seal does.
  size_t sealFrom(uint8_t* packet, const uint8_t* head, size_t headLength, const uint8_t* body,
                  size_t bodyLength, size_t capacity);

  // Authenticates and decrypts the sealed record of `length` bytes in place.
  // Returns the plaintext length (length - 29) with `plaintext` pointing at
  // packet + 13, or -1 when length <= 28, uninitialised, or the tag does not
  // verify (the packet's payload bytes are then garbage).
  ptrdiff_t open(uint8_t* packet, size_t length, uint8_t** plaintext);

  // Authenticates the sealed record of `length` bytes, which stays
  // unchanged, and decrypts it into `plaintext` (capacity bytes, not
  // overlapping the packet). Returns length - 29, or -1 as open does and
  // also when capacity < length - 29 (nothing is written then). After a
  // failed tag check the first length - 29 bytes of `plaintext` are garbage
  // and must not be used.
  ptrdiff_t openInto(const uint8_t* packet, size_t length, uint8_t* plaintext, size_t capacity);

  bool initialised() const { return sealCtx_ != nullptr; }

 private:
  void freeContexts();
  void makeIv(const uint8_t* packet);
  size_t sealPieces(uint8_t* packet, const uint8_t* head, size_t headLength, const uint8_t* body,
                    size_t bodyLength, size_t capacity);
  ptrdiff_t openTo(const uint8_t* packet, size_t length, uint8_t* plaintext);

  EVP_CIPHER_CTX* sealCtx_ = nullptr;  // owned
  EVP_CIPHER_CTX* openCtx_ = nullptr;  // owned
  std::array<uint8_t, kNoncePrefixSize> prefix_{};
  // Per record, the IV and the tag move through iv_ and tag_ with parameter
  // lists built once. Setting the IV as a parameter spares the full
  // re-initialisation, whose IV-length query costs as much as the rest of a
  // small record's bookkeeping. Used under mutex_.
  std::array<uint8_t, kGcmIvSize> iv_{};
  std::array<uint8_t, 16> tag_{};
  OSSL_PARAM sealIvParams_[2];
  OSSL_PARAM getTagParams_[2];
  OSSL_PARAM openParams_[3];  // IV and expected tag in one call
  std::mutex mutex_;
};

}  // namespace kx::stream
