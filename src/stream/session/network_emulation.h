// Emulated loss, delay, jitter and bandwidth on a session's send path, so a
// session can be tried on a poor link without a kernel queueing discipline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "stream/net/endpoint.h"
#include "stream/session/token_bucket.h"

namespace kx::stream {

// The random state's seed: every session draws the same sequence.
inline constexpr uint64_t kEmulationSeed = 0x9E3779B97F4A7C15ULL;
inline constexpr uint64_t kEmulationMultiplier = 0x2545F4914F6CDD1DULL;
// A datagram that would wait longer than this for the bandwidth is dropped.
inline constexpr int64_t kEmulationMaxQueueUs = 60000;
inline constexpr uint64_t kEmulationBurstBytes = 1500;

// All zero means off.
struct NetworkEmulation {
  double lossProbability = 0;  // 0 to 1
  int32_t delayMs = 0;
  int32_t jitterMs = 0;
  uint32_t bandwidth = 0;  // bit/s; 0 = unlimited
};

// The emulation as a core: fed datagrams and "now", it decides drop, send at
// once or send later, and keeps the delayed ones in due order. No lock of its
// own: the session's emulation lock guards it.
class EmulatedLink {
 public:
  enum class Verdict { Dropped, SendNow, Delayed };

  struct Delayed {
    Endpoint target;
    std::vector<uint8_t> bytes;
  };

  // Replaces the settings; a bandwidth sets the bucket's rate (burst 1500).
  // Datagrams already delayed keep their due times.
  void configure(const NetworkEmulation& settings);
  // Loss, a delay or a bandwidth make it active; jitter alone does not.
  bool active() const;
  // One datagram of `len` bytes handed to the active emulation at `nowUs`:
  // draws once from the random state, then drops it, lets it go at once, or
  // copies it into the queue behind every entry due no later.
  Verdict admit(const Endpoint& target, const uint8_t* data, size_t len, int64_t nowUs);
  // Takes the earliest datagram due at `nowUs`; false when none is.
  bool popDue(int64_t nowUs, Delayed& out);
  bool hasDelayed() const { return !queue_.empty(); }
  // Due time of the earliest delayed datagram; only when hasDelayed().
  int64_t firstDueUs() const { return queue_.begin()->first; }

 private:
  // xorshift64*: advances the state and returns a draw in [0, 1).
  double draw();

  NetworkEmulation settings_;
  std::multimap<int64_t, Delayed> queue_;  // equal keys stay in insertion order
  TokenBucket bucket_;
  uint64_t random_ = kEmulationSeed;
};

}  // namespace kx::stream
