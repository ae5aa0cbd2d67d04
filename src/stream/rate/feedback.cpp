/*
 * Serialises the viewer's receiver report as record 9 and parses it back. Both functions walk the
 * ten fields in the same order, so a field change must be made in both and in kFeedbackBodySize.
 * The length written is that constant, not a count of the bytes put.
 */
#include "stream/rate/feedback.h"

#include "stream/codec/wire.h"

namespace kx::stream {

void WriteFeedbackRecord(Writer& writer, const Feedback& report) {
  writer.putU8(kFeedbackRecordType);
  writer.putLeb128(kFeedbackBodySize);
  writer.putU64(report.highestSeq);
  writer.putU32(report.received);
  writer.putU32(report.expected);
  writer.putU32(report.receiveRate);
  writer.putU32(report.queueDelayUs);
  // The signed trend travels as its 32-bit pattern; ReadFeedback casts it back the same way.
  writer.putU32(static_cast<uint32_t>(report.delayTrend));
  writer.putU32(report.framesDelivered);
  writer.putU32(report.framesSkipped);
  writer.putU32(report.shardsRecovered);
  writer.putU32(report.nacksSent);
}

bool ReadFeedback(const uint8_t* body, size_t len, Feedback& out) {
  if (len < kFeedbackBodySize) return false;
  // The reader sees only the first 44 bytes, so trailing bytes are ignored.
  Reader reader(body, kFeedbackBodySize);
  // Parsed into a local, so `out` is written only when every read succeeded.
  Feedback report;
  report.highestSeq = reader.getU64();
  report.received = reader.getU32();
  report.expected = reader.getU32();
  report.receiveRate = reader.getU32();
  report.queueDelayUs = reader.getU32();
  report.delayTrend = static_cast<int32_t>(reader.getU32());
  report.framesDelivered = reader.getU32();
  report.framesSkipped = reader.getU32();
  report.shardsRecovered = reader.getU32();
  report.nacksSent = reader.getU32();
  if (reader.failed()) return false;
  out = report;
  return true;
}

}  // namespace kx::stream
