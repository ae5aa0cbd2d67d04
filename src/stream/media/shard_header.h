// The fixed 38-byte header of every media shard, the frame description the
// host passes with each encoded frame, and one shard as the host keeps it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kx::stream {

inline constexpr size_t kShardHeaderSize = 38;
// Where `sendStamp` sits inside the header; the session writes the send
// time there when it seals the datagram.
inline constexpr size_t kShardStampOffset = 22;
inline constexpr uint8_t kShardKindMin = 1;
inline constexpr uint8_t kShardKindMax = 3;
inline constexpr uint8_t kMaxBlocksPerFrame = 64;
inline constexpr uint8_t kMaxDataShardsPerBlock = 48;
inline constexpr uint8_t kMaxParityShardsPerBlock = 24;
inline constexpr uint16_t kMaxShardPayload = 1402;

// Bits of ShardHeader::flags.
inline constexpr uint8_t kShardFlagKeyframe = 0x01;
inline constexpr uint8_t kShardFlagRetransmission = 0x02;
inline constexpr unsigned kShardExtraFlagShift = 2;

// `duration10` saturates here: a duration above 655359 us is carried as 65535.
inline constexpr uint16_t kDuration10Max = 65535;

// What the application passes with each encoded frame. Frame ids are
// consecutive: the viewer counts a missing id as a lost frame. kind must be
// 1..3; the other fields are the application's own and only carried.
struct FrameInfo {
  uint32_t frameId = 0;
  bool keyframe = false;
  uint8_t extraFlag = 0;
  uint8_t kind = 1;
  uint8_t userByte = 0;
  uint64_t timestamp = 0;
  uint32_t duration = 0;
  uint16_t userWord = 0;
};

// Same fields in the same order as on the wire (little-endian).
struct ShardHeader {
  uint32_t frameId = 0;
  uint8_t flags = 0;
  uint8_t kind = 0;
  uint8_t blockIndex = 0;
  uint8_t blockCount = 0;
  uint8_t shardIndex = 0;
  uint8_t dataShards = 0;
  uint8_t parityShards = 0;
  uint8_t userByte = 0;
  uint32_t frameBytes = 0;
  uint32_t blockBytes = 0;
  uint16_t payloadBytes = 0;
  uint32_t sendStamp = 0;
  uint64_t timestamp = 0;
  uint16_t duration10 = 0;
  uint16_t userWord = 0;
};

// A shard as the host keeps it in its history: header and `payloadBytes`
// bytes of payload.
struct Shard : ShardHeader {
  std::vector<uint8_t> payload;
};

// The checks a reader applies: kind 1..3, blockCount 1..64, blockIndex below
// it, dataShards 1..48, parityShards 0..24, shardIndex below their sum,
// payloadBytes 1..1402, blockBytes 1..min(frameBytes, dataShards x
// payloadBytes). Every consumer of a header relies on these bounds.
bool ShardHeaderValid(const ShardHeader& h);

// `duration10` for a duration in microseconds.
uint16_t Duration10(uint32_t durationUs);

}  // namespace kx::stream
