/*
 * Holds the shards of recent frames keyed by frame id, with a running payload byte count that
 * store keeps equal to the sum over all entries.
 */
#include "stream/media/frame_history.h"

namespace kx::stream {

uint64_t FrameHistory::PayloadBytes(const std::vector<Shard>& shards) {
  uint64_t sum = 0;
  for (const Shard& s : shards) sum += s.payload.size();
  return sum;
}

void FrameHistory::store(uint32_t frameId, const std::vector<Shard>& shards) {
  if (auto it = frames_.find(frameId); it != frames_.end()) {
    bytes_ -= PayloadBytes(it->second);
    frames_.erase(it);
  }
  frames_.emplace(frameId, shards);
  bytes_ += PayloadBytes(shards);
  // Eviction starts at the lowest id, which can be the frame just stored, so a single frame whose
  // payload exceeds maxBytes is not kept at all.
  while (!frames_.empty() && (frames_.size() > maxFrames || bytes_ > maxBytes)) {
    auto oldest = frames_.begin();
    bytes_ -= PayloadBytes(oldest->second);
    frames_.erase(oldest);
  }
}

const Shard* FrameHistory::findShard(uint32_t frameId, uint8_t block, uint8_t shard) const {
  auto it = frames_.find(frameId);
  if (it == frames_.end()) return nullptr;
  for (const Shard& s : it->second) {
    if (s.blockIndex == block && s.shardIndex == shard) return &s;
  }
  return nullptr;
}

}  // namespace kx::stream
