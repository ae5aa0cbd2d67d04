/*
 * Serialises shard and nack records into a Writer only when the whole record fits, and parses nack
 * bodies from raw bytes, taking a short list as far as it goes.
 */
#include "stream/media/records.h"

#include <algorithm>

namespace kx::stream {

namespace {

constexpr size_t kNackPairSize = 2;

// Whether a record with a body of `bodyLength` bytes fits whole, so that a
// record that does not fit leaves nothing behind in `w`.
bool RecordFits(const Writer& w, size_t bodyLength) {
  // Checked without adding to bodyLength: requiring bodyLength < remaining first makes the
  // subtraction safe, then the type byte and LEB128 length must fit in what is left.
  return !w.overflowed() && bodyLength < w.remaining() &&
         1 + Leb128Size(bodyLength) <= w.remaining() - bodyLength;
}

}  // namespace

bool AppendShardRecord(Writer& w, const Shard& shard, bool retransmission, size_t& stampOffset) {
  const size_t bodyLength = kShardHeaderSize + shard.payload.size();
  const size_t start = w.length();
  ShardHeader h = shard;
  if (retransmission) h.flags |= kShardFlagRetransmission;
  if (!RecordFits(w, bodyLength)) return false;
  w.putU8(kShardRecordType);
  w.putLeb128(bodyLength);
  w.putShardHeader(h);
  w.putBytes(shard.payload.data(), shard.payload.size());
  // The type byte and the length come before the header; with a one-byte length and the stamp 22
  // bytes into the header (putShardHeader's order), this is start + 24.
  stampOffset = start + 1 + Leb128Size(bodyLength) + kShardStampOffset;
  return true;
}

bool AppendNackRecord(Writer& w, const NackList& list) {
  const size_t n = std::min(list.pairs.size(), kMaxNackPairs);
  const size_t bodyLength = kNackBodyFixed + kNackPairSize * n;
  if (!RecordFits(w, bodyLength)) return false;
  w.putU8(kNackRecordType);
  w.putLeb128(bodyLength);
  w.putU32(list.frameId);
  w.putU16(static_cast<uint16_t>(n));
  for (size_t i = 0; i < n; ++i) {
    w.putU8(list.pairs[i].block);
    w.putU8(list.pairs[i].shard);
  }
  return true;
}

bool ReadNackBody(const uint8_t* body, size_t len, NackList& out) {
  if (len < kNackBodyFixed) return false;
  Reader r(body, len);
  out.frameId = r.getU32();
  const uint16_t n = r.getU16();
  out.pairs.clear();
  // Stops at the declared count or when under two bytes remain, so a truncated body yields its
  // whole pairs and is still reported as read.
  while (r.remaining() >= kNackPairSize && out.pairs.size() < n) {
    NackPair p;
    p.block = r.getU8();
    p.shard = r.getU8();
    out.pairs.push_back(p);
  }
  return true;
}

}  // namespace kx::stream
