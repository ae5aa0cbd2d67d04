// The bare OpenSSL AES-256-GCM work the record layer does per record (new
// IV from the header's sequence number, 13 bytes of associated data,
// in-place encryption, 16-byte tag), without the record layer: the baseline
// the record and session benchmarks are measured against.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "stream/record/aead_channel.h"
#include "stream/record/header.h"

namespace kx::bench {

inline std::vector<uint8_t> BenchKey() {
  std::vector<uint8_t> key(kx::stream::kDirectionKeySize);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 3 + 1);
  return key;
}

inline void WriteHeader(std::vector<uint8_t>& packet, uint64_t sequence) {
  kx::stream::WriteRecordHeader(packet.data(), {2, 0x01020304, sequence});
}

// One encrypting and one decrypting context under BenchKey(); owns both.
struct BareGcm {
  BareGcm() {
    const std::vector<uint8_t> key = BenchKey();
    encrypt = EVP_CIPHER_CTX_new();
    decrypt = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(encrypt, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
    EVP_DecryptInit_ex(decrypt, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  }
  ~BareGcm() {
    EVP_CIPHER_CTX_free(encrypt);
    EVP_CIPHER_CTX_free(decrypt);
  }
  BareGcm(const BareGcm&) = delete;
  BareGcm& operator=(const BareGcm&) = delete;

  // `packet` holds a written header, `n` payload bytes and room for the tag.
  void seal(std::vector<uint8_t>& packet, size_t n) {
    using kx::stream::kRecordHeaderSize;
    uint8_t iv[12];
    int length = 0;
    IvFor(packet.data(), iv);
    uint8_t* payload = packet.data() + kRecordHeaderSize;
    EVP_EncryptInit_ex(encrypt, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(encrypt, nullptr, &length, packet.data(), kRecordHeaderSize);
    EVP_EncryptUpdate(encrypt, payload, &length, payload, static_cast<int>(n));
    EVP_EncryptFinal_ex(encrypt, payload + n, &length);
    EVP_CIPHER_CTX_ctrl(encrypt, EVP_CTRL_GCM_GET_TAG, 16, payload + n);
  }

  // Decrypts a sealed packet of `n` payload bytes in place; false when the
  // tag does not match.
  bool open(uint8_t* packet, size_t n) {
    using kx::stream::kRecordHeaderSize;
    uint8_t iv[12];
    int length = 0;
    IvFor(packet, iv);
    uint8_t* payload = packet + kRecordHeaderSize;
    EVP_DecryptInit_ex(decrypt, nullptr, nullptr, nullptr, iv);
    EVP_DecryptUpdate(decrypt, nullptr, &length, packet, kRecordHeaderSize);
    EVP_DecryptUpdate(decrypt, payload, &length, payload, static_cast<int>(n));
    EVP_CIPHER_CTX_ctrl(decrypt, EVP_CTRL_GCM_SET_TAG, 16, payload + n);
    return EVP_DecryptFinal_ex(decrypt, payload + n, &length) == 1;
  }

  EVP_CIPHER_CTX* encrypt;
  EVP_CIPHER_CTX* decrypt;

 private:
  // A fixed 4-byte prefix and the header's 8-byte sequence number.
  static void IvFor(const uint8_t* packet, uint8_t* iv) {
    std::memset(iv, 0x11, 4);
    std::memcpy(iv + 4, packet + 5, 8);
  }
};

}  // namespace kx::bench
