#include "stream/rate/receiver_stats.h"

#include <algorithm>
#include <limits>

namespace kx::stream {

namespace {

constexpr uint64_t kSeqJumpLimit = 16383;  // a larger jump is counted in one go ...
constexpr uint64_t kSeqJumpKeep = 8192;    // ... up to this far below the new number
constexpr int64_t kLateCountUs = 59999;    // loss is counted this late
constexpr int64_t kRateWindowUs = 250000;
constexpr int64_t kDelayGroupUs = 2500;
constexpr int64_t kMinBucketUs = 500000;
constexpr int64_t kMinWindowUs = 10000000;
constexpr double kDelayEmaWeight = 0.3;
constexpr uint64_t kRateBytesLimit = 134217727;  // above: bytes x 8000000 > 1073741823999999
constexpr int64_t kMaxReportedDelay = 2147483647;

uint32_t SaturatingAdd(uint32_t a, uint64_t b) {
  uint64_t sum = a + b;
  return sum > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                    : static_cast<uint32_t>(sum);
}

}  // namespace

bool ReceiverStats::testAndClear(uint64_t seq) {
  uint64_t slot = seq % kSeqBitCount;
  uint64_t mask = uint64_t{1} << (slot % 64);
  uint64_t& word = seqBits_[slot / 64];
  bool set = (word & mask) != 0;
  word &= ~mask;
  return set;
}

void ReceiverStats::countUpTo(uint64_t n) {
  if (n <= countedSeq_) return;
  // Set bits only ever stand for numbers less than 16384 above countedSeq_,
  // so one walk over the slots sees each of them once; the rest of a huge
  // jump is plain loss, added without walking so that one datagram with an
  // enormous sequence number costs no more than a full walk.
  uint64_t gap = n - countedSeq_;
  uint64_t walk = std::min(gap, kSeqBitCount);
  for (uint64_t i = 1; i <= walk; i++) {
    expected_ = SaturatingAdd(expected_, 1);
    if (testAndClear(countedSeq_ + i)) received_ = SaturatingAdd(received_, 1);
  }
  expected_ = SaturatingAdd(expected_, gap - walk);
  countedSeq_ = n;
}

void ReceiverStats::onSequence(uint64_t seq) {
  if (!seqStarted_) {
    seqStarted_ = true;
    highestSeq_ = seq;
    countedSeq_ = seq == 0 ? 0 : seq - 1;
  }
  if (seq <= countedSeq_) return;
  if (seq - countedSeq_ > kSeqJumpLimit) countUpTo(seq - kSeqJumpKeep);
  uint64_t slot = seq % kSeqBitCount;
  seqBits_[slot / 64] |= uint64_t{1} << (slot % 64);
  highestSeq_ = std::max(highestSeq_, seq);
}

void ReceiverStats::onShard(int64_t nowUs, uint32_t sendStamp, uint64_t bytes) {
  if (!hasStamp_) {
    hasStamp_ = true;
    sendTimeUs_ = sendStamp;
  } else {
    sendTimeUs_ += static_cast<int32_t>(sendStamp - lastStamp_);
  }
  lastStamp_ = sendStamp;
  int64_t delay = nowUs - sendTimeUs_;

  rateWindow_.push_back({nowUs, static_cast<int64_t>(bytes)});
  while (!rateWindow_.empty() && nowUs - rateWindow_.front().timeUs > kRateWindowUs) {
    rateWindow_.pop_front();
  }

  // The smallest delay of each 2.5 ms of send time filters out the queueing
  // that a burst of shards causes inside one frame.
  if (!groupStarted_) {
    groupStarted_ = true;
    groupMinDelayUs_ = delay;
    groupStartSendUs_ = sendTimeUs_;
  } else if (sendTimeUs_ < groupStartSendUs_) {
    return;
  } else if (sendTimeUs_ - groupStartSendUs_ <= kDelayGroupUs) {
    groupMinDelayUs_ = std::min(groupMinDelayUs_, delay);
  } else {
    addDelaySample(groupMinDelayUs_, nowUs);
    groupMinDelayUs_ = delay;
    groupStartSendUs_ = sendTimeUs_;
  }
}

void ReceiverStats::addDelaySample(int64_t sample, int64_t nowUs) {
  if (!minDelayWindow_.empty() && nowUs - minDelayWindow_.back().timeUs < kMinBucketUs) {
    minDelayWindow_.back().value = std::min(minDelayWindow_.back().value, sample);
  } else {
    minDelayWindow_.push_back({nowUs, sample});
  }
  while (!minDelayWindow_.empty() && nowUs - minDelayWindow_.front().timeUs > kMinWindowUs) {
    minDelayWindow_.pop_front();
  }
  if (!hasEma_) {
    hasEma_ = true;
    delayEma_ = static_cast<double>(sample);
  } else {
    delayEma_ += (static_cast<double>(sample) - delayEma_) * kDelayEmaWeight;
  }
  // The window's minimum stands for the path without queues (and the clock
  // offset of the two ends, which cancels out).
  int64_t floor = sample;
  for (const TimedValue& entry : minDelayWindow_) floor = std::min(floor, entry.value);
  queueDelayUs_ = std::max<int64_t>(0, static_cast<int64_t>(delayEma_) - floor);
}

void ReceiverStats::setFrameCounters(uint32_t delivered, uint32_t skipped, uint32_t recovered,
                                     uint32_t nacks) {
  framesDelivered_ = delivered;
  framesSkipped_ = skipped;
  shardsRecovered_ = recovered;
  nacksSent_ = nacks;
}

Feedback ReceiverStats::buildFeedback(int64_t nowUs) {
  seqHistory_.push_back({nowUs, highestSeq_});
  uint64_t settled = countedSeq_;
  while (!seqHistory_.empty() && nowUs - seqHistory_.front().timeUs > kLateCountUs) {
    settled = std::max(settled, seqHistory_.front().highestSeq);
    seqHistory_.pop_front();
  }
  if (seqStarted_) countUpTo(settled);

  Feedback report;
  report.highestSeq = highestSeq_;
  report.received = received_;
  report.expected = expected_;
  received_ = 0;
  expected_ = 0;

  while (!rateWindow_.empty() && nowUs - rateWindow_.front().timeUs > kRateWindowUs) {
    rateWindow_.pop_front();
  }
  uint64_t bytes = 0;
  for (const TimedValue& entry : rateWindow_) bytes += static_cast<uint64_t>(entry.value);
  report.receiveRate = bytes > kRateBytesLimit
                           ? std::numeric_limits<uint32_t>::max()
                           : static_cast<uint32_t>(bytes * 8000000 / kRateWindowUs);

  report.queueDelayUs = static_cast<uint32_t>(std::min(queueDelayUs_, kMaxReportedDelay));
  delayRing_[ringIndex_] = queueDelayUs_;
  ringIndex_ = (ringIndex_ + 1) % 8;
  if (ringCount_ < 8) ringCount_++;
  int64_t compare = delayRing_[ringCount_ == 8 ? ringIndex_ : 0];
  report.delayTrend =
      static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(queueDelayUs_) -
                                                        static_cast<uint64_t>(compare)));

  report.framesDelivered = framesDelivered_;
  report.framesSkipped = framesSkipped_;
  report.shardsRecovered = shardsRecovered_;
  report.nacksSent = nacksSent_;
  return report;
}

}  // namespace kx::stream
