/*
 * Decides each outgoing datagram's fate on an emulated link: one pseudo-random draw settles loss,
 * the token bucket turns bandwidth into a wait, and delay plus jitter are added on top. Anything
 * due later is copied into a time-ordered multimap, which popDue drains from the front.
 */
#include "stream/session/network_emulation.h"

namespace kx::stream {

void EmulatedLink::configure(const NetworkEmulation& settings) {
  settings_ = settings;
  if (settings_.bandwidth != 0) bucket_.setRate(settings_.bandwidth, kEmulationBurstBytes);
}

bool EmulatedLink::active() const {
  return settings_.lossProbability > 0 || settings_.delayMs > 0 || settings_.bandwidth != 0;
}

double EmulatedLink::draw() {
  uint64_t x = random_;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  random_ = x;
  // The multiplied state's top 53 bits, scaled by 2^-53, give a double in [0, 1).
  return static_cast<double>((x * kEmulationMultiplier) >> 11) * 0x1.0p-53;
}

EmulatedLink::Verdict EmulatedLink::admit(const Endpoint& target, const uint8_t* data, size_t len,
                                          int64_t nowUs) {
  double u = draw();
  // A probability of 0 never drops, since u is at least 0.
  if (settings_.lossProbability > u) return Verdict::Dropped;
  int64_t due = nowUs;
  if (settings_.bandwidth != 0) {
    int64_t wait = bucket_.waitFor(len, nowUs);
    if (wait > kEmulationMaxQueueUs) return Verdict::Dropped;
    bucket_.consume(len, nowUs);
    due = nowUs + wait;
  }
  if (settings_.delayMs > 0 || settings_.jitterMs > 0) {
    // 64-bit products: a large delay or jitter must not wrap.
    int64_t delay = settings_.delayMs;
    if (settings_.jitterMs > 0) {
      uint64_t span = 2 * static_cast<uint64_t>(settings_.jitterMs) + 1;
      // The jitter offset reuses the state just drawn: span 2j+1 gives an offset from -j to +j ms.
      delay += static_cast<int64_t>(random_ % span) - settings_.jitterMs;
    }
    due += delay * 1000;
  }
  if (due <= nowUs) return Verdict::SendNow;
  queue_.emplace(due, Delayed{target, std::vector<uint8_t>(data, data + len)});
  return Verdict::Delayed;
}

bool EmulatedLink::popDue(int64_t nowUs, Delayed& out) {
  if (queue_.empty() || queue_.begin()->first > nowUs) return false;
  out = std::move(queue_.begin()->second);
  queue_.erase(queue_.begin());
  return true;
}

}  // namespace kx::stream
