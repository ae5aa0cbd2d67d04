// The channel-2 (file transfer) rate step, every 100 ms while connected: down
// by 30 % on retransmissions, by 40 % on a growing queue or video pressure,
// up by a quarter (at least 250 kbit/s) while the queue is short and the
// channel used its share; back to 2 Mbit/s after 5 s idle. The user's cap
// always wins, also over the 256 kbit/s floor.
//
// No lock: the session's receive thread owns it. The session gathers the
// measurements (its atomics, the reliable and media locks) and applies the
// result to its bulk rate and bulk bucket.
#pragma once

#include <cstdint>
#include <limits>

namespace kx::stream {

inline constexpr uint32_t kDefaultBulkCap = 400000000;  // a cap of 0 means this
inline constexpr uint32_t kBulkStartRate = 2000000;
inline constexpr uint32_t kBulkFloorRate = 256000;
inline constexpr int64_t kNoBulkSample = std::numeric_limits<int64_t>::max();

// The cap for a configured limit: 0 means 400000000.
uint32_t BulkCapFor(uint32_t limit);

// What one step needs, measured since the previous step.
struct BulkStepInput {
  uint64_t sentBytes = 0;        // channel-2 datagram bytes sent
  uint64_t fragments = 0;        // channel-2 fragments sent
  uint64_t retransmissions = 0;  // channel 2's running total
  int64_t baseRttUs = 100000;    // the smaller of the two minimum round trips
  int64_t minSampleUs = kNoBulkSample;  // smallest channel-2 acknowledgement sample
  bool pressure = false;         // host: the video controller is backing off
  uint32_t rate = 0;             // the current channel-2 rate
  uint32_t cap = kDefaultBulkCap;
};

class BulkRateStepper {
 public:
  // Forgets everything (session start).
  void reset() { *this = BulkRateStepper(); }
  // The first call only notes the time; later calls are false until more
  // than 99999 us have passed, then true with the time since the last step.
  // After a quiet step (below) the steps its caller slept through count as
  // if each had run on time: the interval is then the time since the last
  // of them, 100 to 200 ms.
  bool due(int64_t nowUs, int64_t& intervalUs);
  // One step; returns the new rate, min(max(r, 256000), cap).
  uint32_t step(int64_t nowUs, int64_t intervalUs, const BulkStepInput& in);
  // When the next step can change anything. While the channel is quiet
  // (nothing queued or sent and no sample since the last step) and `rate`
  // already lies within its floor and `cap`, a step would only move its own
  // time: then the next step that matters is the idle fall-back to 2 Mbit/s,
  // on the 100 ms grid of the steps, or none (the largest int64). Otherwise,
  // and before the first call of due(), the next step on that grid.
  int64_t nextStepDueUs(bool quiet, uint32_t rate, uint32_t cap) const;

  // Channel-2 queueing delay found by the last step with a sample.
  int64_t queueDelayUs() const { return queueDelayUs_; }

 private:
  bool started_ = false;
  int64_t lastStepUs_ = 0;
  int64_t lastActiveUs_ = 0;  // 0 = never busy
  uint64_t retransmissionsSeen_ = 0;
  int64_t queueDelayUs_ = 0;
  bool quiet_ = false;  // the last step saw nothing sent and no sample
};

}  // namespace kx::stream
