/*
 * Wraps OpenSSL ECDH on P-256. generate makes a key pair and exports its 65-byte uncompressed
 * point. derive needs generate first; it rebuilds the peer's point as a public key, checks it and
 * computes the 32-byte secret. Every failure clears the OpenSSL error queue and returns a fixed
 * message.
 */
#include "stream/record/key_agreement.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>

#include "base/crypto.h"

namespace kx::stream {
namespace {

// The same curve under two names: kCurveName feeds key generation, and kGroupName sets the group
// parameter of a rebuilt peer key.
constexpr const char* kCurveName = "P-256";
constexpr const char* kGroupName = "prime256v1";

// Builds a public EC key on P-256 from an encoded point; null on failure.
EVP_PKEY* PublicKeyFromPoint(const uint8_t* point, size_t length) {
  EVP_PKEY* key = nullptr;
  OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  // Each step runs only after the one before it succeeded; the pointers start null, so the frees
  // below cover any partial state.
  if (builder != nullptr &&
      OSSL_PARAM_BLD_push_utf8_string(builder, OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(builder, OSSL_PKEY_PARAM_PUB_KEY, point, length) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(builder)) != nullptr &&
      (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr)) != nullptr &&
      EVP_PKEY_fromdata_init(ctx) == 1) {
    if (EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) key = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(builder);
  return key;
}

bool PublicKeyIsOnCurve(EVP_PKEY* key) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  bool ok = ctx != nullptr && EVP_PKEY_public_check(ctx) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

}  // namespace

KeyAgreement::~KeyAgreement() { EVP_PKEY_free(key_); }

bool KeyAgreement::generate(std::string& error) {
  // The old pair is dropped before generation, so any failure leaves no key pair.
  EVP_PKEY_free(key_);
  key_ = nullptr;
  publicKey_.clear();
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kCurveName);
  if (key == nullptr) {
    ERR_clear_error();
    error = "EC P-256 key generation failed";
    return false;
  }
  std::vector<uint8_t> encoded(kPublicKeySize);
  size_t length = 0;
  // Only an exact 65-byte export starting with 0x04 is kept, the same form derive demands of the
  // peer.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, encoded.data(),
                                      encoded.size(), &length) != 1 ||
      length != kPublicKeySize || encoded[0] != kUncompressedPointTag) {
    EVP_PKEY_free(key);
    ERR_clear_error();
    error = "cannot export the ECDH public key";
    return false;
  }
  key_ = key;
  publicKey_ = std::move(encoded);
  return true;
}

bool KeyAgreement::derive(const uint8_t* peerKey, size_t peerKeyLength,
                          std::vector<uint8_t>& secret, std::string& error) {
  if (key_ == nullptr) {
    error = "ECDH key pair was not generated";
    return false;
  }
  // The length is tested first, so peerKey[0] is read only from a 65-byte key; compressed points
  // are refused here.
  if (peerKeyLength != kPublicKeySize || peerKey[0] != kUncompressedPointTag) {
    error = "peer public key is not an uncompressed P-256 point";
    return false;
  }
  EVP_PKEY* peer = PublicKeyFromPoint(peerKey, peerKeyLength);
  if (peer == nullptr) {
    ERR_clear_error();
    error = "peer public key is not a valid P-256 point";
    return false;
  }
  if (!PublicKeyIsOnCurve(peer)) {
    EVP_PKEY_free(peer);
    ERR_clear_error();
    error = "peer public key is not on the P-256 curve";
    return false;
  }
  std::vector<uint8_t> shared(kSharedSecretSize);
  size_t length = shared.size();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr);
  // The 1 passed to set_peer_ex asks OpenSSL to validate the peer key again; a length other than
  // 32 also counts as failure.
  bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
            EVP_PKEY_derive_set_peer_ex(ctx, peer, 1) == 1 &&
            EVP_PKEY_derive(ctx, shared.data(), &length) == 1 && length == kSharedSecretSize;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  if (!ok) {
    // shared may hold partial output, so it is wiped before returning.
    kx::SecureClear(shared);
    ERR_clear_error();
    error = "ECDH derivation failed";
    return false;
  }
  // The old secret is wiped before the new one moves in, so only a successful call replaces it.
  kx::SecureClear(secret);
  secret = std::move(shared);
  return true;
}

}  // namespace kx::stream
