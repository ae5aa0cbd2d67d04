/*
 * Checks signatures against COSE public keys and converts those keys to and from a JSON form with
 * base64url members. The EC path rebuilds an uncompressed point, runs the library's public-key
 * check, brings the signature to fixed-size r || s and re-encodes it as minimal DER; the RSA path
 * builds the key from n and e. Both end in DigestVerify, which sets PKCS#1 v1.5 or PSS padding for
 * RSA keys.
 */
#include "cloud/trust/cose_key.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <limits>

#include "base/codec.h"
#include "base/json.h"

namespace kx::webauthn {

namespace {

constexpr size_t kDerSeqMinHeader = 2;  // tag and one length byte
constexpr uint8_t kDerSequence = 0x30;
constexpr uint8_t kDerInteger = 0x02;
constexpr uint8_t kUncompressedPoint = 0x04;

struct Curve {
  const EVP_MD* md;
  const char* group;
  size_t size;  // bytes per coordinate and per r / s
};

// Coordinate sizes are the curve's field size rounded up to whole bytes, so P-521 takes 66; an
// unknown crv makes the EC path refuse.
bool CurveFor(int64_t crv, Curve& out) {
  switch (crv) {
    case kCrvP256: out = {EVP_sha256(), "prime256v1", 32}; return true;
    case kCrvP384: out = {EVP_sha384(), "secp384r1", 48}; return true;
    case kCrvP521: out = {EVP_sha512(), "secp521r1", 66}; return true;
    default: return false;
  }
}

// Writes `len` bytes right-aligned into `size` bytes at `out`, zero-filled
// on the left; the caller ensures len <= size.
void PutRightAligned(const uint8_t* v, size_t len, uint8_t* out, size_t size) {
  std::fill(out, out + size - len, 0);
  std::copy(v, v + len, out + size - len);
}

// Reads one DER INTEGER at `pos` into the right-aligned `size` bytes at
// `out`. The reader is strict about the framing it accepts (one length
// byte, content inside the signature) but lenient about the value's
// encoding: leading zero bytes are dropped, so a non-minimal INTEGER is
// read too (it is re-encoded minimally before verification).
bool ReadDerInteger(const std::vector<uint8_t>& sig, size_t& pos, uint8_t* out, size_t size) {
  if (pos + 2 > sig.size() || sig[pos] != kDerInteger) return false;
  size_t len = sig[pos + 1];
  // Only short-form lengths are accepted, hence the 127 bound; len is also checked against the
  // bytes left after tag and length, so the content never runs past the signature.
  if (len < 1 || len > 127 || len > sig.size() - pos - 2) return false;
  const uint8_t* v = sig.data() + pos + 2;
  pos += 2 + len;
  while (len > 1 && v[0] == 0) {
    ++v;
    --len;
  }
  if (len > size) return false;
  PutRightAligned(v, len, out, size);
  return true;
}

// Brings an ECDSA signature to fixed-size r || s (2 * size bytes): a DER
// ECDSA-Sig-Value whose SEQUENCE spans the whole signature, or else raw
// r || s of exactly 2 * size bytes.
bool SignatureToRaw(const std::vector<uint8_t>& sig, size_t size, std::vector<uint8_t>& rs) {
  rs.assign(2 * size, 0);
  // Example for P-256: 30 45, then 02 21 00 and 32 bytes of r, then 02 20 and 32 bytes of s.
  // Header 2 plus length 0x45 (69) spans all 71 bytes; r loses its leading zero, and r and s land
  // as 32 bytes each.
  if (sig.size() >= kDerSeqMinHeader && sig[0] == kDerSequence) {
    size_t header = 0, len = 0;
    if (sig[1] < 0x80) {
      header = 2;
      len = sig[1];
    } else if (sig[1] == 0x81 && sig.size() >= 3) {
      header = 3;
      len = sig[2];
    } else if (sig[1] == 0x82 && sig.size() >= 4) {
      header = 4;
      len = (size_t{sig[2]} << 8) | sig[3];
    }
    // A DER parse that fails at any step falls through to the raw test, so a signature starting
    // with 0x30 that is exactly 2 * size bytes is still taken as raw r || s.
    if (header != 0 && header + len == sig.size()) {
      size_t pos = header;
      if (ReadDerInteger(sig, pos, rs.data(), size) &&
          ReadDerInteger(sig, pos, rs.data() + size, size) && pos == sig.size()) {
        return true;
      }
    }
  }
  if (sig.size() != 2 * size) return false;
  rs = sig;
  return true;
}

// Minimal DER encoding of r || s, as the library's verifier expects.
bool RawToDer(const std::vector<uint8_t>& rs, std::vector<uint8_t>& der) {
  size_t size = rs.size() / 2;
  ECDSA_SIG* es = ECDSA_SIG_new();
  // BN_bin2bn gives the same number whatever leading zeros the fixed-size halves carry, so the
  // encoding below comes out minimal.
  BIGNUM* r = BN_bin2bn(rs.data(), static_cast<int>(size), nullptr);
  BIGNUM* s = BN_bin2bn(rs.data() + size, static_cast<int>(size), nullptr);
  // On this path ownership has not passed to es, so r and s are freed on their own; the library's
  // free functions accept null.
  if (es == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(es, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(es);
    return false;
  }
  // es owns r and s from here.
  int len = i2d_ECDSA_SIG(es, nullptr);
  if (len > 0) {
    der.resize(static_cast<size_t>(len));
    uint8_t* p = der.data();
    len = i2d_ECDSA_SIG(es, &p);
  }
  ECDSA_SIG_free(es);
  if (len <= 0) return false;
  der.resize(static_cast<size_t>(len));
  return true;
}

bool VerifyEc(const CoseKey& key, const std::vector<uint8_t>& data,
              const std::vector<uint8_t>& sig) {
  Curve curve;
  if (!CurveFor(key.crv, curve)) return false;
  // x is non-empty here because verify calls this only then. Coordinates shorter than the curve
  // size are zero-filled on the left, and longer ones are refused.
  if (key.y.empty() || key.x.size() > curve.size || key.y.size() > curve.size) return false;

  std::vector<uint8_t> point(2 * curve.size + 1);
  point[0] = kUncompressedPoint;
  PutRightAligned(key.x.data(), key.x.size(), point.data() + 1, curve.size);
  PutRightAligned(key.y.data(), key.y.size(), point.data() + 1 + curve.size, curve.size);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                       const_cast<char*>(curve.group), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* pkey = PublicKeyFromParams("EC", params);
  if (pkey == nullptr) return false;

  bool ok = false;
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
  // The public check rejects a point that is not on the named curve before any signature work is
  // done.
  if (check != nullptr && EVP_PKEY_public_check(check) == 1) {
    std::vector<uint8_t> rs, der;
    ok = sig.size() != 1 && SignatureToRaw(sig, curve.size, rs) && RawToDer(rs, der) &&
         DigestVerify(pkey, curve.md, data, der, false);
  }
  EVP_PKEY_CTX_free(check);
  EVP_PKEY_free(pkey);
  return ok;
}

bool VerifyRsa(const CoseKey& key, const std::vector<uint8_t>& data,
               const std::vector<uint8_t>& sig) {
  const EVP_MD* md = nullptr;
  bool pss = false;
  // Only these four algorithms are served, with PSS offered only with SHA-256; any other alg
  // refuses.
  switch (key.alg) {
    case kAlgRs256: md = EVP_sha256(); break;
    case kAlgRs384: md = EVP_sha384(); break;
    case kAlgRs512: md = EVP_sha512(); break;
    case kAlgPs256: md = EVP_sha256(); pss = true; break;
    default: return false;
  }
  BIGNUM* n = BN_bin2bn(key.n.data(), static_cast<int>(key.n.size()), nullptr);
  BIGNUM* e = BN_bin2bn(key.e.data(), static_cast<int>(key.e.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  if (n != nullptr && e != nullptr && bld != nullptr &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) == 1) {
    params = OSSL_PARAM_BLD_to_param(bld);
  }
  EVP_PKEY* pkey = params != nullptr ? PublicKeyFromParams("RSA", params) : nullptr;
  bool ok = pkey != nullptr && DigestVerify(pkey, md, data, sig, pss);
  EVP_PKEY_free(pkey);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return ok;
}

// A member that decodes to zero bytes counts as missing, just as a failed decode does.
bool DecodeMember(const json::Value& obj, std::string_view name, std::vector<uint8_t>& out) {
  return Base64Decode(obj.get(name).asString(""), out) && !out.empty();
}

}  // namespace

bool CoseKey::verify(const std::vector<uint8_t>& data, const std::vector<uint8_t>& sig) const {
  bool ok = false;
  // Any key with x set goes the EC way whatever its kty was, and a key with neither x nor n is
  // refused.
  if (!sig.empty() && alg != kAlgEdDsa) {
    if (!x.empty()) {
      ok = VerifyEc(*this, data, sig);
    } else if (!n.empty()) {
      ok = VerifyRsa(*this, data, sig);
    }
  }
  // A refused signature leaves library errors queued; drop them so a later
  // failure on this thread is not reported with this one's text.
  ERR_clear_error();
  return ok;
}

std::string CoseKeyToJson(const CoseKey& key) {
  json::Value v(json::Value::Type::Object);
  v.set("alg", json::Value(static_cast<int64_t>(key.alg)));
  // alg is always written, and kty follows which members are set, with EC chosen when x is; a key
  // with neither gets alg alone.
  if (!key.x.empty()) {
    v.set("kty", json::Value("EC2"));
    v.set("crv", json::Value(key.crv));
    v.set("x", json::Value(Base64UrlEncode(key.x)));
    v.set("y", json::Value(Base64UrlEncode(key.y)));
  } else if (!key.n.empty()) {
    v.set("kty", json::Value("RSA"));
    v.set("n", json::Value(Base64UrlEncode(key.n)));
    v.set("e", json::Value(Base64UrlEncode(key.e)));
  }
  return v.dump(-1);
}

bool CoseKeyFromJson(std::string_view text, CoseKey& key) {
  json::Value v;
  if (!json::Parse(text, v) || v.type != json::Value::Type::Object) return false;
  // The key is reset before any member is read, so a false result can leave a partly filled key.
  // For the clamp below: 2^32 + 1 would wrap to 1 as int32_t, but clamped it becomes INT32_MAX
  // instead.
  key = CoseKey{};
  // An out-of-range number must not wrap onto a known algorithm.
  key.alg = static_cast<int32_t>(std::clamp<int64_t>(v.get("alg").asInt(kAlgEs256),
                                                     std::numeric_limits<int32_t>::min(),
                                                     std::numeric_limits<int32_t>::max()));
  std::string kty = v.get("kty").asString("");
  if (kty == "EC2") {
    // A missing crv defaults to P-256 and a missing alg to ES256. Both members are decoded before
    // the result is tested, so each one that can be filled is filled.
    key.crv = v.get("crv").asInt(kCrvP256);
    bool okX = DecodeMember(v, "x", key.x);
    bool okY = DecodeMember(v, "y", key.y);
    return okX && okY;
  }
  if (kty == "RSA") {
    bool okN = DecodeMember(v, "n", key.n);
    bool okE = DecodeMember(v, "e", key.e);
    return okN && okE;
  }
  return false;
}

// Builds a public-only key of the named type from the parameter array; the caller owns and frees
// the result, and null means the library refused the parameters.
EVP_PKEY* PublicKeyFromParams(const char* keyType, OSSL_PARAM* params) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, keyType, nullptr);
  EVP_PKEY* pkey = nullptr;
  if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
      EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    pkey = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  return pkey;
}

bool DigestVerify(EVP_PKEY* key, const EVP_MD* md, const std::vector<uint8_t>& data,
                  const std::vector<uint8_t>& sig, bool pss) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key) == 1;
  if (ok && pss) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, EVP_MD_get_size(md)) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) == 1;
  } else if (ok && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
  }
  // EVP_DigestVerify returns 1 only for a good signature; 0 for a mismatch and a negative value
  // for an error both give false.
  ok = ok && EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace kx::webauthn
