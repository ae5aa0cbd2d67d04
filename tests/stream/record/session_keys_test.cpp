/*
 * Tests the key schedule. HkdfExtract and HkdfExpand are checked against fixed HKDF-SHA-256
 * vectors and against the expand length limit. DeriveSessionKeys is checked against known outputs
 * for the two direction keys it derives from a shared secret, a transcript and both public keys,
 * and SessionKeys::wipe is checked to zero both keys.
 */
#include "stream/record/session_keys.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/codec.h"

namespace kx::stream {
namespace {

std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  // A bad hex string fails the test here, naming the string.
  EXPECT_TRUE(kx::HexDecode(text, out)) << text;
  return out;
}

std::vector<uint8_t> Bytes(uint8_t first, size_t n) {
  std::vector<uint8_t> out(n);
  // Counts up from first with 8-bit wraparound: Bytes(0xf0, 10) is f0 through f9.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i);
  return out;
}

// The published HKDF-SHA-256 test vectors, with and without salt and info.
TEST(Hkdf, MatchesPublishedVectors) {
  struct Case {
    std::vector<uint8_t> salt;
    std::vector<uint8_t> info;
    const char* prk;
    const char* okm;
  } cases[] = {
      {Bytes(0x00, 13), Bytes(0xf0, 10),
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {{}, {},  // empty salt stands for 32 zero bytes
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  // 22 bytes of 0x0b are the input keying material in both cases.
  const std::vector<uint8_t> ikm(22, 0x0b);
  for (const Case& c : cases) {
    // Extract turns salt and input into the 32-byte pseudorandom key that expand takes.
    const std::vector<uint8_t> prk = HkdfExtract(c.salt, ikm);
    EXPECT_EQ(prk, Hex(c.prk));
    const std::vector<uint8_t> okm =
        HkdfExpand(prk, reinterpret_cast<const char*>(c.info.data()), c.info.size(), 42);
    EXPECT_EQ(okm, Hex(c.okm));
    // A shorter output is a prefix of the longer one.
    EXPECT_EQ(HkdfExpand(prk, reinterpret_cast<const char*>(c.info.data()), c.info.size(), 5),
              std::vector<uint8_t>(okm.begin(), okm.begin() + 5));
  }
}

TEST(Hkdf, RefusesOutputBeyondTheCounterRange) {
  const std::vector<uint8_t> prk(32, 7);
  // Exactly kHkdfMaxOutput bytes is still produced in full.
  EXPECT_EQ(HkdfExpand(prk, "x", 1, kHkdfMaxOutput).size(), kHkdfMaxOutput);
  // One byte more yields an empty vector rather than a truncated one.
  EXPECT_TRUE(HkdfExpand(prk, "x", 1, kHkdfMaxOutput + 1).empty());
}

TEST(SessionKeys, KnownAnswer) {
  const std::vector<uint8_t> shared = Bytes(0, 32);
  const std::vector<uint8_t> transcript = Bytes(32, 32);
  // Two distinct 65-byte public keys with the 0x04 tag and constant remaining bytes.
  std::vector<uint8_t> host(65, 0x11), viewer(65, 0x22);
  host[0] = viewer[0] = 0x04;
  // Pinned outputs for fixed inputs, so any change in how the keys are derived shows up here.
  const SessionKeys keys = DeriveSessionKeys(shared, transcript, host, viewer);
  const std::vector<uint8_t> hostToViewer(keys.hostToViewer.begin(), keys.hostToViewer.end());
  const std::vector<uint8_t> viewerToHost(keys.viewerToHost.begin(), keys.viewerToHost.end());
  EXPECT_EQ(hostToViewer,
            Hex("b1fb3d997ac4725973e089a697c0de6cc3cfe79491563995d7a4f0e43f89cfa35a2292aa"));
  EXPECT_EQ(viewerToHost,
            Hex("bda667c95c87fb45997e63969a8fbe92d5c2f3149c46351afc38bed96a9e2e5506316dbe"));

  // Same inputs, same keys; the roles of the public keys matter.
  const SessionKeys again = DeriveSessionKeys(shared, transcript, host, viewer);
  EXPECT_EQ(again.hostToViewer, keys.hostToViewer);
  EXPECT_EQ(again.viewerToHost, keys.viewerToHost);
  // Swapping host and viewer keys changes both derived keys, so the order of the public keys
  // enters the derivation.
  const SessionKeys swapped = DeriveSessionKeys(shared, transcript, viewer, host);
  EXPECT_NE(swapped.hostToViewer, keys.hostToViewer);
  EXPECT_NE(swapped.viewerToHost, keys.viewerToHost);
}

TEST(SessionKeys, WipeZeroesBothKeys) {
  SessionKeys keys = DeriveSessionKeys(Bytes(0, 32), Bytes(1, 32), Bytes(2, 65), Bytes(3, 65));
  // wipe overwrites both direction keys with zeros in place.
  keys.wipe();
  EXPECT_EQ(keys.hostToViewer, (std::array<uint8_t, kDirectionKeySize>{}));
  EXPECT_EQ(keys.viewerToHost, (std::array<uint8_t, kDirectionKeySize>{}));
}

}  // namespace
}  // namespace kx::stream
