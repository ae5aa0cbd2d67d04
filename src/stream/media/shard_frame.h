// Cutting an encoded frame into media shards: blocks of at most 48 equally
// long data shards, each with Reed-Solomon parity, and the FEC ratio the
// host applies to a frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "stream/media/shard_header.h"

namespace kx::stream {

// The shard payload is limited to this range whatever the datagram allows.
inline constexpr size_t kMinShardPayload = 256;
// A frame needing more data shards than this is not sent at all.
inline constexpr size_t kMaxFrameDataShards = 3072;
// A datagram of size S carries shards of S - 70 payload bytes: 13 record
// header, 16 tag, 3 record head, 38 shard header.
inline constexpr size_t kShardDatagramOverhead = 70;

// Fills `out` (cleared first) with the shards of one frame, block by block,
// data before parity, every header field set and `sendStamp` 0. Nothing for
// size 0 or a frame above 3072 data shards. Per block m = ceil(k x fecRatio)
// computed in double, raised to minParity when fecRatio > 0, within 0..24.
// `data` may be null when size is 0.
void ShardFrame(const uint8_t* data, size_t size, const FrameInfo& info, int minParity,
                std::vector<Shard>& out, size_t payloadMax, double fecRatio);

// The FEC ratio for one frame: 2 x lossEma + floor within floor..ceiling;
// above 40 ms of srtt at least the ceiling, but no more than srtt / 50 ms x
// 0.05 over the loss-based ratio; a keyframe gets 1.5 times that, at most 0.5.
double FrameFecRatio(double lossEma, double fecFloor, double fecCeiling, int64_t srttUs,
                     bool keyframe);

}  // namespace kx::stream
