#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "base/codec.h"
#include "base/error.h"
#include "base/text.h"

namespace kx::json {

namespace {

// Deeper input is refused so a hostile text cannot exhaust the stack of the
// recursive parser (or of the recursive writer and destructor later).
constexpr int kMaxDepth = 64;
// Room for the longest parse error text (a 20-digit offset and the longest
// message fit with margin).
constexpr size_t kErrorBufferSize = 128;
// 2^63: the first double above the signed 64-bit range.
constexpr double kTwoPow63 = 9223372036854775808.0;

void AppendNumberText(std::string& out, double d) {
  char buf[40];
  std::to_chars_result r;
  // Integral values in the int64 range print without point or exponent, so
  // ids, times and counters read back as written.
  if (std::isfinite(d) && d >= -kTwoPow63 && d < kTwoPow63 && d == std::trunc(d)) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(d));
  } else {
    // Same text as "%.17g" in the POSIX locale, whatever the process locale.
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 17);
  }
  out.append(buf, r.ptr);
}

constexpr uint32_t kReplacementChar = 0xFFFD;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool NeedsEscape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

void AppendQuoted(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // start of the pending run of bytes written unchanged
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!NeedsEscape(c)) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0D: out += "\\r"; break;
      case 0x09: out += "\\t"; break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

}  // namespace

// Recursive descent over bytes; every failure throws kx::Error with the
// byte offset where it was found.
class Parser {
 public:
  explicit Parser(std::string_view text) : len_(text.size()), p_(text.data()) {}

  Value parseDocument() {
    skipBlanks();
    Value v = parseValue(0);
    skipBlanks();
    if (pos_ < len_) fail(pos_, "trailing content after JSON value");
    return v;
  }

 private:
  [[noreturn]] void fail(size_t offset, const char* message) const {
    char buf[kErrorBufferSize];
    std::snprintf(buf, sizeof buf, "JSON parse error at offset %zu: %s", offset, message);
    throw Error(buf);
  }

  void skipBlanks() {
    while (pos_ < len_ && IsBlank(p_[pos_])) ++pos_;
  }

  Value parseValue(int depth) {
    if (depth > kMaxDepth) fail(pos_, "nesting too deep");
    skipBlanks();
    if (pos_ >= len_) fail(len_, "unexpected end of input");
    switch (p_[pos_]) {
      case '"': {
        Value v(Value::Type::String);
        parseString(v.text);
        return v;
      }
      case '[': return parseArray(depth);
      case '{': return parseObject(depth);
      case 't': expectLiteral("true"); return Value(true);
      case 'f': expectLiteral("false"); return Value(false);
      case 'n': expectLiteral("null"); return Value();
      default: return parseNumber();
    }
  }

  void expectLiteral(std::string_view word) {
    // The byte after the word is left for the caller to judge.
    if (len_ - pos_ < word.size() || std::string_view(p_ + pos_, word.size()) != word) {
      fail(pos_, "invalid literal");
    }
    pos_ += word.size();
  }

  Value parseArray(int depth) {
    Value v(Value::Type::Array);
    ++pos_;
    skipBlanks();
    if (pos_ < len_ && p_[pos_] == ']') {
      ++pos_;
      return v;
    }
    for (;;) {
      v.items.push_back(parseValue(depth + 1));
      skipBlanks();
      if (pos_ >= len_) fail(len_, "unexpected end of input");
      char c = p_[pos_++];
      if (c == ']') return v;
      if (c != ',') fail(pos_ - 1, "expected ',' or ']'");
    }
  }

  Value parseObject(int depth) {
    Value v(Value::Type::Object);
    ++pos_;
    skipBlanks();
    if (pos_ < len_ && p_[pos_] == '}') {
      ++pos_;
      return v;
    }
    for (;;) {
      skipBlanks();
      if (pos_ >= len_) fail(len_, "unexpected end of input");
      if (p_[pos_] != '"') fail(pos_, "object key must be a string");
      std::string key;
      parseString(key);
      skipBlanks();
      if (pos_ >= len_ || p_[pos_] != ':') fail(pos_, "unexpected character");
      ++pos_;
      // set() keeps a repeated name at its first position with the last value.
      v.set(std::move(key), parseValue(depth + 1));
      skipBlanks();
      if (pos_ >= len_) fail(len_, "unexpected end of input");
      char c = p_[pos_++];
      if (c == '}') return v;
      if (c != ',') fail(pos_ - 1, "expected ',' or '}'");
    }
  }

  size_t skipDigits() {
    size_t start = pos_;
    while (pos_ < len_ && p_[pos_] >= '0' && p_[pos_] <= '9') ++pos_;
    return pos_ - start;
  }

  Value parseNumber() {
    size_t start = pos_;
    if (pos_ < len_ && (p_[pos_] == '+' || p_[pos_] == '-')) ++pos_;
    size_t digits = skipDigits();
    if (pos_ < len_ && p_[pos_] == '.') {
      ++pos_;
      digits += skipDigits();
    }
    // Either side of the point may be empty, not both.
    if (digits == 0) fail(pos_, "invalid number");
    if (pos_ < len_ && (p_[pos_] == 'e' || p_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < len_ && (p_[pos_] == '+' || p_[pos_] == '-')) ++pos_;
      skipDigits();
    }
    // A terminated copy keeps strtod from reading past the matched bytes;
    // strtod itself ignores a dangling exponent letter or sign.
    std::string copy(p_ + start, pos_ - start);
    return Value(std::strtod(copy.c_str(), nullptr));
  }

  uint32_t parseHex4() {
    if (len_ - pos_ < 4) fail(pos_, "truncated \\u escape");
    uint32_t cp = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = HexDigitValue(p_[pos_++]);
      if (d < 0) fail(pos_, "invalid hex digit");
      cp = cp << 4 | static_cast<uint32_t>(d);
    }
    return cp;
  }

  // After "\u": appends the code point as UTF-8; unpaired surrogates become
  // U+FFFD so the result is always valid UTF-8 for this escape.
  void parseUnicodeEscape(std::string& out) {
    uint32_t cp = parseHex4();
    if (cp < 0xD800 || cp >= 0xE000) {
      AppendUtf8(out, cp);
      return;
    }
    if (cp >= 0xDC00) {
      AppendUtf8(out, kReplacementChar);
      return;
    }
    if (len_ - pos_ >= 2 && p_[pos_] == '\\' && p_[pos_ + 1] == 'u') {
      size_t second = pos_;
      pos_ += 2;
      uint32_t low = parseHex4();
      if (low >= 0xDC00 && low <= 0xDFFF) {
        AppendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
        return;
      }
      // Not a pair: the second escape is decoded on its own.
      pos_ = second;
    }
    AppendUtf8(out, kReplacementChar);
  }

  void parseString(std::string& out) {
    ++pos_;  // opening quotation mark
    for (;;) {
      size_t run = pos_;
      while (pos_ < len_) {
        unsigned char c = static_cast<unsigned char>(p_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      out.append(p_ + run, pos_ - run);
      if (pos_ >= len_) fail(len_, "unterminated string");
      char c = p_[pos_++];
      if (c == '"') return;
      if (c != '\\') fail(pos_, "control character in string");
      if (pos_ >= len_) fail(len_, "unterminated escape");
      char e = p_[pos_++];
      switch (e) {
        case '"': case '\\': case '/': out += e; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': parseUnicodeEscape(out); break;
        default: fail(pos_, "invalid escape");
      }
    }
  }

  size_t len_;
  const char* p_;
  size_t pos_ = 0;
};

Value::Value(Type kind) : type(kind) {}
Value::Value(bool b) : type(Type::Bool), boolean(b) {}
Value::Value(double d) : type(Type::Number), number(d) {}
Value::Value(const std::string& s) : type(Type::String), text(s) {}
Value::Value(std::string&& s) : type(Type::String), text(std::move(s)) {}
Value::Value(const char* s) : type(Type::String), text(s ? s : "") {}

Value::Value(const Value& other) = default;

Value::Value(Value&& other) noexcept
    : type(other.type),
      boolean(other.boolean),
      number(other.number),
      text(std::move(other.text)),
      keys(std::move(other.keys)),
      items(std::move(other.items)) {
  other.text.clear();
  other.keys.clear();
  other.items.clear();
}

Value& Value::operator=(const Value& other) {
  // Copy first: other may be a descendant of this value, which the
  // assignment below destroys.
  if (this != &other) *this = Value(other);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  // Take everything out of other before touching our own fields: other may
  // live inside our items and die when they are replaced.
  Value taken(std::move(other));
  type = taken.type;
  boolean = taken.boolean;
  number = taken.number;
  text.swap(taken.text);
  keys.swap(taken.keys);
  items.swap(taken.items);
  return *this;
}

bool Value::asBool(bool def) const {
  switch (type) {
    case Type::Bool: return boolean;
    case Type::Number: return number != 0;
    default: return def;
  }
}

double Value::asDouble(double def) const {
  switch (type) {
    case Type::Number: return number;
    case Type::Bool: return boolean ? 1 : 0;
    case Type::String: return std::strtod(text.c_str(), nullptr);
    default: return def;
  }
}

int64_t Value::asInt(int64_t def) const {
  switch (type) {
    case Type::Number: {
      if (!std::isfinite(number)) return def;
      double r = std::trunc(number >= 0 ? number + 0.5 : number - 0.5);
      // Out of range would be undefined in the cast; clamp instead.
      if (r >= kTwoPow63) return std::numeric_limits<int64_t>::max();
      if (r < -kTwoPow63) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(r);
    }
    case Type::Bool: return boolean ? 1 : 0;
    case Type::String: return std::strtoll(text.c_str(), nullptr, 10);
    default: return def;
  }
}

std::string Value::asString(std::string_view def) const {
  switch (type) {
    case Type::String: return text;
    case Type::Bool: return boolean ? "true" : "false";
    case Type::Number: {
      std::string s;
      AppendNumberText(s, number);
      return s;
    }
    default: return std::string(def);
  }
}

std::wstring Value::asWString(std::wstring_view def) const {
  if (type == Type::Null) return std::wstring(def);
  return Utf8ToWide(asString(""));
}

const Value& Value::get(std::string_view key) const {
  if (type != Type::Object) return NullValue();
  // Bounded by items too, in case a caller broke the keys/items pairing.
  for (size_t i = 0; i < keys.size() && i < items.size(); ++i) {
    if (keys[i] == key) return items[i];
  }
  return NullValue();
}

bool Value::has(std::string_view key) const {
  if (type != Type::Object) return false;
  for (const std::string& k : keys) {
    if (k == key) return true;
  }
  return false;
}

const Value& Value::at(size_t index) const {
  if ((type != Type::Array && type != Type::Object) || index >= items.size()) return NullValue();
  return items[index];
}

size_t Value::size() const {
  switch (type) {
    case Type::Object: return keys.size();
    case Type::Array: return items.size();
    default: return 0;
  }
}

void Value::set(std::string key, Value value) {
  if (type != Type::Object) {
    type = Type::Object;
    keys.clear();
    items.clear();
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) {
      items[i] = std::move(value);
      return;
    }
  }
  keys.push_back(std::move(key));
  items.push_back(std::move(value));
}

void Value::push(Value value) {
  if (type != Type::Array) {
    type = Type::Array;
    keys.clear();
    items.clear();
  }
  items.push_back(std::move(value));
}

void Value::erase(std::string_view key) {
  if (type != Type::Object) return;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) {
      keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(i));
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

std::string Value::dump(int indent) const {
  std::string out;
  dumpTo(out, indent, 0);
  return out;
}

void Value::dumpTo(std::string& out, int indent, int depth) const {
  const bool pretty = indent >= 0;
  auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<size_t>(indent) * static_cast<size_t>(level), ' ');
  };
  switch (type) {
    case Type::Null: out += "null"; return;
    case Type::Bool: out += boolean ? "true" : "false"; return;
    case Type::Number:
      // "%.17g" gives nan or inf, which no JSON reader (ours included)
      // accepts; null keeps every written file readable.
      if (std::isfinite(number)) {
        AppendNumberText(out, number);
      } else {
        out += "null";
      }
      return;
    case Type::String: AppendQuoted(out, text); return;
    case Type::Array:
      if (items.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        if (pretty) newline(depth + 1);
        items[i].dumpTo(out, indent, depth + 1);
      }
      if (pretty) newline(depth);
      out += ']';
      return;
    case Type::Object:
      if (keys.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      for (size_t i = 0; i < keys.size(); ++i) {
        if (i) out += ',';
        if (pretty) newline(depth + 1);
        AppendQuoted(out, keys[i]);
        out += pretty ? ": " : ":";
        items[i].dumpTo(out, indent, depth + 1);
      }
      if (pretty) newline(depth);
      out += '}';
      return;
  }
}

const Value& NullValue() {
  static const Value null;
  return null;
}

std::string Quote(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  AppendQuoted(out, bytes);
  return out;
}

bool Parse(std::string_view text, Value& out) {
  try {
    Value v = Parser(text).parseDocument();
    out = std::move(v);
    return true;
  } catch (...) {
    // Parse errors and exhausted allocations alike: a false result, out kept.
    return false;
  }
}

Value ParseOrThrow(std::string_view text) { return Parser(text).parseDocument(); }

}  // namespace kx::json
