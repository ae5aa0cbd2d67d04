// The host's video bitrate controller: each receiver report moves the rate
// down on loss or a growing queue, holds it, or raises it while the path is
// clear; a missing report halves it. Plus the queueing-delay budget that the
// channel-2 rate uses too.
#pragma once

#include <cstdint>

namespace kx::stream {

struct Feedback;

inline constexpr uint32_t kRateFloorBps = 100000;
// onFeedbackTimeout lowers the rate only when more than this has passed
// since the last decrease.
inline constexpr int64_t kFeedbackTimeoutGapUs = 249999;

// Queueing delay a path with round trip `rttUs` may build up: 12 ms below a
// 48 ms round trip, a quarter of the round trip up to 200 ms, then 50 ms.
int64_t QueueDelayBudget(int64_t rttUs);

// No lock of its own: the session's media lock guards it. Times are the
// caller's "now" in session microseconds.
struct RateController {
  uint32_t minRate = 500000;
  uint32_t maxRate = 20000000;
  uint32_t rate = 5000000;
  double lossEma = 0;  // smoothed loss fraction
  double lossTolerance = 0.05;
  int64_t lastQueueDelayUs = 0;  // the last report's values
  uint32_t lastReceiveRate = 0;
  int64_t lastDecreaseUs = 0;
  int64_t lastIncreaseUs = 0;
  uint32_t lastGoodRate = 0;  // 0 = none
  int64_t lastGoodUs = 0;
  uint32_t state = 0;  // 0 increasing, 1 holding, 2 decreasing

  // Resets the loss, delay, good-rate and state memory; minRate =
  // max(min, 100000), maxRate = max(max, minRate), rate = start clamped.
  void setRange(uint32_t min, uint32_t max, uint32_t start);
  // The same bounds, clamping the current rate and keeping the rest.
  void clampRange(uint32_t min, uint32_t max);
  // Below minRate gives minRate, else at most maxRate.
  uint32_t clamp(uint64_t value) const;
  // A value computed in floating point, truncated, then clamped; never wraps.
  uint32_t clampReal(double value) const;

  // One receiver report; srttUs and minRttUs are the datagram round trip
  // (100000 each before the first sample; minRtt 0 falls back to srtt).
  void onFeedback(const Feedback& report, int64_t nowUs, int64_t srttUs, int64_t minRttUs);
  // No report for a while: the rate halves, at most once per 250 ms.
  void onFeedbackTimeout(int64_t nowUs);

 private:
  void decrease(double newRate, uint32_t receiveRate, int64_t nowUs);
};

}  // namespace kx::stream
