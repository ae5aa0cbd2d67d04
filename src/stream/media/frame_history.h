// The host's copies of the shards of recent frames, kept so that single
// shards can be sent again when the viewer asks for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "stream/media/shard_header.h"

namespace kx::stream {

inline constexpr uint64_t kHistoryMaxFrames = 32;
inline constexpr uint64_t kHistoryMaxBytes = 16777216;

// No lock of its own: the session guards it with its media lock.
class FrameHistory {
 public:
  // Keeps the frame's shards (data and parity), replacing an entry of the
  // same id, then drops the lowest ids while more than maxFrames entries or
  // more than maxBytes of payload are held.
  void store(uint32_t frameId, const std::vector<Shard>& shards);
  // The first shard of the frame with these block and shard indices; null
  // when absent. The pointer is valid until the next store.
  const Shard* findShard(uint32_t frameId, uint8_t block, uint8_t shard) const;

  uint64_t bytes() const { return bytes_; }
  size_t frameCount() const { return frames_.size(); }

  uint64_t maxFrames = kHistoryMaxFrames;
  uint64_t maxBytes = kHistoryMaxBytes;

 private:
  static uint64_t PayloadBytes(const std::vector<Shard>& shards);

  uint64_t bytes_ = 0;
  std::map<uint32_t, std::vector<Shard>> frames_;
};

}  // namespace kx::stream
