// Field helpers shared by the message encoders and decoders; internal to the
// message codec files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "stream/codec/messages.h"
#include "stream/codec/wire.h"

namespace kx::stream::fields {

// Room for every fixed-size message, so that most encoders allocate once.
inline constexpr size_t kEncodeReserve = 32;

inline std::vector<uint8_t> New(MessageType type) {
  std::vector<uint8_t> out = NewMessage(static_cast<uint8_t>(type));
  out.reserve(kEncodeReserve);
  return out;
}

// Reads the type byte; false when the message is empty or of another type.
inline bool OpenMessage(Reader& r, MessageType type) {
  return r.getU8() == static_cast<uint8_t>(type);
}

// Every field read whole and nothing left over: trailing bytes are refused.
inline bool Finished(const Reader& r) { return !r.failed() && r.remaining() == 0; }

// Any non-zero byte is true.
inline bool GetBool(Reader& r) { return r.getU8() != 0; }

inline void PutBool(std::vector<uint8_t>& out, bool value) { out.push_back(value ? 1 : 0); }

// A LEB128 length of at most `limit` and that many bytes, replacing `out`;
// on failure `out` is left as it was.
template <typename Container>
void GetByteString(Reader& r, uint64_t limit, Container& out) {
  const size_t n = r.getLength(limit);
  const uint8_t* bytes = r.getBytes(n);
  if (r.failed()) return;
  if (n == 0) {
    out.clear();
  } else {
    out.assign(bytes, bytes + n);
  }
}

// The LEB128 length and the bytes, cut to their first `cut` bytes (without
// regard to characters).
inline void PutByteString(std::vector<uint8_t>& out, const uint8_t* data, size_t length,
                          size_t cut = SIZE_MAX) {
  if (length > cut) length = cut;
  PutLeb128(out, length);
  if (length != 0) out.insert(out.end(), data, data + length);
}

inline void PutByteString(std::vector<uint8_t>& out, const std::string& text, size_t cut = SIZE_MAX) {
  PutByteString(out, reinterpret_cast<const uint8_t*>(text.data()), text.size(), cut);
}

}  // namespace kx::stream::fields
