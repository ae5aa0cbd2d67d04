/*
 * Creates, loads, exports and uses P-256 organisation keys through the crypto library's EVP
 * interface. LoadPrivateKeyPem is the single way a PEM comes in: SignEs256, PublicKeyFromPem and
 * EncryptPrivateKeyPem each load through it, use the key, and free it on every path.
 * PublicKeyToCose turns a key's public point into COSE key JSON, and KeyId derives the key id from
 * the SHA-256 of that text. GenerateSigningKey chains key generation, that conversion, PEM writing
 * and KeyId. Library failures become text through OpensslError, which empties the thread's error
 * queue. Paths that set their own message clear the queue directly, so no stale error reaches a
 * later step.
 */
#include "cloud/trust/org_key.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <vector>

#include "base/codec.h"
#include "base/crypto.h"
#include "cloud/trust/cose_key.h"

namespace kx::cloud {

namespace {

// The same name is used to generate keys and to recognise them in IsP256.
constexpr const char* kCurveName = "prime256v1";
constexpr int kCoordLen = 32;      // bytes per P-256 coordinate
// Eight digest bytes give the 16 hex digits of a key id.
constexpr size_t kKeyIdBytes = 8;  // digest bytes that make a key id
// Library error text longer than this buffer is cut short.
constexpr size_t kErrorTextLen = 256;

constexpr const char* kMsgUnreadable = "the private key PEM could not be read (wrong password?)";
constexpr const char* kMsgNotEc = "the key is not an EC key";
constexpr const char* kMsgNotP256 = "the key is not on the P-256 curve";

// Password callback for a PEM read without a password: fail instead of
// letting the library ask on the controlling terminal, which would block a
// service thread.
int NoPassword(char*, int, int, void*) { return -1; }

// Keys without a group name, such as RSA keys, make the call fail and so give false.
bool IsP256(const EVP_PKEY* key) {
  char name[64] = {0};
  size_t len = 0;
  return EVP_PKEY_get_group_name(key, name, sizeof name, &len) == 1 &&
         std::string_view(name, len) == kCurveName;
}

// Reads the whole content of a memory BIO.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  // The pointer refers to the BIO's own buffer, so the text is copied here before the BIO is
  // freed.
  long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

}  // namespace

// Only the earliest queued error is reported. The rest are discarded by the clear.
std::string OpensslError(std::string_view step) {
  std::string msg(step);
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[kErrorTextLen];
    ERR_error_string_n(code, buf, sizeof buf);
    msg += ": ";
    msg += buf;
  }
  ERR_clear_error();
  return msg;
}

std::string KeyId(std::string_view coseKeyJson) {
  // Hashes the exact text, so the id is stable only because CoseKeyToJson is deterministic.
  std::vector<uint8_t> digest = Sha256(coseKeyJson);
  return HexEncode(digest.data(), kKeyIdBytes, false);
}

bool PublicKeyToCose(const EVP_PKEY* key, std::string& coseKeyJson, std::string& err) {
  BIGNUM* qx = nullptr;
  BIGNUM* qy = nullptr;
  // If either fetch fails, both numbers are freed, whichever one was set.
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &qx) != 1 ||
      EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &qy) != 1) {
    BN_free(qx);
    BN_free(qy);
    err = OpensslError("public point");
    return false;
  }
  bool onP256 = IsP256(key);
  webauthn::CoseKey cose;
  cose.alg = webauthn::kAlgEs256;
  cose.crv = webauthn::kCrvP256;
  cose.x.resize(kCoordLen);
  cose.y.resize(kCoordLen);
  // Only a P-256 point fits 32 bytes; a failed pad must never leave a key
  // built from unwritten bytes.
  bool padded = onP256 && BN_bn2binpad(qx, cose.x.data(), kCoordLen) == kCoordLen &&
                BN_bn2binpad(qy, cose.y.data(), kCoordLen) == kCoordLen;
  BN_free(qx);
  BN_free(qy);
  // The curve message takes precedence over a padding failure. The queue is cleared because this
  // message carries no library text.
  if (!onP256) {
    ERR_clear_error();
    err = kMsgNotP256;
    return false;
  }
  if (!padded) {
    err = OpensslError("public point");
    return false;
  }
  // The output is written only on success.
  coseKeyJson = webauthn::CoseKeyToJson(cose);
  return true;
}

EVP_PKEY* LoadPrivateKeyPem(std::string_view pem, std::string_view password, std::string& err) {
  // A length the library cannot take must not become -1, which it reads as
  // "up to the first NUL byte".
  BIO* bio = pem.size() <= static_cast<size_t>(INT_MAX)
                 ? BIO_new_mem_buf(pem.empty() ? "" : pem.data(), static_cast<int>(pem.size()))
                 : nullptr;
  // This is reached both for an oversized length and for a failed allocation.
  if (bio == nullptr) {
    ERR_clear_error();
    err = "BIO_new_mem_buf";
    return nullptr;
  }
  // The copy is NUL-terminated, because the library's default callback takes the password as a C
  // string. It is wiped right after the read.
  std::string pass(password);
  EVP_PKEY* key = pass.empty()
                      ? PEM_read_bio_PrivateKey(bio, nullptr, NoPassword, nullptr)
                      : PEM_read_bio_PrivateKey(bio, nullptr, nullptr, pass.data());
  // The BIO is freed and the password wiped before the result is checked, so every path does both.
  BIO_free(bio);
  SecureClear(pass);
  if (key == nullptr) {
    err = OpensslError(kMsgUnreadable);
    return nullptr;
  }
  // The key type is checked before the curve, so a non-EC key gets its own message.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) {
    EVP_PKEY_free(key);
    err = kMsgNotEc;
    return nullptr;
  }
  if (!IsP256(key)) {
    EVP_PKEY_free(key);
    ERR_clear_error();
    err = kMsgNotP256;
    return nullptr;
  }
  return key;
}

bool GenerateSigningKey(SigningKeyPem& out, std::string& err) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kCurveName);
  if (key == nullptr) {
    err = OpensslError("EVP_EC_gen");
    return false;
  }
  // If the conversion fails, `err` already holds its message.
  if (!PublicKeyToCose(key, out.publicKey, err)) {
    EVP_PKEY_free(key);
    return false;
  }
  BIO* priv = BIO_new(BIO_s_mem());
  BIO* pub = BIO_new(BIO_s_mem());
  // Short-circuit evaluation means a failed BIO allocation skips both writes.
  bool written =
      priv != nullptr && pub != nullptr &&
      PEM_write_bio_PKCS8PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
      PEM_write_bio_PUBKEY(pub, key) == 1;
  if (written) {
    out.privateKeyPem = BioText(priv);
    out.publicKeyPem = BioText(pub);
  } else {
    err = OpensslError("PEM write");
  }
  // Freeing a memory BIO cleanses its buffer, so the clear private key does
  // not outlive it.
  BIO_free(priv);
  BIO_free(pub);
  EVP_PKEY_free(key);
  if (!written) return false;
  // The id is derived from the exact COSE text stored in `out.publicKey`, so KeyId of that field
  // gives the same value.
  out.kid = KeyId(out.publicKey);
  return true;
}

bool SignEs256(std::string_view text, std::string_view privateKeyPem, std::string_view password,
               std::string& signature, std::string& err) {
  EVP_PKEY* key = LoadPrivateKeyPem(privateKeyPem, password, err);
  if (key == nullptr) return false;
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::vector<uint8_t> sig;
  size_t len = 0;
  // The first sign call passes no buffer and only reports the maximum length. The second call
  // writes the signature and its real length, which for DER can be shorter, hence the final
  // resize.
  bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, data, text.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx, sig.data(), &len, data, text.size()) == 1;
    sig.resize(len);
  }
  // The message is taken before cleanup, while the library's error is still queued.
  if (!ok) err = OpensslError("ECDSA sign");
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) return false;
  signature = Base64UrlEncode(sig);
  return true;
}

bool VerifyEs256(std::string_view text, std::string_view coseKeyJson, std::string_view signature) {
  webauthn::CoseKey key;
  // The reader fills in a missing "alg" and "crv" with these defaults. An RSA key has an empty `x`
  // and is rejected here.
  if (!webauthn::CoseKeyFromJson(coseKeyJson, key) || key.alg != webauthn::kAlgEs256 ||
      key.crv != webauthn::kCrvP256 || key.x.empty()) {
    return false;
  }
  std::vector<uint8_t> sig;
  // An empty signature is rejected before any crypto work.
  if (!Base64Decode(signature, sig) || sig.empty()) return false;
  std::vector<uint8_t> data(text.begin(), text.end());
  return key.verify(data, sig);
}

bool PublicKeyFromPem(std::string_view pem, std::string_view password, std::string& coseKeyJson,
                      std::string& err) {
  EVP_PKEY* key = LoadPrivateKeyPem(pem, password, err);
  if (key == nullptr) return false;
  bool ok = PublicKeyToCose(key, coseKeyJson, err);
  EVP_PKEY_free(key);
  return ok;
}

bool EncryptPrivateKeyPem(std::string_view pem, std::string_view password, std::string& out,
                          std::string& err) {
  // Loaded without a password, so an already encrypted input fails with the unreadable-PEM
  // message.
  EVP_PKEY* key = LoadPrivateKeyPem(pem, {}, err);
  if (key == nullptr) return false;
  BIO* bio = BIO_new(BIO_s_mem());
  std::string pass(password);
  int rc = 0;
  if (bio != nullptr) {
    // An empty password writes the unencrypted PKCS#8 form.
    rc = pass.empty() ? PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr,
                                                      nullptr)
                      : PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_256_cbc(), pass.data(),
                                                      static_cast<int>(pass.size()), nullptr,
                                                      nullptr);
  }
  SecureClear(pass);
  EVP_PKEY_free(key);
  // `rc` stays 0 when the BIO could not be created, so that case also reports a failure.
  bool ok = rc == 1;
  if (ok) {
    out = BioText(bio);
  } else {
    err = OpensslError("PEM encrypt");
  }
  BIO_free(bio);
  return ok;
}

}  // namespace kx::cloud
