// The 13-byte header of a sealed record, shared by the link record channel
// and the stream transport's datagrams.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx::stream {

// Wire layout: kind (1), connection id (4, LE), sequence number (8, LE),
// then the ciphertext and the 16-byte GCM tag.
inline constexpr size_t kRecordConnectionIdOffset = 1;
inline constexpr size_t kRecordSequenceOffset = 5;
inline constexpr size_t kRecordHeaderSize = 13;
inline constexpr size_t kRecordTagSize = 16;
// A sealed record is always its payload length plus this many bytes.
inline constexpr size_t kRecordOverhead = kRecordHeaderSize + kRecordTagSize;
// Kind bytes 1 and 2 are the only valid ones; each user picks its own.
inline constexpr uint8_t kMinRecordKind = 1;
inline constexpr uint8_t kMaxRecordKind = 2;

struct RecordHeader {
  uint8_t kind = 0;
  uint32_t connectionId = 0;
  uint64_t sequence = 0;
};

// Writes the header into out[0..12]. out must hold at least 13 bytes.
void WriteRecordHeader(uint8_t* out, const RecordHeader& header);

// Reads the header of a sealed record of `length` bytes. Returns false when
// the length is 28 or less (too short to be a record) or the kind byte is not
// 1 or 2; `header` is then unspecified. Checks nothing else: the caller
// compares kind, connection id and its replay window.
bool ParseRecordHeader(const uint8_t* data, size_t length, RecordHeader& header);

}  // namespace kx::stream
