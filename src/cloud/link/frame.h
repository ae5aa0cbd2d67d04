// Link frames inside record plaintexts (Open, Data, Close, Window, Control),
// the Open body and the LEB128 varint used by both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/link/record_channel.h"

namespace kx::cloud {

inline constexpr size_t kFrameHeaderSize = 5;  // stream id (4, LE) and type
inline constexpr uint32_t kControlStreamId = 0;
inline constexpr size_t kMaxVarintSize = 10;
// Readers of an Open body refuse longer fields.
inline constexpr size_t kMaxOpenAddressSize = 64;
inline constexpr size_t kMaxOpenExtraSize = 255;
// A stream's initial credit, in each direction.
inline constexpr uint32_t kInitialStreamWindow = 262144;
// The largest Data payload: a frame with it fills one record exactly.
inline constexpr size_t kMaxDataPayload = kMaxRecordPlaintext - kFrameHeaderSize;

enum class FrameType : uint8_t {
  Open = 1,     // varint length, then the Open body; hub to gate only
  Data = 2,     // the rest of the record; always the record's last frame
  Close = 3,    // 1 byte: the close code
  Window = 4,   // 4 bytes: the credit increment, LE
  Control = 5,  // varint length, then compact JSON; stream 0 only
};

// Close codes 0 to kMaxCloseCode are valid on the wire.
inline constexpr uint8_t kMaxCloseCode = 2;

enum class StreamKind : uint8_t {
  Https = 1,  // a TLS connection routed by server name; extra = server name
  Rdp = 2,    // a ticket tunnel; extra = the 16-byte ticket id
};

// A parsed frame. The payload points into the record plaintext (for Open and
// Control: behind the varint) and is valid only while the plaintext is.
struct Frame {
  uint32_t streamId = 0;
  FrameType type = FrameType::Data;
  const uint8_t* payload = nullptr;
  size_t length = 0;
};

// The body of an Open frame.
struct OpenRequest {
  StreamKind kind = StreamKind::Https;
  std::string clientAddress;
  uint16_t clientPort = 0;
  std::vector<uint8_t> extra;
};

// Appends `value` as an unsigned LEB128 varint (1 to 10 bytes).
void AppendVarint(std::vector<uint8_t>& out, uint64_t value);
// The bytes AppendVarint takes for `value` (1 to 10).
size_t VarintSize(uint64_t value);

// Reads a varint from the front of data[0..length). Returns false when it is
// unterminated within `length` or 10 bytes, or its value does not fit in 64
// bits; otherwise sets `value` and `used` (the bytes it took).
bool ReadVarint(const uint8_t* data, size_t length, uint64_t& value, size_t& used);

// Writes the 5-byte frame header: the stream id (little-endian), then the
// type.
void WriteFrameHeader(uint8_t* header, uint32_t streamId, FrameType type);

// Appends the 5-byte frame header and the payload unchanged; adds no length
// (Open and Control payloads carry their own varint).
void AppendFrame(std::vector<uint8_t>& out, uint32_t streamId, FrameType type,
                 const uint8_t* payload, size_t length);

// Splits a record plaintext into frames (`frames` is cleared first). Returns
// false when any frame is malformed: a header cut short, a type of 0 or above
// 5, a payload that does not fit. An empty plaintext gives no frames and true.
bool ParseFrames(const uint8_t* data, size_t length, std::vector<Frame>& frames);

// A Close payload: true only for exactly 1 byte of value 0 to 2.
bool ReadCloseCode(const uint8_t* payload, size_t length, uint8_t& code);
// A Window payload: true only for exactly 4 bytes, read little-endian.
bool ReadWindowCredit(const uint8_t* payload, size_t length, uint32_t& credit);
// The 1-byte payload of a Close frame.
std::vector<uint8_t> U8Payload(uint8_t code);
// The 4-byte little-endian payload of a Window frame.
std::vector<uint8_t> U32Payload(uint32_t credit);

// The Open frame payload: the varint length of the body, then the body (kind,
// varint + address, port LE, varint + extra). Checks no limits.
std::vector<uint8_t> EncodeOpenPayload(const OpenRequest& request);
// The Control frame payload: the varint length of the text, then the text.
// The caller wipes it when the text holds a secret.
std::vector<uint8_t> EncodeControlPayload(std::string_view text);

// Parses an Open body (the frame payload behind its varint). Returns false
// unless the kind is 1 or 2, the address is at most 64 bytes, the extra at
// most 255, and the body ends exactly after the extra; `request` is then
// untouched.
bool ParseOpenPayload(const uint8_t* data, size_t length, OpenRequest& request);

}  // namespace kx::cloud
