// What the viewer measures of the datagrams and media shards that arrive:
// loss from sequence numbers (counted 60 ms late, so that reordering does not
// look like loss), receive rate over 250 ms and queueing delay from the
// shards' send stamps. buildFeedback turns it into a receiver report.
//
// No lock: it lives on the session's receive thread. Every time is the
// caller's "now" in session microseconds.
#pragma once

#include <cstdint>
#include <deque>

#include "stream/rate/feedback.h"

namespace kx::stream {

// Sequence numbers are tracked modulo this many bits.
inline constexpr uint64_t kSeqBitCount = 16384;

class ReceiverStats {
 public:
  // Every authenticated datagram's record-header sequence number. A number
  // not above those already counted is ignored; a jump of more than 16383
  // first counts everything up to 8192 below the new number.
  void onSequence(uint64_t seq);
  // Every first-time media shard: its header's 32-bit send stamp and its
  // datagram bytes.
  void onShard(int64_t nowUs, uint32_t sendStamp, uint64_t bytes);
  // The four frame-assembler totals carried in the next reports.
  void setFrameCounters(uint32_t delivered, uint32_t skipped, uint32_t recovered, uint32_t nacks);
  // The report for now; resets the received and expected counts.
  Feedback buildFeedback(int64_t nowUs);

  // Current queueing-delay estimate, uncut.
  int64_t queueDelayUs() const { return queueDelayUs_; }

 private:
  struct TimedValue {
    int64_t timeUs;
    int64_t value;
  };
  struct TimedSeq {
    int64_t timeUs;
    uint64_t highestSeq;
  };

  void countUpTo(uint64_t n);
  void addDelaySample(int64_t sample, int64_t nowUs);
  bool testAndClear(uint64_t seq);

  bool groupStarted_ = false;
  int64_t groupStartSendUs_ = 0;
  int64_t groupMinDelayUs_ = 0;
  std::deque<TimedValue> minDelayWindow_;  // one minimum per 500 ms, 10 s long
  std::deque<TimedValue> rateWindow_;      // bytes per shard, 250 ms long
  bool hasStamp_ = false;
  uint32_t lastStamp_ = 0;
  int64_t sendTimeUs_ = 0;
  double delayEma_ = 0;
  bool hasEma_ = false;
  int64_t queueDelayUs_ = 0;
  int64_t delayRing_[8] = {};
  int32_t ringIndex_ = 0;
  int32_t ringCount_ = 0;
  uint64_t seqBits_[kSeqBitCount / 64] = {};
  uint64_t highestSeq_ = 0;
  uint64_t countedSeq_ = 0;  // every number up to it has been counted
  bool seqStarted_ = false;
  uint32_t expected_ = 0;
  uint32_t received_ = 0;
  std::deque<TimedSeq> seqHistory_;  // 60 ms of highest numbers
  uint32_t framesDelivered_ = 0;
  uint32_t framesSkipped_ = 0;
  uint32_t shardsRecovered_ = 0;
  uint32_t nacksSent_ = 0;
};

}  // namespace kx::stream
