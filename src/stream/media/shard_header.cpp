/*
 * Checks a shard header's fields against each other and the shared limits, converts durations for
 * the duration10 field, and fixes the 38-byte field order that Writer and Reader share.
 */
#include "stream/media/shard_header.h"

#include <algorithm>

#include "stream/codec/wire.h"

namespace kx::stream {

namespace {

constexpr uint32_t kDuration10Unit = 10;

}  // namespace

bool ShardHeaderValid(const ShardHeader& h) {
  if (h.kind < kShardKindMin || h.kind > kShardKindMax) return false;
  if (h.blockCount < 1 || h.blockCount > kMaxBlocksPerFrame) return false;
  if (h.blockIndex >= h.blockCount) return false;
  if (h.dataShards < 1 || h.dataShards > kMaxDataShardsPerBlock) return false;
  if (h.parityShards > kMaxParityShardsPerBlock) return false;
  if (h.shardIndex >= h.dataShards + h.parityShards) return false;
  if (h.payloadBytes < 1 || h.payloadBytes > kMaxShardPayload) return false;
  // blockBytes must be at least 1 and fit both the frame and the block's data room; 5 data shards
  // of 1000 bytes give a room of 5000, computed in 64 bits.
  const uint64_t blockRoom = uint64_t{h.dataShards} * h.payloadBytes;
  return h.blockBytes >= 1 && h.blockBytes <= std::min<uint64_t>(h.frameBytes, blockRoom);
}

uint16_t Duration10(uint32_t durationUs) {
  // Example: 16667 becomes 1666; anything above kDuration10Max saturates at it.
  const uint32_t tenths = durationUs / kDuration10Unit;
  return tenths > kDuration10Max ? kDuration10Max : static_cast<uint16_t>(tenths);
}

void Writer::putShardHeader(const ShardHeader& h) {
  // Field order is the wire layout: sendStamp lands 22 bytes in, and the header takes 38 bytes.
  putU32(h.frameId);
  putU8(h.flags);
  putU8(h.kind);
  putU8(h.blockIndex);
  putU8(h.blockCount);
  putU8(h.shardIndex);
  putU8(h.dataShards);
  putU8(h.parityShards);
  putU8(h.userByte);
  putU32(h.frameBytes);
  putU32(h.blockBytes);
  putU16(h.payloadBytes);
  putU32(h.sendStamp);
  putU64(h.timestamp);
  putU16(h.duration10);
  putU16(h.userWord);
}

bool Reader::getShardHeader(ShardHeader& h) {
  // Read into a local so h is unchanged on any failure; an invalid header also sets the reader's
  // failure flag, as a short read does.
  ShardHeader read;
  read.frameId = getU32();
  read.flags = getU8();
  read.kind = getU8();
  read.blockIndex = getU8();
  read.blockCount = getU8();
  read.shardIndex = getU8();
  read.dataShards = getU8();
  read.parityShards = getU8();
  read.userByte = getU8();
  read.frameBytes = getU32();
  read.blockBytes = getU32();
  read.payloadBytes = getU16();
  read.sendStamp = getU32();
  read.timestamp = getU64();
  read.duration10 = getU16();
  read.userWord = getU16();
  if (failed()) return false;
  if (!ShardHeaderValid(read)) {
    failed_ = true;
    return false;
  }
  h = read;
  return true;
}

}  // namespace kx::stream
