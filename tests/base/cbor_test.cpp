/*
 * Tests the CBOR decoder against the RFC 8949 appendix examples and a table of malformed items,
 * comparing each decoded tree through the compact string Diag builds. Further tests pin down the
 * output contract: a failed decode resets the value to None and leaves consumed untouched, empty
 * input leaves the value as it was, and trailing bytes show up only through consumed. A nesting
 * limit is probed with arrays, tags and string chunks. Value's find and at are checked on maps and
 * arrays.
 */
#include "base/cbor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.h"

namespace kx::cbor {
namespace {

using Type = Value::Type;

// A bad hex literal fails the current test through EXPECT_TRUE rather than stopping it, and the
// helper returns out as HexDecode left it.
std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(HexDecode(hex, out)) << hex;
  return out;
}

// A compact diagnostic form of an item, so one string states a whole tree.
std::string Diag(const Value& v) {
  std::string s;
  switch (v.type) {
    case Type::None:
      return "none";
    case Type::Unsigned:
      return std::to_string(v.integer);
    case Type::Negative:
      // A Negative item stores n for the value -1 - n, so n + 1 is printed after the minus sign;
      // UINT64_MAX is special-cased because n + 1 would wrap to 0. Example: 0x29 stores 9 and
      // prints -10.
      return v.integer == UINT64_MAX ? "-18446744073709551616"
                                     : "-" + std::to_string(v.integer + 1);
    case Type::Bytes:
      return "h'" + HexEncode(v.bytes, false) + "'";
    case Type::Text:
      return "\"" + v.text + "\"";
    case Type::Array:
      s = "[";
      // Elements are joined with commas and no spaces, matching the expected strings below.
      for (size_t i = 0; i < v.items.size(); ++i) s += (i ? "," : "") + Diag(v.items[i]);
      return s + "]";
    case Type::Map:
      s = "{";
      for (size_t i = 0; i < v.keys.size(); ++i) {
        // A map holds keys and values in parallel vectors, keys[i] paired with items[i], which
        // keeps duplicate keys in input order.
        s += (i ? "," : "") + Diag(v.keys[i]) + ":" + Diag(v.items[i]);
      }
      return s + "}";
    case Type::Bool:
      return v.integer ? "true" : "false";
    case Type::Null:
      return "null";
    case Type::Undefined:
      return "undefined";
    case Type::Float:
      // Floats print only as float; the Floats test checks their values.
      return "float";
  }
  // Reached only for a type value outside the listed enumerators.
  return "?";
}

// RFC 8949 appendix A, every example this decoder reads (floats below).
TEST(CborDecode, Rfc8949Examples) {
  struct Case {
    const char* hex;
    const char* diag;
  };
  const Case cases[] = {
      {"00", "0"},
      {"17", "23"},
      {"1818", "24"},
      {"1903e8", "1000"},
      {"1a000f4240", "1000000"},
      {"1b000000e8d4a51000", "1000000000000"},
      {"1bffffffffffffffff", "18446744073709551615"},
      {"3bffffffffffffffff", "-18446744073709551616"},
      {"20", "-1"},
      {"29", "-10"},
      {"3863", "-100"},
      {"3903e7", "-1000"},
      {"f4", "false"},
      {"f5", "true"},
      {"f6", "null"},
      {"f7", "undefined"},
      // Tags are dropped; their content stands in their place.
      {"c074323031332d30332d32315432303a30343a30305a", "\"2013-03-21T20:04:00Z\""},
      {"c11a514b67b0", "1363896240"},
      {"d74401020304", "h'01020304'"},
      {"d818456449455446", "h'6449455446'"},
      {"c249010000000000000000", "h'010000000000000000'"},
      {"40", "h''"},
      {"60", "\"\""},
      {"6449455446", "\"IETF\""},
      {"62225c", "\"\"\\\""},
      {"63e6b0b4", "\"\xe6\xb0\xb4\""},
      {"80", "[]"},
      {"8301820203820405", "[1,[2,3],[4,5]]"},
      {"98190102030405060708090a0b0c0d0e0f101112131415161718181819",
       "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25]"},
      {"a0", "{}"},
      {"a201020304", "{1:2,3:4}"},
      {"a26161016162820203", "{\"a\":1,\"b\":[2,3]}"},
      {"826161a161626163", "[\"a\",{\"b\":\"c\"}]"},
      {"5f42010243030405ff", "h'0102030405'"},
      {"7f657374726561646d696e67ff", "\"streaming\""},
      {"9fff", "[]"},
      {"9f018202039f0405ffff", "[1,[2,3],[4,5]]"},
      {"83019f0203ff820405", "[1,[2,3],[4,5]]"},
      {"bf61610161629f0203ffff", "{\"a\":1,\"b\":[2,3]}"},
      {"bf6346756ef563416d7421ff", "{\"Fun\":true,\"Amt\":-2}"},
      {"bfff", "{}"},
      // Chunks may themselves be tagged or indefinite when of the right kind.
      {"5fc24161ff", "h'61'"},
      {"5f5f4161ff4162ff", "h'6162'"},
      // Map keys of any kind, duplicates kept in order.
      {"a4f6014102f50301f4f6", "{null:1,h'02':true,3:1,false:null}"},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> in = FromHex(c.hex);
    Value v;
    size_t consumed = 0;
    // ASSERT leaves the test at the first case that fails to decode, since the checks after it
    // would read a meaningless value.
    ASSERT_TRUE(Decode(in, v, &consumed)) << c.hex;
    EXPECT_EQ(Diag(v), c.diag) << c.hex;
    // Every example is a single whole item, so the decoder must report consuming all of its bytes.
    EXPECT_EQ(consumed, in.size()) << c.hex;
  }
}

TEST(CborDecode, Floats) {
  const double inf = INFINITY;
  struct Case {
    const char* hex;
    double value;
  };
  const Case cases[] = {
      {"f90000", 0.0},
      {"f93c00", 1.0},
      {"f93e00", 1.5},
      {"f97bff", 65504.0},
      {"f90001", 5.960464477539063e-8},  // smallest subnormal half
      {"f90400", 0.00006103515625},      // smallest normal half
      {"f9c400", -4.0},
      {"f97c00", inf},
      {"f9fc00", -inf},
      {"fa3fc00000", 1.5},
      {"fa47c35000", 100000.0},
      {"fa7f7fffff", 3.4028234663852886e+38},
      {"fa7f800000", inf},
      {"faff800000", -inf},
      {"fb3ff199999999999a", 1.1},
      {"fb7e37e43c8800759c", 1.0e+300},
      {"fbc010666666666666", -4.1},
      {"fbfff0000000000000", -inf},
  };
  for (const Case& c : cases) {
    Value v;
    ASSERT_TRUE(Decode(FromHex(c.hex), v)) << c.hex;
    EXPECT_EQ(v.type, Type::Float) << c.hex;
    // EXPECT_EQ compares doubles exactly, so each literal must round to the very value the item
    // encodes. NaN never equals itself and -0.0 equals 0.0, which is why those cases get separate
    // checks below.
    EXPECT_EQ(v.real, c.value) << c.hex;
  }
  // A half, a single and a double NaN, checked with isnan because NaN compares unequal to
  // everything.
  for (const char* hex : {"f97e00", "fa7fc00000", "fb7ff8000000000000"}) {
    Value v;
    ASSERT_TRUE(Decode(FromHex(hex), v)) << hex;
    EXPECT_TRUE(std::isnan(v.real)) << hex;
  }
  Value negZero;
  ASSERT_TRUE(Decode(FromHex("f98000"), negZero));
  // signbit tells -0.0 apart, which EXPECT_EQ would accept as equal to 0.0.
  EXPECT_TRUE(std::signbit(negZero.real));
}

TEST(CborDecode, RefusesMalformedItems) {
  struct Case {
    const char* hex;
    const char* why;
  };
  const Case cases[] = {
      {"f820", "one-byte simple value"},
      {"f8", "one-byte simple value without its byte"},
      {"f0", "simple value 16"},
      {"e0", "simple value 0"},
      {"ff", "lone break"},
      {"1c", "reserved AI 28"},
      {"5d", "reserved AI 29"},
      {"9e", "reserved AI 30"},
      {"1f", "indefinite unsigned"},
      {"3f", "indefinite negative"},
      {"df00", "indefinite tag"},
      {"18", "argument byte missing"},
      {"1900", "argument cut short"},
      {"1b00000000000000", "8-byte argument cut short"},
      {"4201", "byte string longer than the input"},
      {"6261", "text longer than the input"},
      {"5bffffffffffffffff00", "huge byte string length"},
      {"9affffffff00", "array count beyond the bytes left"},
      {"baffffffff0000", "map count beyond the bytes left"},
      {"8201", "array missing an element"},
      {"a101", "map missing a value"},
      {"bf01ff", "indefinite map with a break in place of a value"},
      {"9f01", "indefinite array without break"},
      {"bf", "indefinite map without break"},
      {"5f4161", "indefinite bytes without break"},
      {"5f41614162", "indefinite bytes without break after two chunks"},
      {"7f61614162ff", "byte chunk in a text string"},
      {"5f01ff", "integer chunk in a byte string"},
      {"c0", "tag without content"},
      {"81ff", "break as a definite array's element"},
  };
  for (const Case& c : cases) {
    Value v;
    // The output is pre-filled with a Text item and consumed is set to 77, so the checks can see
    // that a failure resets the value to None and leaves consumed alone.
    v.type = Type::Text;
    v.text = "stale";
    size_t consumed = 77;
    EXPECT_FALSE(Decode(FromHex(c.hex), v, &consumed)) << c.why;
    EXPECT_EQ(v.type, Type::None) << c.why;
    EXPECT_TRUE(v.text.empty()) << c.why;
    EXPECT_EQ(consumed, 77u) << c.why;
  }
}

TEST(CborDecode, EmptyInputLeavesOutputUntouched) {
  Value v;
  v.type = Type::Unsigned;
  v.integer = 9;
  const uint8_t byte = 0x01;
  // Null data with a nonzero size, a zero size and an empty vector all fail without touching v,
  // unlike malformed input, which resets it.
  EXPECT_FALSE(Decode(nullptr, 1, v));
  EXPECT_FALSE(Decode(&byte, 0, v));
  EXPECT_FALSE(Decode(std::vector<uint8_t>{}, v));
  EXPECT_EQ(v.type, Type::Unsigned);
  EXPECT_EQ(v.integer, 9u);
}

TEST(CborDecode, TrailingBytesAreLeftForTheCaller) {
  // The map {1:2} takes three bytes (a1 01 02); the two breaks and the 00 after it are not part of
  // the item.
  const std::vector<uint8_t> in = FromHex("a10102ffff00");
  Value v;
  size_t consumed = 0;
  ASSERT_TRUE(Decode(in.data(), in.size(), v, &consumed));
  EXPECT_EQ(consumed, 3u);
  EXPECT_EQ(Diag(v), "{1:2}");
  // Only success is checked for the overload without consumed.
  ASSERT_TRUE(Decode(in, v));  // consumed is optional
}

TEST(CborDecode, NestingLimit) {
  struct Case {
    int arrays;
    const char* inner;
    bool ok;
  };
  const Case cases[] = {
      {32, "00", true},     // innermost integer at depth 32
      {33, "00", false},    // one level too deep
      {32, "80", true},     // an empty array at depth 32 has nothing below it
      {33, "80", false},
      {31, "c000", true},   // a tag costs a level like an array
      {32, "c000", false},
      {0, "c6c6c6c6c6c6c6c6c6c6c6c6c6c6c6c6c6c6c6c6c6c6c6c6c6c6c6c6c6c6c6c6c600", false},
      {31, "5f4161ff", true},  // chunks sit one level below their string
      {32, "5f4161ff", false},
  };
  for (const Case& c : cases) {
    std::string hex;
    // Each 81 is a one-element array, so with n arrays the inner item sits at depth n. The cases
    // show that 32 is the deepest level accepted, and that a tag's content or an indefinite
    // string's chunks sit one level below the tag or string.
    for (int i = 0; i < c.arrays; ++i) hex += "81";
    hex += c.inner;
    Value v;
    EXPECT_EQ(Decode(FromHex(hex), v), c.ok) << c.arrays << " arrays around " << c.inner;
  }
  // A chain of tags alone must not get around the limit.
  std::string tags;
  // With the first c6 dropped the chain decodes and with all of them it fails, so tags count
  // toward the limit even with no array around them.
  for (int i = 0; i < 33; ++i) tags += "c6";
  Value v;
  EXPECT_TRUE(Decode(FromHex(tags.substr(2) + "00"), v));
  EXPECT_FALSE(Decode(FromHex(tags + "00"), v));
}

TEST(CborValue, FindByIntegerAndText) {
  Value m;
  // A map with keys 1, -1 (0x20), "fmt", 2^64 - 2 and 1 again, holding the values 2, 3, 3, 4 and
  // 5.
  ASSERT_TRUE(Decode(FromHex("a50102200363666d7403" "1bfffffffffffffffe04" "0105"), m));
  ASSERT_EQ(m.type, Type::Map);
  ASSERT_NE(m.find(1), nullptr);
  EXPECT_EQ(Diag(*m.find(1)), "2");  // first of two equal keys
  ASSERT_NE(m.find(-1), nullptr);
  EXPECT_EQ(Diag(*m.find(-1)), "3");
  ASSERT_NE(m.find("fmt"), nullptr);
  EXPECT_EQ(Diag(*m.find("fmt")), "3");
  EXPECT_EQ(m.find(0), nullptr);
  EXPECT_EQ(m.find("fm"), nullptr);
  EXPECT_EQ(m.find(std::string_view("fmt\0", 4)), nullptr) << "length counts";
  // An Unsigned key 2^64 - 2 carries the bits of -2 but is not -2.
  EXPECT_EQ(m.find(-2), nullptr);

  Value small;
  ASSERT_TRUE(Decode(FromHex("a10102"), small));
  EXPECT_EQ(small.find(-2), nullptr);

  Value arr;
  ASSERT_TRUE(Decode(FromHex("8201a10102"), arr));
  EXPECT_EQ(arr.find(1), nullptr) << "find works on maps only";
  EXPECT_EQ(arr.find("a"), nullptr);
  // at indexes an array's items. Out of range it returns a reference to one shared None item, the
  // same object for every Value, as the address comparison shows.
  EXPECT_EQ(Diag(arr.at(0)), "1");
  EXPECT_EQ(Diag(arr.at(1)), "{1:2}");
  EXPECT_EQ(arr.at(2).type, Type::None);
  EXPECT_EQ(&arr.at(2), &small.at(99)) << "one shared empty item";
}

}  // namespace
}  // namespace kx::cbor
