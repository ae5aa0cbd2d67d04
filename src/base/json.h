// The one JSON type of the system: a tree of values with public fields,
// accessors that take a default and never fail, builders, a writer (compact
// or indented) and a parser with a few liberties beyond strict JSON.
//
// Thread safety: a Value carries no lock; use it from one thread at a time or
// under its owner's lock. The shared Null (NullValue) is never changed and
// may be read from any thread.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kx::json {

class Value {
 public:
  enum class Type : int32_t { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };

  // Fields that do not belong to the kind are ignored by every operation.
  Type type = Type::Null;
  bool boolean = false;
  double number = 0;
  std::string text;                // String: bytes, UTF-8 by convention, never checked
  std::vector<std::string> keys;   // Object: member names, insertion order, unique
  std::vector<Value> items;        // Array: elements; Object: member values parallel to keys

  // Null.
  Value() = default;
  // An empty value of the kind: Null, false, 0, "", [] or {}.
  Value(Type kind);
  Value(bool b);
  Value(double d);
  // Integers are held as doubles; beyond 2^53 they lose precision.
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T i) : type(Type::Number), number(static_cast<double>(i)) {}
  Value(const std::string& s);
  Value(std::string&& s);
  // A null pointer gives the empty String.
  Value(const char* s);

  // Copies are deep. A move takes text, keys and items and leaves them empty
  // in the source; type, boolean and number are copied. Assigning a value
  // its own descendant is safe.
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() = default;

  // Accessors: never fail; a wrong kind yields def.
  // Bool: its value; Number: true unless it equals 0 (NaN is true).
  bool asBool(bool def = false) const;
  // Number: its value; Bool: 1 or 0; String: strtod of the text (0 when no
  // number begins it).
  double asDouble(double def = 0) const;
  // Number: rounded half away from zero, clamped to the int64 range; NaN and
  // infinities give def. Bool: 1 or 0. String: base-10 strtoll of the text
  // (0 when no digits, clamped on overflow).
  int64_t asInt(int64_t def = 0) const;
  // String: its text; Bool: "true"/"false"; Number: "%lld" when it equals an
  // integer in [-2^63, 2^63), else "%.17g" (so nan, inf, -inf). Null, Array,
  // Object: def.
  std::string asString(std::string_view def = {}) const;
  // Null: def; every other kind: asString("") converted by kx::Utf8ToWide
  // (so an Array or Object gives the empty wide string).
  std::wstring asWString(std::wstring_view def = {}) const;

  // Object: the member's value (byte-exact name, linear search). Missing
  // member or not an Object: NullValue(), so lookups chain. The reference
  // lives as long as this value is neither changed nor destroyed.
  const Value& get(std::string_view key) const;
  // True only for an Object holding the member.
  bool has(std::string_view key) const;
  // Array: the element; Object: the index-th member's value. Out of range or
  // a scalar: NullValue().
  const Value& at(size_t index) const;
  // Object: member count; Array: element count; scalars: 0.
  size_t size() const;

  // Builders. set: a non-Object first becomes an empty Object (elements and
  // members dropped); an existing member keeps its position and takes the
  // new value, a new one is appended.
  void set(std::string key, Value value);
  // A non-Array first becomes an empty Array (members dropped); appends.
  void push(Value value);
  // Object only: removes the member, keeping the others' order. No effect
  // when absent or not an Object.
  void erase(std::string_view key);

  // The JSON text without a final newline: indent < 0 compact, indent >= 0
  // one element or member per line, indent blanks deeper per level. A NaN or
  // infinite Number is written as null so the text always parses back.
  std::string dump(int indent = -1) const;
  // Appends the text of this value, written at nesting level depth, to out.
  void dumpTo(std::string& out, int indent, int depth) const;
};

// The process-wide immutable Null (created on first use, thread-safe).
const Value& NullValue();

// The JSON string literal of the bytes, quotation marks included: control
// bytes escaped, everything else (including "/" and bytes 0x80-0xFF) as is.
std::string Quote(std::string_view bytes);

// Parses one JSON text (nesting at most 64 levels below the top value). On
// success replaces out by the result and returns true; on any failure
// (syntax, allocation) returns false and leaves out untouched.
bool Parse(std::string_view text, Value& out);

// Like Parse but throws kx::Error "JSON parse error at offset N: message"
// on a syntax error.
Value ParseOrThrow(std::string_view text);

}  // namespace kx::json
