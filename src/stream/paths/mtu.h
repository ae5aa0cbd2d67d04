// Path-MTU probing: the datagram size starts at 1200 bytes and climbs to
// 1400, 1452 and 1472 as probe datagrams of those sizes reach the peer; the
// largest size is probed again every 30 s, and when the current size stops
// passing the session falls back to 1200 and climbs again.
//
// Record 13 (MtuProbe) carries a uint16 size and zeros up to that size, so
// that the sealed datagram is exactly that long; record 14 (MtuProbeAck)
// echoes the size.
//
// No lock: the session's receive thread owns the prober; the session copies
// datagramSize() into its atomic after every call that may change it. Times
// are session microseconds passed in by the caller.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx::stream {

class Writer;

inline constexpr uint8_t kMtuProbeRecordType = 13;
inline constexpr uint8_t kMtuProbeAckRecordType = 14;
inline constexpr uint64_t kBaseDatagramSize = 1200;
inline constexpr uint64_t kMaxDatagramSize = 1472;
// Header, tag, record head and shard header: a datagram of size S carries
// shards of S - 70 payload bytes.
inline constexpr uint64_t kShardOverhead = 70;

// Writes the one record 13 of a probe datagram of exactly `size` bytes
// (1200..1472; any other size writes nothing and returns false). The writer
// needs size - 29 bytes of room; too little sets its overflow flag.
bool WriteMtuProbeRecord(Writer& writer, uint64_t size);
// Writes record 14 with `size`.
void WriteMtuProbeAckRecord(Writer& writer, uint16_t size);
// The size a record 13 body asks to be answered with, or 0 when the body is
// shorter than 2 bytes or the size is outside 1200..1472.
uint16_t MtuProbeSizeToAnswer(const uint8_t* body, size_t len);
// The size a record 14 body acknowledges, or 0 when shorter than 2 bytes.
uint16_t MtuProbeAckSize(const uint8_t* body, size_t len);

class PathMtuProber {
 public:
  // `connId` names the session in log lines.
  explicit PathMtuProber(uint32_t connId = 0) : connId_(connId) {}

  // Session start: 1200 bytes, nothing in flight, the first round due at once.
  void reset(uint32_t connId);
  // The path changed: back to 1200, probing starts over with the next step.
  void onPathChange(int64_t nowUs);
  // One probing step of the timer pass; srttUs is the datagram round trip
  // (100000 before the first sample). Returns the size of a probe datagram
  // to queue now, or 0. A re-check that fails drops the size to 1200 with a
  // warning.
  uint64_t step(int64_t nowUs, int64_t srttUs);
  // The earliest time at which step() with this srtt may do anything.
  int64_t nextStepDueUs(int64_t srttUs) const;
  // A probe of `size` reached the peer; ignored unless it is the size in
  // flight (late answers of an earlier round).
  void onAck(uint64_t size, int64_t nowUs);

  uint64_t datagramSize() const { return datagramSize_; }
  uint64_t sizeInFlight() const { return inFlight_; }
  uint32_t probesQueued() const { return probesQueued_; }

 private:
  void raise(uint64_t size, int64_t nowUs);

  uint32_t connId_;
  uint64_t datagramSize_ = kBaseDatagramSize;
  uint64_t inFlight_ = 0;  // 0 = no round under way
  uint32_t probesSent_ = 0;
  int64_t lastProbeUs_ = 0;
  int64_t nextRoundUs_ = 0;
  bool recheck_ = false;
  uint32_t probesQueued_ = 0;
};

}  // namespace kx::stream
