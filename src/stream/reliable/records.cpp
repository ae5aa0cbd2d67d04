/*
 * Reads and writes records 7, 8 and 15 with the Reader and Writer types. Each reader checks the
 * channel after the fixed head and only then takes the variable part. WriteOwedAcks visits all
 * three receivers, writing record 8 for channels 0 and 1 and record 15 for the bulk channel.
 */
#include "stream/reliable/records.h"

namespace kx::stream {

namespace {

// Type bytes of the three records; the session's record catalogue holds the
// same numbers.
constexpr uint8_t kTypeFragment = 7;
constexpr uint8_t kTypeAck = 8;
constexpr uint8_t kTypeSelectiveAck = 15;

// Rounds up to whole bytes: 9 bits take 2 bytes and 1024 bits take 128.
size_t BitmapBytes(size_t bits) { return (bits + 7) / 8; }

// Type, body length, channel and sequence number: what precedes the
// fragment's `length` bytes.
void PutFragmentHead(Writer& w, uint8_t channel, uint32_t seq, size_t length) {
  w.putU8(kTypeFragment);
  w.putLeb128(kFragmentHeadBytes + length);
  w.putU8(channel);
  w.putU32(seq);
}

}  // namespace

bool ReadFragmentBody(const uint8_t* body, size_t len, FragmentBody& out) {
  Reader r(body, len);
  out.channel = r.getU8();
  out.seq = r.getU32();
  if (r.failed() || out.channel >= kReliableChannels) return false;
  // The fragment is whatever follows the head, so a body of exactly 5 bytes gives length 0.
  out.length = r.remaining();
  out.fragment = r.getBytes(out.length);
  return !r.failed();
}

bool ReadAckBody(const uint8_t* body, size_t len, AckBody& out) {
  Reader r(body, len);
  out.channel = r.getU8();
  out.base = r.getU32();
  out.bits = r.getU32();
  return !r.failed() && out.channel < kReliableChannels;
}

bool ReadSelectiveAckBody(const uint8_t* body, size_t len, SelectiveAckBody& out) {
  Reader r(body, len);
  out.channel = r.getU8();
  out.base = r.getU32();
  out.bitCount = r.getU16();
  // The bit count is checked before the bitmap read, so no bitmap longer than 128 bytes is ever
  // taken.
  if (r.failed() || out.channel >= kReliableChannels || out.bitCount > kMaxSelectiveAckBits) {
    return false;
  }
  out.bitmap = r.getBytes(BitmapBytes(out.bitCount));
  return !r.failed();
}

size_t FragmentRecordSize(size_t fragmentLength) {
  const size_t body = kFragmentHeadBytes + fragmentLength;
  // Example: a 1101-byte fragment gives a 1106-byte body, whose LEB128 takes 2 bytes, so the
  // record takes 1109 bytes.
  return 1 + Leb128Size(body) + body;
}

void WriteFragmentRecord(Writer& w, uint8_t channel, uint32_t seq, const uint8_t* fragment,
                         size_t length) {
  PutFragmentHead(w, channel, seq, length);
  w.putBytes(fragment, length);
}

void WriteFragmentRecord(Writer& w, uint8_t channel, uint32_t seq, uint8_t flag,
                         const uint8_t* bytes, size_t length) {
  // The length passed on counts the flag byte written just below.
  PutFragmentHead(w, channel, seq, 1 + length);
  w.putU8(flag);
  w.putBytes(bytes, length);
}

void WriteAckRecord(Writer& w, uint8_t channel, uint32_t base, uint32_t bits) {
  w.putU8(kTypeAck);
  w.putLeb128(kAckBodyBytes);
  w.putU8(channel);
  w.putU32(base);
  w.putU32(bits);
}

void WriteSelectiveAckRecord(Writer& w, uint8_t channel, uint32_t base, const uint8_t* bitmap,
                             size_t bitCount) {
  w.putU8(kTypeSelectiveAck);
  w.putLeb128(kSelectiveAckHeadBytes + BitmapBytes(bitCount));
  w.putU8(channel);
  w.putU32(base);
  // The narrowing cast keeps the value because bitCount is at most 1024.
  w.putU16(static_cast<uint16_t>(bitCount));
  w.putBytes(bitmap, BitmapBytes(bitCount));
}

bool WriteOwedAcks(Writer& w, ReliableReceiver (&receivers)[kReliableChannels]) {
  bool wrote = false;
  // Channels below the bulk channel fit their acknowledgement into 32 bits, so they use record 8.
  for (uint8_t channel = 0; channel < kBulkChannel; ++channel) {
    ReliableReceiver& receiver = receivers[channel];
    if (!receiver.ackOwed()) continue;
    WriteAckRecord(w, channel, receiver.nextExpected(), receiver.ackBits32());
    receiver.clearAckOwed();
    wrote = true;
  }
  ReliableReceiver& bulk = receivers[kBulkChannel];
  if (bulk.ackOwed()) {
    // This is 128 bytes, enough for ackBitmap, which writes ceil(n / 8) bytes with n at most 1024.
    uint8_t bitmap[kMaxSelectiveAckBits / 8];
    const size_t bits = bulk.ackBitmap(bitmap, kMaxSelectiveAckBits);
    // With nothing held, bits is 0, and the record carries only its 7-byte head.
    WriteSelectiveAckRecord(w, kBulkChannel, bulk.nextExpected(), bitmap, bits);
    bulk.clearAckOwed();
    wrote = true;
  }
  return wrote;
}

}  // namespace kx::stream
