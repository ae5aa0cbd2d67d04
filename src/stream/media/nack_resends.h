// The host's answer to a nack: which shards of its history to send again,
// under a byte budget per 100 ms of nack traffic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "stream/media/frame_history.h"
#include "stream/media/shard_header.h"

namespace kx::stream {

inline constexpr int64_t kNackWindowUs = 100000;
inline constexpr uint64_t kNackBaseBudget = 16000;

// Bytes resent in the current 100 ms window; belongs to the receive thread.
struct NackWindow {
  int64_t startUs = 0;
  uint64_t bytes = 0;
};

// What the rate controller says about the link when a nack arrives.
struct NackRateView {
  int state = 0;                 // 2 = decreasing
  int64_t lastQueueDelayUs = 0;  // the last reported queueing delay
  uint64_t rate = 0;             // video bitrate, bit/s
};

// 16000 bytes, or 15 % of a 100 ms share of `rate` when that share exceeds
// 106666 bytes.
uint64_t NackBudgetBytes(uint64_t rate);

// Copies of the shards that a nack body asks for and the budget allows, in
// list order. A body under 6 bytes changes nothing. Otherwise the window
// restarts when more than 100 ms old; nothing is chosen while the rate is
// decreasing under more than 20 ms of queueing delay; pairs missing from the
// history are skipped and the walk stops at the first shard over budget. The
// window grows by the payloads chosen. The caller holds the lock guarding
// `history`.
std::vector<Shard> ChooseNackResends(const uint8_t* body, size_t len, int64_t nowUs,
                                     const FrameHistory& history, NackWindow& window,
                                     const NackRateView& rate);

}  // namespace kx::stream
