// The record framing inside a stream datagram: a type byte, the body length
// as LEB128 (at most 10 bytes) and the body, back to back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace kx::stream {

// Record types of a stream datagram; the bodies of 7, 8 and 15 are read
// and written in reliable/records.h.
inline constexpr uint8_t kRecordHello = 1;
inline constexpr uint8_t kRecordHelloAck = 2;
inline constexpr uint8_t kRecordPing = 3;
inline constexpr uint8_t kRecordPong = 4;
inline constexpr uint8_t kRecordShard = 5;
inline constexpr uint8_t kRecordUnreliable = 6;
inline constexpr uint8_t kRecordFragment = 7;
inline constexpr uint8_t kRecordAck = 8;
inline constexpr uint8_t kRecordFeedback = 9;
inline constexpr uint8_t kRecordNack = 10;
inline constexpr uint8_t kRecordClose = 11;
inline constexpr uint8_t kRecordMtuProbe = 13;
inline constexpr uint8_t kRecordMtuProbeAck = 14;
inline constexpr uint8_t kRecordSelectiveAck = 15;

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
