// Records 5 (one media shard) and 10 (nack: the shards a viewer asks the
// host to send again), written into and read from a datagram's record space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "stream/media/shard_header.h"
#include "stream/codec/wire.h"

namespace kx::stream {

inline constexpr uint8_t kShardRecordType = 5;
inline constexpr uint8_t kNackRecordType = 10;
// Frame id and pair count before the pairs of a nack body.
inline constexpr size_t kNackBodyFixed = 6;
inline constexpr size_t kMaxNackPairs = 500;

struct NackPair {
  uint8_t block = 0;
  uint8_t shard = 0;
  bool operator==(const NackPair&) const = default;
};

// One frame's missing shards, as the viewer's assembler lists them.
struct NackList {
  uint32_t frameId = 0;
  std::vector<NackPair> pairs;
};

// Appends record 5 (type, LEB128 length 38 + payload, header, payload) to
// `w`, with the retransmission flag set when asked. Returns false, leaving
// `w` as it was, when the record does not fit; otherwise true and
// `stampOffset` is the position of the header's `sendStamp` in the writer's
// space (24 or 25 from the record's start, after the 1- or 2-byte length).
bool AppendShardRecord(Writer& w, const Shard& shard, bool retransmission, size_t& stampOffset);

// Appends record 10 for `list`, at most 500 pairs (the rest are left out).
// Returns false, leaving `w` as it was, when it does not fit.
bool AppendNackRecord(Writer& w, const NackList& list);

// Reads a nack body: frame id, pair count n, then at most n pairs while two
// bytes remain (a short list is taken as far as it goes). False for a body
// under 6 bytes.
bool ReadNackBody(const uint8_t* body, size_t len, NackList& out);

}  // namespace kx::stream
