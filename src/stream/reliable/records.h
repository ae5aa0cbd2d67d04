// Records 7 (fragment), 8 (acknowledgement of channels 0 and 1) and 15
// (selective acknowledgement of channel 2) of the reliable channels. The
// readers take a body that the datagram's record walk has cut out; the
// writers append whole records to a datagram's record space.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stream/reliable/receiver.h"
#include "stream/codec/wire.h"

namespace kx::stream {

inline constexpr uint8_t kReliableChannels = 3;  // channels 0, 1 and 2
inline constexpr uint8_t kBulkChannel = 2;       // acknowledged by record 15 only
inline constexpr size_t kFragmentHeadBytes = 5;  // channel and sequence number
inline constexpr size_t kAckBodyBytes = 9;
inline constexpr size_t kSelectiveAckHeadBytes = 7;
inline constexpr size_t kMaxSelectiveAckBits = 1024;

// A fragment record as read; `fragment` points into the body (flag byte and
// message bytes; length 0 when the body holds no flag byte).
struct FragmentBody {
  uint8_t channel = 0;
  uint32_t seq = 0;
  const uint8_t* fragment = nullptr;
  size_t length = 0;
};

struct AckBody {
  uint8_t channel = 0;
  uint32_t base = 0;
  uint32_t bits = 0;  // bit i: base + 1 + i arrived
};

// `bitmap` points into the body and holds ceil(bitCount / 8) bytes.
struct SelectiveAckBody {
  uint8_t channel = 0;
  uint32_t base = 0;
  uint16_t bitCount = 0;
  const uint8_t* bitmap = nullptr;
};

// The readers take one record body (after the type byte and length) and
// return false, leaving `out` unspecified, for a short body or a channel
// above 2; record 15 also for more than 1024 bits or a bitmap shorter than
// announced. Bytes past what the record needs are ignored.
bool ReadFragmentBody(const uint8_t* body, size_t len, FragmentBody& out);
bool ReadAckBody(const uint8_t* body, size_t len, AckBody& out);
bool ReadSelectiveAckBody(const uint8_t* body, size_t len, SelectiveAckBody& out);

// Bytes a whole fragment record takes: type byte, LEB128 length and body.
size_t FragmentRecordSize(size_t fragmentLength);

// The writers append a whole record (type byte, LEB128 body length, body);
// on overflow the writer's flag is set and the batch must be discarded.
void WriteFragmentRecord(Writer& w, uint8_t channel, uint32_t seq, const uint8_t* fragment,
                         size_t length);
// The same record from a flag byte and the message bytes apart.
void WriteFragmentRecord(Writer& w, uint8_t channel, uint32_t seq, uint8_t flag,
                         const uint8_t* bytes, size_t length);
void WriteAckRecord(Writer& w, uint8_t channel, uint32_t base, uint32_t bits);
// `bitCount` at most 1024; `bitmap` holds ceil(bitCount / 8) bytes.
void WriteSelectiveAckRecord(Writer& w, uint8_t channel, uint32_t base, const uint8_t* bitmap,
                             size_t bitCount);

// The acknowledgements owed by the three receivers of a session, in order:
// record 8 for channels 0 and 1, record 15 (up to 1024 bits) for channel 2;
// each written channel's debt is cleared. Returns whether anything was
// written. The caller holds the reliable lock.
bool WriteOwedAcks(Writer& w, ReliableReceiver (&receivers)[kReliableChannels]);

}  // namespace kx::stream
