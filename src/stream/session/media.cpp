// Media frames in the session: the host shards and queues frames, drops
// stale queued video and answers nacks from its history; the viewer feeds
// shards to its frame assembler and runs the assembler's timers. The
// sharding, history, resend choice and assembly are their own classes;
// these bodies take the locks and move what they decide.
#include "stream/session/clock.h"
#include "stream/media/records.h"
#include "stream/codec/messages.h"
#include "stream/media/nack_resends.h"
#include "stream/session/session.h"
#include "stream/media/shard_frame.h"

namespace kx::stream {

namespace {

constexpr int64_t kStaleVideoUs = 60000;
constexpr int64_t kNoSampleRttUs = 100000;
constexpr int64_t kKeyframeRequestGapUs = 149999;
constexpr int kMinParity = 1;
constexpr uint8_t kKeyframeRequestByte = static_cast<uint8_t>(MessageType::KeyframeRequest);

// Removes the queued video of frames before `frameId` once the oldest queued
// video datagram has waited more than 60 ms; returns how many went.
uint64_t DropStaleVideo(std::deque<OutDatagramPtr>& video, uint32_t frameId, int64_t now) {
  if (video.empty() || now - video.front()->enqueuedUs <= kStaleVideoUs) return 0;
  const size_t before = video.size();
  std::erase_if(video, [&](const OutDatagramPtr& d) { return d->frameId < frameId; });
  return before - video.size();
}

}  // namespace

void Session::sendFrame(const uint8_t* data, size_t size, const FrameInfo& info) {
  if (state_.load() != SessionState::Connected || size == 0) return;
  std::vector<Shard> shards;
  {
    std::lock_guard<std::mutex> lock(mediaMutex_);
    const double ratio = FrameFecRatio(rateController_.lossEma, fecFloor_, fecCeiling_,
                                       srttCopy_.load(), info.keyframe);
    ShardFrame(data, size, info, kMinParity, shards,
               datagramSize_.load() - kShardDatagramOverhead, ratio);
    if (!shards.empty()) history_.store(info.frameId, shards);
  }
  if (shards.empty()) return;
  uint64_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    dropped = DropStaleVideo(queues_.video(), info.frameId, NowUs());
  }
  if (dropped != 0) {
    std::lock_guard<std::mutex> lock(statsMutex_);
    stats_.videoDatagramsDropped += dropped;
  }
  for (const Shard& shard : shards) queueShard(shard, false);
  queueCv_.notify_one();
  if (dropped != 0 && callbacks_.onKeyframeRequest) callbacks_.onKeyframeRequest();
}

bool Session::queueShard(const Shard& shard, bool retransmission) {
  OutDatagramPtr d = newDatagram(kDataKind);
  Writer w(d->records(), datagramSize_.load() - kRecordOverhead);
  size_t stampOffset = 0;
  if (!AppendShardRecord(w, shard, retransmission, stampOffset)) return false;
  d->recordLength = w.length();
  d->video = true;
  d->frameId = shard.frameId;
  d->stamp = true;
  d->stampOffset = stampOffset;
  d->enqueuedUs = NowUs();
  std::lock_guard<std::mutex> lock(queueMutex_);
  queues_.pushVideo(std::move(d), retransmission);
  return true;
}

void Session::onNackRecord(const uint8_t* body, size_t len, int64_t now) {
  std::vector<Shard> resend;
  {
    std::lock_guard<std::mutex> lock(mediaMutex_);
    const NackRateView rate{static_cast<int>(rateController_.state),
                            rateController_.lastQueueDelayUs, rateController_.rate};
    resend = ChooseNackResends(body, len, now, history_, nackWindow_, rate);
  }
  // Only shards that really went back on the queue count as resent: one
  // kept from a larger path may no longer fit the current datagram size.
  uint64_t queued = 0;
  for (const Shard& shard : resend) queued += queueShard(shard, true) ? 1 : 0;
  if (queued == 0) return;
  shardsResent_ += queued;
  queueCv_.notify_one();
}

void Session::onShardRecord(const uint8_t* body, size_t len, int64_t now) {
  Reader r(body, len);
  ShardHeader h;
  if (!r.getShardHeader(h)) return;
  if ((h.flags & kShardFlagRetransmission) == 0) {
    receiverStats_.onShard(now, h.sendStamp, len + kRecordOverhead);
  }
  std::lock_guard<std::mutex> lock(mediaMutex_);
  assembler_.onShard(h, body + r.position(), r.remaining(), now, walkFrames_);
}

void Session::deliverWalkFrames(bool deliver) {
  std::vector<ReceivedFrame> frames;
  frames.swap(walkFrames_);
  if (!deliver || !callbacks_.onFrame) return;
  for (const ReceivedFrame& frame : frames) callbacks_.onFrame(frame);
}

void Session::runFrameAssembler(int64_t now) {
  bool sampled;
  int64_t srtt;
  {
    std::lock_guard<std::mutex> lock(reliableMutex_);
    sampled = datagramRtt_.hasSample();
    srtt = sampled ? datagramRtt_.srtt() : kNoSampleRttUs;
  }
  std::vector<ReceivedFrame> frames;
  std::vector<NackList> nacks;
  bool needKeyframe = false;
  {
    std::lock_guard<std::mutex> lock(mediaMutex_);
    playoutTargetUs_ = PlayoutTargetUs(playoutDelayUs_, sampled, srtt);
    assembler_.setPlayoutTargetUs(playoutTargetUs_);
    assembler_.poll(now, srtt, frames, nacks, needKeyframe);
    const FrameAssembler::Counters& c = assembler_.counters();
    receiverStats_.setFrameCounters(static_cast<uint32_t>(c.framesDelivered),
                                    static_cast<uint32_t>(c.framesSkipped),
                                    static_cast<uint32_t>(c.shardsRecovered),
                                    static_cast<uint32_t>(c.nacksSent));
  }
  if (callbacks_.onFrame) {
    for (const ReceivedFrame& frame : frames) callbacks_.onFrame(frame);
  }
  for (const NackList& list : nacks) {
    sendRecords([&](Writer& w) { AppendNackRecord(w, list); }, kDataKind);
  }
  if (needKeyframe && now - lastKeyframeRequestUs_ > kKeyframeRequestGapUs) {
    lastKeyframeRequestUs_ = now;
    send(0, &kKeyframeRequestByte, 1);
  }
}

}  // namespace kx::stream
