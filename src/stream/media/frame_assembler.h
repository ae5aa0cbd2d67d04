// The viewer's frame assembler: collects media shards per frame and block,
// rebuilds lost data shards with the erasure code as soon as a block holds
// enough of them, hands complete frames out in frame-id order, gives late
// frames up, lists missing shards for nacks and says when a keyframe is
// needed. Takes bytes and an explicit "now"; does no I/O.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "stream/media/records.h"
#include "stream/media/shard_header.h"

namespace kx::stream {

// Playout target: max(setting, 1.5 x srtt + 20 ms), or max(setting, 170 ms)
// without a round-trip sample.
inline constexpr int64_t kDefaultPlayoutDelayUs = 80000;
inline constexpr int64_t kPlayoutNoSampleUs = 170000;
inline constexpr int64_t kPlayoutMarginUs = 20000;
inline constexpr int64_t kKeyframeRequestEveryUs = 300000;
inline constexpr int32_t kMaxNacksPerFrame = 3;
inline constexpr size_t kMaxPairsPerNack = 200;
// Pending frames are bounded so that forged or runaway shards cannot grow
// the receive thread's memory without limit.
inline constexpr size_t kMaxPendingFrames = 128;
inline constexpr uint64_t kMaxPendingBytes = 32u << 20;

int64_t PlayoutTargetUs(int64_t settingUs, bool hasRttSample, int64_t srttUs);

// A complete frame as handed to the application.
struct ReceivedFrame {
  uint32_t frameId = 0;
  bool keyframe = false;
  bool discontinuity = false;  // frames were given up right before this one
  bool extraFlag = false;
  uint8_t kind = 0;
  uint8_t userByte = 0;
  uint64_t timestamp = 0;
  uint32_t duration = 0;
  uint16_t userWord = 0;
  int64_t firstArrivalUs = 0;
  int64_t completedUs = 0;
  uint32_t recoveredShards = 0;
  uint32_t totalShards = 0;  // data and parity over all blocks
  std::vector<uint8_t> data;  // empty when the blocks do not add up
};

// No lock of its own: the session guards it with its media lock and acts on
// the frames, nacks and keyframe requests after releasing it.
class FrameAssembler {
 public:
  static constexpr size_t kMaxBlockShards = kMaxDataShardsPerBlock + kMaxParityShardsPerBlock;

  struct Block {
    uint8_t dataShards = 0;  // 0 until the block's first shard arrives
    uint8_t parityShards = 0;
    uint16_t payloadBytes = 0;
    uint32_t blockBytes = 0;
    int32_t have = 0;
    bool done = false;
    std::vector<std::vector<uint8_t>> shards;
    std::bitset<kMaxBlockShards> present;
  };

  struct PendingFrame {
    ShardHeader header;  // of the frame's first arriving shard
    std::vector<Block> blocks;
    int64_t firstArrivalUs = 0;
    int64_t completedUs = 0;
    int64_t lastNackUs = 0;
    int32_t nackCount = 0;
    uint32_t recoveredShards = 0;
    bool complete = false;
    uint64_t bytes = 0;  // payload held, counted against kMaxPendingBytes
  };

  struct Counters {
    uint64_t framesDelivered = 0;
    uint64_t framesSkipped = 0;
    uint64_t shardsReceived = 0;
    uint64_t duplicateShards = 0;
    uint64_t lateShards = 0;
    uint64_t shardsRecovered = 0;
    uint64_t nacksSent = 0;
  };

  // Adds one shard; frames it completes (and any that then follow in order)
  // are appended to `out`. A payload whose length differs from the header's
  // payloadBytes, a header that fails ShardHeaderValid, a shard that
  // contradicts its frame or block, a duplicate and a shard of a frame
  // already handed out or given up are ignored (and counted where a counter
  // exists). `payload` may be null when len is 0.
  void onShard(const ShardHeader& h, const uint8_t* payload, size_t len, int64_t nowUs,
               std::vector<ReceivedFrame>& out);
  // The timer step: keyframe requests while waiting, giving late frames up,
  // clean-up and nack lists. `needKeyframe` is set when the application's
  // encoder should be asked for a keyframe.
  void poll(int64_t nowUs, int64_t srttUs, std::vector<ReceivedFrame>& out,
            std::vector<NackList>& nacks, bool& needKeyframe);
  // Waits for a keyframe and drops every pending frame that is not one.
  void awaitKeyframe();

  // Set by the session's timer pass before every poll.
  void setPlayoutTargetUs(int64_t us) { playoutTargetUs_ = us; }
  int64_t playoutTargetUs() const { return playoutTargetUs_; }

  bool started() const { return started_; }
  uint32_t nextFrameId() const { return nextFrameId_; }
  uint32_t highestFrameId() const { return highestFrameId_; }
  bool waitingForKeyframe() const { return waitingForKeyframe_; }
  size_t pendingFrames() const { return frames_.size(); }
  uint64_t pendingBytes() const { return pendingBytes_; }
  // Null when the frame is not pending.
  const PendingFrame* pending(uint32_t frameId) const;
  const Counters& counters() const { return counters_; }

 private:
  using FrameMap = std::map<uint32_t, PendingFrame>;

  bool recover(PendingFrame& frame, int64_t nowUs);
  void release(std::vector<ReceivedFrame>& out);
  void skipFrame(uint32_t frameId, bool& needKeyframe);
  ReceivedFrame makeFrame(uint32_t frameId, const PendingFrame& frame, bool discontinuity) const;
  void nackFrame(uint32_t frameId, PendingFrame& frame, int64_t nowUs,
                 std::vector<NackList>& nacks);
  FrameMap::iterator erase(FrameMap::iterator it);
  void enforceLimits();

  FrameMap frames_;
  bool started_ = false;
  uint32_t nextFrameId_ = 0;
  uint32_t highestFrameId_ = 0;
  bool waitingForKeyframe_ = false;
  int64_t keyframeRequestUs_ = 0;
  bool afterSkip_ = false;
  int64_t playoutTargetUs_ = kPlayoutNoSampleUs;
  Counters counters_;
  uint64_t pendingBytes_ = 0;
};

}  // namespace kx::stream
