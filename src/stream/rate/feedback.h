// The viewer's receiver report and its record 9 form: 44 bytes, the fields
// below in this order, little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx::stream {

class Writer;

inline constexpr uint8_t kFeedbackRecordType = 9;
inline constexpr size_t kFeedbackBodySize = 44;

struct Feedback {
  uint64_t highestSeq = 0;    // highest datagram sequence number received
  uint32_t received = 0;      // datagrams counted as received since the last report
  uint32_t expected = 0;      // datagrams counted as expected since the last report
  uint32_t receiveRate = 0;   // bit/s over the last 250 ms of shards; all ones on overflow
  uint32_t queueDelayUs = 0;  // at most 2147483647
  int32_t delayTrend = 0;     // change of the queueing delay over the report ring
  // The frame assembler's running totals, cut to 32 bits.
  uint32_t framesDelivered = 0;
  uint32_t framesSkipped = 0;
  uint32_t shardsRecovered = 0;
  uint32_t nacksSent = 0;
};

// Appends one whole record 9 (type byte, length 44, body); on overflow the
// writer's flag is set and the batch must not be sent.
void WriteFeedbackRecord(Writer& writer, const Feedback& report);

// Reads a record 9 body. False, leaving `out` unchanged, when it is shorter
// than 44 bytes; bytes beyond the 44th are ignored.
bool ReadFeedback(const uint8_t* body, size_t len, Feedback& out);

}  // namespace kx::stream
