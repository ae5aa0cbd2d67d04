/*
 * Implements the record cipher. init keys one sealing and one opening AES-256-GCM context and
 * keeps the nonce prefix. Each seal or open then works under mutex_: it builds a 12-byte IV from
 * the prefix and the packet's sequence bytes, passes it in through parameter lists built once,
 * authenticates the 13-byte header as additional data and moves the tag through tag_. Every public
 * seal form ends in sealPieces and every open form ends in openTo, and both check lengths before
 * taking the lock.
 */
#include "stream/record/aead_channel.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/params.h>

#include <climits>
#include <cstdint>
#include <cstring>

#include "stream/record/header.h"

namespace kx::stream {
namespace {

constexpr const char* kInitFailed = "AES-256-GCM initialisation failed";
// EVP takes int lengths.
constexpr size_t kMaxPayload = static_cast<size_t>(INT_MAX) - kRecordOverhead;

}  // namespace

static_assert(kRecordTagSize == 16);

AeadChannel::AeadChannel() {
  // The fixed-IV parameter with the length SIZE_MAX replaces the whole IV
  // (the form the cipher's own TLS code uses to restore it); the next update
  // starts a new message under it, with the key schedule kept.
  const OSSL_PARAM iv = OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED,
                                                          iv_.data(), SIZE_MAX);
  // getTagParams_ points at tag_, so the get_params call after the final step writes the computed
  // tag there.
  const OSSL_PARAM tag =
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag_.data(), tag_.size());
  sealIvParams_[0] = iv;
  sealIvParams_[1] = OSSL_PARAM_construct_end();
  getTagParams_[0] = tag;
  getTagParams_[1] = OSSL_PARAM_construct_end();
  // openParams_ shares iv_ and tag_, so one set_params call loads both the record's IV and the
  // expected tag copied from the packet.
  openParams_[0] = iv;
  openParams_[1] = tag;
  openParams_[2] = OSSL_PARAM_construct_end();
}

// EVP_CIPHER_CTX_free wipes the key schedule it held.
AeadChannel::~AeadChannel() { freeContexts(); }

// Nulling the pointers lets init run again, and lets the destructor run after a failed init
// without freeing twice.
void AeadChannel::freeContexts() {
  EVP_CIPHER_CTX_free(sealCtx_);
  EVP_CIPHER_CTX_free(openCtx_);
  sealCtx_ = nullptr;
  openCtx_ = nullptr;
}

bool AeadChannel::init(const uint8_t* key, std::string& error) {
  std::lock_guard<std::mutex> guard(mutex_);
  freeContexts();
  EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
  // The IV length is set to 12 before the key goes in, and no IV is given here; each record
  // supplies its own through the parameters.
  bool ok = seal != nullptr && open != nullptr &&
            EVP_EncryptInit_ex(seal, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(seal, EVP_CTRL_GCM_SET_IVLEN, kGcmIvSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(seal, nullptr, nullptr, key, nullptr) == 1 &&
            EVP_DecryptInit_ex(open, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(open, EVP_CTRL_GCM_SET_IVLEN, kGcmIvSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(open, nullptr, nullptr, key, nullptr) == 1;
  // The old contexts were freed above, so a failed init leaves the channel uninitialised rather
  // than on the old key.
  if (!ok) {
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
    ERR_clear_error();
    error = kInitFailed;
    return false;
  }
  sealCtx_ = seal;
  openCtx_ = open;
  // key must hold 36 bytes; the last 4 become the prefix.
  std::memcpy(prefix_.data(), key + kAesKeySize, kNoncePrefixSize);
  return true;
}

void AeadChannel::makeIv(const uint8_t* packet) {
  std::memcpy(iv_.data(), prefix_.data(), kNoncePrefixSize);
  // The header's 8 sequence bytes are the IV's tail, so a record cannot be
  // moved to another sequence number.
  std::memcpy(iv_.data() + kNoncePrefixSize, packet + kRecordSequenceOffset,
              kGcmIvSize - kNoncePrefixSize);
}

size_t AeadChannel::seal(uint8_t* packet, size_t payloadLength, size_t capacity) {
  return sealPieces(packet, packet + kRecordHeaderSize, payloadLength, nullptr, 0, capacity);
}

size_t AeadChannel::sealFrom(uint8_t* packet, const uint8_t* plaintext, size_t n,
                             size_t capacity) {
  return sealPieces(packet, plaintext, n, nullptr, 0, capacity);
}

size_t AeadChannel::sealFrom(uint8_t* packet, const uint8_t* head, size_t headLength,
                             const uint8_t* body, size_t bodyLength, size_t capacity) {
  return sealPieces(packet, head, headLength, body, bodyLength, capacity);
}

size_t AeadChannel::sealPieces(uint8_t* packet, const uint8_t* head, size_t headLength,
                               const uint8_t* body, size_t bodyLength, size_t capacity) {
  // Comparing bodyLength with kMaxPayload - headLength keeps the sum from wrapping, so the two
  // pieces together stay within EVP's int lengths.
  if (headLength > kMaxPayload || bodyLength > kMaxPayload - headLength) return 0;
  const size_t n = headLength + bodyLength;
  if (capacity < n + kRecordOverhead) return 0;
  std::lock_guard<std::mutex> guard(mutex_);
  if (sealCtx_ == nullptr) return 0;
  makeIv(packet);
  uint8_t* payload = packet + kRecordHeaderSize;
  int outLength = 0;
  // GCM encrypts as a stream: two updates give the bytes one update over the
  // joined plaintext would.
  bool ok = EVP_CIPHER_CTX_set_params(sealCtx_, sealIvParams_) == 1 &&
            EVP_EncryptUpdate(sealCtx_, nullptr, &outLength, packet, kRecordHeaderSize) == 1 &&
            (headLength == 0 || EVP_EncryptUpdate(sealCtx_, payload, &outLength, head,
                                                  static_cast<int>(headLength)) == 1) &&
            (bodyLength == 0 || EVP_EncryptUpdate(sealCtx_, payload + headLength, &outLength, body,
                                                  static_cast<int>(bodyLength)) == 1) &&
            EVP_EncryptFinal_ex(sealCtx_, payload + n, &outLength) == 1 &&
            EVP_CIPHER_CTX_get_params(sealCtx_, getTagParams_) == 1;
  if (!ok) {
    ERR_clear_error();
    return 0;
  }
  // With n = 100 the tag lands at packet[113, 129), and 129 is returned.
  std::memcpy(payload + n, tag_.data(), kRecordTagSize);
  return n + kRecordOverhead;
}

ptrdiff_t AeadChannel::open(uint8_t* packet, size_t length, uint8_t** plaintext) {
  const ptrdiff_t n = openTo(packet, length, packet + kRecordHeaderSize);
  if (n >= 0) *plaintext = packet + kRecordHeaderSize;
  return n;
}

ptrdiff_t AeadChannel::openInto(const uint8_t* packet, size_t length, uint8_t* plaintext,
                                size_t capacity) {
  // Testing length first keeps length - 29 from wrapping; openTo repeats that test and adds the
  // upper bound.
  if (length < kRecordOverhead || capacity < length - kRecordOverhead) return -1;
  return openTo(packet, length, plaintext);
}

ptrdiff_t AeadChannel::openTo(const uint8_t* packet, size_t length, uint8_t* plaintext) {
  if (length < kRecordOverhead || length - kRecordOverhead > kMaxPayload) return -1;
  std::lock_guard<std::mutex> guard(mutex_);
  if (openCtx_ == nullptr) return -1;
  makeIv(packet);
  const uint8_t* ciphertext = packet + kRecordHeaderSize;
  // The upper-bound check above keeps n within int.
  const int n = static_cast<int>(length - kRecordOverhead);
  // The expected tag is the record's last 16 bytes; only the n bytes before it are decrypted.
  std::memcpy(tag_.data(), ciphertext + n, kRecordTagSize);
  int outLength = 0;
  // The final step writes nothing for GCM, but must be given a place.
  uint8_t none[1];
  bool ok = EVP_CIPHER_CTX_set_params(openCtx_, openParams_) == 1 &&
            EVP_DecryptUpdate(openCtx_, nullptr, &outLength, packet, kRecordHeaderSize) == 1 &&
            (n == 0 || EVP_DecryptUpdate(openCtx_, plaintext, &outLength, ciphertext, n) == 1) &&
            // Only a verified tag releases the plaintext.
            EVP_DecryptFinal_ex(openCtx_, none, &outLength) == 1;
  // Decryption may already have written into plaintext before the tag check failed.
  if (!ok) {
    ERR_clear_error();
    return -1;
  }
  return n;
}

}  // namespace kx::stream
