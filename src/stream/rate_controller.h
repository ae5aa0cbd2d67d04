// The host's video bitrate controller: its range and state. The reactions to
// receiver reports and to their absence (onFeedback, onFeedbackTimeout) are
// added here by the rate-control work; until then the rate only moves with
// setRange and clampRange.
#pragma once

#include <cstdint>

namespace kx::stream {

inline constexpr uint32_t kRateFloorBps = 100000;

// No lock of its own: the session's media lock guards it.
struct RateController {
  uint32_t minRate = 500000;
  uint32_t maxRate = 20000000;
  uint32_t rate = 5000000;
  double lossEma = 0;
  double lossTolerance = 0.05;
  int64_t lastQueueDelayUs = 0;
  uint32_t lastReceiveRate = 0;
  int64_t lastDecreaseUs = 0;
  int64_t lastIncreaseUs = 0;
  uint32_t lastGoodRate = 0;
  int64_t lastGoodUs = 0;
  uint32_t state = 0;  // 0 increasing, 1 holding, 2 decreasing

  // Resets the loss, delay, good-rate and state memory; minRate =
  // max(min, 100000), maxRate = max(max, minRate), rate = start clamped.
  void setRange(uint32_t min, uint32_t max, uint32_t start);
  // The same bounds, clamping the current rate and keeping the rest.
  void clampRange(uint32_t min, uint32_t max);
  // Below minRate gives minRate, else at most maxRate.
  uint32_t clamp(uint64_t value) const;
};

}  // namespace kx::stream
