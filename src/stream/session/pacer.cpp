/*
 * Turns the session's rates into token-bucket settings. Example: video rate 8000000 doubles to
 * 16000000, which is past 10240000, so the burst is 16000000 / 160 = 100000 bytes; a video rate of
 * 500000 doubles to 1000000 and is raised to 2000000 with a 64000-byte burst.
 */
#include "stream/session/pacer.h"

#include <algorithm>
#include <limits>

namespace kx::stream {

namespace {

constexpr uint64_t kPacerMinRate = 2000000;
constexpr uint64_t kPacerBurst = 64000;
constexpr uint64_t kPacerBurstFromRate = 10240000;
constexpr uint64_t kPacerBurstDivisor = 160;
constexpr uint64_t kBulkBurst = 16000;
constexpr uint32_t kBulkBurstFromRate = 6400000;
constexpr uint32_t kBulkBurstDivisor = 400;

}  // namespace

BucketSetting PacerSetting(uint32_t videoRate) {
  // Doubled in 64 bits, so 2 x 4294967295 cannot wrap before the clamp.
  uint64_t doubled = uint64_t{2} * videoRate;
  BucketSetting setting;
  setting.bitsPerSecond = static_cast<uint32_t>(std::min<uint64_t>(
      std::max(doubled, kPacerMinRate), std::numeric_limits<uint32_t>::max()));
  setting.burstBytes = doubled < kPacerBurstFromRate ? kPacerBurst : doubled / kPacerBurstDivisor;
  return setting;
}

BucketSetting BulkBucketSetting(uint32_t bulkRate) {
  BucketSetting setting;
  setting.bitsPerSecond = bulkRate;
  // Example: 8000000 bit/s gives a 20000-byte burst.
  setting.burstBytes = bulkRate < kBulkBurstFromRate ? kBulkBurst : bulkRate / kBulkBurstDivisor;
  return setting;
}

}  // namespace kx::stream
