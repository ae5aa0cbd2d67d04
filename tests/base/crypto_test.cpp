/*
 * Tests the hashing, MAC, comparison, randomness, zeroing and password-hash helpers against known
 * answers and edge inputs. SHA-256 is checked through its string_view, vector and pointer forms,
 * which must agree with each other and with fixed digests. Password hash texts are checked in two
 * directions: the shape of text that HashPassword makes, and VerifyPassword reading count, salt
 * and key from outside text. The helpers only build inputs, and no state is shared between tests.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.h"

namespace kx {
namespace {

// A decode failure is only a nonfatal expectation, so whatever HexDecode left in out is still
// returned and the test goes on to fail on the wrong value.
std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(HexDecode(hex, out)) << hex;
  return out;
}

// The view carries its own length, so embedded NULs are copied as ordinary bytes.
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Each char goes through unsigned char because passing a negative char to toupper is undefined.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Each input is hashed three ways, and the string_view result serves as the reference that the
// vector and pointer forms must equal.
TEST(Sha256, KnownDigestsAgreeAcrossForms) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // An embedded NUL must be hashed, not end the input.
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = Bytes(c.input);
    std::vector<uint8_t> viaView = Sha256(std::string_view(c.input));
    // An ASSERT stops the case here, so a digest of the wrong length is not compared byte by byte
    // below.
    ASSERT_EQ(viaView.size(), 32u);
    EXPECT_EQ(Sha256(bytes), viaView);
    EXPECT_EQ(Sha256(bytes.data(), bytes.size()), viaView);
    // The input is cut to 20 characters in the failure message so the million-character case stays
    // readable.
    EXPECT_EQ(HexEncode(viaView, false), c.digest) << c.input.substr(0, 20);
  }
  // A null pointer with length zero must give the empty-input digest, so the pointer form must not
  // read through the pointer when the length is zero.
  EXPECT_EQ(Sha256(nullptr, 0), Sha256(std::string_view()));
}

// The split "ab" plus "c" must equal the digest of "abc", so nothing such as a separator or length
// prefix may be hashed between the parts; the empty halves cover each side being absent.
TEST(Sha256, ConcatEqualsDigestOfJoinedBytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"abc", ""}, {"", "abc"}, {"ab", "c"}, {"kestrix-cloud code id", "ABCD2345EFGH"}};
  for (const auto& [a, b] : cases) {
    EXPECT_EQ(Sha256Concat(Bytes(a), Bytes(b)), Sha256(a + b)) << a << "|" << b;
  }
}

// RFC 4231 test cases 1-4, 6 and 7 (case 5 is a truncated MAC).
TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    std::vector<uint8_t> key;
    std::vector<uint8_t> data;
    const char* mac;
  };
  // 131 bytes is longer than the 64-byte SHA-256 block, so both cases that share this key go
  // through the key-hashing path.
  const std::vector<uint8_t> long131(131, 0xaa);
  const Case cases[] = {
      {std::vector<uint8_t>(20, 0x0b), Bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Bytes("Jefe"), Bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
       std::vector<uint8_t>(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {long131, Bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {long131,
       Bytes("This is a test using a larger than block-size key and a larger than "
             "block-size data. The key needs to be hashed before being used by the HMAC "
             "algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      // The zero-length key is a valid key, not an error.
      {{}, {}, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  // Only the data pointer-and-length form is used, with the key passed as a vector.
  for (const Case& c : cases) {
    EXPECT_EQ(HexEncode(HmacSha256(c.key, c.data.data(), c.data.size()), false), c.mac);
  }
}

// Equal lengths are required: a shorter prefix of the same bytes is unequal, while two zero-length
// inputs, even null ones, are equal.
TEST(ConstantTimeEqual, LengthsAndContent) {
  const uint8_t a[] = {1, 2, 3};
  const uint8_t b[] = {1, 2, 4};
  EXPECT_TRUE(ConstantTimeEqual(nullptr, 0, nullptr, 0));
  EXPECT_TRUE(ConstantTimeEqual(std::vector<uint8_t>{}, std::vector<uint8_t>{}));
  EXPECT_TRUE(ConstantTimeEqual(a, 3, a, 3));
  EXPECT_FALSE(ConstantTimeEqual(a, 3, b, 3));  // differs only in the last byte
  EXPECT_FALSE(ConstantTimeEqual(a, 2, a, 3));  // a prefix is not equal
  EXPECT_FALSE(ConstantTimeEqual(a, 0, a, 1));
  EXPECT_FALSE(ConstantTimeEqual(std::vector<uint8_t>{1, 2}, std::vector<uint8_t>{1, 2, 0}));
  EXPECT_TRUE(ConstantTimeEqual(std::vector<uint8_t>{9, 8}, std::vector<uint8_t>{9, 8}));
}

// Two independent 32-byte draws colliding has a chance of 2^-256, so EXPECT_NE is in practice
// deterministic; RandomHex(8) must give 16 characters, two per byte.
TEST(RandomBytes, SizesAndFreshness) {
  EXPECT_TRUE(RandomBytes(0).empty());
  std::vector<uint8_t> r1 = RandomBytes(32);
  std::vector<uint8_t> r2 = RandomBytes(32);
  EXPECT_EQ(r1.size(), 32u);
  EXPECT_NE(r1, r2);

  EXPECT_EQ(RandomHex(0), "");
  std::string h = RandomHex(8);
  EXPECT_TRUE(IsLowerHex(h, 16)) << h;
  EXPECT_NE(RandomHex(16), RandomHex(16));
}

// The old buffer is read after clearing, which works only because the allocation is kept; that is
// why capacity and data pointer are asserted before the bytes are checked.
TEST(SecureClear, ZeroesFormerBytesAndEmpties) {
  std::vector<uint8_t> v(40, 0x5a);
  const uint8_t* vp = v.data();
  size_t cap = v.capacity();
  SecureClear(v);
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(v.capacity(), cap);
  EXPECT_EQ(v.data(), vp);
  EXPECT_TRUE(std::all_of(vp, vp + 40, [](uint8_t b) { return b == 0; }));

  // Long enough to live on the heap, so the buffer stays after clear().
  std::string s(64, 'k');
  const char* sp = s.data();
  SecureClear(s);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.data(), sp);
  EXPECT_TRUE(std::all_of(sp, sp + 64, [](char c) { return c == 0; }));

  // If SecureClear zeroed 40 bytes rather than 40 characters, the later wide characters would keep
  // their nonzero value and the check below would fail.
  std::wstring w(40, L'\x10FFFF');
  const wchar_t* wp = w.data();
  SecureClear(w);
  EXPECT_TRUE(w.empty());
  EXPECT_TRUE(std::all_of(wp, wp + 40, [](wchar_t c) { return c == 0; }));

  // Only the first four bytes may be cleared; the fifth staying 5 shows the length is not rounded
  // up.
  uint8_t raw[5] = {1, 2, 3, 4, 5};
  SecureZeroBytes(raw, 4);
  EXPECT_EQ(std::vector<uint8_t>(raw, raw + 5), (std::vector<uint8_t>{0, 0, 0, 0, 5}));
  // Zero-length calls, with null or with a real buffer, must change nothing, which the raw[4]
  // check confirms.
  SecureZero(nullptr, 0);
  SecureZero(raw, 0);
  EXPECT_EQ(raw[4], 5);
}

// The 118 characters are the 21-character prefix, 32 hex salt characters (16 bytes), the '$' at
// index 53 and 64 hex key characters (32 bytes).
TEST(PasswordHash, HashTextShapeAndRoundTrip) {
  const std::string h1 = HashPassword("correct horse");
  const std::string h2 = HashPassword("correct horse");
  for (const std::string& h : {h1, h2}) {
    ASSERT_EQ(h.size(), 118u) << h;
    EXPECT_EQ(h.substr(0, 21), "pbkdf2_sha256$200000$");
    EXPECT_EQ(h[53], '$');
    // The salt and key hex are joined around the '$' at index 53, giving the 96 characters checked
    // below.
    std::string hex = h.substr(21, 32) + h.substr(54);
    EXPECT_TRUE(IsLowerHex(hex, 96)) << h;
    EXPECT_TRUE(VerifyPassword("correct horse", h));
  }
  EXPECT_NE(h1, h2);  // fresh salt each time
  // Hex in upper case is still the same hash (the scheme stays as written).
  EXPECT_TRUE(VerifyPassword("correct horse", "pbkdf2_sha256$" + Upper(h1.substr(14))));
  EXPECT_FALSE(VerifyPassword("correct horsE", h1));
  // Bytes are used exactly as given: no trimming.
  EXPECT_FALSE(VerifyPassword("correct horse ", h1));

  // An empty password still gets a full hash text and verifies, while a single blank does not
  // match it.
  const std::string empty = HashPassword("");
  EXPECT_TRUE(VerifyPassword("", empty));
  EXPECT_FALSE(VerifyPassword(" ", empty));
}

// Hash texts made elsewhere (PBKDF2-HMAC-SHA256 known answers): count, salt
// length and key length all come from the text.
TEST(PasswordHash, VerifiesForeignTexts) {
  struct Case {
    std::string password;
    std::string stored;
  };
  const Case cases[] = {
      {"correct horse",
       "pbkdf2_sha256$1000$0102030405060708$"
       "150fadaedebcac77fad500b94d33d9f70c8f0b57e2c0259bf1dc793252da244d"},
      {"password",
       "pbkdf2_sha256$1$73616c74$120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
      {"password",
       "pbkdf2_sha256$4096$73616c74$"
       "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
      // 64-byte key (RFC 7914 section 11).
      {"passwd",
       "pbkdf2_sha256$1$73616c74$55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dac"
       "bc49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
      // NULs inside password and salt are part of them; 16-byte key.
      {std::string("pass\0word", 9), "pbkdf2_sha256$4096$7361006c74$89b69d0516f829893c696226650a8687"},
      // An empty salt is accepted.
      {"password", "pbkdf2_sha256$2$$8bc2f9167a81cdcfad1235cd9047f113"},
      // The count is read the way strtol reads a long.
      {"password",
       "pbkdf2_sha256$ +1$73616c74$120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
      {"password",
       "pbkdf2_sha256$1x$73616c74$120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
      // Hex blanks and colons are skipped.
      {"password",
       "pbkdf2_sha256$1$73:61:6C:74$120FB6cffcf8b32c43e7225256c4f837 "
       "a86548c92ccc35480805987cb70be17b"},
  };
  // The expected key length comes from the stored hex: 64 characters compare 32 bytes, 32 compare
  // 16 and 128 compare 64.
  for (const Case& c : cases) EXPECT_TRUE(VerifyPassword(c.password, c.stored)) << c.stored;
}

TEST(PasswordHash, RefusesMalformedOrWrong) {
  // With salt 73616c74 and count 1, this key verifies "password" in the foreign-text test, so each
  // refused case below differs from a valid text in one field.
  const std::string key = "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b";
  struct Case {
    const char* why;
    std::string stored;
  };
  const Case cases[] = {
      {"five parts", "pbkdf2_sha256$1$73616c74$" + key + "$"},
      {"three parts", "pbkdf2_sha256$1$" + key},
      {"empty text", ""},
      {"scheme in upper case", "PBKDF2_SHA256$1$73616c74$" + key},
      {"other scheme", "pbkdf2_sha1$1$73616c74$" + key},
      {"count 0", "pbkdf2_sha256$0$73616c74$" + key},
      {"negative count", "pbkdf2_sha256$-1$73616c74$" + key},
      {"count not a number", "pbkdf2_sha256$abc$73616c74$" + key},
      {"empty count", "pbkdf2_sha256$$73616c74$" + key},
      // 2^32 + 1 would become 1 if truncated to 32 bits and then verify.
      {"count beyond 32 bits", "pbkdf2_sha256$4294967297$73616c74$" + key},
      {"count just beyond int32", "pbkdf2_sha256$2147483648$73616c74$" + key},
      {"count beyond long", "pbkdf2_sha256$99999999999999999999999$73616c74$" + key},
      {"odd salt hex", "pbkdf2_sha256$1$73616c7$" + key},
      {"bad salt hex", "pbkdf2_sha256$1$73616g74$" + key},
      {"odd key hex", "pbkdf2_sha256$1$73616c74$" + key.substr(1)},
      {"empty key", "pbkdf2_sha256$1$73616c74$"},
      {"wrong salt", "pbkdf2_sha256$1$73616c75$" + key},
      {"wrong count", "pbkdf2_sha256$2$73616c74$" + key},
  };
  // Every case uses the password that matches the unmodified text, so a refusal can come only from
  // the altered field.
  for (const Case& c : cases) EXPECT_FALSE(VerifyPassword("password", c.stored)) << c.why;
  // The last case keeps the valid text and changes one character of the password.
  EXPECT_FALSE(VerifyPassword("passwore", "pbkdf2_sha256$1$73616c74$" + key)) << "wrong password";
}

}  // namespace
}  // namespace kx
