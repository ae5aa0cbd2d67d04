/*
 * Tests the WebAuthn parsers and checks. They build authenticator data, COSE keys and attestation
 * objects byte by byte from small CBOR helpers, then check that the parsers read each field and
 * refuse each malformed length, type or trailing byte. The helpers nest: Ec2KeyCbor uses
 * CborBytes, Attested supplies the `rest` that AuthData appends, and Cat joins the pieces. Further
 * tests cover client data JSON, both as written and as verified, and a full signature round trip
 * with a freshly generated P-256 key.
 */
#include "cloud/trust/webauthn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/codec.h"
#include "base/crypto.h"
#include "cloud/trust/org_key.h"

namespace kx::webauthn {
namespace {

using Bytes = std::vector<uint8_t>;

// Joins the parts in the order given, so raw header bytes and helper outputs can be spliced into
// one buffer.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// CBOR byte string header plus content (lengths below 256).
Bytes CborBytes(const Bytes& v) {
  // Below 24 the length fits in the initial byte, so three bytes get header 0x43. From 24 up, 0x58
  // is followed by one length byte, so the 32-byte kX gets 0x58 0x20.
  Bytes out = v.size() < 24 ? Bytes{static_cast<uint8_t>(0x40 + v.size())}
                            : Bytes{0x58, static_cast<uint8_t>(v.size())};
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

// COSE_Key {1: 2, 3: alg, -1: 1, -2: x, -3: y}; alg is the encoded item,
// -7 unless given.
Bytes Ec2KeyCbor(const Bytes& x, const Bytes& y, const Bytes& alg = {0x26}) {
  // The 0xa5 header announces five pairs, so any `alg` override must be exactly one complete CBOR
  // item or the map goes out of step.
  return Cat({{0xa5, 0x01, 0x02, 0x03}, alg, {0x20, 0x01, 0x21}, CborBytes(x), {0x22},
              CborBytes(y)});
}

// Different fill bytes let the tests tell a swapped x and y apart.
const Bytes kX(32, 0x11);
const Bytes kY(32, 0x22);

// Authenticator data: rpIdHash 0xAA.., the flags, signCount 0x01020304,
// then `rest` as given.
Bytes AuthData(uint8_t flags, const Bytes& rest = {}) {
  // The fixed part is 32 + 1 + 4 = 37 bytes, which is why the 36-byte case is one short.
  return Cat({Bytes(32, 0xaa), {flags, 0x01, 0x02, 0x03, 0x04}, rest});
}

// aaguid 0xCC.., the credential id length as written, the id bytes, the key.
Bytes Attested(size_t idLenField, size_t idBytes, const Bytes& key) {
  // The written length and the bytes actually supplied are separate arguments, so a test can make
  // them disagree. The length goes out big-endian in two bytes, so 1024 becomes 0x04 0x00.
  return Cat({Bytes(16, 0xcc),
              {static_cast<uint8_t>(idLenField >> 8), static_cast<uint8_t>(idLenField)},
              Bytes(idBytes, 0xdd), key});
}

TEST(AuthenticatorData, ReadsFields) {
  AuthenticatorData ad;
  // Flags 0x45 include the bit that the bounds cases call the attested flag (0x41 there), so the
  // key after the id is parsed.
  ASSERT_TRUE(ParseAuthenticatorData(AuthData(0x45, Attested(3, 3, Ec2KeyCbor(kX, kY))), ad));
  EXPECT_EQ(ad.rpIdHash, Bytes(32, 0xaa));
  EXPECT_EQ(ad.flags, 0x45);
  EXPECT_EQ(ad.signCount, 0x01020304u);
  EXPECT_EQ(ad.aaguid, Bytes(16, 0xcc));
  EXPECT_EQ(ad.credentialId, Bytes(3, 0xdd));
  EXPECT_TRUE(ad.hasAttestedCredential);
  EXPECT_EQ(ad.credentialPublicKey.alg, kAlgEs256);
  EXPECT_EQ(ad.credentialPublicKey.crv, kCrvP256);
  EXPECT_EQ(ad.credentialPublicKey.x, kX);
  EXPECT_EQ(ad.credentialPublicKey.y, kY);

  // A reused record is reset: no credential left over from the last parse.
  ASSERT_TRUE(ParseAuthenticatorData(AuthData(0x01), ad));
  // This second parse has no attested credential, so each credential field must come back empty
  // rather than keep the previous values.
  EXPECT_FALSE(ad.hasAttestedCredential);
  EXPECT_TRUE(ad.credentialId.empty());
  EXPECT_TRUE(ad.aaguid.empty());
  EXPECT_TRUE(ad.credentialPublicKey.x.empty());
}

// Each case must parse or fail exactly as `ok` says. The cases show that every byte must be
// consumed, that the id length must be between 1 and 1023, and that extensions must be one
// well-formed CBOR item ending the data.
TEST(AuthenticatorData, BoundsEveryLength) {
  Bytes key = Ec2KeyCbor(kX, kY);
  Bytes emptyMap = {0xa0};
  struct {
    const char* name;
    Bytes data;
    bool ok;
  } cases[] = {
      {"fixed part only", AuthData(0x01), true},
      {"36 bytes", Bytes(36, 0), false},
      {"a trailing byte", AuthData(0x01, {0x00}), false},
      {"credential id length 0", AuthData(0x41, Attested(0, 0, key)), false},
      {"credential id length 1024", AuthData(0x41, Attested(1024, 1024, key)), false},
      {"credential id length 1023", AuthData(0x41, Attested(1023, 1023, key)), true},
      {"data ends inside the credential id", AuthData(0x41, Attested(40, 39, {})), false},
      {"attested flag but no aaguid", AuthData(0x41, Bytes(10, 0xcc)), false},
      {"no key after the id", AuthData(0x41, Attested(4, 4, {})), false},
      {"key cut short", AuthData(0x41, Attested(4, 4, Bytes(key.begin(), key.end() - 1))), false},
      {"key then a stray byte", AuthData(0x41, Cat({Attested(4, 4, key), emptyMap})), false},
      {"key then extensions", AuthData(0xc1, Cat({Attested(4, 4, key), emptyMap})), true},
      {"extension flag, nothing after key", AuthData(0xc1, Attested(4, 4, key)), false},
      {"extensions then a stray byte",
       AuthData(0xc1, Cat({Attested(4, 4, key), emptyMap, {0x00}})), false},
      {"extensions without credential", AuthData(0x81, emptyMap), true},
      {"extension item malformed", AuthData(0x81, {0xa1, 0x01}), false},
      {"credential key not a COSE_Key", AuthData(0x41, Attested(4, 4, {0x01})), false},
  };
  // A fresh record for each case keeps one case's fields from leaking into the next.
  for (const auto& c : cases) {
    AuthenticatorData ad;
    EXPECT_EQ(ParseAuthenticatorData(c.data, ad), c.ok) << c.name;
  }
}

TEST(CoseKeyCbor, ReadsEc2AndRsaKeys) {
  CoseKey key;
  // {1: 3, 3: -257, -1: n, -2: e}
  ASSERT_TRUE(ParseCoseKey(Cat({{0xa4, 0x01, 0x03, 0x03, 0x39, 0x01, 0x00, 0x20},
                                CborBytes({0xc1, 0x02}), {0x21}, CborBytes({0x01, 0x00, 0x01})}),
                           key));
  // In an RSA key the n and e fields fill while x stays empty.
  EXPECT_EQ(key.alg, kAlgRs256);
  EXPECT_EQ(key.n, (Bytes{0xc1, 0x02}));
  EXPECT_EQ(key.e, (Bytes{0x01, 0x00, 0x01}));
  EXPECT_TRUE(key.x.empty());

  // Labels written as wider integer encodings are the same labels.
  Bytes wide = Cat({{0xa5, 0x18, 0x01, 0x02, 0x18, 0x03, 0x38, 0x06, 0x38, 0x00, 0x02, 0x38, 0x01},
                    CborBytes(kX), {0x38, 0x02}, CborBytes(kY)});
  // The same labels in longer integer encodings must give the same key as the short forms.
  ASSERT_TRUE(ParseCoseKey(wide, key));
  EXPECT_EQ(key.alg, -7);
  EXPECT_EQ(key.crv, 2);
  EXPECT_EQ(key.x, kX);

  // An "alg" beyond 32 bits, or beyond 64, saturates: truncated or wrapped,
  // these would read as -7 (ES256).
  struct {
    const char* name;
    Bytes alg;
    int32_t value;
  } algs[] = {
      {"-7", {0x26}, -7},
      {"2^32 - 7", {0x1a, 0xff, 0xff, 0xff, 0xf9}, 2147483647},
      {"2^64 - 7", {0x1b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xf9}, 2147483647},
  };
  // Each alg encoding is spliced into an otherwise valid EC2 key. Values too large for int32 must
  // read as 2147483647, never as a wrapped -7.
  for (const auto& a : algs) {
    CoseKey ec2;
    ASSERT_TRUE(ParseCoseKey(Ec2KeyCbor(kX, kY, a.alg), ec2)) << a.name;
    EXPECT_EQ(ec2.alg, a.value) << a.name;
  }
}

// Every case here must fail, whether the map is wrong, a member is missing or has the wrong type,
// or the input is not a map at all.
TEST(CoseKeyCbor, RefusesUnusableKeys) {
  struct {
    const char* name;
    Bytes cbor;
  } cases[] = {
      {"empty x", Ec2KeyCbor({}, kY)},
      // -2^64 + 2 wrapped would read as 2 (EC2).
      {"kty -2^64 + 2",
       Cat({{0xa5, 0x01, 0x3b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfd, 0x03, 0x26, 0x20,
             0x01, 0x21},
            CborBytes(kX), {0x22}, CborBytes(kY)})},
      {"kty 1 (OKP)", Cat({{0xa4, 0x01, 0x01, 0x03, 0x27, 0x20, 0x06, 0x21}, CborBytes(kX)})},
      {"no alg", Cat({{0xa4, 0x01, 0x02, 0x20, 0x01, 0x21}, CborBytes(kX), {0x22}, CborBytes(kY)})},
      {"no crv", Cat({{0xa4, 0x01, 0x02, 0x03, 0x26, 0x21}, CborBytes(kX), {0x22}, CborBytes(kY)})},
      {"y as text", Cat({{0xa5, 0x01, 0x02, 0x03, 0x26, 0x20, 0x01, 0x21}, CborBytes(kX),
                         {0x22, 0x61, 0x79}})},
      {"RSA without e", Cat({{0xa3, 0x01, 0x03, 0x03, 0x38, 0x24, 0x20}, CborBytes({0x01})})},
      {"an array", {0x82, 0x01, 0x02}},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    CoseKey key;
    EXPECT_FALSE(ParseCoseKey(c.cbor, key)) << c.name;
  }
}

// `fmt` starts as "kept". On failure it must stay untouched; on success it is set to "" when the
// fmt member is missing or is not text.
TEST(AttestationObject, FindsAuthDataAndFormat) {
  Bytes authData = AuthData(0x01);
  const Bytes fmtNone = {0x63, 'f', 'm', 't', 0x64, 'n', 'o', 'n', 'e'};
  const Bytes attStmt = {0x67, 'a', 't', 't', 'S', 't', 'm', 't', 0xa0};
  const Bytes authKey = {0x68, 'a', 'u', 't', 'h', 'D', 'a', 't', 'a'};
  struct {
    const char* name;
    Bytes object;
    bool ok;
    const char* fmt;
  } cases[] = {
      {"full object", Cat({{0xa3}, fmtNone, attStmt, authKey, CborBytes(authData)}), true, "none"},
      {"no fmt", Cat({{0xa1}, authKey, CborBytes(authData)}), true, ""},
      {"fmt not text", Cat({{0xa2, 0x63, 'f', 'm', 't', 0x01}, authKey, CborBytes(authData)}),
       true, ""},
      {"trailing bytes ignored", Cat({{0xa1}, authKey, CborBytes(authData), {0xff}}), true, ""},
      {"authData as text", Cat({{0xa1}, authKey, {0x62, 'h', 'i'}}), false, "kept"},
      {"no authData", Cat({{0xa1}, fmtNone}), false, "kept"},
      {"an array", Cat({{0x81}, CborBytes(authData)}), false, "kept"},
      {"nothing", {}, false, "kept"},
  };
  for (const auto& c : cases) {
    Bytes out;
    std::string fmt = "kept";
    // ASSERT stops the loop before `out` is compared when the result itself is wrong.
    ASSERT_EQ(ParseAttestationObject(c.object, out, &fmt), c.ok) << c.name;
    EXPECT_EQ(fmt, c.fmt) << c.name;
    if (c.ok) {
      EXPECT_EQ(out, authData) << c.name;
    }
  }
  Bytes out;
  // The format pointer is optional; leaving it out must not change success.
  EXPECT_TRUE(ParseAttestationObject(cases[0].object, out));  // format not wanted
}

TEST(ClientData, WritesMembersInOrder) {
  // Members come out in a fixed order, and the challenge is base64url without padding: {0xfb,
  // 0xff} becomes "-_8".
  EXPECT_EQ(MakeClientDataJson("webauthn.create", {0xfb, 0xff}, "https://hub.example", false),
            R"({"type":"webauthn.create","challenge":"-_8","origin":"https://hub.example",)"
            R"("crossOrigin":false})");
}

// The message is written only on failure, so "untouched" surviving shows that a passing check left
// it alone. Standard base64 with padding is accepted, and crossOrigin fails when true or when it
// is a nonzero number.
TEST(ClientData, ChecksTypeChallengeAndOrigin) {
  const Bytes challenge = {0xfb, 0xff, 0x00, 0x10};
  const std::string origin = "https://hub.example";
  auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  std::string good = MakeClientDataJson("webauthn.create", challenge, origin, false);
  const char* ok = "";
  struct {
    const char* name;
    std::string json;
    const char* message;  // "" when the check passes
  } cases[] = {
      {"as made", good, ok},
      {"challenge in standard base64 with fill",
       R"({"type":"webauthn.create","challenge":"+/8AEA==","origin":"https://hub.example"})", ok},
      {"extra members ignored",
       R"({"tokenBinding":1,"type":"webauthn.create","challenge":"-_8AEA",)"
       R"("origin":"https://hub.example","crossOrigin":0})", ok},
      {"an array", "[" + good + "]", "clientData is not JSON"},
      {"not JSON at all", "type=webauthn.create", "clientData is not JSON"},
      {"wrong type", MakeClientDataJson("webauthn.get", challenge, origin, false),
       "clientData type mismatch"},
      {"challenge not base64",
       R"({"type":"webauthn.create","challenge":"-_8A.A","origin":"https://hub.example"})",
       "clientData challenge is not base64url"},
      {"challenge one byte short",
       MakeClientDataJson("webauthn.create", Bytes(challenge.begin(), challenge.end() - 1), origin,
                          false),
       "clientData challenge mismatch"},
      {"origin with a final slash",
       MakeClientDataJson("webauthn.create", challenge, origin + "/", false),
       "clientData origin mismatch"},
      {"cross origin", MakeClientDataJson("webauthn.create", challenge, origin, true),
       "crossOrigin not allowed"},
      {"cross origin as a number",
       R"({"type":"webauthn.create","challenge":"-_8AEA","origin":"https://hub.example",)"
       R"("crossOrigin":2})",
       "crossOrigin not allowed"},
  };
  for (const auto& c : cases) {
    // The sentinel detects whether the function wrote the message on a pass.
    std::string message = "untouched";
    bool passed = VerifyClientData(text(c.json), "webauthn.create", challenge, origin, &message);
    // An empty expected message marks a case that must pass.
    EXPECT_EQ(passed, *c.message == '\0') << c.name;
    EXPECT_EQ(message, passed ? "untouched" : c.message) << c.name;
  }
  // The message pointer may be omitted, and a failure must still be reported.
  EXPECT_FALSE(VerifyClientData(text("[]"), "webauthn.create", challenge, origin));
}

// This is a round trip. The public key of a generated pair goes through its COSE CBOR form into
// authenticator data, and the key parsed back out must verify what the private key signed.
TEST(Assertion, CredentialKeyFromAuthenticatorDataVerifiesSignedData) {
  // A software authenticator: a P-256 key whose COSE form goes into the
  // attested credential, then signs authenticator data || SHA-256(client
  // data) as an assertion does.
  cloud::SigningKeyPem pair;
  std::string err;
  ASSERT_TRUE(cloud::GenerateSigningKey(pair, err)) << err;
  CoseKey generated;
  ASSERT_TRUE(CoseKeyFromJson(pair.publicKey, generated));
  // Flags 0x41 mark an attested credential, so ParseAuthenticatorData reads the generated x and y
  // back as credentialPublicKey.
  Bytes authData = AuthData(0x41, Attested(4, 4, Ec2KeyCbor(generated.x, generated.y)));
  AuthenticatorData ad;
  ASSERT_TRUE(ParseAuthenticatorData(authData, ad));

  std::string client = MakeClientDataJson("webauthn.get", {1, 2, 3}, "https://hub.example", false);
  Bytes clientBytes(client.begin(), client.end());
  Bytes signedData = SignedData(authData, clientBytes);
  // The signed data is the authenticator data followed by the 32-byte SHA-256 of the client data,
  // so the length grows by exactly 32.
  ASSERT_EQ(signedData.size(), authData.size() + 32);
  Bytes hash = Sha256(clientBytes);
  // The last 32 bytes must be that hash, which also confirms the order of the two parts.
  EXPECT_TRUE(std::equal(hash.begin(), hash.end(), signedData.end() - 32));

  std::string sigText;
  ASSERT_TRUE(cloud::SignEs256(std::string(signedData.begin(), signedData.end()),
                               pair.privateKeyPem, "", sigText, err))
      << err;
  Bytes sig;
  // SignEs256 returns its signature as base64 text, so it is decoded before verify gets the raw
  // bytes.
  ASSERT_TRUE(Base64Decode(sigText, sig));
  EXPECT_TRUE(ad.credentialPublicKey.verify(signedData, sig));
  // Flipping one bit in the final hash byte must make verification fail, showing that the
  // signature covers the whole buffer.
  signedData.back() ^= 0x01;
  EXPECT_FALSE(ad.credentialPublicKey.verify(signedData, sig));
}

}  // namespace
}  // namespace kx::webauthn
