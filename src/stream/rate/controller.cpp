/*
 * Moves the host's video rate from receiver reports. onFeedback() classifies each report by
 * smoothed loss and by queueing delay against thresholds scaled from the round trip, then
 * decreases, holds or raises the rate; onFeedbackTimeout() halves it when reports stop. Decreases
 * go through decrease(), which also records lastGoodRate, the rate that later increases steer back
 * towards for up to 10 s. lastDecreaseUs and lastIncreaseUs pace the changes: at most one decrease
 * per max(srtt, 100 ms), and increases at least 200 ms apart and only after two such holds without
 * a decrease.
 */
#include "stream/rate/controller.h"

#include <algorithm>

#include "stream/rate/feedback.h"

namespace kx::stream {

namespace {

constexpr int64_t kShortRttUs = 48000;   // below: the fixed short-path budget
constexpr int64_t kLongRttUs = 200004;   // from here: the fixed long-path budget
constexpr int64_t kShortBudgetUs = 12000;
constexpr int64_t kLongBudgetUs = 50000;
constexpr int64_t kShortHighUs = 30000;
constexpr int64_t kLongHighUs = 125000;
constexpr int64_t kShortLowUs = 4000;
constexpr int64_t kLongLowUs = 16666;
constexpr double kLossWeight = 0.15;
constexpr int64_t kMinHoldUs = 100000;
constexpr int32_t kFallingTrend = -2000;  // a trend at or below this is a draining queue
constexpr double kLossyFloor = 0.08;
constexpr double kClearLossFloor = 0.02;
constexpr double kClearLossShare = 0.6;
constexpr int64_t kIncreaseGapUs = 199999;
constexpr int64_t kGoodRateMemoryUs = 10000000;

}  // namespace

int64_t QueueDelayBudget(int64_t rttUs) {
  if (rttUs < kShortRttUs) return kShortBudgetUs;
  if (rttUs >= kLongRttUs) return kLongBudgetUs;
  // A quarter of the round trip; the pieces join: 48000 gives 12000 and 200003 gives 50000.
  return rttUs >> 2;
}

uint32_t RateController::clamp(uint64_t value) const {
  if (value < minRate) return minRate;
  return static_cast<uint32_t>(std::min<uint64_t>(value, maxRate));
}

// NaN fails value >= minRate and so yields minRate.
uint32_t RateController::clampReal(double value) const {
  // Compared as doubles first: a value past 2^32 must not wrap to a small rate.
  if (!(value >= minRate)) return minRate;
  if (value >= maxRate) return maxRate;
  return static_cast<uint32_t>(value);
}

void RateController::clampRange(uint32_t min, uint32_t max) {
  // maxRate is raised to at least minRate, so the range never inverts.
  minRate = std::max(min, kRateFloorBps);
  maxRate = std::max(max, minRate);
  rate = clamp(rate);
}

void RateController::setRange(uint32_t min, uint32_t max, uint32_t start) {
  lossEma = 0;
  lastQueueDelayUs = 0;
  lastGoodRate = 0;
  state = 0;
  minRate = std::max(min, kRateFloorBps);
  maxRate = std::max(max, minRate);
  rate = clamp(start);
}

void RateController::onFeedback(const Feedback& report, int64_t nowUs, int64_t srttUs,
                                int64_t minRttUs) {
  // Example of the thresholds: base 100000 gives budget 25000, high 5 * 25000 / 2 = 62500 and low
  // 25000 / 3 = 8333. At base 48000 they equal the short-path constants.
  int64_t base = minRttUs > 0 ? minRttUs : srttUs;
  int64_t budget = QueueDelayBudget(base);
  int64_t high = kShortHighUs;
  int64_t low = kShortLowUs;
  if (base >= kLongRttUs) {
    high = kLongHighUs;
    low = kLongLowUs;
  } else if (base >= kShortRttUs) {
    high = (5 * (base / 4)) / 2;
    low = (base / 4) / 3;
  }

  // A report that expects nothing leaves lossEma unchanged. More datagrams received than expected
  // count as zero loss. Example: lossEma 0 and loss 0.2 give 0.03.
  if (report.expected != 0) {
    double loss = 1.0 - static_cast<double>(report.received) / report.expected;
    loss = std::clamp(loss, 0.0, 1.0);
    lossEma += (loss - lossEma) * kLossWeight;
  }

  int64_t hold = std::max(srttUs, kMinHoldUs);
  lastQueueDelayUs = static_cast<int32_t>(report.queueDelayUs);
  lastReceiveRate = report.receiveRate;
  int64_t qd = lastQueueDelayUs;
  int32_t trend = report.delayTrend;
  uint32_t rr = report.receiveRate;
  double c = rate;

  // Congestion is a queue over budget that is still growing, or a queue above high unless it is
  // draining faster than the falling trend. Example of the delay target below: c = 10000000 and rr
  // = 6000000 give max(5000000, 5400000) = 5400000; with rr = 0 it is 8500000.
  bool congested = (qd > budget && trend > 0) || (trend >= kFallingTrend && qd > high);
  bool lossy = lossEma > std::max(lossTolerance, kLossyFloor);
  // The delay target: back to what actually arrives, but by at most half and
  // at least 15 %.
  double delayTarget = std::min(std::max(0.5 * c, rr != 0 ? 0.9 * rr : c), 0.85 * c);

  // A loss cut takes half the smoothed loss, e.g. lossEma 0.1 cuts 5 %. A fast-draining queue
  // skips the loss cut and falls through to the other branches.
  if (lossy && trend >= kFallingTrend) {
    state = 2;
    // A decrease still within its hold returns after setting state and storing the report's delay
    // and rate.
    if (nowUs - lastDecreaseUs < hold) return;
    double next = (1.0 - 0.5 * lossEma) * c;
    if (congested) next = std::min(next, delayTarget);
    decrease(next, rr, nowUs);
  } else if (congested) {
    state = 2;
    if (nowUs - lastDecreaseUs < hold) return;
    decrease(delayTarget, rr, nowUs);
  } else if (qd < low && std::max(kClearLossShare * lossTolerance, kClearLossFloor) > lossEma) {
    state = 0;
    if (nowUs - lastDecreaseUs < 2 * hold || nowUs - lastIncreaseUs <= kIncreaseGapUs) return;
    // decrease() sets lastGoodUs, so a good rate is forgotten 10 s after the last decrease.
    if (lastGoodRate != 0 && nowUs - lastGoodUs > kGoodRateMemoryUs) lastGoodRate = 0;
    double next;
    if (lastGoodRate != 0) {
      // Close below the last rate that held: creep; far below: climb fast,
      // but not past 90 % of it.
      double good = lastGoodRate;
      // Example: good 10000000 and c 9000000 > 8500000 give 9000000 + 180000; c 5000000 gives
      // min(9000000, 5600000) = 5600000.
      next = c > 0.85 * good ? c + std::max(100000.0, 0.02 * c) : std::min(0.9 * good, 1.12 * c);
    } else {
      next = 1.12 * c;
    }
    rate = clampReal(next);
    lastIncreaseUs = nowUs;
  } else {
    // Neither lossy, congested nor clear: the rate holds.
    state = 1;
  }
}

void RateController::decrease(double newRate, uint32_t receiveRate, int64_t nowUs) {
  if (receiveRate != 0) {
    // Each decrease halves the remembered good rate, unless the receiver measured more than that.
    lastGoodRate = std::max(lastGoodRate / 2, receiveRate);
  } else if (lastGoodRate == 0) {
    // Without a receive rate the first good rate is the rate before this cut.
    lastGoodRate = rate;
  }
  lastGoodUs = nowUs;
  rate = clampReal(newRate);
  lastDecreaseUs = nowUs;
}

void RateController::onFeedbackTimeout(int64_t nowUs) {
  // Only when at least 250000 us have passed since the last decrease, including decreases made by
  // onFeedback().
  if (nowUs - lastDecreaseUs <= kFeedbackTimeoutGapUs) return;
  state = 2;
  // Integer halving, then clamping; at minRate the rate stays put.
  rate = clamp(rate / 2);
  lastDecreaseUs = nowUs;
}

}  // namespace kx::stream
