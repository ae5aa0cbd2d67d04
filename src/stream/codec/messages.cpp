// Message helpers and the codec of messages 1 to 7 and 20 to 29.
#include "stream/codec/messages.h"

#include "stream/codec/message_fields.h"

namespace kx::stream {

using namespace fields;

namespace {

// Bytes of a Msg2 pixel.
constexpr uint64_t kPixelBytes = 4;
// The highest bias DecodeQualitySettings accepts; 101 to 255 are refused.
constexpr uint8_t kMaxQualityBias = 100;
// Range limits of the positional messages.
constexpr uint8_t kMaxMsg5A = 3;
// Bounds both Msg6 fields a and d, each of which must be 1 to 3.
constexpr uint8_t kMaxMsg6Kind = 3;
// Msg26 field c may be 0, 1 or 2.
constexpr uint8_t kMaxMsg26C = 2;
// Flag bits of Msg26 above bit 7.
constexpr unsigned kMsg26Flag8 = 8;

}  // namespace

std::vector<uint8_t> NewMessage(uint8_t type) { return std::vector<uint8_t>{type}; }

// Bytes above `count` are dropped: PutLE(out, 0x12345, 2) appends 0x45 0x23, so a value is kept
// whole only when it fits the count.
void PutLE(std::vector<uint8_t>& out, uint64_t value, int count) {
  for (int i = 0; i < count; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Encodes into a stack buffer of the largest LEB128 size and appends only the bytes used: 300
// becomes 0xAC 0x02.
void PutLeb128(std::vector<uint8_t>& out, uint64_t value) {
  uint8_t bytes[kMaxLeb128Size];
  const size_t used = EncodeLeb128(value, bytes);
  out.insert(out.end(), bytes, bytes + used);
}

// ---- 1 to 7 ----

std::vector<uint8_t> EncodeMsg1(const Msg1& m) {
  // Layout: type, a, five uint16 fields b to f, g, two bool bytes, then the LEB128 text length and
  // the text. That is 15 bytes before the text, within the 32 reserved.
  std::vector<uint8_t> out = New(MessageType::Msg1);
  PutLE(out, m.a, 1);
  PutLE(out, m.b, 2);
  PutLE(out, m.c, 2);
  PutLE(out, m.d, 2);
  PutLE(out, m.e, 2);
  PutLE(out, m.f, 2);
  PutLE(out, m.g, 1);
  PutBool(out, m.h);
  PutBool(out, m.i);
  // No cut is applied here, so a text longer than 128 bytes still encodes, but DecodeMsg1 refuses
  // it through its length limit.
  PutByteString(out, m.text);
  return out;
}

bool DecodeMsg1(const uint8_t* data, size_t size, Msg1& out) {
  Reader r(data, size);
  // Fields are read even after the message runs short; Finished tests the Reader's failure flag
  // once, after the last field.
  if (!OpenMessage(r, MessageType::Msg1)) return false;
  out.a = r.getU8();
  out.b = r.getU16();
  out.c = r.getU16();
  out.d = r.getU16();
  out.e = r.getU16();
  out.f = r.getU16();
  out.g = r.getU8();
  out.h = GetBool(r);
  out.i = GetBool(r);
  GetByteString(r, kMaxMsg1TextBytes, out.text);
  // Range checks follow Finished: a must be 1 or 2, and b, c and d must be non-zero. On false,
  // `out` already holds the newly read values.
  return Finished(r) && (out.a == 1 || out.a == 2) && out.b != 0 && out.c != 0 && out.d != 0;
}

std::vector<uint8_t> EncodeMsg2(const Msg2& m) {
  std::vector<uint8_t> out = New(MessageType::Msg2);
  PutLE(out, m.a, 4);
  PutLE(out, m.b, 2);
  PutLE(out, m.c, 2);
  PutLE(out, m.width, 2);
  PutLE(out, m.height, 2);
  // The pixel bytes are sent with their LEB128 length: a 2 x 2 picture gives length 16.
  PutByteString(out, m.pixels.data(), m.pixels.size());
  return out;
}

bool DecodeMsg2(const uint8_t* data, size_t size, Msg2& out) {
  Reader r(data, size);
  if (!OpenMessage(r, MessageType::Msg2)) return false;
  out.a = r.getU32();
  out.b = r.getU16();
  out.c = r.getU16();
  out.width = r.getU16();
  out.height = r.getU16();
  // The reads are checked before the size is derived, so a short message never sets the limit. The
  // side check caps the limit at 4 x 256 x 256 = 262144.
  if (r.failed() || out.width > kMaxMsg2Side || out.height > kMaxMsg2Side) return false;
  // The pixel run must be exactly the picture: a longer length is refused by
  // the limit, a shorter one below.
  const uint64_t expected = kPixelBytes * out.width * out.height;
  GetByteString(r, expected, out.pixels);
  // For example, 3 x 2 needs exactly 24 bytes, and 23 fails here. A side of 0 allows only an empty
  // run, which GetByteString turns into a cleared vector.
  return Finished(r) && out.pixels.size() == expected;
}

std::vector<uint8_t> EncodeMsg3(const Msg3& m) {
  std::vector<uint8_t> out = New(MessageType::Msg3);
  PutLE(out, m.a, 4);
  PutLE(out, m.b, 4);
  PutBool(out, m.c);
  PutLE(out, m.d, 4);
  return out;
}

bool DecodeMsg3(const uint8_t* data, size_t size, Msg3& out) {
  Reader r(data, size);
  if (!OpenMessage(r, MessageType::Msg3)) return false;
  out.a = r.getU32();
  out.b = r.getU32();
  // Any non-zero byte decodes as true, so a message carrying 2 here re-encodes with 1.
  out.c = GetBool(r);
  out.d = r.getU32();
  return Finished(r);
}

std::vector<uint8_t> EncodeMsg4(const Msg4& m) {
  std::vector<uint8_t> out = New(MessageType::Msg4);
  PutLE(out, m.a, 4);
  PutLE(out, m.b, 4);
  PutLE(out, m.c, 4);
  PutLE(out, m.d, 2);
  PutLE(out, m.e, 4);
  PutLE(out, m.f, 4);
  PutLE(out, m.g, 4);
  return out;
}

bool DecodeMsg4(const uint8_t* data, size_t size, Msg4& out) {
  Reader r(data, size);
  if (!OpenMessage(r, MessageType::Msg4)) return false;
  out.a = r.getU32();
  out.b = r.getU32();
  out.c = r.getU32();
  out.d = r.getU16();
  out.e = r.getU32();
  out.f = r.getU32();
  out.g = r.getU32();
  return Finished(r);
}

std::vector<uint8_t> EncodeMsg5(const Msg5& m) {
  std::vector<uint8_t> out = New(MessageType::Msg5);
  PutLE(out, m.a, 1);
  PutLE(out, m.b, 1);
  PutLE(out, m.c, 1);
  return out;
}

bool DecodeMsg5(const uint8_t* data, size_t size, Msg5& out) {
  Reader r(data, size);
  if (!OpenMessage(r, MessageType::Msg5)) return false;
  out.a = r.getU8();
  out.b = r.getU8();
  out.c = r.getU8();
  // Only a is bounded; b and c take any byte.
  return Finished(r) && out.a <= kMaxMsg5A;
}

std::vector<uint8_t> EncodeMsg6(const Msg6& m) {
  std::vector<uint8_t> out = New(MessageType::Msg6);
  PutLE(out, m.a, 1);
  PutLE(out, m.b, 1);
  PutLE(out, m.c, 4);
  PutLE(out, m.d, 1);
  // flagA is bit 0 and flagB bit 1, so both set gives 0x03.
  out.push_back(static_cast<uint8_t>((m.flagA ? 1u : 0u) | (m.flagB ? 2u : 0u)));
  PutLE(out, m.e, 2);
  PutLE(out, m.f, 2);
  return out;
}

bool DecodeMsg6(const uint8_t* data, size_t size, Msg6& out) {
  Reader r(data, size);
  if (!OpenMessage(r, MessageType::Msg6)) return false;
  out.a = r.getU8();
  out.b = r.getU8();
  out.c = r.getU32();
  out.d = r.getU8();
  // Bits 2 to 7 are ignored, so 0xFF decodes as both flags set.
  const uint8_t flags = r.getU8();
  out.flagA = (flags & 1u) != 0;
  out.flagB = (flags & 2u) != 0;
  out.e = r.getU16();
  out.f = r.getU16();
  // a and d must each be 1 to 3, and c must be non-zero.
  return Finished(r) && out.a >= 1 && out.a <= kMaxMsg6Kind && out.c != 0 && out.d >= 1 &&
         out.d <= kMaxMsg6Kind;
}

std::vector<uint8_t> EncodeMsg7(const Msg7& m) {
  std::vector<uint8_t> out = New(MessageType::Msg7);
  PutLE(out, m.a, 2);
  PutLE(out, m.b, 2);
  PutLE(out, m.c, 2);
  PutLE(out, m.d, 4);
  PutLE(out, m.e, 4);
  PutLE(out, m.f, 2);
  PutLE(out, m.g, 2);
  PutLE(out, m.h, 1);
  return out;
}

bool DecodeMsg7(const uint8_t* data, size_t size, Msg7& out) {
  Reader r(data, size);
  if (!OpenMessage(r, MessageType::Msg7)) return false;
  out.a = r.getU16();
  out.b = r.getU16();
  out.c = r.getU16();
  out.d = r.getU32();
  out.e = r.getU32();
  out.f = r.getU16();
  out.g = r.getU16();
  out.h = r.getU8();
  return Finished(r);
}

// ---- 20 to 29 ----

std::vector<uint8_t> EncodeKeyframeRequest() { return New(MessageType::KeyframeRequest); }
// KeyframeRequest and Msg28 consist of the type byte alone.
std::vector<uint8_t> EncodeMsg28() { return New(MessageType::Msg28); }

std::vector<uint8_t> EncodeQualitySettings(const QualitySettings& m) {
  std::vector<uint8_t> out = New(MessageType::QualitySettings);
  PutLE(out, m.bias, 1);
  PutBool(out, m.automatic);
  PutLE(out, m.maxFps, 2);
  PutLE(out, m.maxBitrate, 4);
  return out;
}

bool DecodeQualitySettings(const uint8_t* data, size_t size, QualitySettings& out) {
  Reader r(data, size);
  if (!OpenMessage(r, MessageType::QualitySettings)) return false;
  out.bias = r.getU8();
  out.automatic = GetBool(r);
  out.maxFps = r.getU16();
  out.maxBitrate = r.getU32();
  // Only bias is bounded; a maxFps or maxBitrate of 0 is accepted.
  return Finished(r) && out.bias <= kMaxQualityBias;
}

std::vector<uint8_t> EncodeMsg22(const Msg22& m) {
  std::vector<uint8_t> out = New(MessageType::Msg22);
  PutLE(out, m.a, 4);
  PutLE(out, m.b, 4);
  PutLE(out, m.c, 2);
  PutLE(out, m.d, 4);
  PutLE(out, m.e, 4);
  PutLE(out, m.f, 4);
  return out;
}

bool DecodeMsg22(const uint8_t* data, size_t size, Msg22& out) {
  Reader r(data, size);
  if (!OpenMessage(r, MessageType::Msg22)) return false;
  out.a = r.getU32();
  out.b = r.getU32();
  out.c = r.getU16();
  out.d = r.getU32();
  out.e = r.getU32();
  out.f = r.getU32();
  return Finished(r);
}

std::vector<uint8_t> EncodeMsg23(const Msg23& m) {
  std::vector<uint8_t> out = New(MessageType::Msg23);
  PutLE(out, m.a, 2);
  PutLE(out, m.b, 2);
  PutLE(out, m.c, 2);
  // flag0 to flag2 are bits 0 to 2: flag0 and flag2 set gives 0x05.
  out.push_back(static_cast<uint8_t>((m.flag0 ? 1u : 0u) | (m.flag1 ? 2u : 0u) | (m.flag2 ? 4u : 0u)));
  return out;
}

bool DecodeMsg23(const uint8_t* data, size_t size, Msg23& out) {
  Reader r(data, size);
  if (!OpenMessage(r, MessageType::Msg23)) return false;
  out.a = r.getU16();
  out.b = r.getU16();
  out.c = r.getU16();
  // Bits 3 to 7 of the flag byte are ignored.
  const uint8_t flags = r.getU8();
  out.flag0 = (flags & 1u) != 0;
  out.flag1 = (flags & 2u) != 0;
  out.flag2 = (flags & 4u) != 0;
  return Finished(r);
}

std::vector<uint8_t> EncodeMsg26(const Msg26& m) {
  // Array position equals bit number, so flag8 lands in bit 8, in the second wire byte. flag0 and
  // flag8 set give word 0x0101, sent as 0x01 0x01.
  const bool flags[] = {m.flag0, m.flag1, m.flag2, m.flag3, m.flag4, m.flag5, m.flag6, m.flag7, m.flag8};
  uint16_t word = 0;
  // The bound is inclusive: 9 passes for the 9 array entries.
  for (unsigned bit = 0; bit <= kMsg26Flag8; ++bit) {
    if (flags[bit]) word = static_cast<uint16_t>(word | (1u << bit));
  }
  std::vector<uint8_t> out = New(MessageType::Msg26);
  PutLE(out, word, 2);
  PutLE(out, m.a, 4);
  PutLE(out, m.b, 2);
  PutLE(out, m.c, 1);
  return out;
}

bool DecodeMsg26(const uint8_t* data, size_t size, Msg26& out) {
  Reader r(data, size);
  if (!OpenMessage(r, MessageType::Msg26)) return false;
  const uint16_t word = r.getU16();
  bool* flags[] = {&out.flag0, &out.flag1, &out.flag2, &out.flag3, &out.flag4,
                   &out.flag5, &out.flag6, &out.flag7, &out.flag8};
  // Bits 9 to 15 of the word are ignored.
  for (unsigned bit = 0; bit <= kMsg26Flag8; ++bit) *flags[bit] = (word >> bit & 1u) != 0;
  out.a = r.getU32();
  out.b = r.getU16();
  out.c = r.getU8();
  // c above 2 is refused; a and b take any value.
  return Finished(r) && out.c <= kMaxMsg26C;
}

std::vector<uint8_t> EncodeMsg27(const Msg27& m) {
  std::vector<uint8_t> out = New(MessageType::Msg27);
  PutLE(out, m.a, 4);
  PutLE(out, m.b, 4);
  PutLE(out, m.c, 2);
  PutLE(out, m.d, 2);
  PutLE(out, m.e, 4);
  PutLE(out, m.f, 2);
  return out;
}

bool DecodeMsg27(const uint8_t* data, size_t size, Msg27& out) {
  Reader r(data, size);
  if (!OpenMessage(r, MessageType::Msg27)) return false;
  out.a = r.getU32();
  out.b = r.getU32();
  out.c = r.getU16();
  out.d = r.getU16();
  out.e = r.getU32();
  out.f = r.getU16();
  return Finished(r);
}

std::vector<uint8_t> EncodeMsg29(const Msg29& m) {
  std::vector<uint8_t> out = New(MessageType::Msg29);
  PutLE(out, m.a, 2);
  PutLE(out, m.b, 2);
  // c is written as 0 or 1, and any non-zero byte decodes as true.
  PutBool(out, m.c);
  return out;
}

bool DecodeMsg29(const uint8_t* data, size_t size, Msg29& out) {
  Reader r(data, size);
  if (!OpenMessage(r, MessageType::Msg29)) return false;
  out.a = r.getU16();
  out.b = r.getU16();
  out.c = GetBool(r);
  return Finished(r);
}

}  // namespace kx::stream
