// Organisation signing keys: ECDSA P-256 key pairs that sign the manifests
// of an organisation's gates, their PEM forms and protected export, and
// ES256 signing and verification of manifest texts.
//
// Every function is stateless and may run on any thread at once. A function
// that takes `err` replaces it with one message on failure and leaves its
// other outputs unspecified. Nothing here throws for these failures. Every
// local copy of a password is wiped as soon as the crypto library has used
// it; passwords are never logged.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace kx::cloud {

// A freshly generated organisation key pair.
struct SigningKeyPem {
  std::string kid;            // key id, 16 lower-case hex digits
  std::string publicKey;      // COSE key JSON text (ES256, P-256)
  std::string publicKeyPem;   // SubjectPublicKeyInfo PEM
  std::string privateKeyPem;  // unencrypted PKCS#8 PEM
};

// Generates a P-256 key pair into `out`. False with `err` on a library
// failure.
bool GenerateSigningKey(SigningKeyPem& out, std::string& err);

// The key id of a COSE key JSON text: the first 8 bytes of its SHA-256 in
// lower-case hex.
std::string KeyId(std::string_view coseKeyJson);

// Writes the public half of a P-256 key as COSE key JSON text (alg -7,
// crv 1, x and y of 32 bytes each). `key` stays the caller's. False with
// `err` when the public point cannot be read or the key is not on P-256.
bool PublicKeyToCose(const EVP_PKEY* key, std::string& coseKeyJson, std::string& err);

// Reads a private key PEM (PKCS#8, encrypted or not, or a traditional EC
// PEM). An empty password means none: an encrypted PEM then fails without
// ever asking on a terminal. Returns a key the caller frees with
// EVP_PKEY_free, or null with `err` when the PEM cannot be read, the key is
// not EC, or it is not on P-256.
EVP_PKEY* LoadPrivateKeyPem(std::string_view pem, std::string_view password, std::string& err);

// Signs the UTF-8 bytes of `text` with ES256 (SHA-256, ECDSA P-256) and
// writes the DER signature in base64url without fill into `signature`.
// `password` is empty for the unencrypted stored key. False with `err`.
bool SignEs256(std::string_view text, std::string_view privateKeyPem, std::string_view password,
               std::string& signature, std::string& err);

// True only when `signature` (DER or raw r||s; base64 in either alphabet,
// fill optional) is a valid ES256 signature of `text` under the P-256 COSE
// key `coseKeyJson`. Every failure, an unreadable key or signature
// included, is false without a message.
bool VerifyEs256(std::string_view text, std::string_view coseKeyJson, std::string_view signature);

// The COSE key JSON text of the public half of a private key PEM. False
// with `err` (the first failing step's message).
bool PublicKeyFromPem(std::string_view pem, std::string_view password, std::string& coseKeyJson,
                      std::string& err);

// Re-writes an unencrypted private key PEM as encrypted PKCS#8 PEM
// (AES-256-CBC, the library's default key derivation) under `password`; an
// empty password gives the unencrypted PKCS#8 PEM. False with `err`.
bool EncryptPrivateKeyPem(std::string_view pem, std::string_view password, std::string& out,
                          std::string& err);

// The message for a failed crypto-library step: `step`, ": " and the
// library's text for the earliest queued error of this thread, or `step`
// alone when none is queued. Leaves this thread's error queue empty.
std::string OpensslError(std::string_view step);

}  // namespace kx::cloud
