/*
 * Tests the hex and base64 codecs through tables of inputs and expected bytes. Hex decoding skips
 * spaces, tabs, colons and line breaks, even inside a digit pair, and refuses anything else,
 * including bytes from 0x80 up and wide characters above ASCII. Base64 decoding accepts either
 * alphabet, with or without fill, and stops at the first fill character. Round trips over all 256
 * byte values and over lengths 0 to 70 tie each encoder to its decoder.
 */
#include "base/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kx {
namespace {

using ByteVec = std::vector<uint8_t>;

// Copies the characters of s as bytes, for building expected plain text.
ByteVec Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Hex, EncodeLowerAndUpper) {
  const ByteVec b = {0x00, 0xAB, 0xFF, 0x10, 0x09};
  EXPECT_EQ(HexEncode(b, false), "00abff1009");
  EXPECT_EQ(HexEncode(b, true), "00ABFF1009");
  // The pointer overload encodes only the given count, and a null pointer with a count of 0 gives
  // an empty string.
  EXPECT_EQ(HexEncode(b.data(), 3, false), "00abff");
  EXPECT_EQ(HexEncode(nullptr, 0, false), "");
  EXPECT_EQ(HexEncodeW(b.data(), b.size(), false), L"00abff1009");
  EXPECT_EQ(HexEncodeW(b.data(), b.size(), true), L"00ABFF1009");
}

TEST(Hex, DecodeTable) {
  struct Case {
    std::string text;
    bool ok;
    ByteVec bytes;
  };
  const Case cases[] = {
      {"00:AB:ff", true, {0x00, 0xAB, 0xFF}},
      {"00abFF", true, {0x00, 0xAB, 0xFF}},
      // Skipped characters may even split a digit pair.
      {" 0\t0\r\n:a:B  f f ", true, {0x00, 0xAB, 0xFF}},
      {"", true, {}},
      {" :\t\r\n", true, {}},
      {"abc", false, {}},
      {"0x10", false, {}},
      {"00-11", false, {}},
      {"00.11", false, {}},
      {"0g", false, {}},
      {"00\v11", false, {}},
      {std::string("00\0" "11", 5), false, {}},
      {"00\xc2\xa0" "11", false, {}},  // a no-break space is not a blank here
      {"\xb0\xb1", false, {}},         // bytes from 0x80 never alias digits
  };
  for (const Case& c : cases) {
    // Pre-filled so that each case also shows out is cleared, on failure as well as on success.
    ByteVec out = {0xEE, 0xEE};  // stale content must not survive
    EXPECT_EQ(HexDecode(c.text, out), c.ok) << c.text;
    EXPECT_EQ(out, c.bytes) << c.text;
  }
}

TEST(Hex, WideDecodeRefusesCharactersAboveAscii) {
  ByteVec out;
  EXPECT_TRUE(HexDecodeW(L"00:AB ff", out));
  EXPECT_EQ(out, (ByteVec{0x00, 0xAB, 0xFF}));
  // U+0130 and U+0161 would read as "0" and "a" if narrowed to a byte.
  EXPECT_FALSE(HexDecodeW(L"\u0130\u0161", out));
  // A refused decode leaves out empty even though the previous call had filled it.
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(HexDecodeW(L"\u0660\u0661", out));  // Arabic-Indic digits
  // A single digit is an incomplete pair and fails.
  EXPECT_FALSE(HexDecodeW(L"0", out));
}

TEST(Hex, RoundTripEveryByte) {
  ByteVec all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  for (bool upper : {false, true}) {
    ByteVec out;
    // Lower- and upper-case output both decode back to all 256 values, through both the narrow and
    // the wide functions.
    ASSERT_TRUE(HexDecode(HexEncode(all, upper), out));
    EXPECT_EQ(out, all);
    ASSERT_TRUE(HexDecodeW(HexEncodeW(all.data(), all.size(), upper), out));
    EXPECT_EQ(out, all);
  }
}

// RFC 4648 section 10.
TEST(Hex, DigitValuesAndLowerHexIds) {
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('9'), 9);
  EXPECT_EQ(HexDigitValue('a'), 10);
  EXPECT_EQ(HexDigitValue('F'), 15);
  for (const char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xe0', '\xff'}) {
    // int(c) prints the character's code, since NUL and bytes from 0x80 would not print readably.
    EXPECT_EQ(HexDigitValue(c), -1) << int(c);
  }

  struct Case {
    const char* text;
    size_t digits;
    bool lowerHex;
  };
  // IsLowerHex needs exactly `digits` characters, all from 0-9 and a-f. Upper case, a length off
  // by one, or a g each fail, while an empty string with 0 digits passes.
  const Case cases[] = {
      {"0123456789abcdef", 16, true},
      {"0123456789ABCDEF", 16, false},  // stored ids are lower case only
      {"0123456789abcdef", 15, false},
      {"0123456789abcde", 16, false},
      {"0123456789abcdeg", 16, false},
      {"", 0, true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLowerHex(c.text, c.digits), c.lowerHex) << c.text;
}

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* padded;
  };
  const Case cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                        {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"}};
  for (const Case& c : cases) {
    const ByteVec plain = Bytes(c.plain);
    const std::string padded = c.padded;
    // The url form drops the fill: bare is padded cut at its first =, so Zg== becomes Zg.
    const std::string bare = padded.substr(0, padded.find('='));
    EXPECT_EQ(Base64Encode(plain), padded);
    EXPECT_EQ(Base64Encode(plain.data(), plain.size()), padded);
    EXPECT_EQ(Base64UrlEncode(plain), bare);
    EXPECT_EQ(Base64UrlEncode(plain.data(), plain.size()), bare);
    // Both decoders take both forms, and each call replaces whatever out held before.
    for (const std::string& text : {padded, bare}) {
      ByteVec out = {0xEE};
      EXPECT_TRUE(Base64Decode(text, out)) << text;
      EXPECT_EQ(out, plain) << text;
      EXPECT_TRUE(Base64UrlDecode(text, out)) << text;
      EXPECT_EQ(out, plain) << text;
    }
  }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoDigits) {
  // 0xFB 0xFF 0xBF splits into 111110 111111 111110 111111, the digits 62, 63, 62 and 63, which
  // are the only two where the alphabets differ.
  const ByteVec b = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(Base64Encode(b), "+/+/");
  EXPECT_EQ(Base64UrlEncode(b), "-_-_");
  // EncodeWith takes the alphabet and the padding choice separately: here the url alphabet with
  // fill, then the standard alphabet without it.
  EXPECT_EQ(Base64EncodeWith(kBase64UrlAlphabet, true, b.data(), 1), "-w==");
  EXPECT_EQ(Base64EncodeWith(kBase64StdAlphabet, false, b.data(), 2), "+/8");
  EXPECT_EQ(Base64UrlEncode(ByteVec{0xFB}), "-w");
  EXPECT_EQ(Base64UrlEncode(ByteVec{0xFF, 0xFF}), "__8");
}

TEST(Base64, LenientDecodeTable) {
  struct Case {
    const char* why;
    std::string text;
    bool ok;
    ByteVec bytes;
  };
  const ByteVec odd = {0xFB, 0xFF, 0xBF};
  // Decoding stops at the first fill character, so anything after it, even more digits, is
  // dropped. A single leftover digit carries only 6 bits, less than a byte, and fails; two
  // leftover digits give one byte whatever their extra low bits hold.
  const Case cases[] = {
      {"mixed alphabets", "+_-/", true, odd},
      {"line breaks and blanks", " Zm9v\r\nYmFy\n\t", true, Bytes("foobar")},
      {"fill then anything is ignored", "Zg==!!!.", true, Bytes("f")},
      {"single fill then more digits", "Zm8=Zg", true, Bytes("fo")},
      {"fill first", "=Zm9v", true, {}},
      {"only blanks", " \r\n", true, {}},
      {"leftover bits need not be zero", "Zh", true, Bytes("f")},
      {"one lone character", "Z", false, {}},
      {"lone character after full bytes", "Zm9vY", false, {}},
      {"lone character before fill", "Zm9vY=", false, {}},
      {"dot", "Zm9.v", false, {}},
      {"vertical tab", "Zm\v9v", false, {}},
      {"NUL", std::string("Zg\0", 3), false, {}},
      {"byte from 0x80", "Zm9v\xc3\xa9", false, {}},
  };
  for (const Case& c : cases) {
    ByteVec out = {0xEE, 0xEE};
    EXPECT_EQ(Base64Decode(c.text, out), c.ok) << c.why;
    EXPECT_EQ(out, c.bytes) << c.why;
  }
}

TEST(Base64, RoundTripEveryLength) {
  ByteVec data;
  for (size_t n = 0; n <= 70; ++n) {
    const std::string padded = Base64Encode(data);
    const std::string url = Base64UrlEncode(data);
    // Padded length rounds n up to whole 4-digit groups, so n = 4 gives 8. Unpadded length adds n
    // % 3 + 1 digits for a partial group, so n = 4 gives 4 + 2 = 6.
    EXPECT_EQ(padded.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(url.size(), n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1));
    ByteVec out;
    ASSERT_TRUE(Base64Decode(padded, out));
    EXPECT_EQ(out, data);
    ASSERT_TRUE(Base64Decode(url, out));
    EXPECT_EQ(out, data);
    // n * 37 + 250, cut to 8 bits, varies from step to step (250, then 31 for n = 1), so each
    // length ends in a different byte.
    data.push_back(static_cast<uint8_t>(n * 37 + 250));
  }
}

}  // namespace
}  // namespace kx
