// Token-bucket settings that follow the session's rates: the pacer (video and
// large channel-0/1 fragments) from the video rate, the bulk bucket from the
// channel-2 rate. Pure functions; the session applies them under its
// send-queue lock.
#pragma once

#include <cstdint>

namespace kx::stream {

struct BucketSetting {
  uint32_t bitsPerSecond = 0;
  uint64_t burstBytes = 0;
};

// Rate max(2 x video rate, 2000000) bit/s; burst 64000 bytes while that
// doubled rate is below 10240000, else doubled rate / 160 (1.25 ms of it).
// A doubled rate beyond 32 bits is held at 4294967295.
BucketSetting PacerSetting(uint32_t videoRate);

// Rate as given; burst 16000 bytes below 6400000 bit/s, else rate / 400
// (2.5 ms of it).
BucketSetting BulkBucketSetting(uint32_t bulkRate);

}  // namespace kx::stream
