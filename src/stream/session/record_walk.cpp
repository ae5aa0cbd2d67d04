#include "stream/session/record_walk.h"

#include "stream/codec/wire.h"

namespace kx::stream {

WalkEnd WalkRecords(const uint8_t* data, size_t length, const RecordVisitor& visit) {
  Reader reader(data, length);
  while (reader.remaining() > 0) {
    uint8_t type = reader.getU8();
    // getLength compares against the bytes left, so no sum can wrap.
    size_t bodyLength = reader.getLength(UINT64_MAX);
    const uint8_t* body = reader.getBytes(bodyLength);
    if (reader.failed()) return WalkEnd::Malformed;
    if (!visit(type, body, bodyLength)) return WalkEnd::Stopped;
  }
  return WalkEnd::Done;
}

}  // namespace kx::stream
