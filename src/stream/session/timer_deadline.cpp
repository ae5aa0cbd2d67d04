#include "stream/session/timer_deadline.h"

#include "stream/rate/controller.h"

#include <algorithm>

namespace kx::stream {

int64_t NextTimerDeadline(const TimerFields& f, int64_t nowUs) {
  int64_t due = kNoDeadline;
  // Runs after the timer pass: what is still due at or before now is work
  // the pass could not do (a resend refused by a full fragment queue), so
  // it is looked at again after kRecheckUs rather than at once, which
  // would make the wait 0 and spin the thread until the queue drains.
  auto at = [&](int64_t t) { due = std::min(due, t <= nowUs ? nowUs + kRecheckUs : t); };
  if (f.connecting) {
    at(f.lastHelloUs + kHelloIntervalUs + 1);  // each test is "more than"
    at(f.startUs + f.handshakeTimeoutUs + 1);
    at(f.relayDueUs);
    return due;
  }
  at(f.lastReceiveUs + f.silenceTimeoutUs + 1);
  at(f.lastPingUs + kPingIntervalUs + 1);
  at(f.reliableDueUs);
  at(f.mtuDueUs);
  at(f.bulkStepDueUs);
  if (f.viewer) {
    at(f.lastFeedbackSentUs + kFeedbackIntervalUs + 1);
    if (f.framesPending) at(nowUs + kRecheckUs);
  } else if (f.lastFeedbackReceivedUs != 0) {
    // The time-out runs on every pass once due, and acts once per 250 ms.
    at(std::max(f.lastFeedbackReceivedUs + kFeedbackTimeoutUs + 1,
                f.lastRateDecreaseUs + kFeedbackTimeoutGapUs + 1));
  }
  return due;
}

}  // namespace kx::stream
