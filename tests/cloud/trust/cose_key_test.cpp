// Signature fixtures in data/ were made with the openssl command-line tool
// by data/make_fixtures.sh.
#include "cloud/trust/cose_key.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kx::webauthn {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadFixture(const std::string& name) {
  std::ifstream in(std::string(KX_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes BnBytes(const EVP_PKEY* pkey, const char* param) {
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(pkey, param, &bn), 1) << param;
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

// The COSE form of a public key PEM, read with the library directly so the
// fixtures do not depend on the code under test.
CoseKey KeyFromPem(const std::string& name, int32_t alg) {
  Bytes pem = ReadFixture(name);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* pkey = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EXPECT_NE(pkey, nullptr) << name;
  CoseKey key;
  key.alg = alg;
  if (EVP_PKEY_get_base_id(pkey) == EVP_PKEY_EC) {
    char group[64] = {0};
    EVP_PKEY_get_group_name(pkey, group, sizeof group, nullptr);
    key.crv = std::string(group) == "prime256v1" ? kCrvP256
              : std::string(group) == "secp384r1" ? kCrvP384
                                                  : kCrvP521;
    key.x = BnBytes(pkey, OSSL_PKEY_PARAM_EC_PUB_X);
    key.y = BnBytes(pkey, OSSL_PKEY_PARAM_EC_PUB_Y);
  } else {
    key.n = BnBytes(pkey, OSSL_PKEY_PARAM_RSA_N);
    key.e = BnBytes(pkey, OSSL_PKEY_PARAM_RSA_E);
  }
  EVP_PKEY_free(pkey);
  return key;
}

TEST(CoseKeyJson, WritesMembersInFixedOrder) {
  CoseKey ec;
  ec.crv = kCrvP256;
  ec.x = {0xfb, 0xff};
  ec.y = {0x01};
  CoseKey rsa;
  rsa.alg = kAlgRs256;
  rsa.n = {0x01, 0x02, 0x03};
  rsa.e = {0x01, 0x00, 0x01};
  struct {
    const char* name;
    CoseKey key;
    const char* json;
  } cases[] = {
      {"EC2 in URL alphabet, no fill", ec, R"({"alg":-7,"kty":"EC2","crv":1,"x":"-_8","y":"AQ"})"},
      {"RSA", rsa, R"({"alg":-257,"kty":"RSA","n":"AQID","e":"AQAB"})"},
      {"empty key", CoseKey{}, R"({"alg":-7})"},
  };
  for (const auto& c : cases) EXPECT_EQ(CoseKeyToJson(c.key), c.json) << c.name;
}

TEST(CoseKeyJson, ReadsBackWhatItWrites) {
  CoseKey ec = KeyFromPem("ec384.pub.pem", kAlgEs256);
  CoseKey rsa = KeyFromPem("rsa.pub.pem", kAlgPs256);
  for (const CoseKey& key : {ec, rsa}) {
    CoseKey back;
    ASSERT_TRUE(CoseKeyFromJson(CoseKeyToJson(key), back));
    EXPECT_EQ(back.alg, key.alg);
    EXPECT_EQ(back.crv, key.crv);
    EXPECT_EQ(back.x, key.x);
    EXPECT_EQ(back.y, key.y);
    EXPECT_EQ(back.n, key.n);
    EXPECT_EQ(back.e, key.e);
  }
}

TEST(CoseKeyJson, ReadsLeniently) {
  CoseKey key;
  // Standard alphabet with fill reads as the URL form does.
  ASSERT_TRUE(CoseKeyFromJson(R"({"kty":"EC2","x":"+/8=","y":"AQ=="})", key));
  EXPECT_EQ(key.x, (Bytes{0xfb, 0xff}));
  EXPECT_EQ(key.y, (Bytes{0x01}));
  EXPECT_EQ(key.alg, kAlgEs256) << "missing alg defaults to ES256";
  EXPECT_EQ(key.crv, kCrvP256) << "missing EC2 crv defaults to P-256";
  ASSERT_TRUE(CoseKeyFromJson(R"({"alg":-8,"kty":"EC2","crv":7,"x":"AQ","y":"AQ"})", key));
  EXPECT_EQ(key.alg, kAlgEdDsa) << "unknown values are held";
  EXPECT_EQ(key.crv, 7);
}

TEST(CoseKeyJson, RefusesMalformedKeys) {
  const char* cases[] = {
      R"({"alg":-8,"kty":"OKP","crv":6,"x":"AQ"})",  // EdDSA key type
      R"({"kty":"ec2","x":"AQ","y":"AQ"})",           // kty is case-sensitive
      R"({"x":"AQ","y":"AQ"})",                       // no kty
      R"({"kty":"EC2","x":"AQ","y":""})",             // empty y
      R"({"kty":"EC2","x":"AQ"})",                    // missing y
      R"({"kty":"EC2","x":"A.","y":"AQ"})",           // x not base64
      R"({"kty":"RSA","n":"AQID"})",                  // missing e
      R"([{"kty":"EC2","x":"AQ","y":"AQ"}])",         // not an object
      R"({"kty":"EC2","x":"AQ","y":"AQ")",            // not JSON
  };
  for (const char* text : cases) {
    CoseKey key;
    EXPECT_FALSE(CoseKeyFromJson(text, key)) << text;
  }
}

TEST(CoseKeyVerify, AcceptsSignaturesMadeByOpenssl) {
  struct {
    const char* pub;
    int32_t alg;
    const char* sig;
  } cases[] = {
      {"ec256.pub.pem", kAlgEs256, "ec256.sig.der"}, {"ec256.pub.pem", kAlgEs256, "ec256.sig.raw"},
      {"ec384.pub.pem", kAlgEs256, "ec384.sig.der"}, {"ec384.pub.pem", kAlgEs256, "ec384.sig.raw"},
      {"ec521.pub.pem", kAlgEs256, "ec521.sig.der"}, {"ec521.pub.pem", kAlgEs256, "ec521.sig.raw"},
      {"rsa.pub.pem", kAlgRs256, "rs256.sig"},       {"rsa.pub.pem", kAlgRs384, "rs384.sig"},
      {"rsa.pub.pem", kAlgRs512, "rs512.sig"},       {"rsa.pub.pem", kAlgPs256, "ps256.sig"},
  };
  Bytes msg = ReadFixture("msg.txt");
  Bytes tampered = msg;
  tampered[0] ^= 0x01;
  ASSERT_LT(KeyFromPem("ec521.pub.pem", kAlgEs256).x.size(), 66u)
      << "fixture must hold a short P-521 x that the verifier pads";
  for (const auto& c : cases) {
    CoseKey key = KeyFromPem(c.pub, c.alg);
    Bytes sig = ReadFixture(c.sig);
    EXPECT_TRUE(key.verify(msg, sig)) << c.sig;
    EXPECT_FALSE(key.verify(tampered, sig)) << c.sig << " over a changed message";
  }
}

TEST(CoseKeyVerify, RsaSignatureCountsOnlyUnderItsOwnAlgorithm) {
  Bytes msg = ReadFixture("msg.txt");
  struct {
    int32_t alg;
    const char* sig;
  } cases[] = {
      {kAlgPs256, "rs256.sig"}, {kAlgRs256, "ps256.sig"}, {kAlgRs384, "rs256.sig"},
      {kAlgPs256, "ps256-maxsalt.sig"},  // PSS salt must be the digest length
      {kAlgEs256, "rs256.sig"}, {kAlgEdDsa, "rs256.sig"}, {-65535, "rs256.sig"},
  };
  for (const auto& c : cases) {
    CoseKey key = KeyFromPem("rsa.pub.pem", c.alg);
    EXPECT_FALSE(key.verify(msg, ReadFixture(c.sig))) << c.sig << " under alg " << c.alg;
  }
}

TEST(CoseKeyVerify, RefusesEdDsa) {
  Bytes msg = ReadFixture("msg.txt");
  Bytes sig = ReadFixture("ed25519.sig");
  // The refusal must not be a bad fixture: the library accepts it.
  Bytes pem = ReadFixture("ed25519.pub.pem");
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* pkey = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(pkey, nullptr);
  EXPECT_TRUE(DigestVerify(pkey, nullptr, msg, sig, false));
  Bytes raw(32);
  size_t rawLen = raw.size();
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(pkey, raw.data(), &rawLen), 1);
  EVP_PKEY_free(pkey);

  CoseKey ed;
  ed.alg = kAlgEdDsa;
  ed.crv = 6;
  ed.x = raw;
  EXPECT_FALSE(ed.verify(msg, sig));
  // alg -8 is refused even on a key and signature that are otherwise good.
  CoseKey ec = KeyFromPem("ec256.pub.pem", kAlgEdDsa);
  EXPECT_FALSE(ec.verify(msg, ReadFixture("ec256.sig.der")));
}

// Rebuilds a DER ECDSA signature from fixed-size r || s with the INTEGERs
// padded by `extraZeros` leading zero bytes.
Bytes Der(const Bytes& rs, size_t extraZeros) {
  Bytes body;
  for (size_t half = 0; half < 2; ++half) {
    Bytes v(extraZeros, 0);
    v.insert(v.end(), rs.begin() + half * rs.size() / 2, rs.begin() + (half + 1) * rs.size() / 2);
    body.push_back(0x02);
    body.push_back(static_cast<uint8_t>(v.size()));
    body.insert(body.end(), v.begin(), v.end());
  }
  Bytes der = {0x30, static_cast<uint8_t>(body.size())};
  der.insert(der.end(), body.begin(), body.end());
  return der;
}

TEST(CoseKeyVerify, ReadsEcdsaSignatureForms) {
  Bytes msg = ReadFixture("msg.txt");
  Bytes der = ReadFixture("ec256.sig.der");
  Bytes raw = ReadFixture("ec256.sig.raw");
  ASSERT_EQ(der[3], 0x21) << "fixture must hold an r with a leading zero byte";
  CoseKey key = KeyFromPem("ec256.pub.pem", kAlgEs256);

  Bytes appended = der;
  appended.push_back(0x00);
  Bytes wrongSeqLen = der;
  wrongSeqLen[1] -= 1;
  Bytes trailerInside = appended;  // the SEQUENCE holds a byte after s
  trailerInside[1] += 1;
  Bytes rawShort(raw.begin(), raw.end() - 1);
  Bytes rawLong = raw;
  rawLong.push_back(0x00);
  Bytes swapped(raw.begin() + 32, raw.end());
  swapped.insert(swapped.end(), raw.begin(), raw.begin() + 32);
  struct {
    const char* name;
    Bytes sig;
    bool ok;
  } cases[] = {
      {"DER with a leading-zero INTEGER", der, true},
      {"raw r||s", raw, true},
      {"non-minimal DER, two extra zero bytes per INTEGER", Der(raw, 2), true},
      {"DER with one byte appended", appended, false},
      {"DER with a wrong SEQUENCE length", wrongSeqLen, false},
      {"DER with a byte after s inside the SEQUENCE", trailerInside, false},
      {"raw one byte short", rawShort, false},
      {"raw one byte long", rawLong, false},
      {"raw with r and s swapped", swapped, false},
      {"one byte", Bytes{0x30}, false},
      {"empty", Bytes{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(key.verify(msg, c.sig), c.ok) << c.name;
}

TEST(CoseKeyVerify, ChecksThePublicKeyBeforeTheSignature) {
  Bytes msg = ReadFixture("msg.txt");
  Bytes sig = ReadFixture("ec256.sig.der");
  CoseKey good = KeyFromPem("ec256.pub.pem", kAlgEs256);
  ASSERT_TRUE(good.verify(msg, sig));

  CoseKey offCurve = good;
  offCurve.y.back() ^= 0x01;
  CoseKey longX = good;
  longX.x.insert(longX.x.begin(), 0x00);  // 33 bytes, even if only a zero
  CoseKey noY = good;
  noY.y.clear();
  CoseKey wrongCurve = good;
  wrongCurve.crv = kCrvP384;
  CoseKey noCurve = good;
  noCurve.crv = 0;
  CoseKey empty;
  struct {
    const char* name;
    const CoseKey& key;
  } cases[] = {
      {"point not on the curve", offCurve}, {"33-byte x", longX},
      {"empty y", noY},                     {"P-256 point read as P-384", wrongCurve},
      {"no curve", noCurve},                {"empty key", empty},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.key.verify(msg, sig)) << c.name;
}

TEST(CoseKeyVerify, LeavesNoLibraryErrorBehind) {
  // A refused key queues library errors; a later failure on this thread
  // must not be reported with their text.
  CoseKey offCurve = KeyFromPem("ec256.pub.pem", kAlgEs256);
  offCurve.y.back() ^= 0x01;
  CoseKey rsa = KeyFromPem("rsa.pub.pem", kAlgRs256);
  Bytes msg = ReadFixture("msg.txt");
  ERR_clear_error();
  EXPECT_FALSE(offCurve.verify(msg, ReadFixture("ec256.sig.der")));
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_FALSE(rsa.verify(msg, Bytes(7, 0x01)));
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
}  // namespace kx::webauthn
