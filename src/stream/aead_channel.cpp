/*
 * Implements AeadChannel with two OpenSSL AES-256-GCM contexts, one that seals and one that opens.
 * init keys both once and keeps the key's last 4 bytes as the nonce prefix. Each seal or open then
 * resets only the IV, built by makeIv from that prefix and the header's sequence bytes, and feeds
 * the 13-byte header as additional authenticated data. The payload is transformed in place, with
 * the 16-byte tag behind it. Every cipher call runs under mutex_, and seal or open return 0 or -1
 * until init has succeeded.
 */
#include "stream/aead_channel.h"

#include <openssl/err.h>

#include <climits>
#include <cstring>

#include "stream/record_header.h"

namespace kx::stream {
namespace {

constexpr const char* kInitFailed = "AES-256-GCM initialisation failed";
// EVP takes int lengths.
constexpr size_t kMaxPayload = static_cast<size_t>(INT_MAX) - kRecordOverhead;

}  // namespace

// EVP_CIPHER_CTX_free wipes the key schedule it held.
AeadChannel::~AeadChannel() { freeContexts(); }

void AeadChannel::freeContexts() {
  EVP_CIPHER_CTX_free(sealCtx_);
  EVP_CIPHER_CTX_free(openCtx_);
  sealCtx_ = nullptr;
  openCtx_ = nullptr;
}

bool AeadChannel::init(const uint8_t* key, std::string& error) {
  std::lock_guard<std::mutex> guard(mutex_);
  // The old contexts are dropped before the new ones are built, so a failed init leaves the
  // channel uninitialised rather than still on the old key.
  freeContexts();
  EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
  // The cipher and the 12-byte IV length are fixed before the key goes in; the IV itself stays
  // unset until each record supplies one.
  bool ok = seal != nullptr && open != nullptr &&
            EVP_EncryptInit_ex(seal, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(seal, EVP_CTRL_GCM_SET_IVLEN, kGcmIvSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(seal, nullptr, nullptr, key, nullptr) == 1 &&
            EVP_DecryptInit_ex(open, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(open, EVP_CTRL_GCM_SET_IVLEN, kGcmIvSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(open, nullptr, nullptr, key, nullptr) == 1;
  if (!ok) {
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
    // Clearing OpenSSL's error queue keeps these failures from being reported to a later OpenSSL
    // caller on this thread.
    ERR_clear_error();
    error = kInitFailed;
    return false;
  }
  sealCtx_ = seal;
  openCtx_ = open;
  // The bytes after the 32 AES key bytes become the prefix, so `key` must hold all 36 bytes.
  std::memcpy(prefix_.data(), key + kAesKeySize, kNoncePrefixSize);
  return true;
}

void AeadChannel::makeIv(const uint8_t* packet, uint8_t* iv) const {
  std::memcpy(iv, prefix_.data(), kNoncePrefixSize);
  // The header's 8 sequence bytes are the IV's tail, so a record cannot be
  // moved to another sequence number.
  std::memcpy(iv + kNoncePrefixSize, packet + kRecordSequenceOffset, kGcmIvSize - kNoncePrefixSize);
}

size_t AeadChannel::seal(uint8_t* packet, size_t payloadLength, size_t capacity) {
  // Both checks run before the lock and before any write: a 100-byte payload needs a capacity of
  // at least 129.
  if (payloadLength > kMaxPayload || capacity < payloadLength + kRecordOverhead) return 0;
  std::lock_guard<std::mutex> guard(mutex_);
  if (sealCtx_ == nullptr) return 0;
  uint8_t iv[kGcmIvSize];
  makeIv(packet, iv);
  uint8_t* payload = packet + kRecordHeaderSize;
  int n = static_cast<int>(payloadLength);
  int outLength = 0;
  // The order is required: set the IV, pass the header as AAD with a null output, encrypt the
  // payload, finalise, then read the tag. An empty payload skips only the payload update.
  bool ok = EVP_EncryptInit_ex(sealCtx_, nullptr, nullptr, nullptr, iv) == 1 &&
            EVP_EncryptUpdate(sealCtx_, nullptr, &outLength, packet, kRecordHeaderSize) == 1 &&
            (n == 0 || EVP_EncryptUpdate(sealCtx_, payload, &outLength, payload, n) == 1) &&
            EVP_EncryptFinal_ex(sealCtx_, payload + n, &outLength) == 1 &&
            EVP_CIPHER_CTX_ctrl(sealCtx_, EVP_CTRL_GCM_GET_TAG, kRecordTagSize, payload + n) == 1;
  if (!ok) {
    ERR_clear_error();
    return 0;
  }
  return payloadLength + kRecordOverhead;
}

ptrdiff_t AeadChannel::open(uint8_t* packet, size_t length, uint8_t** plaintext) {
  // The lower bound is tested first, so the subtraction cannot wrap; a 29-byte record opens to an
  // empty plaintext.
  if (length < kRecordOverhead || length - kRecordOverhead > kMaxPayload) return -1;
  std::lock_guard<std::mutex> guard(mutex_);
  if (openCtx_ == nullptr) return -1;
  uint8_t iv[kGcmIvSize];
  makeIv(packet, iv);
  uint8_t* payload = packet + kRecordHeaderSize;
  int n = static_cast<int>(length - kRecordOverhead);
  int outLength = 0;
  // The expected tag must be set before DecryptFinal_ex, which is where GCM compares it.
  bool ok = EVP_DecryptInit_ex(openCtx_, nullptr, nullptr, nullptr, iv) == 1 &&
            EVP_DecryptUpdate(openCtx_, nullptr, &outLength, packet, kRecordHeaderSize) == 1 &&
            (n == 0 || EVP_DecryptUpdate(openCtx_, payload, &outLength, payload, n) == 1) &&
            EVP_CIPHER_CTX_ctrl(openCtx_, EVP_CTRL_GCM_SET_TAG, kRecordTagSize, payload + n) == 1 &&
            // Only a verified tag releases the plaintext.
            EVP_DecryptFinal_ex(openCtx_, payload + n, &outLength) == 1;
  if (!ok) {
    ERR_clear_error();
    return -1;
  }
  *plaintext = payload;
  return n;
}

}  // namespace kx::stream
