#include "base/cbor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace kx::cbor {

namespace {

// Deepest nesting level an item may sit at; every array, map, tag and
// indefinite-string chunk adds a level. Bounds the recursion.
constexpr int kMaxDepth = 32;
// A definite count is already checked against the bytes left, but up to
// kMaxDepth containers may each claim almost all of them at once; reserving
// no more than this up front keeps memory tied to the items actually read.
constexpr uint64_t kMaxReserve = 1024;
constexpr uint8_t kBreak = 0xFF;

constexpr int kMajorUnsigned = 0;
constexpr int kMajorNegative = 1;
constexpr int kMajorBytes = 2;
constexpr int kMajorText = 3;
constexpr int kMajorArray = 4;
constexpr int kMajorMap = 5;
constexpr int kMajorTag = 6;
constexpr int kMajorSimple = 7;

constexpr uint8_t kAiOneByte = 24;
constexpr uint8_t kAiIndefinite = 31;
constexpr uint8_t kSimpleFalse = 20;
constexpr uint8_t kSimpleTrue = 21;
constexpr uint8_t kSimpleNull = 22;
constexpr uint8_t kSimpleUndefined = 23;
constexpr uint8_t kFloatHalf = 25;
constexpr uint8_t kFloatSingle = 26;
constexpr uint8_t kFloatDouble = 27;

double HalfToDouble(uint16_t h) {
  int e = (h >> 10) & 0x1F;
  int m = h & 0x3FF;
  double v;
  if (e == 0) {
    v = std::ldexp(m, -24);
  } else if (e == 31) {
    v = m == 0 ? std::numeric_limits<double>::infinity()
               : std::numeric_limits<double>::quiet_NaN();
  } else {
    v = std::ldexp(m + 1024, e - 25);
  }
  return (h & 0x8000) ? -v : v;
}

}  // namespace

const Value* Value::find(int64_t key) const {
  if (type != Type::Map) return nullptr;
  for (size_t i = 0; i < keys.size() && i < items.size(); ++i) {
    const Value& k = keys[i];
    // A negative key must not match a huge Unsigned whose bits happen to
    // equal it, nor a non-negative key a Negative item.
    if (key >= 0 && k.type == Type::Unsigned && k.integer == static_cast<uint64_t>(key)) {
      return &items[i];
    }
    // -1 - key cannot overflow for any negative int64.
    if (key < 0 && k.type == Type::Negative && k.integer == static_cast<uint64_t>(-1 - key)) {
      return &items[i];
    }
  }
  return nullptr;
}

const Value* Value::find(std::string_view key) const {
  if (type != Type::Map) return nullptr;
  for (size_t i = 0; i < keys.size() && i < items.size(); ++i) {
    if (keys[i].type == Type::Text && keys[i].text == key) return &items[i];
  }
  return nullptr;
}

const Value& Value::at(size_t index) const {
  static const Value kEmptyItem;
  return index < items.size() ? items[index] : kEmptyItem;
}

bool Reader::readArgument(uint8_t ai, uint64_t& arg) {
  if (ai < kAiOneByte) {
    arg = ai;
    return true;
  }
  if (ai > kFloatDouble) return false;  // 28 to 30 are reserved
  size_t width = size_t{1} << (ai - kAiOneByte);
  if (width > size_ - pos_) return false;
  arg = 0;
  for (size_t i = 0; i < width; ++i) arg = (arg << 8) | data_[pos_ + i];
  pos_ += width;
  return true;
}

bool Reader::readChunks(Value& out, int major, int depth) {
  Value::Type kind = major == kMajorBytes ? Value::Type::Bytes : Value::Type::Text;
  out.type = kind;
  for (;;) {
    if (pos_ >= size_) return false;
    if (data_[pos_] == kBreak) {
      ++pos_;
      return true;
    }
    Value chunk;
    if (!readItem(chunk, depth + 1) || chunk.type != kind) return false;
    if (kind == Value::Type::Bytes) {
      out.bytes.insert(out.bytes.end(), chunk.bytes.begin(), chunk.bytes.end());
    } else {
      out.text += chunk.text;
    }
  }
}

bool Reader::readContainer(Value& out, bool isMap, uint64_t count, bool indefinite, int depth) {
  out.type = isMap ? Value::Type::Map : Value::Type::Array;
  if (!indefinite) {
    if (isMap) out.keys.reserve(std::min(count, kMaxReserve));
    out.items.reserve(std::min(count, kMaxReserve));
  }
  for (uint64_t i = 0;; ++i) {
    if (indefinite) {
      if (pos_ >= size_) return false;
      if (data_[pos_] == kBreak) {
        ++pos_;
        return true;
      }
    } else if (i == count) {
      return true;
    }
    if (isMap) {
      Value key;
      if (!readItem(key, depth + 1)) return false;
      out.keys.push_back(std::move(key));
    }
    Value item;
    if (!readItem(item, depth + 1)) return false;
    out.items.push_back(std::move(item));
  }
}

bool Reader::readItem(Value& out, int depth) {
  if (depth > kMaxDepth) return false;
  if (pos_ >= size_) return false;
  uint8_t initial = data_[pos_++];
  int major = initial >> 5;
  uint8_t ai = initial & 0x1F;

  if (ai == kAiIndefinite) {
    switch (major) {
      case kMajorBytes:
      case kMajorText:
        return readChunks(out, major, depth);
      case kMajorArray:
      case kMajorMap:
        return readContainer(out, major == kMajorMap, 0, true, depth);
      default:
        // Integers and tags have no indefinite form; 0xFF here is a stray break.
        return false;
    }
  }

  uint64_t arg = 0;
  if (!readArgument(ai, arg)) return false;
  const size_t left = size_ - pos_;

  switch (major) {
    case kMajorUnsigned:
      out.type = Value::Type::Unsigned;
      out.integer = arg;
      return true;
    case kMajorNegative:
      out.type = Value::Type::Negative;
      out.integer = arg;
      return true;
    case kMajorBytes:
      if (arg > left) return false;
      out.type = Value::Type::Bytes;
      out.bytes.assign(data_ + pos_, data_ + pos_ + arg);
      pos_ += arg;
      return true;
    case kMajorText:
      if (arg > left) return false;
      out.type = Value::Type::Text;
      out.text.assign(reinterpret_cast<const char*>(data_ + pos_), arg);
      pos_ += arg;
      return true;
    case kMajorArray:
    case kMajorMap:
      // Every element needs at least one byte, so a larger count is forged.
      if (arg > left) return false;
      return readContainer(out, major == kMajorMap, arg, false, depth);
    case kMajorTag:
      // Tags are not reported: the content takes the tag's place, one level
      // deeper so a chain of tags cannot bypass the depth limit.
      return readItem(out, depth + 1);
    case kMajorSimple:
      break;
  }

  switch (ai) {
    case kSimpleFalse:
    case kSimpleTrue:
      out.type = Value::Type::Bool;
      out.integer = ai == kSimpleTrue ? 1 : 0;
      return true;
    case kSimpleNull:
      out.type = Value::Type::Null;
      return true;
    case kSimpleUndefined:
      out.type = Value::Type::Undefined;
      return true;
    case kFloatHalf:
      out.type = Value::Type::Float;
      out.real = HalfToDouble(static_cast<uint16_t>(arg));
      return true;
    case kFloatSingle: {
      uint32_t bits = static_cast<uint32_t>(arg);
      float f;
      std::memcpy(&f, &bits, sizeof f);
      out.type = Value::Type::Float;
      out.real = f;
      return true;
    }
    case kFloatDouble: {
      double d;
      std::memcpy(&d, &arg, sizeof d);
      out.type = Value::Type::Float;
      out.real = d;
      return true;
    }
    default:
      // Simple values 0 to 19 and the one-byte simple values are unassigned here.
      return false;
  }
}

bool DecodeImpl(const uint8_t* data, size_t len, Value& out, size_t* consumed) {
  out = Value();
  Reader reader(data, len);
  if (!reader.readItem(out, 0)) {
    out = Value();
    return false;
  }
  if (consumed) *consumed = reader.position();
  return true;
}

bool Decode(const uint8_t* data, size_t len, Value& out, size_t* consumed) {
  if (data == nullptr || len == 0) return false;
  return DecodeImpl(data, len, out, consumed);
}

bool Decode(const std::vector<uint8_t>& data, Value& out, size_t* consumed) {
  if (data.empty()) return false;
  return DecodeImpl(data.data(), data.size(), out, consumed);
}

}  // namespace kx::cbor
