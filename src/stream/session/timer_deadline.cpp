#include "stream/session/timer_deadline.h"

#include <algorithm>

namespace kx::stream {

namespace {

// The intervals of the timer pass's tests ("more than 99999 us since ..."),
// as the first time each comes out true.
constexpr int64_t kHelloEveryUs = 100000;
constexpr int64_t kPingEveryUs = 250000;
constexpr int64_t kFeedbackEveryUs = 20000;
constexpr int64_t kFeedbackTimeoutUs = 500000;
constexpr int64_t kTimeoutHalvingEveryUs = 250000;

}  // namespace

int64_t NextTimerDeadline(const TimerFields& f, int64_t nowUs) {
  int64_t due = kNoDeadline;
  auto at = [&](int64_t t) { due = std::min(due, t); };
  if (f.connecting) {
    at(f.lastHelloUs + kHelloEveryUs);
    at(f.startUs + f.handshakeTimeoutUs + 1);  // "more than" the time-out
    at(f.relayDueUs);
    return due;
  }
  at(f.lastReceiveUs + f.silenceTimeoutUs + 1);
  at(f.lastPingUs + kPingEveryUs);
  at(f.reliableDueUs == 0 ? nowUs + kRecheckUs : f.reliableDueUs);
  at(f.mtuDueUs);
  at(f.bulkStepDueUs);
  if (f.viewer) {
    at(f.lastFeedbackSentUs + kFeedbackEveryUs);
    if (f.framesPending) at(nowUs + kRecheckUs);
  } else if (f.lastFeedbackReceivedUs != 0) {
    // The time-out runs on every pass once due, and acts once per 250 ms.
    at(std::max(f.lastFeedbackReceivedUs + kFeedbackTimeoutUs + 1,
                f.lastRateDecreaseUs + kTimeoutHalvingEveryUs));
  }
  return due;
}

}  // namespace kx::stream
