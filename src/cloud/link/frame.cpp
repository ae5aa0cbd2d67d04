/*
 * Encodes and parses the link frames carried in record plaintexts. Each frame is a 5-byte header
 * (a 4-byte little-endian stream id, then a type byte) followed by a payload whose length rule
 * depends on the type: Close and Window have fixed sizes, Open and Control carry their own LEB128
 * varint length, and Data takes the rest of the plaintext, so it can only come last. ParseFrames
 * returns views that point into the caller's buffer, and ParseOpenPayload then decodes an Open
 * body of the kind EncodeOpenPayload builds. All functions are stateless.
 */
#include "cloud/link/frame.h"

#include <utility>

namespace kx::cloud {
namespace {

// Varint bytes carry seven value bits each; the high bit says another byte follows.
constexpr uint8_t kVarintMore = 0x80;
constexpr uint8_t kVarintBits = 0x7f;
// ParseFrames accepts type bytes 1 to 5 only, so every value it casts is a declared FrameType.
constexpr uint8_t kMaxFrameType = 5;
constexpr size_t kClosePayloadSize = 1;
constexpr size_t kWindowPayloadSize = 4;
constexpr size_t kPortSize = 2;

// Little-endian: the bytes 01 00 00 00 read as 1.
uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void AppendU32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Reads a varint length and checks that many bytes follow it. On success
// `at` moves past the varint and `fieldLength` holds the stated length.
bool ReadLengthPrefixed(const uint8_t* data, size_t length, size_t& at, size_t& fieldLength) {
  uint64_t stated = 0;
  size_t used = 0;
  if (!ReadVarint(data + at, length - at, stated, used)) return false;
  at += used;
  // Compared against the bytes that remain rather than computing at + stated, so a stated value
  // near 2^64 cannot wrap around and pass.
  if (stated > length - at) return false;
  // The cast cannot truncate because stated was just bounded by a size_t.
  fieldLength = static_cast<size_t>(stated);
  return true;
}

}  // namespace

// Low groups go first. For example, 300 becomes 0xAC (low seven bits 0x2C with the more bit set),
// then 0x02.
void AppendVarint(std::vector<uint8_t>& out, uint64_t value) {
  while (value > kVarintBits) {
    out.push_back(static_cast<uint8_t>((value & kVarintBits) | kVarintMore));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

size_t VarintSize(uint64_t value) {
  size_t size = 1;
  // Each extra byte covers seven more bits: 127 takes 1 byte, 128 takes 2, and UINT64_MAX takes
  // 10.
  for (; value > kVarintBits; value >>= 7) ++size;
  return size;
}

bool ReadVarint(const uint8_t* data, size_t length, uint64_t& value, size_t& used) {
  uint64_t result = 0;
  // Stops at the buffer end or at 10 bytes, whichever comes first; running out without a byte
  // whose high bit is clear returns false.
  for (size_t i = 0; i < length && i < kMaxVarintSize; ++i) {
    const uint64_t group = data[i] & kVarintBits;
    // The tenth byte holds bit 63 only; anything more would be silently
    // dropped and turn a huge length into a small one.
    if (i == kMaxVarintSize - 1 && group > 1) return false;
    // At the tenth byte the shift is 63, so only a group of 0 or 1 can be stored without losing
    // bits.
    result |= group << (7 * i);
    if ((data[i] & kVarintMore) == 0) {
      value = result;
      used = i + 1;
      return true;
    }
  }
  return false;
}

void WriteFrameHeader(uint8_t* header, uint32_t streamId, FrameType type) {
  for (int i = 0; i < 4; ++i) header[i] = static_cast<uint8_t>(streamId >> (8 * i));
  header[4] = static_cast<uint8_t>(type);
}

void AppendFrame(std::vector<uint8_t>& out, uint32_t streamId, FrameType type,
                 const uint8_t* payload, size_t length) {
  uint8_t header[kFrameHeaderSize];
  WriteFrameHeader(header, streamId, type);
  out.insert(out.end(), header, header + kFrameHeaderSize);
  // An empty payload is skipped, so a null payload pointer is never used to form a range.
  if (length != 0) out.insert(out.end(), payload, payload + length);
}

bool ParseFrames(const uint8_t* data, size_t length, std::vector<Frame>& frames) {
  frames.clear();
  size_t at = 0;
  while (at < length) {
    // One to four stray bytes at the end fail the whole plaintext instead of being ignored.
    if (length - at < kFrameHeaderSize) return false;
    Frame frame;
    frame.streamId = ReadU32(data + at);
    const uint8_t type = data[at + 4];
    if (type == 0 || type > kMaxFrameType) return false;
    frame.type = static_cast<FrameType>(type);
    at += kFrameHeaderSize;
    switch (frame.type) {
      case FrameType::Close:
        frame.length = kClosePayloadSize;
        break;
      case FrameType::Window:
        frame.length = kWindowPayloadSize;
        break;
      case FrameType::Data:
        // Data consumes everything left, so the loop ends after it; any later frame bytes are read
        // as part of its payload.
        frame.length = length - at;
        break;
      case FrameType::Open:
      case FrameType::Control:
        // For Open and Control, frame.length excludes the varint, and the payload starts right
        // after it.
        if (!ReadLengthPrefixed(data, length, at, frame.length)) return false;
        break;
    }
    // For Close and Window this catches a payload cut short; for Data and the varint types it
    // already holds.
    if (frame.length > length - at) return false;
    frame.payload = data + at;
    at += frame.length;
    // Frames hold pointers into data, so the buffer must outlive them.
    frames.push_back(frame);
  }
  return true;
}

bool ReadCloseCode(const uint8_t* payload, size_t length, uint8_t& code) {
  if (length != kClosePayloadSize || payload[0] > kMaxCloseCode) return false;
  code = payload[0];
  return true;
}

bool ReadWindowCredit(const uint8_t* payload, size_t length, uint32_t& credit) {
  if (length != kWindowPayloadSize) return false;
  credit = ReadU32(payload);
  return true;
}

std::vector<uint8_t> U8Payload(uint8_t code) { return {code}; }

std::vector<uint8_t> U32Payload(uint32_t credit) {
  std::vector<uint8_t> out;
  AppendU32(out, credit);
  return out;
}

std::vector<uint8_t> EncodeOpenPayload(const OpenRequest& request) {
  std::vector<uint8_t> body;
  body.push_back(static_cast<uint8_t>(request.kind));
  AppendVarint(body, request.clientAddress.size());
  body.insert(body.end(), request.clientAddress.begin(), request.clientAddress.end());
  // The port goes low byte first: 443 (0x01BB) is written as BB 01.
  body.push_back(static_cast<uint8_t>(request.clientPort));
  body.push_back(static_cast<uint8_t>(request.clientPort >> 8));
  AppendVarint(body, request.extra.size());
  body.insert(body.end(), request.extra.begin(), request.extra.end());

  std::vector<uint8_t> payload;
  AppendVarint(payload, body.size());
  payload.insert(payload.end(), body.begin(), body.end());
  return payload;
}

std::vector<uint8_t> EncodeControlPayload(std::string_view text) {
  std::vector<uint8_t> payload;
  payload.reserve(VarintSize(text.size()) + text.size());
  AppendVarint(payload, text.size());
  payload.insert(payload.end(), text.begin(), text.end());
  return payload;
}

bool ParseOpenPayload(const uint8_t* data, size_t length, OpenRequest& request) {
  if (length < 1) return false;
  const uint8_t kind = data[0];
  if (kind != static_cast<uint8_t>(StreamKind::Https) &&
      kind != static_cast<uint8_t>(StreamKind::Rdp)) {
    return false;
  }
  size_t at = 1;
  size_t addressLength = 0;
  if (!ReadLengthPrefixed(data, length, at, addressLength) ||
      addressLength > kMaxOpenAddressSize) {
    return false;
  }
  // Built in a local, so `request` is untouched on every failure path below.
  OpenRequest parsed;
  parsed.kind = static_cast<StreamKind>(kind);
  parsed.clientAddress.assign(reinterpret_cast<const char*>(data + at), addressLength);
  at += addressLength;
  // at never exceeds length here, so this subtraction cannot wrap.
  if (length - at < kPortSize) return false;
  parsed.clientPort = static_cast<uint16_t>(data[at] | data[at + 1] << 8);
  at += kPortSize;
  size_t extraLength = 0;
  if (!ReadLengthPrefixed(data, length, at, extraLength) || extraLength > kMaxOpenExtraSize) {
    return false;
  }
  parsed.extra.assign(data + at, data + at + extraLength);
  at += extraLength;
  // Bytes left after the extra reject the whole body.
  if (at != length) return false;
  request = std::move(parsed);
  return true;
}

}  // namespace kx::cloud
