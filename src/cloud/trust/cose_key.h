// Public keys in COSE form: the record every verified signature is checked
// against (FIDO credentials, organisation keys, manifest entries), its
// compact JSON text and signature verification over the crypto library.
#pragma once

#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kx::webauthn {

// COSE algorithm numbers the verifier knows.
constexpr int32_t kAlgEs256 = -7;
constexpr int32_t kAlgEdDsa = -8;
constexpr int32_t kAlgPs256 = -37;
constexpr int32_t kAlgRs256 = -257;
constexpr int32_t kAlgRs384 = -258;
constexpr int32_t kAlgRs512 = -259;

// COSE EC2 curve numbers.
constexpr int64_t kCrvP256 = 1;
constexpr int64_t kCrvP384 = 2;
constexpr int64_t kCrvP521 = 3;

// A public key. There is no key-type field: non-empty `x` makes an EC2 key,
// otherwise non-empty `n` an RSA key, otherwise the key is empty. A
// default-constructed key is the reset key (ES256, no curve, no bytes).
// Plain value type; no locking.
struct CoseKey {
  int32_t alg = kAlgEs256;
  std::vector<uint8_t> x;  // EC2 x coordinate, big-endian
  std::vector<uint8_t> y;  // EC2 y coordinate, big-endian
  int64_t crv = 0;         // EC2 curve; 0 when not set
  std::vector<uint8_t> n;  // RSA modulus, big-endian
  std::vector<uint8_t> e;  // RSA public exponent, big-endian

  // Verifies `sig` over `data`: ES256/384/512 by curve (DER or raw r||s
  // signature, public point checked), RS256/384/512 and PS256 by `alg`.
  // EdDSA, unknown algorithms and curves, and every malformed input give
  // false; there is no message. Frees everything it creates and leaves the
  // calling thread's crypto-library error queue empty.
  bool verify(const std::vector<uint8_t>& data, const std::vector<uint8_t>& sig) const;
};

// The compact COSE key JSON text: "alg", then for EC2 "kty":"EC2", "crv",
// "x", "y", or for RSA "kty":"RSA", "n", "e" (bytes in base64url without
// fill); an empty key gives "alg" alone. Deterministic, since key ids are
// digests of it.
std::string CoseKeyToJson(const CoseKey& key);

// Reads a COSE key JSON text into `key` (reset first). Returns false for
// text that is not a JSON object, a "kty" other than exactly "EC2" or
// "RSA", or coordinates / n / e that are missing, not base64 or empty;
// `key` is then unspecified. `alg` and `crv` are not checked for known
// values ("alg" defaults to ES256, an EC2 "crv" to P-256).
bool CoseKeyFromJson(std::string_view text, CoseKey& key);

// Imports a public key of type `keyType` ("EC" or "RSA") from a parameter
// list. Returns a new key that the caller frees with EVP_PKEY_free, or null
// when any step fails.
EVP_PKEY* PublicKeyFromParams(const char* keyType, OSSL_PARAM* params);

// Verifies `sig` over `data` with `key` and digest `md`. An RSA key gets
// PKCS#1 v1.5 padding, or with `pss` PSS padding with a salt as long as the
// digest and MGF1 over the same digest. True only when the library says
// the signature is valid.
bool DigestVerify(EVP_PKEY* key, const EVP_MD* md, const std::vector<uint8_t>& data,
                  const std::vector<uint8_t>& sig, bool pss);

}  // namespace kx::webauthn
