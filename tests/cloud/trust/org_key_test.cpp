// Key and signature fixtures in data/ were made with the openssl
// command-line tool by data/make_fixtures.sh.
#include "cloud/trust/org_key.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evperr.h>
#include <openssl/pem.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/codec.h"
#include "base/crypto.h"
#include "cloud/trust/cose_key.h"

namespace kx::cloud {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kUnreadable = "the private key PEM could not be read (wrong password?)";

std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(KX_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

SigningKeyPem Generate() {
  SigningKeyPem key;
  std::string err;
  EXPECT_TRUE(GenerateSigningKey(key, err)) << err;
  return key;
}

// A base64url DER signature as fixed-size r || s.
Bytes DerToRaw(const std::string& signature) {
  Bytes der;
  EXPECT_TRUE(Base64Decode(signature, der));
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  EXPECT_NE(sig, nullptr);
  Bytes raw(64);
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + 32, 32);
  ECDSA_SIG_free(sig);
  return raw;
}

TEST(OrgKey, GeneratesP256KeyWithIdAndPems) {
  SigningKeyPem key = Generate();
  webauthn::CoseKey cose;
  ASSERT_TRUE(webauthn::CoseKeyFromJson(key.publicKey, cose));
  EXPECT_EQ(cose.alg, webauthn::kAlgEs256);
  EXPECT_EQ(cose.crv, webauthn::kCrvP256);
  EXPECT_EQ(cose.x.size(), 32u);
  EXPECT_EQ(cose.y.size(), 32u);
  EXPECT_EQ(webauthn::CoseKeyToJson(cose), key.publicKey) << "members in fixed order";

  Bytes digest = Sha256(key.publicKey);
  EXPECT_EQ(key.kid, HexEncode(digest.data(), 8, false));
  EXPECT_EQ(key.kid.size(), 16u);

  EXPECT_TRUE(StartsWith(key.privateKeyPem, "-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_TRUE(StartsWith(key.publicKeyPem, "-----BEGIN PUBLIC KEY-----\n"));
  std::string cose2, err;
  ASSERT_TRUE(PublicKeyFromPem(key.privateKeyPem, "", cose2, err)) << err;
  EXPECT_EQ(cose2, key.publicKey);

  // The public PEM holds the same key.
  BIO* bio = BIO_new_mem_buf(key.publicKeyPem.data(), static_cast<int>(key.publicKeyPem.size()));
  EVP_PKEY* pub = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(pub, nullptr);
  std::string cose3;
  EXPECT_TRUE(PublicKeyToCose(pub, cose3, err)) << err;
  EXPECT_EQ(cose3, key.publicKey);
  EVP_PKEY_free(pub);

  EXPECT_NE(Generate().kid, key.kid);
}

TEST(OrgKey, KeyIdIsDigestOfTheText) {
  EXPECT_EQ(KeyId(""), "e3b0c44298fc1c14");  // SHA-256 of nothing
}

TEST(OrgKey, SignsAndVerifiesManifestText) {
  SigningKeyPem key = Generate();
  SigningKeyPem other = Generate();
  const std::string text = R"({"gateId":"00112233445566778899aabbccddeeff","version":7})";
  std::string sig, err;
  ASSERT_TRUE(SignEs256(text, key.privateKeyPem, "", sig, err)) << err;
  EXPECT_EQ(sig.find_first_of("+/="), std::string::npos) << "base64url without fill";

  Bytes raw = DerToRaw(sig);
  Bytes der;
  ASSERT_TRUE(Base64Decode(sig, der));
  std::string changed = text;
  changed[10] ^= 0x01;
  struct {
    const char* name;
    std::string text, cose, sig;
    bool ok;
  } cases[] = {
      {"as signed", text, key.publicKey, sig, true},
      {"standard base64 with fill", text, key.publicKey, Base64Encode(der), true},
      {"raw r||s", text, key.publicKey, Base64UrlEncode(raw), true},
      {"one byte of the text changed", changed, key.publicKey, sig, false},
      {"another organisation's key", text, other.publicKey, sig, false},
  };
  for (const auto& c : cases) EXPECT_EQ(VerifyEs256(c.text, c.cose, c.sig), c.ok) << c.name;
}

TEST(OrgKey, VerifyRefusesWhatIsNotAnEs256Signature) {
  SigningKeyPem key = Generate();
  std::string sig, err;
  ASSERT_TRUE(SignEs256("x", key.privateKeyPem, "", sig, err)) << err;
  webauthn::CoseKey cose;
  ASSERT_TRUE(webauthn::CoseKeyFromJson(key.publicKey, cose));
  webauthn::CoseKey p384 = cose;
  p384.crv = webauthn::kCrvP384;
  webauthn::CoseKey rs256 = cose;
  rs256.alg = webauthn::kAlgRs256;
  struct {
    const char* name;
    std::string cose, sig;
  } cases[] = {
      {"empty signature", key.publicKey, ""},
      {"signature not base64", key.publicKey, "MEUC!"},
      {"only fill", key.publicKey, "===="},
      {"key with crv 2", webauthn::CoseKeyToJson(p384), sig},
      {"key with alg -257", webauthn::CoseKeyToJson(rs256), sig},
      {"key text not JSON", "{", sig},
  };
  for (const auto& c : cases) EXPECT_FALSE(VerifyEs256("x", c.cose, c.sig)) << c.name;
}

TEST(OrgKey, VerifyRefusesAValidSignatureOnAnotherCurve) {
  // A P-384 key labelled ES256 with a good P-384 signature: the generic
  // verifier accepts it, the manifest verifier must not.
  std::string pem = ReadFixture("ec384.pub.pem");
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* pkey = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(pkey, nullptr);
  webauthn::CoseKey key;
  key.crv = webauthn::kCrvP384;
  for (auto [param, out] : {std::pair{"qx", &key.x}, std::pair{"qy", &key.y}}) {
    BIGNUM* bn = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(pkey, param, &bn), 1);
    out->resize(48);
    BN_bn2binpad(bn, out->data(), 48);
    BN_free(bn);
  }
  EVP_PKEY_free(pkey);
  std::string msg = ReadFixture("msg.txt");
  std::string der = ReadFixture("ec384.sig.der");
  Bytes sig(der.begin(), der.end());
  ASSERT_TRUE(key.verify(Bytes(msg.begin(), msg.end()), sig));
  EXPECT_FALSE(VerifyEs256(msg, webauthn::CoseKeyToJson(key), Base64UrlEncode(sig)));
}

TEST(OrgKey, InteroperatesWithOpensslTool) {
  std::string cose, err;
  ASSERT_TRUE(PublicKeyFromPem(ReadFixture("ec256.key.pem"), "", cose, err)) << err;
  // Signed by the tool, verified here.
  std::string manifest = ReadFixture("manifest.txt");
  std::string toolSig = ReadFixture("manifest.sig");
  EXPECT_TRUE(VerifyEs256(manifest, cose, toolSig));
  // The tool's encrypted PKCS#8 of the same key signs here.
  std::string encrypted = ReadFixture("ec256.enc.pem");
  std::string cose2, sig;
  ASSERT_TRUE(PublicKeyFromPem(encrypted, "fixture-pass", cose2, err)) << err;
  EXPECT_EQ(cose2, cose);
  ASSERT_TRUE(SignEs256(manifest, encrypted, "fixture-pass", sig, err)) << err;
  EXPECT_TRUE(VerifyEs256(manifest, cose, sig));
}

TEST(OrgKey, ExportsUnderPasswordAndLoadsBack) {
  SigningKeyPem key = Generate();
  std::string enc, err;
  ASSERT_TRUE(EncryptPrivateKeyPem(key.privateKeyPem, "correct horse", enc, err)) << err;
  EXPECT_TRUE(StartsWith(enc, "-----BEGIN ENCRYPTED PRIVATE KEY-----\n"));

  std::string cose;
  ASSERT_TRUE(PublicKeyFromPem(enc, "correct horse", cose, err)) << err;
  EXPECT_EQ(cose, key.publicKey);
  std::string sig;
  ASSERT_TRUE(SignEs256("text", enc, "correct horse", sig, err)) << err;
  EXPECT_TRUE(VerifyEs256("text", key.publicKey, sig));

  EXPECT_EQ(LoadPrivateKeyPem(enc, "wrong horse", err), nullptr);
  EXPECT_TRUE(StartsWith(err, std::string(kUnreadable) + ": ")) << err;
  // Without a password an encrypted PEM fails at once; it never asks on a
  // terminal.
  EXPECT_EQ(LoadPrivateKeyPem(enc, "", err), nullptr);
  EXPECT_TRUE(StartsWith(err, kUnreadable)) << err;
  EXPECT_EQ(ERR_peek_error(), 0u);

  std::string plain;
  ASSERT_TRUE(EncryptPrivateKeyPem(key.privateKeyPem, "", plain, err)) << err;
  EXPECT_TRUE(StartsWith(plain, "-----BEGIN PRIVATE KEY-----\n"));
  ASSERT_TRUE(PublicKeyFromPem(plain, "", cose, err)) << err;
  EXPECT_EQ(cose, key.publicKey);

  EXPECT_FALSE(EncryptPrivateKeyPem(enc, "another", plain, err)) << "input must be unencrypted";
  EXPECT_TRUE(StartsWith(err, kUnreadable)) << err;
}

TEST(OrgKey, EncryptedPemWithoutPasswordNeverAsksOnATerminal) {
  // The library's default would prompt on the controlling terminal and
  // block the calling thread. Run the load in a child that has a terminal.
  std::string pem = ReadFixture("ec256.enc.pem");
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string err;
    EVP_PKEY* key = LoadPrivateKeyPem(pem, "", err);
    _exit(key == nullptr && err.rfind(kUnreadable, 0) == 0 ? 0 : 1);
  }
  std::string seen;
  int status = 0;
  bool exited = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!exited && std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      char buf[256];
      ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) seen.append(buf, static_cast<size_t>(n));
    }
    exited = waitpid(pid, &status, WNOHANG) == pid;
    if (seen.find("pass phrase") != std::string::npos) break;
  }
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(master);
  EXPECT_TRUE(exited) << "the load waited for a password; terminal: " << seen;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(seen.find("pass phrase"), std::string::npos) << seen;
}

TEST(OrgKey, RefusesKeysThatAreNotP256) {
  struct {
    const char* name;
    std::string pem;
    std::string message;  // exact, or a prefix when it ends in ": "
  } cases[] = {
      {"RSA key", ReadFixture("rsa.key.pem"), "the key is not an EC key"},
      {"P-384 key", ReadFixture("ec384.key.pem"), "the key is not on the P-256 curve"},
      {"no PEM at all", "hello", std::string(kUnreadable) + ": "},
      {"empty text", "", kUnreadable},
  };
  for (const auto& c : cases) {
    std::string err, cose, sig;
    EXPECT_EQ(LoadPrivateKeyPem(c.pem, "", err), nullptr) << c.name;
    if (c.message.size() > 2 && c.message.compare(c.message.size() - 2, 2, ": ") == 0) {
      EXPECT_TRUE(StartsWith(err, c.message) && err.size() > c.message.size()) << err;
    } else {
      EXPECT_TRUE(StartsWith(err, c.message)) << c.name << ": " << err;
    }
    EXPECT_FALSE(SignEs256("x", c.pem, "", sig, err)) << c.name;
    EXPECT_FALSE(PublicKeyFromPem(c.pem, "", cose, err)) << c.name;
    EXPECT_EQ(ERR_peek_error(), 0u) << c.name;
  }
}

TEST(OrgKey, PublicKeyToCoseRefusesOtherKeys) {
  EVP_PKEY* p384 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp384r1");
  EVP_PKEY* rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024});
  ASSERT_NE(p384, nullptr);
  ASSERT_NE(rsa, nullptr);
  std::string cose, err;
  EXPECT_FALSE(PublicKeyToCose(p384, cose, err));
  EXPECT_EQ(err, "the key is not on the P-256 curve");
  EXPECT_FALSE(PublicKeyToCose(rsa, cose, err));
  EXPECT_TRUE(StartsWith(err, "public point")) << err;
  EXPECT_EQ(ERR_peek_error(), 0u);
  EVP_PKEY_free(p384);
  EVP_PKEY_free(rsa);
}

TEST(OrgKey, OpensslErrorTakesTheEarliestQueuedError) {
  ERR_clear_error();
  EXPECT_EQ(OpensslError("step"), "step");
  ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_ALGORITHM);
  ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
  std::string msg = OpensslError("step");
  EXPECT_TRUE(StartsWith(msg, "step: error:")) << msg;
  EXPECT_NE(msg.find("unsupported algorithm"), std::string::npos) << msg;
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
}  // namespace kx::cloud
