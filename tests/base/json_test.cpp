/*
 * Tests the JSON Value type through parsing, writing, typed access, lookup, mutation and copy or
 * move. Parsing is checked on accepted texts with their compact form, on surrogate escapes, and on
 * refused texts with the exact offset and message. It also covers the nesting limit and a failed
 * Parse leaving its target as it was. Writing covers compact and indented dump, dumpTo at a start
 * depth, and Quote escaping; accessor tests pin what each type converts to and when the caller's
 * default is returned. ParseError and MustParse link the throwing ParseOrThrow to the boolean
 * Parse so that failures show the parser's own message.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "base/error.h"

namespace kx::json {
namespace {

using Type = Value::Type;

// Non-finite doubles used to check number text, writing and asInt's fallback to the default.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The limits asInt clamps to when a finite value or numeric string is out of range.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The error text ParseOrThrow raises, or "" when the text parses.
std::string ParseError(std::string_view text) {
  // The whole what() text is returned so tests compare offset and message exactly; "" means the
  // text parsed.
  try {
    ParseOrThrow(text);
    return "";
  } catch (const Error& e) {
    return e.what();
  }
}

// On failure v is returned as it is, and the parse error text is shown in the expectation message.
Value MustParse(std::string_view text) {
  Value v;
  EXPECT_TRUE(Parse(text, v)) << ParseError(text);
  return v;
}

// Integral values within int64 print without a point, and any other value prints with 17
// significant digits, e.g. 0.1 gives 0.10000000000000001. 2^63 is one past the int64 maximum, so
// it takes the exponent form, while -2^63 equals the minimum and prints as an integer.
TEST(JsonNumberText, IntegralInRangeWithoutPointOthersWith17Digits) {
  struct Case {
    double in;
    const char* text;
  } cases[] = {
      {3.0, "3"},
      {-0.0, "0"},  // no "-0"
      {2.5, "2.5"},
      {0.1, "0.10000000000000001"},  // full precision, not "0.1"
      {1e20, "1e+20"},               // integral but outside int64
      {9223372036854775808.0, "9.2233720368547758e+18"},  // 2^63 is outside
      {-9223372036854775808.0, "-9223372036854775808"},   // -2^63 is inside
      {1234567890123.0, "1234567890123"},
      {kNaN, "nan"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  // asString on a Number yields its number text, which is the form being checked.
  for (const Case& c : cases) {
    EXPECT_EQ(Value(c.in).asString(), c.text) << c.text;
  }
}

// dump writes null for every non-finite number, so the output is valid JSON; the indented dump is
// parsed back to prove it.
TEST(JsonNumberText, WriterTurnsNonFiniteIntoNullSoTheTextReadsBack) {
  Value doc;
  doc.push(kNaN);
  doc.push(kInf);
  doc.push(-kInf);
  // 1e999 overflows a double, and the parser accepts it as infinity rather than failing.
  doc.push(MustParse("1e999"));  // the parser itself yields an infinity
  EXPECT_EQ(doc.dump(), "[null,null,null,null]");
  Value back;
  ASSERT_TRUE(Parse(doc.dump(2), back));
  EXPECT_EQ(back.dump(), "[null,null,null,null]");
}

TEST(JsonParse, AcceptedTextsAndTheirCompactForm) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {" \t\r\n{} \n", "{}"},
      {"[ ]", "[]"},
      {"[true,false,null]", "[true,false,null]"},
      {" [1 , \"a\" ,[ ] ] ", "[1,\"a\",[]]"},
      // Number liberties.
      {"+1", "1"},
      {"007", "7"},
      {".5", "0.5"},
      {"5.", "5"},
      {"1e", "1"},
      {"1e+", "1"},
      {"-2.5E2", "-250"},
      {"-0", "0"},
      // A repeated name keeps its first position and takes the last value.
      {"{\"a\":1,\"b\":2,\"a\":3}", "{\"a\":3,\"b\":2}"},
      {"{\"A\":1,\"a\":2}", "{\"A\":1,\"a\":2}"},  // names are case-sensitive
      // Escapes that write back unchanged or as raw bytes.
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\\"\\\\/\\b\\f\\n\\r\\t\""},
      {"\"\\u0041\\u00e9\\u20AC\"", "\"A\xC3\xA9\xE2\x82\xAC\""},
      {"\"\\u0000\"", "\"\\u0000\""},
      {"\"\xFF\xFE raw\"", "\"\xFF\xFE raw\""},  // high bytes pass unchecked
  };
  // Each accepted text is checked through the compact dump of what it parsed to.
  for (const Case& c : cases) {
    Value v;
    ASSERT_TRUE(Parse(c.in, v)) << c.in << ": " << ParseError(c.in);
    EXPECT_EQ(v.dump(), c.out) << c.in;
  }
}

// A valid high-low pair becomes one four-byte UTF-8 sequence, and any unpaired half becomes the
// same three-byte replacement sequence. In the D83D D83D DE00 case, the first high surrogate
// stands alone and the second pairs with DE00.
TEST(JsonParse, SurrogateEscapes) {
  struct Case {
    const char* in;
    std::string bytes;
  } cases[] = {
      {"\"\\uD83D\\uDE00\"", "\xF0\x9F\x98\x80"},
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
      {"\"\\uD83D\"", "\xEF\xBF\xBD"},
      {"\"\\uD83Dx\"", "\xEF\xBF\xBDx"},
      {"\"\\uDE00\"", "\xEF\xBF\xBD"},  // lone low surrogate
      // A high surrogate not followed by a low one: the next escape stands alone.
      {"\"\\uD83D\\u0041\"", "\xEF\xBF\xBD\x41"},
      {"\"\\uD83D\\uD83D\\uDE00\"", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"\"\\uD83D\\n\"", "\xEF\xBF\xBD\n"},
      {"\"\\u0000x\"", std::string("\0x", 2)},
  };
  for (const Case& c : cases) {
    Value v = MustParse(c.in);
    EXPECT_EQ(v.type, Type::String) << c.in;
    EXPECT_EQ(v.text, c.bytes) << c.in;
  }
}

// String and escape errors point just past the offending byte: the invalid escape x at index 2
// reports 3, and G at index 5 reports 6. Literal errors point to where the literal starts, and a
// trailing comma fails where the next value should begin.
TEST(JsonParse, RefusedTextsWithOffsetAndMessage) {
  struct Case {
    std::string in;
    size_t offset;
    const char* message;
  } cases[] = {
      {"", 0, "unexpected end of input"},
      {"   ", 3, "unexpected end of input"},
      {"[1", 2, "unexpected end of input"},
      {"[1,", 3, "unexpected end of input"},
      {"{", 1, "unexpected end of input"},
      {"{\"a\":1", 6, "unexpected end of input"},
      {"{\"a\":", 5, "unexpected end of input"},
      {"[1,]", 3, "invalid number"},  // trailing comma in an array
      {"{\"a\":1,}", 7, "object key must be a string"},  // trailing comma in an object
      {"{1:2}", 1, "object key must be a string"},
      {"{\"a\" 1}", 5, "unexpected character"},
      {"{\"a\"", 4, "unexpected character"},
      {"truex", 4, "trailing content after JSON value"},
      {"1 2", 2, "trailing content after JSON value"},
      {"[1 2]", 3, "expected ',' or ']'"},
      {"[1}", 2, "expected ',' or ']'"},
      {"{\"a\":1 \"b\":2}", 7, "expected ',' or '}'"},
      {"tru", 0, "invalid literal"},
      {"[nul]", 1, "invalid literal"},
      {"fals", 0, "invalid literal"},
      {"-", 1, "invalid number"},
      {".", 1, "invalid number"},
      {"-e1", 1, "invalid number"},
      {"x", 0, "invalid number"},
      {"\f1", 0, "invalid number"},  // form feed is no blank
      {"\v1", 0, "invalid number"},
      {"\"abc", 4, "unterminated string"},
      {"\"a\x01\"", 3, "control character in string"},
      {"\"a\nb\"", 3, "control character in string"},
      {"\"a\\", 3, "unterminated escape"},
      {"\"\\x\"", 3, "invalid escape"},
      {"\"\\U0041\"", 3, "invalid escape"},
      {"\"\\u12\"", 3, "truncated \\u escape"},
      {"\"\\u12G4\"", 6, "invalid hex digit"},
      {"\"\\uD83D\\u12\"", 9, "truncated \\u escape"},
      {"\"\\uD83D\\uZZZZ\"", 10, "invalid hex digit"},
  };
  // The message format is the fixed prefix, the offset and then the reason.
  for (const Case& c : cases) {
    EXPECT_EQ(ParseError(c.in),
              "JSON parse error at offset " + std::to_string(c.offset) + ": " + c.message)
        << "input: " << c.in;
  }
}

// Each bad text must return false and leave out exactly as MustParse built it.
TEST(JsonParse, FailureLeavesTargetUntouched) {
  Value out = MustParse("{\"keep\":[1,2]}");
  for (const char* bad : {"", " ", "[1,]", "{\"a\":1,}", "truex", "[1 2]", "\"\\uZZZZ\""}) {
    EXPECT_FALSE(Parse(bad, out)) << bad;
    EXPECT_EQ(out.dump(), "{\"keep\":[1,2]}") << bad;
  }
}

// Builds levels opening characters, the inner text and levels closing characters.
std::string Nested(int levels, std::string_view inner, char open, char close) {
  return std::string(levels, open) + std::string(inner) + std::string(levels, close);
}

// A scalar counts as a level: 65 empty arrays parse, but 65 arrays around 1 make 66 levels and
// fail at offset 65, where the 1 starts.
TEST(JsonParse, NestingLimit) {
  EXPECT_EQ(ParseError(Nested(65, "", '[', ']')), "");
  EXPECT_EQ(ParseError(Nested(66, "", '[', ']')),
            "JSON parse error at offset 65: nesting too deep");
  EXPECT_EQ(ParseError(Nested(64, "1", '[', ']')), "");
  EXPECT_EQ(ParseError(Nested(65, "1", '[', ']')),
            "JSON parse error at offset 65: nesting too deep");

  // Member values count the same way: 64 wrappers around {} make 65 levels.
  auto objects = [](int levels, std::string_view inner) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += "{\"a\":";
    return s + std::string(inner) + std::string(levels, '}');
  };
  EXPECT_EQ(ParseError(objects(64, "{}")), "");
  EXPECT_EQ(ParseError(objects(65, "{}")),
            "JSON parse error at offset " + std::to_string(65 * 5) + ": nesting too deep");
  EXPECT_EQ(ParseError(objects(64, "1")), "");
  EXPECT_EQ(ParseError(objects(65, "1")),
            "JSON parse error at offset " + std::to_string(65 * 5) + ": nesting too deep");
  // The offset is where the value would begin, before its blanks.
  EXPECT_EQ(ParseError(objects(65, "  1")),
            "JSON parse error at offset " + std::to_string(65 * 5) + ": nesting too deep");

  // A hostile depth fails cleanly instead of exhausting the stack.
  Value v;
  // 100000 levels must fail with false, which needs the depth check to come before the parser
  // descends.
  EXPECT_FALSE(Parse(Nested(100000, "", '[', ']'), v));
}

// A negative indent gives the compact form, indent 0 adds newlines without spaces, empty
// containers stay "[]" or "{}", and indented members use ": ".
TEST(JsonWrite, CompactAndIndentedForms) {
  Value doc = MustParse("{\"a\":[1,{\"b\":null}],\"c\":{},\"d\":[],\"e\":\"x y\"}");
  EXPECT_EQ(doc.dump(), "{\"a\":[1,{\"b\":null}],\"c\":{},\"d\":[],\"e\":\"x y\"}");
  EXPECT_EQ(doc.dump(-5), doc.dump());
  EXPECT_EQ(doc.dump(2),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": null\n"
            "    }\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": [],\n"
            "  \"e\": \"x y\"\n"
            "}");
  EXPECT_EQ(doc.dump(0), "{\n\"a\": [\n1,\n{\n\"b\": null\n}\n],\n\"c\": {},\n\"d\": [],\n\"e\": \"x y\"\n}");
  EXPECT_EQ(Value(Type::Array).dump(2), "[]");
  EXPECT_EQ(Value(Type::Object).dump(2), "{}");

  // dumpTo appends and starts at the given depth.
  std::string out = "x=";
  // At depth 1 with indent 2, elements get 4 spaces and the closing bracket gets 2; the opening
  // bracket is appended straight after "x=".
  MustParse("[1]").dumpTo(out, 2, 1);
  EXPECT_EQ(out, "x=[\n    1\n  ]");
}

TEST(JsonWrite, QuoteEscapesOnlyControlBytesQuoteAndBackslash) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"\x1F", "\"\\u001f\""},  // lower-case hex
      {std::string("\0", 1), "\"\\u0000\""},
      {"\x7F/\xC3\xA9\xFF", "\"\x7F/\xC3\xA9\xFF\""},  // DEL, slash and high bytes unchanged
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.out);

  // Every byte value survives a write and a read.
  std::string all;
  // All 256 byte values, including NUL and high bytes, must come back unchanged through dump and
  // Parse.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  Value back;
  ASSERT_TRUE(Parse(Value(all).dump(), back));
  EXPECT_EQ(back.text, all);
}

// Numbers round half away from zero, strings use their leading integer with clamping, bools give 1
// or 0, and null, containers and non-finite numbers return the default 99.
TEST(JsonAccess, AsInt) {
  struct Case {
    Value v;
    int64_t want;
  } cases[] = {
      {Value(2.5), 3},
      {Value(-2.5), -3},
      {Value(2.4999), 2},
      {Value(-7.0), -7},
      {Value("12ab"), 12},
      {Value("  -34"), -34},
      {Value("abc"), 0},
      {Value("99999999999999999999"), kMax},
      {Value("-99999999999999999999"), kMin},
      {Value(true), 1},
      {Value(false), 0},
      {Value(), 99},
      {Value(Type::Array), 99},
      {Value(Type::Object), 99},
      {Value(kInf), 99},
      {Value(-kInf), 99},
      {Value(kNaN), 99},
      // Finite but out of range: clamped rather than undefined.
      {Value(1e300), kMax},
      {Value(-1e300), kMin},
      {Value(9223372036854775808.0), kMax},
      {Value(-9223372036854775808.0), kMin},
      {Value(int64_t{1} << 53), int64_t{1} << 53},
  };
  for (const Case& c : cases) EXPECT_EQ(c.v.asInt(99), c.want) << c.v.dump();
}

// Numbers are true unless they equal zero, so NaN is true. Strings, arrays and null give the
// default for asBool, yet "abc" gives 0 for asDouble instead of the default. An Object gives L""
// from asWString rather than the default.
TEST(JsonAccess, AsBoolAsDoubleAsString) {
  EXPECT_TRUE(Value(0.5).asBool(false));
  EXPECT_FALSE(Value(0.0).asBool(true));
  EXPECT_TRUE(Value(kNaN).asBool(false));
  EXPECT_FALSE(Value("true").asBool(false));  // strings are not converted
  EXPECT_TRUE(Value().asBool(true));
  EXPECT_FALSE(Value(Type::Array).asBool(false));

  EXPECT_EQ(Value(" 2.5x").asDouble(9), 2.5);
  EXPECT_EQ(Value("abc").asDouble(9), 0);
  EXPECT_EQ(Value(true).asDouble(9), 1);
  EXPECT_EQ(Value().asDouble(9), 9);
  EXPECT_EQ(Value(Type::Object).asDouble(9), 9);

  EXPECT_EQ(Value(true).asString("d"), "true");
  EXPECT_EQ(Value(42).asString("d"), "42");
  EXPECT_EQ(Value(std::string("a\0b", 3)).asString("d"), std::string("a\0b", 3));
  EXPECT_EQ(Value().asString("d"), "d");
  EXPECT_EQ(Value(Type::Array).asString("d"), "d");

  EXPECT_EQ(Value("h\xC3\xA9").asWString(L"d"), L"h\u00e9");
  EXPECT_EQ(Value(7).asWString(L"d"), L"7");
  EXPECT_EQ(Value().asWString(L"d"), L"d");
  EXPECT_EQ(Value(Type::Object).asWString(L"d"), L"");
}

// Missing keys, out-of-range indexes and lookups on the wrong kind all return a reference to one
// shared NullValue, so chains never fail midway. at on an Object picks a member by position.
TEST(JsonAccess, LookupsChainToTheSharedNull) {
  Value doc = MustParse("{\"a\":{\"b\":[10,20]},\"e\":{}}");
  EXPECT_EQ(doc.get("a").get("b").at(1).asInt(), 20);
  EXPECT_EQ(&doc.get("e").get("x").get("y"), &NullValue());
  EXPECT_EQ(&doc.get("a").get("b").get("0"), &NullValue());  // get on an Array
  EXPECT_EQ(&doc.get("a").get("b").at(2), &NullValue());     // past the end
  EXPECT_EQ(&doc.get("A"), &NullValue());                     // case matters
  EXPECT_EQ(doc.at(0).dump(), "{\"b\":[10,20]}");             // at on an Object
  EXPECT_EQ(&Value("abc").at(0), &NullValue());
  EXPECT_EQ(NullValue().type, Type::Null);

  EXPECT_TRUE(doc.has("e"));
  EXPECT_FALSE(doc.has("x"));
  EXPECT_FALSE(doc.get("a").get("b").has("0"));
  // size counts object members or array elements, and a String has size 0.
  EXPECT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc.get("a").get("b").size(), 2u);
  EXPECT_EQ(Value("abc").size(), 0u);
}

// set turns any non-Object into an Object and push turns any non-Array into an Array, dropping the
// old contents. Replacing an existing key keeps its position, and erasing a missing key, or any
// key on an Array, changes nothing.
TEST(JsonBuild, SetPushErase) {
  Value v = MustParse("[1,2]");
  v.set("k", 1);  // an Array becomes an Object, elements dropped
  EXPECT_EQ(v.dump(), "{\"k\":1}");
  v.set("m", "x");
  v.set("k", Value(Type::Array));  // replaced in place
  EXPECT_EQ(v.dump(), "{\"k\":[],\"m\":\"x\"}");

  Value o = MustParse("{\"a\":1}");
  o.push(true);  // an Object becomes an Array, members dropped
  EXPECT_EQ(o.dump(), "[true]");
  EXPECT_TRUE(o.keys.empty());

  Value s("text");
  s.push(1);
  EXPECT_EQ(s.dump(), "[1]");

  Value e = MustParse("{\"a\":1,\"b\":2,\"c\":3}");
  e.erase("b");
  EXPECT_EQ(e.dump(), "{\"a\":1,\"c\":3}");
  e.erase("zz");
  EXPECT_EQ(e.dump(), "{\"a\":1,\"c\":3}");
  Value arr = MustParse("[1]");
  arr.erase("0");
  EXPECT_EQ(arr.dump(), "[1]");
}

TEST(JsonValue, ConstructionCopyAndMove) {
  // A null const char* gives an empty string rather than Null.
  EXPECT_EQ(Value(static_cast<const char*>(nullptr)).dump(), "\"\"");
  EXPECT_EQ(Value(Type::Bool).dump(), "false");
  EXPECT_EQ(Value(Type::Number).dump(), "0");
  EXPECT_EQ(Value(Type::String).dump(), "\"\"");
  EXPECT_EQ(Value(int64_t{-5}).type, Type::Number);
  EXPECT_EQ(Value(size_t{5}).asInt(), 5);
  EXPECT_EQ(Value(true).type, Type::Bool);

  Value a = MustParse("{\"x\":[1,2]}");
  // The copy's set must not reach a, so copying duplicates the whole tree.
  Value copy = a;
  copy.set("y", 3);
  EXPECT_EQ(a.dump(), "{\"x\":[1,2]}");  // deep copy

  Value moved(std::move(a));
  EXPECT_EQ(moved.dump(), "{\"x\":[1,2]}");
  EXPECT_EQ(a.type, Type::Object);  // a moved-from value keeps its kind
  EXPECT_TRUE(a.keys.empty());
  EXPECT_TRUE(a.items.empty());
  Value str("abc");
  Value to;
  to = std::move(str);
  EXPECT_EQ(to.text, "abc");
  EXPECT_TRUE(str.text.empty());

  // Assigning a value its own descendant must not read freed memory.
  Value tree = MustParse("{\"child\":{\"p\":[\"a\",\"b\"],\"q\":2},\"x\":1,\"y\":2}");
  tree = tree.items[0];
  EXPECT_EQ(tree.dump(), "{\"p\":[\"a\",\"b\"],\"q\":2}");
  tree = std::move(tree.items[0]);
  EXPECT_EQ(tree.dump(), "[\"a\",\"b\"]");
  tree.push(tree.items[1]);
  EXPECT_EQ(tree.dump(), "[\"a\",\"b\",\"b\"]");
}

}  // namespace
}  // namespace kx::json
