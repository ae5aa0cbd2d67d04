/*
 * Rebuilds media frames from erasure-coded shards, hands them out in frame-id order, and decides
 * when to give up on a frame, ask for missing shards or ask for a keyframe. onShard stores each
 * shard in its frame and block, tries Reed-Solomon recovery, then releases whatever has become
 * deliverable and trims memory. poll is meant to be called regularly: it skips late frames, drops
 * stale leftovers and builds NACK lists. Calls share nextFrameId_, highestFrameId_, the keyframe
 * wait and pendingBytes_, which erase keeps equal to the sum of the pending frames' bytes.
 */
#include "stream/media/frame_assembler.h"

#include <algorithm>

#include "stream/media/reed_solomon.h"

namespace kx::stream {

namespace {

constexpr double kPlayoutSrttFactor = 1.5;
constexpr int64_t kGiveUpMinUs = 3000;
constexpr int64_t kGiveUpMaxUs = 40000;
constexpr int64_t kGiveUpMarginUs = 2000;
constexpr int64_t kCleanupTargets = 4;
constexpr int64_t kMinNackIntervalUs = 4000;
constexpr int64_t kQuickNackSrttUs = 6000;
constexpr int64_t kQuickNackAfterUs = 3000;
// A block from which nothing has arrived is asked for its first shards.
constexpr uint8_t kBlindNackShards = 4;
constexpr uint32_t kDuration10Unit = 10;

bool IsKeyframe(const ShardHeader& h) { return (h.flags & kShardFlagKeyframe) != 0; }

}  // namespace

// Example: with an RTT sample and srtt 20000 us, the target is at least 30000 us plus
// kPlayoutMarginUs, or settingUs if that is larger.
int64_t PlayoutTargetUs(int64_t settingUs, bool hasRttSample, int64_t srttUs) {
  if (!hasRttSample) return std::max(settingUs, kPlayoutNoSampleUs);
  const auto fromRtt = static_cast<int64_t>(kPlayoutSrttFactor * static_cast<double>(srttUs));
  return std::max(settingUs, fromRtt + kPlayoutMarginUs);
}

const FrameAssembler::PendingFrame* FrameAssembler::pending(uint32_t frameId) const {
  auto it = frames_.find(frameId);
  return it == frames_.end() ? nullptr : &it->second;
}

// Removals of pending frames go through here so that pendingBytes_ stays matched to the frames
// that remain.
FrameAssembler::FrameMap::iterator FrameAssembler::erase(FrameMap::iterator it) {
  pendingBytes_ -= it->second.bytes;
  return frames_.erase(it);
}

void FrameAssembler::onShard(const ShardHeader& h, const uint8_t* payload, size_t len,
                             int64_t nowUs, std::vector<ReceivedFrame>& out) {
  ++counters_.shardsReceived;
  // Shards whose length disagrees with their header, or whose header fails validation, are dropped
  // before they can start the stream.
  if (len != h.payloadBytes || !ShardHeaderValid(h)) return;
  // The first valid shard fixes the starting frame id. If that shard is not from a keyframe, the
  // assembler waits for one and notes when the wait began.
  if (!started_) {
    started_ = true;
    nextFrameId_ = h.frameId;
    waitingForKeyframe_ = !IsKeyframe(h);
    keyframeRequestUs_ = waitingForKeyframe_ ? nowUs : 0;
  } else if (h.frameId < nextFrameId_) {
    ++counters_.lateShards;
    return;
  }
  highestFrameId_ = std::max(highestFrameId_, h.frameId);

  auto [it, created] = frames_.try_emplace(h.frameId);
  PendingFrame& frame = it->second;
  // The first shard of a frame fixes its header and block count; later shards must agree on block
  // count and frame size or they are ignored.
  if (created) {
    frame.header = h;
    frame.firstArrivalUs = nowUs;
    frame.blocks.resize(h.blockCount);
  }
  if (frame.complete) {
    ++counters_.duplicateShards;
    return;
  }
  if (h.blockCount != frame.header.blockCount || h.frameBytes != frame.header.frameBytes) return;

  Block& block = frame.blocks[h.blockIndex];
  // The first shard seen for a block fixes its shard counts and sizes, and a shard that disagrees
  // is dropped rather than mixed in.
  if (block.dataShards == 0) {
    block.dataShards = h.dataShards;
    block.parityShards = h.parityShards;
    block.payloadBytes = h.payloadBytes;
    block.blockBytes = h.blockBytes;
    block.shards.resize(size_t{h.dataShards} + h.parityShards);
  } else if (h.dataShards != block.dataShards || h.parityShards != block.parityShards ||
             h.payloadBytes != block.payloadBytes || h.blockBytes != block.blockBytes) {
    return;
  }
  if (block.done || block.present[h.shardIndex]) {
    ++counters_.duplicateShards;
    return;
  }
  // The payload is copied, and its bytes count toward both the frame and the global pending total.
  block.shards[h.shardIndex].assign(payload, payload + len);
  block.present.set(h.shardIndex);
  ++block.have;
  frame.bytes += len;
  pendingBytes_ += len;

  // Recovery is tried on every new shard, and frames are released only when this frame has just
  // become complete. Limits are enforced either way.
  if (recover(frame, nowUs)) release(out);
  enforceLimits();
}

bool FrameAssembler::recover(PendingFrame& frame, int64_t nowUs) {
  for (Block& block : frame.blocks) {
    if (block.done) continue;
    // Blocks are handled in order, and the first block that cannot yet be decoded stops the pass.
    // Blocks that are already done keep that state for the next try.
    if (block.dataShards == 0 || block.have < block.dataShards) return false;
    const size_t k = block.dataShards;
    const size_t slots = k + block.parityShards;
    uint32_t missing = 0;
    // Only missing data shards matter: with every data shard present, the block is marked done
    // without decoding.
    for (size_t i = 0; i < k; ++i) missing += block.present[i] ? 0 : 1;
    if (missing > 0) {
      std::vector<uint8_t*> pointers(slots);
      bool present[kMaxBlockShards];
      for (size_t i = 0; i < slots; ++i) {
        // Empty slots get zero-filled buffers of payload size for the decoder to write into. Their
        // bytes are counted in pendingBytes_, and the size check keeps a later retry from
        // allocating them again.
        if (!block.present[i] && block.shards[i].size() != block.payloadBytes) {
          block.shards[i].assign(block.payloadBytes, 0);
          frame.bytes += block.payloadBytes;
          pendingBytes_ += block.payloadBytes;
        }
        pointers[i] = block.shards[i].data();
        present[i] = block.present[i];
      }
      if (!RsDecode(pointers.data(), present, static_cast<int>(k), block.parityShards,
                    block.payloadBytes)) {
        // A failed decode leaves the block not done, and a later shard triggers another try.
        return false;
      }
      counters_.shardsRecovered += missing;
      frame.recoveredShards += missing;
    }
    block.done = true;
  }
  frame.complete = true;
  frame.completedUs = nowUs;
  return true;
}

void FrameAssembler::release(std::vector<ReceivedFrame>& out) {
  while (!frames_.empty()) {
    // A complete keyframe lets the picture restart: jump to the newest one
    // when waiting for it or when frames before it are still missing.
    auto key = frames_.end();
    for (auto it = frames_.begin(); it != frames_.end(); ++it) {
      if (it->second.complete && IsKeyframe(it->second.header)) key = it;
    }
    // Example: with nextFrameId_ 10 and a complete keyframe at 14, frames 10 to 13 are erased, and
    // each incomplete one counts as skipped. A keyframe exactly at nextFrameId_ goes through the
    // ordinary path unless the assembler is waiting.
    if (key != frames_.end() && (waitingForKeyframe_ || nextFrameId_ < key->first)) {
      for (auto it = frames_.begin(); it != key;) {
        if (!it->second.complete) ++counters_.framesSkipped;
        it = erase(it);
      }
      out.push_back(makeFrame(key->first, key->second, false));
      ++counters_.framesDelivered;
      nextFrameId_ = key->first + 1;
      erase(key);
      waitingForKeyframe_ = false;
      keyframeRequestUs_ = 0;
      afterSkip_ = false;
      continue;
    }
    // While waiting, only a keyframe can be delivered.
    if (waitingForKeyframe_) return;
    auto next = frames_.find(nextFrameId_);
    if (next == frames_.end() || !next->second.complete) return;
    // The first frame after a skip carries the discontinuity flag, which is cleared once that
    // frame goes out.
    out.push_back(makeFrame(next->first, next->second, afterSkip_));
    ++counters_.framesDelivered;
    afterSkip_ = false;
    erase(next);
    ++nextFrameId_;
  }
}

void FrameAssembler::skipFrame(uint32_t frameId, bool& needKeyframe) {
  if (auto it = frames_.find(frameId); it != frames_.end()) erase(it);
  ++counters_.framesSkipped;
  nextFrameId_ = frameId + 1;
  afterSkip_ = true;
  // Losing a frame's data means a keyframe is needed to restore the picture.
  needKeyframe = true;
  // Ids that never arrived are passed in one step, up to the lowest pending
  // frame or past the highest id seen, so a forged far-ahead id costs no
  // loop of billions of steps.
  if (nextFrameId_ <= highestFrameId_) {
    auto above = frames_.lower_bound(nextFrameId_);
    // Example: with highest id 20 and frames pending only at 15 and 18, skipping 9 moves
    // nextFrameId_ to 15 and counts 10 to 14 as five more skips.
    const uint32_t target = above != frames_.end() ? above->first : highestFrameId_ + 1;
    counters_.framesSkipped += static_cast<uint32_t>(target - nextFrameId_);
    nextFrameId_ = target;
  }
}

ReceivedFrame FrameAssembler::makeFrame(uint32_t frameId, const PendingFrame& frame,
                                        bool discontinuity) const {
  const ShardHeader& h = frame.header;
  ReceivedFrame r;
  r.frameId = frameId;
  r.keyframe = IsKeyframe(h);
  r.discontinuity = discontinuity;
  r.extraFlag = ((h.flags >> kShardExtraFlagShift) & 1) != 0;
  r.kind = h.kind;
  r.userByte = h.userByte;
  r.timestamp = h.timestamp;
  // duration10 is stored in units of 10.
  r.duration = uint32_t{h.duration10} * kDuration10Unit;
  r.userWord = h.userWord;
  r.firstArrivalUs = frame.firstArrivalUs;
  r.completedUs = frame.completedUs;
  r.recoveredShards = frame.recoveredShards;
  uint64_t blockSum = 0;
  for (const Block& b : frame.blocks) {
    r.totalShards += uint32_t{b.dataShards} + b.parityShards;
    blockSum += b.blockBytes;
  }
  // Only blocks that add up to the frame's size are trusted with a buffer:
  // a forged frameBytes must not make the receive thread allocate it.
  if (blockSum != h.frameBytes) return r;
  r.data.reserve(h.frameBytes);
  for (const Block& b : frame.blocks) {
    // Only blockBytes are copied, so a block's last shard may be padding. For example, a 2500-byte
    // block with 1000-byte payloads takes 1000, 1000, then 500 bytes.
    uint32_t left = b.blockBytes;
    for (size_t i = 0; i < b.dataShards && left > 0; ++i) {
      const uint32_t take = std::min<uint32_t>(left, b.payloadBytes);
      r.data.insert(r.data.end(), b.shards[i].begin(), b.shards[i].begin() + take);
      left -= take;
    }
  }
  // Shards that cover less than the frame's size would leave a short frame, so the data is emptied
  // rather than handed out partial.
  if (r.data.size() != h.frameBytes) r.data.clear();
  return r;
}

void FrameAssembler::poll(int64_t nowUs, int64_t srttUs, std::vector<ReceivedFrame>& out,
                          std::vector<NackList>& nacks, bool& needKeyframe) {
  needKeyframe = false;
  if (!started_) return;
  if (waitingForKeyframe_) {
    if (!frames_.empty()) {
      // A zero request time means the wait's clock has not started; it starts once any frame is
      // pending, and a request is raised every kKeyframeRequestEveryUs after that.
      if (keyframeRequestUs_ == 0) keyframeRequestUs_ = nowUs;
      if (nowUs - keyframeRequestUs_ >= kKeyframeRequestEveryUs) {
        keyframeRequestUs_ = nowUs;
        needKeyframe = true;
      }
    }
  } else {
    // Example: srtt 10 ms gives 2 x 10 + 2 = 22 ms, while srtt 30 ms would give 62 ms and is
    // capped at 40 ms.
    const int64_t giveUp = std::clamp(2 * srttUs + kGiveUpMarginUs, kGiveUpMinUs, kGiveUpMaxUs);
    // Each round gives up at least one frame id and the pending frames are
    // bounded, so the loop ends.
    for (;;) {
      auto next = frames_.find(nextFrameId_);
      if (next != frames_.end() && next->second.complete) break;
      auto later = frames_.upper_bound(nextFrameId_);
      while (later != frames_.end() && !later->second.complete) ++later;
      // The next frame is given up when some later complete frame finished at least giveUp ago, or
      // when the next frame itself has waited longer than the playout target. With no next frame
      // and no later complete frame there is nothing to wait past.
      bool late = later != frames_.end() && later->second.completedUs != 0 &&
                  nowUs - later->second.completedUs >= giveUp;
      if (next != frames_.end()) {
        late = late || nowUs - next->second.firstArrivalUs > playoutTargetUs_;
      } else if (later == frames_.end()) {
        break;
      }
      if (!late) break;
      skipFrame(nextFrameId_, needKeyframe);
      release(out);
      if (waitingForKeyframe_) break;
    }
  }

  for (auto it = frames_.begin(); it != frames_.end();) {
    const PendingFrame& f = it->second;
    if (!f.complete && it->first < nextFrameId_ &&
        nowUs - f.firstArrivalUs > kCleanupTargets * playoutTargetUs_) {
      it = erase(it);
    } else {
      ++it;
    }
  }

  const int64_t interval = std::max(srttUs, kMinNackIntervalUs);
  // Example: srtt 4 ms asks after 3 ms, with repeats at least 4 ms apart; srtt 20 ms asks after 10
  // ms, with repeats at least 20 ms apart.
  const int64_t lateAfter = srttUs < kQuickNackSrttUs ? kQuickNackAfterUs : srttUs / 2;
  for (auto& [id, f] : frames_) {
    if (f.complete) continue;
    const int64_t age = nowUs - f.firstArrivalUs;
    // A frame is not asked for once a resend could not arrive before the playout target. For
    // example, with a 50 ms target and srtt 20 ms, only frames younger than 30 ms qualify.
    if (age > playoutTargetUs_ - srttUs) continue;
    // A frame is asked for at once when a higher id has already arrived, and otherwise only after
    // lateAfter.
    if (!(id < highestFrameId_ || age >= lateAfter)) continue;
    if (f.nackCount >= kMaxNacksPerFrame) continue;
    if (f.lastNackUs != 0 && nowUs - f.lastNackUs < interval) continue;
    nackFrame(id, f, nowUs, nacks);
  }
}

void FrameAssembler::nackFrame(uint32_t frameId, PendingFrame& frame, int64_t nowUs,
                               std::vector<NackList>& nacks) {
  NackList list;
  list.frameId = frameId;
  for (size_t b = 0; b < frame.blocks.size() && list.pairs.size() < kMaxPairsPerNack; ++b) {
    const Block& block = frame.blocks[b];
    if (block.done) continue;
    const auto blockIndex = static_cast<uint8_t>(b);
    if (block.dataShards == 0) {
      for (uint8_t s = 0; s < kBlindNackShards; ++s) list.pairs.push_back({blockIndex, s});
      continue;
    }
    const size_t slots = size_t{block.dataShards} + block.parityShards;
    // Asks only for as many absent slots as the block still lacks, data and parity alike, lowest
    // index first. For example, 8 data shards with 6 held ask for two.
    int32_t need = block.dataShards - block.have;
    for (size_t s = 0; s < slots && need > 0; ++s) {
      if (block.present[s]) continue;
      list.pairs.push_back({blockIndex, static_cast<uint8_t>(s)});
      --need;
    }
  }
  if (list.pairs.empty()) return;
  // A blind request can overshoot the loop's bound by up to three pairs, so the list is cut here.
  if (list.pairs.size() > kMaxPairsPerNack) list.pairs.resize(kMaxPairsPerNack);
  ++frame.nackCount;
  frame.lastNackUs = nowUs;
  ++counters_.nacksSent;
  nacks.push_back(std::move(list));
}

// Keeps only keyframe frames so that the next complete one ends the wait, and restarts poll's
// request timer.
void FrameAssembler::awaitKeyframe() {
  waitingForKeyframe_ = true;
  keyframeRequestUs_ = 0;
  for (auto it = frames_.begin(); it != frames_.end();) {
    it = IsKeyframe(it->second.header) ? std::next(it) : erase(it);
  }
}

void FrameAssembler::enforceLimits() {
  // Runs after each shard, so one shard can push the totals over the limits by at most its own
  // size before frames are evicted.
  while (frames_.size() > kMaxPendingFrames || pendingBytes_ > kMaxPendingBytes) {
    // The lowest ids go first; while waiting for a keyframe the frames that
    // cannot end the wait go before any keyframe.
    auto victim = frames_.begin();
    if (waitingForKeyframe_) {
      auto plain = std::find_if(frames_.begin(), frames_.end(),
                                [](const auto& e) { return !IsKeyframe(e.second.header); });
      if (plain != frames_.end()) victim = plain;
    }
    erase(victim);
  }
}

}  // namespace kx::stream
