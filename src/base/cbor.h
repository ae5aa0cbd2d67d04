// A small, bounded CBOR decoder (STD 94) for what WebAuthn registration hands
// over: attestation objects, COSE public keys and authenticator-data
// extensions. It only decodes. Its input comes from browsers and
// authenticators, so every length is checked against the bytes that remain,
// nesting (tags included) is limited to 32 levels, and a malformed item
// yields false and an empty item rather than an exception.
//
// Decoding keeps no shared state and may run on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kx::cbor {

// One decoded item. Children are owned by value.
struct Value {
  enum class Type : int32_t {
    None = 0,  // empty item: the default, and the state after a failed decode
    Unsigned = 1,
    Negative = 2,
    Bytes = 3,
    Text = 4,
    Array = 5,
    Map = 6,
    Bool = 7,
    Null = 8,
    Undefined = 9,
    Float = 10,
  };

  Type type = Type::None;
  // Unsigned: the value; Negative: the n of the value -1 - n; Bool: 0 or 1.
  uint64_t integer = 0;
  // Float: half, single and double precision all widened to double.
  double real = 0;
  // Bytes: the content, chunks of an indefinite string joined.
  std::vector<uint8_t> bytes;
  // Text: the content as received; UTF-8 is not checked.
  std::string text;
  // Map: the keys in the order read (any kind, duplicates kept).
  std::vector<Value> keys;
  // Array: the elements; Map: the values, parallel to `keys`.
  std::vector<Value> items;

  // Map only (null for every other kind): the value of the first key equal to
  // `key`, an Unsigned key for key >= 0 and a Negative key for key < 0. The
  // pointer lives as long as this item is neither changed nor destroyed.
  const Value* find(int64_t key) const;
  // Map only: the value of the first Text key with exactly these bytes.
  const Value* find(std::string_view key) const;
  // `items[index]`, or a shared empty item when out of range (spare).
  const Value& at(size_t index) const;
};

// The decoder's state over borrowed input: the bytes must outlive the reader.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // Reads one item at nesting `depth` into `out`. On false, `out` may hold a
  // partial item and the position is unspecified.
  bool readItem(Value& out, int depth);

  // Bytes consumed so far.
  size_t position() const { return pos_; }

 private:
  bool readArgument(uint8_t ai, uint64_t& arg);
  bool readChunks(Value& out, int major, int depth);
  // The elements (or key/value pairs) of an array or map: `count` of them,
  // or up to the break byte when `indefinite`.
  bool readContainer(Value& out, bool isMap, uint64_t count, bool indefinite, int depth);

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Decodes one item from the start of the input. False at once, `out`
// untouched, for a null pointer or a length of 0; otherwise DecodeImpl.
bool Decode(const uint8_t* data, size_t len, Value& out, size_t* consumed = nullptr);
// False at once, `out` untouched, for an empty vector; otherwise DecodeImpl.
bool Decode(const std::vector<uint8_t>& data, Value& out, size_t* consumed = nullptr);

// Resets `out`, reads one item at depth 0. On success stores the item's
// length in `*consumed` (when given) and returns true; bytes after the item
// are left for the caller. On failure `out` is an empty item again, `consumed`
// is not written, and the result is false. Throws only when allocation fails.
bool DecodeImpl(const uint8_t* data, size_t len, Value& out, size_t* consumed);

}  // namespace kx::cbor
