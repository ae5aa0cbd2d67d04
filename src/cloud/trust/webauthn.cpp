/*
 * Reads the parts of a WebAuthn registration and builds the bytes an assertion signs. An
 * attestation object is opened to reach its authData bytes. ParseAuthenticatorData cuts those into
 * the hash, flags and sign count. When the attested-credential flag is set, it also reads the
 * aaguid, the credential id and a COSE_Key decoded in place by CoseKeyFromItem, which ParseCoseKey
 * uses for stand-alone keys too. The client data JSON is checked by VerifyClientData, built by
 * MakeClientDataJson and hashed into SignedData; no function keeps state between calls.
 */
#include "cloud/trust/webauthn.h"

#include <algorithm>
#include <limits>

#include "base/cbor.h"
#include "base/codec.h"
#include "base/crypto.h"
#include "base/json.h"

namespace kx::webauthn {

namespace {

// Fixed part of authenticator data: rpIdHash, flags, signCount.
constexpr size_t kRpIdHashLen = 32;
// 32 hash bytes, one flags byte and four sign count bytes make 37; with the aaguid and id length
// the attested header is 55 bytes.
constexpr size_t kFixedLen = 37;
constexpr size_t kAaguidLen = 16;
// Fixed part plus aaguid and the two-byte credential id length.
constexpr size_t kAttestedHeaderLen = kFixedLen + kAaguidLen + 2;

// COSE_Key map labels: 1 holds the key type and 3 the algorithm; key types 2 and 3 select the EC2
// and RSA layouts.
constexpr int64_t kLabelKty = 1;
constexpr int64_t kLabelAlg = 3;
constexpr int64_t kKtyEc2 = 2;
constexpr int64_t kKtyRsa = 3;

// The integer a CBOR item stands for, whatever its kind (a non-integer
// item yields its `integer` field, normally 0). Values beyond int64 are
// clamped rather than wrapped, so they can never alias a known number.
int64_t IntegerOf(const cbor::Value& v) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // A negative CBOR item stores n for the value -1-n: stored 0 gives -1, stored 6 gives -7.
  if (v.type == cbor::Value::Type::Negative) {
    return v.integer > kMax ? std::numeric_limits<int64_t>::min()
                            : -1 - static_cast<int64_t>(v.integer);
  }
  return v.integer > kMax ? std::numeric_limits<int64_t>::max()
                          : static_cast<int64_t>(v.integer);
}

// A missing or non-bytes item leaves `out` untouched; an empty byte string is copied but still
// fails.
bool NonEmptyBytes(const cbor::Value* v, std::vector<uint8_t>& out) {
  if (v == nullptr || v->type != cbor::Value::Type::Bytes) return false;
  out = v->bytes;
  return !out.empty();
}

// ParseCoseKey on an item already decoded: the authenticator data holds the
// key as one item among others, and decoding it twice would gain nothing.
bool CoseKeyFromItem(const cbor::Value& map, CoseKey& key) {
  if (map.type != cbor::Value::Type::Map) return false;
  const cbor::Value* kty = map.find(kLabelKty);
  const cbor::Value* alg = map.find(kLabelAlg);
  if (kty == nullptr || alg == nullptr) return false;
  key = CoseKey{};
  // A usual alg such as -7 passes unchanged; a value outside int32 becomes the nearest int32 limit
  // instead of wrapping.
  key.alg = static_cast<int32_t>(std::clamp<int64_t>(IntegerOf(*alg),
                                                     std::numeric_limits<int32_t>::min(),
                                                     std::numeric_limits<int32_t>::max()));
  // `key` was reset above, so the fields of the other key type stay empty.
  switch (IntegerOf(*kty)) {
    case kKtyEc2: {
      // EC2 uses -1 for the curve and -2, -3 for the coordinates; RSA reuses -1 and -2 for n and
      // e.
      const cbor::Value* crv = map.find(int64_t{-1});
      const cbor::Value* x = map.find(int64_t{-2});
      const cbor::Value* y = map.find(int64_t{-3});
      if (crv == nullptr) return false;
      key.crv = IntegerOf(*crv);
      // Both coordinates are copied before the result is combined.
      bool okX = NonEmptyBytes(x, key.x);
      bool okY = NonEmptyBytes(y, key.y);
      return okX && okY;
    }
    case kKtyRsa: {
      bool okN = NonEmptyBytes(map.find(int64_t{-1}), key.n);
      bool okE = NonEmptyBytes(map.find(int64_t{-2}), key.e);
      return okN && okE;
    }
    default:
      return false;
  }
}

}  // namespace

bool ParseAttestationObject(const std::vector<uint8_t>& object, std::vector<uint8_t>& authData,
                            std::string* fmt) {
  cbor::Value root;
  if (!cbor::Decode(object, root) || root.type != cbor::Value::Type::Map) return false;
  const cbor::Value* ad = root.find(std::string_view("authData"));
  if (ad == nullptr || ad->type != cbor::Value::Type::Bytes) return false;
  // The outputs are written only after every check has passed.
  authData = ad->bytes;
  if (fmt != nullptr) {
    const cbor::Value* f = root.find(std::string_view("fmt"));
    *fmt = f != nullptr && f->type == cbor::Value::Type::Text ? f->text : std::string();
  }
  return true;
}

bool ParseAuthenticatorData(const std::vector<uint8_t>& data, AuthenticatorData& out) {
  // With at least 37 bytes, indexes 32 to 36 below are in range.
  if (data.size() < kFixedLen) return false;
  out = AuthenticatorData{};
  out.rpIdHash.assign(data.begin(), data.begin() + kRpIdHashLen);
  out.flags = data[32];
  // Big-endian: bytes 00 00 01 02 give 258.
  out.signCount = (uint32_t{data[33]} << 24) | (uint32_t{data[34]} << 16) |
                  (uint32_t{data[35]} << 8) | uint32_t{data[36]};
  size_t pos = kFixedLen;

  if (out.flags & kFlagAttestedCredential) {
    if (data.size() < kAttestedHeaderLen) return false;
    out.aaguid.assign(data.begin() + kFixedLen, data.begin() + kFixedLen + kAaguidLen);
    // The big-endian id length at offsets 53 and 54: 0x00 0x40 gives 64.
    size_t idLen = (size_t{data[53]} << 8) | data[54];
    // The remaining size is compared instead of adding idLen to the header; the size is at least
    // 55 here, so the subtraction cannot underflow.
    if (idLen < 1 || idLen > kMaxCredentialIdLen || data.size() - kAttestedHeaderLen < idLen) {
      return false;
    }
    pos = kAttestedHeaderLen;
    out.credentialId.assign(data.begin() + pos, data.begin() + pos + idLen);
    pos += idLen;
    cbor::Value item;
    size_t used = 0;
    // This form reports the bytes the key took, so extensions can follow it.
    if (!cbor::Decode(data.data() + pos, data.size() - pos, item, &used)) return false;
    if (!CoseKeyFromItem(item, out.credentialPublicKey)) return false;
    out.hasAttestedCredential = true;
    pos += used;
  }

  if (out.flags & kFlagExtensions) {
    // The extensions are not examined, only required to be one whole item.
    cbor::Value item;
    size_t used = 0;
    // A set extensions flag with no byte left is refused.
    if (pos >= data.size() || !cbor::Decode(data.data() + pos, data.size() - pos, item, &used)) {
      return false;
    }
    pos += used;
  }
  // 37 bytes with no flags pass; a 38th byte makes the parse fail.
  return pos == data.size();
}

bool ParseCoseKey(const std::vector<uint8_t>& cbor, CoseKey& key) {
  cbor::Value map;
  return cbor::Decode(cbor, map) && CoseKeyFromItem(map, key);
}

bool VerifyClientData(const std::vector<uint8_t>& clientData, std::string_view expectedType,
                      const std::vector<uint8_t>& expectedChallenge,
                      std::string_view expectedOrigin, std::string* message) {
  auto fail = [message](const char* text) {
    if (message != nullptr) *message = text;
    return false;
  };
  json::Value v;
  // The bytes are viewed as text without copying.
  std::string_view text(reinterpret_cast<const char*>(clientData.data()), clientData.size());
  if (!json::Parse(text, v) || v.type != json::Value::Type::Object) {
    return fail("clientData is not JSON");
  }
  // A missing or non-text field reads as "" and fails unless "" is expected.
  if (v.get("type").asString("") != expectedType) return fail("clientData type mismatch");
  std::vector<uint8_t> challenge;
  if (!Base64Decode(v.get("challenge").asString(""), challenge)) {
    return fail("clientData challenge is not base64url");
  }
  // Compared in constant time, so the time taken does not depend on where the bytes first differ.
  if (!ConstantTimeEqual(challenge, expectedChallenge)) {
    return fail("clientData challenge mismatch");
  }
  if (v.get("origin").asString("") != expectedOrigin) return fail("clientData origin mismatch");
  // A missing crossOrigin counts as false; only a true value is refused.
  if (v.get("crossOrigin").asBool(false)) return fail("crossOrigin not allowed");
  return true;
}

std::string MakeClientDataJson(std::string_view type, const std::vector<uint8_t>& challenge,
                               std::string_view origin, bool crossOrigin) {
  json::Value v(json::Value::Type::Object);
  v.set("type", json::Value(std::string(type)));
  v.set("challenge", json::Value(Base64UrlEncode(challenge)));
  v.set("origin", json::Value(std::string(origin)));
  v.set("crossOrigin", json::Value(crossOrigin));
  return v.dump(-1);
}

std::vector<uint8_t> SignedData(const std::vector<uint8_t>& authData,
                                const std::vector<uint8_t>& clientData) {
  // The 32-byte hash is appended, so 37 bytes of authData give 69.
  std::vector<uint8_t> out = authData;
  std::vector<uint8_t> hash = Sha256(clientData);
  out.insert(out.end(), hash.begin(), hash.end());
  return out;
}

}  // namespace kx::webauthn
