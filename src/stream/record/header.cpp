/*
 * Serialises and parses the 13-byte record header: byte 0 is the kind, followed by a 4-byte
 * connection id and an 8-byte sequence, both little-endian.
 */
#include "stream/record/header.h"

namespace kx::stream {

void WriteRecordHeader(uint8_t* out, const RecordHeader& header) {
  out[0] = header.kind;
  // Byte i holds bits 8i to 8i+7, so id 0x01020304 is written as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out[kRecordConnectionIdOffset + i] = static_cast<uint8_t>(header.connectionId >> (8 * i));
  for (int i = 0; i < 8; ++i) out[kRecordSequenceOffset + i] = static_cast<uint8_t>(header.sequence >> (8 * i));
}

bool ParseRecordHeader(const uint8_t* data, size_t length, RecordHeader& header) {
  // The length test requires the whole 29-byte overhead, not just the header.
  if (length < kRecordOverhead) return false;
  if (data[0] < kMinRecordKind || data[0] > kMaxRecordKind) return false;
  header.kind = data[0];
  header.connectionId = 0;
  for (int i = 0; i < 4; ++i) header.connectionId |= static_cast<uint32_t>(data[kRecordConnectionIdOffset + i]) << (8 * i);
  header.sequence = 0;
  for (int i = 0; i < 8; ++i) header.sequence |= static_cast<uint64_t>(data[kRecordSequenceOffset + i]) << (8 * i);
  return true;
}

}  // namespace kx::stream
