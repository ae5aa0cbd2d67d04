/*
 * Picks a per-frame FEC ratio from loss, round-trip time and frame type, then cuts a frame into
 * blocks of equal-length data shards and adds Reed-Solomon parity per block. Bytes are spread
 * nearly evenly across blocks and, within a block, across shards, so zero padding in a block stays
 * under k bytes. Within a block, shards share one header except shardIndex.
 */
#include "stream/media/shard_frame.h"

#include <algorithm>
#include <cmath>

#include "stream/media/reed_solomon.h"

namespace kx::stream {

namespace {

constexpr int64_t kSrttRaiseAboveUs = 40000;
constexpr double kSrttStepUs = 50000;
constexpr double kSrttStepRatio = 0.05;
constexpr double kKeyframeRatioFactor = 1.5;
constexpr double kMaxFecRatio = 0.5;

size_t CeilDiv(size_t a, size_t b) { return (a + b - 1) / b; }

}  // namespace

double FrameFecRatio(double lossEma, double fecFloor, double fecCeiling, int64_t srttUs,
                     bool keyframe) {
  // The upper bound is max(floor, ceiling) so the clamp stays valid when ceiling is below floor.
  // Example: lossEma 0.05, floor 0.1, ceiling 0.3 gives 0.2.
  double ratio = std::clamp(2 * lossEma + fecFloor, fecFloor, std::max(fecFloor, fecCeiling));
  // Continuing: srtt 60 ms gives min(0.3, 0.2 + 1.2 x 0.05) = 0.26; 100 ms gives min(0.3, 0.3) =
  // 0.3.
  if (srttUs > kSrttRaiseAboveUs) {
    ratio = std::min(std::max(ratio, fecCeiling),
                     ratio + static_cast<double>(srttUs) / kSrttStepUs * kSrttStepRatio);
  }
  if (keyframe) ratio = std::min(ratio * kKeyframeRatioFactor, kMaxFecRatio);
  return ratio;
}

void ShardFrame(const uint8_t* data, size_t size, const FrameInfo& info, int minParity,
                std::vector<Shard>& out, size_t payloadMax, double fecRatio) {
  out.clear();
  if (size == 0) return;
  const size_t P = std::clamp<size_t>(payloadMax, kMinShardPayload, kMaxShardPayload);
  // The count of shards of up to P bytes fixes the block count; perBlock then splits the bytes so
  // only the last block may be shorter.
  const size_t total = CeilDiv(size, P);
  if (total > kMaxFrameDataShards) return;
  const size_t blocks = CeilDiv(total, kMaxDataShardsPerBlock);
  const size_t perBlock = CeilDiv(size, blocks);

  ShardHeader base;
  base.frameId = info.frameId;
  base.flags = static_cast<uint8_t>((info.keyframe ? kShardFlagKeyframe : 0) |
                                    (info.extraFlag << kShardExtraFlagShift));
  base.kind = info.kind;
  base.blockCount = static_cast<uint8_t>(blocks);
  base.userByte = info.userByte;
  base.frameBytes = static_cast<uint32_t>(size);
  base.timestamp = info.timestamp;
  base.duration10 = Duration10(info.duration);
  base.userWord = info.userWord;

  size_t offset = 0;
  for (size_t b = 0; b < blocks && offset < size; ++b) {
    const size_t bytes = std::min(perBlock, size - offset);
    // Example: a 5000-byte block with P = 1200 gives k = 5 and L = 1000, five equal shards instead
    // of four of 1200 and one of 200.
    const size_t k = CeilDiv(bytes, P);
    const size_t L = CeilDiv(bytes, k);
    // Double arithmetic on purpose: the receiver's shapes follow from it, so
    // 10 x (0.2 x 1.5) gives 4 parity shards where 10 x 0.3 gives 3.
    long m = static_cast<long>(std::ceil(static_cast<double>(k) * fecRatio));
    if (fecRatio > 0 && m < minParity) m = minParity;
    m = std::clamp<long>(m, 0, kMaxParityShardsPerBlock);

    ShardHeader h = base;
    h.blockIndex = static_cast<uint8_t>(b);
    h.dataShards = static_cast<uint8_t>(k);
    h.parityShards = static_cast<uint8_t>(m);
    h.blockBytes = static_cast<uint32_t>(bytes);
    h.payloadBytes = static_cast<uint16_t>(L);
    const size_t first = out.size();
    for (size_t i = 0; i < k + static_cast<size_t>(m); ++i) {
      Shard s;
      static_cast<ShardHeader&>(s) = h;
      s.shardIndex = static_cast<uint8_t>(i);
      // The payload starts zeroed, so the last data shard's tail is padding and parity covers the
      // full L bytes the receiver rebuilds.
      s.payload.assign(L, 0);
      if (i < k) {
        const size_t start = i * L;
        if (start < bytes) {
          std::copy_n(data + offset + start, std::min(L, bytes - start), s.payload.begin());
        }
      }
      out.push_back(std::move(s));
    }
    if (m > 0) {
      // The pointers are taken once the whole block is in out, from the stored payloads that
      // RsEncode reads and writes.
      std::vector<const uint8_t*> dataPtrs(k);
      std::vector<uint8_t*> parityPtrs(static_cast<size_t>(m));
      for (size_t i = 0; i < k; ++i) dataPtrs[i] = out[first + i].payload.data();
      for (size_t i = 0; i < static_cast<size_t>(m); ++i) {
        parityPtrs[i] = out[first + k + i].payload.data();
      }
      RsEncode(dataPtrs.data(), static_cast<int>(k), parityPtrs.data(), static_cast<int>(m), L);
    }
    offset += bytes;
  }
}

}  // namespace kx::stream
