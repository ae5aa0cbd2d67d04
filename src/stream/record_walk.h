// The record framing inside a stream datagram: a type byte, the body length
// as LEB128 (at most 10 bytes) and the body, back to back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace kx::stream {

// Record types of a stream datagram.
enum RecordType : uint8_t {
  kRecordHello = 1,
  kRecordHelloAck = 2,
  kRecordPing = 3,
  kRecordPong = 4,
  kRecordShard = 5,
  kRecordUnreliable = 6,
  kRecordFragment = 7,
  kRecordAck = 8,
  kRecordFeedback = 9,
  kRecordNack = 10,
  kRecordClose = 11,
  kRecordMtuProbe = 13,
  kRecordMtuProbeAck = 14,
  kRecordSelectiveAck = 15,
};

// Hello and HelloAck: version, role, connection id, time.
inline constexpr uint32_t kHelloVersion = 1;
inline constexpr size_t kHelloBodySize = 17;
// Ping and Pong: counter, time.
inline constexpr size_t kPingBodySize = 12;

enum class WalkEnd {
  Done,       // every record was visited
  Malformed,  // a length ran past the data or took more than 10 bytes
  Stopped,    // the visitor asked to stop
};

// Visits each record of `data` in order; the visitor returns false to stop
// the walk (a Close record). A malformed length ends the walk at once; the
// records before it have been visited. Never reads outside the data, also
// for lengths near 2^64.
using RecordVisitor = std::function<bool(uint8_t type, const uint8_t* body, size_t length)>;
WalkEnd WalkRecords(const uint8_t* data, size_t length, const RecordVisitor& visit);

}  // namespace kx::stream
