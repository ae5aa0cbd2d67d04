/*
 * Holds the bitrate bounds. setRange resets the controller's memory and sets the bounds,
 * clampRange only changes the bounds, and both pull rate into them through clamp.
 */
#include "stream/rate_controller.h"

#include <algorithm>

namespace kx::stream {

uint32_t RateController::clamp(uint64_t value) const {
  // minRate is tested before maxRate, so clamp(50000) with minRate 500000 gives 500000.
  if (value < minRate) return minRate;
  return static_cast<uint32_t>(std::min<uint64_t>(value, maxRate));
}

void RateController::clampRange(uint32_t min, uint32_t max) {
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

}  // namespace kx::stream
