/*
 * Tests KeyAgreement, an ECDH exchange on P-256. generate makes a key pair whose public key is a
 * 65-byte uncompressed point, and derive combines the own private key with a peer's public key
 * into a 32-byte shared secret. derive needs generate first and refuses malformed or invalid peer
 * points with a specific error. It leaves its output vector untouched on failure, and regenerating
 * replaces the pair.
 */
#include "stream/record/key_agreement.h"

#include <gtest/gtest.h>

#include <vector>

namespace kx::stream {
namespace {

TEST(KeyAgreement, BothSidesDeriveTheSameSecret) {
  KeyAgreement a, b;
  std::string error;
  ASSERT_TRUE(a.generate(error)) << error;
  ASSERT_TRUE(b.generate(error)) << error;
  ASSERT_EQ(a.publicKey().size(), 65u);
  // 0x04 is the uncompressed-point tag, followed by the 32-byte X and Y coordinates.
  EXPECT_EQ(a.publicKey()[0], 0x04);
  EXPECT_NE(a.publicKey(), b.publicKey());

  std::vector<uint8_t> ab, ba;
  ASSERT_TRUE(a.derive(b.publicKey().data(), b.publicKey().size(), ab, error)) << error;
  ASSERT_TRUE(b.derive(a.publicKey().data(), a.publicKey().size(), ba, error)) << error;
  EXPECT_EQ(ab.size(), 32u);
  // Each side uses its own private key with the other's public key, and both reach the same 32
  // bytes.
  EXPECT_EQ(ab, ba);

  // A new pair gives a new secret.
  ASSERT_TRUE(a.generate(error));
  std::vector<uint8_t> again;
  ASSERT_TRUE(a.derive(b.publicKey().data(), b.publicKey().size(), again, error));
  EXPECT_NE(again, ab);
}

TEST(KeyAgreement, DeriveBeforeGenerateFails) {
  KeyAgreement a, b;
  std::string error;
  ASSERT_TRUE(b.generate(error));
  std::vector<uint8_t> secret;
  EXPECT_FALSE(a.derive(b.publicKey().data(), b.publicKey().size(), secret, error));
  EXPECT_EQ(error, "ECDH key pair was not generated");
}

TEST(KeyAgreement, RefusesBadPeerKeysAndKeepsTheOutput) {
  KeyAgreement own, peer;
  std::string error;
  ASSERT_TRUE(own.generate(error));
  ASSERT_TRUE(peer.generate(error));
  const std::vector<uint8_t> good = peer.publicKey();

  std::vector<uint8_t> compressedTag = good;
  compressedTag[0] = 0x02;
  std::vector<uint8_t> offCurve = good;
  // The last byte belongs to Y, so flipping it leaves a point off the curve for the same X.
  offCurve[64] ^= 1;  // Y no longer matches X
  std::vector<uint8_t> zeros(65, 0);
  zeros[0] = 0x04;
  std::vector<uint8_t> beyondField(65, 0xff);  // coordinates above the field prime
  beyondField[0] = 0x04;

  const char* kNotUncompressed = "peer public key is not an uncompressed P-256 point";
  struct Case {
    const char* name;
    std::vector<uint8_t> key;
    bool shapeError;  // refused before any point is built
  } cases[] = {
      {"0x02 tag", compressedTag, true},
      {"64 bytes", std::vector<uint8_t>(good.begin(), good.end() - 1), true},
      {"66 bytes", [&] { auto k = good; k.push_back(0); return k; }(), true},
      {"Y flipped", offCurve, false},
      {"all zero", zeros, false},
      {"beyond the field", beyondField, false},
  };
  for (const Case& c : cases) {
    // Prefilled so that any write on a refused call would show.
    std::vector<uint8_t> secret = {1, 2, 3};
    error.clear();
    EXPECT_FALSE(own.derive(c.key.data(), c.key.size(), secret, error)) << c.name;
    // Wrong tag or length is refused by the shape check with one message; the others fail while
    // building or checking the point, and either of those messages is accepted.
    if (c.shapeError) {
      EXPECT_EQ(error, kNotUncompressed) << c.name;
    } else {
      EXPECT_TRUE(error == "peer public key is not a valid P-256 point" ||
                  error == "peer public key is not on the P-256 curve")
          << c.name << ": " << error;
    }
    // The output vector keeps its old contents after every refusal.
    EXPECT_EQ(secret, (std::vector<uint8_t>{1, 2, 3})) << c.name;
  }
  // The pair still works after refusals.
  std::vector<uint8_t> secret;
  EXPECT_TRUE(own.derive(good.data(), good.size(), secret, error)) << error;
}

}  // namespace
}  // namespace kx::stream
