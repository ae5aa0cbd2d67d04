// When the receive thread's timer pass can next do anything, so that the
// thread sleeps until then (or until a datagram or a wake-up arrives) rather
// than waking every millisecond. Each timer's due time is the first moment its
// own test in the timer pass comes out true; the pass still makes every test
// itself, so waking early changes nothing and waking on time fires the timer.
#pragma once

#include <cstdint>
#include <limits>

namespace kx::stream {

inline constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();
// The re-check interval for work whose due time is not known in advance
// (frames in assembly) or that the last pass could not do (fragments held
// back by a full fragment queue).
inline constexpr int64_t kRecheckUs = 1000;

// The timer pass's intervals: each fires once more than this has passed
// since it last did.
inline constexpr int64_t kHelloIntervalUs = 99999;     // a Hello every 100 ms
inline constexpr int64_t kPingIntervalUs = 249999;     // a Ping every 250 ms
inline constexpr int64_t kFeedbackIntervalUs = 19999;  // a report every 20 ms
// The host's time-out once reports stop coming.
inline constexpr int64_t kFeedbackTimeoutUs = 500000;

// What the timer pass tests, as the receive thread holds it. Times are
// session microseconds; a due time of kNoDeadline means "never by itself".
struct TimerFields {
  bool connecting = false;  // else connected; other states run no timers
  // Connecting
  int64_t startUs = 0;
  int64_t lastHelloUs = 0;
  int64_t handshakeTimeoutUs = 0;
  int64_t relayDueUs = kNoDeadline;
  // Connected
  int64_t lastReceiveUs = 0;
  int64_t silenceTimeoutUs = 0;
  int64_t lastPingUs = 0;
  // Channels 0 and 1: their senders' earliest due time; 0 when a fragment
  // was never handed out, a past time when a resend was refused (the
  // fragment queue was full).
  int64_t reliableDueUs = kNoDeadline;
  int64_t mtuDueUs = kNoDeadline;
  int64_t bulkStepDueUs = kNoDeadline;
  bool viewer = false;
  // Viewer
  int64_t lastFeedbackSentUs = 0;
  bool framesPending = false;  // the frame assembler holds frames
  // Host: the feedback time-out, once a report has been received (0: none)
  int64_t lastFeedbackReceivedUs = 0;
  int64_t lastRateDecreaseUs = 0;
};

// The earliest time at or after which the timer pass may act, always later
// than nowUs: a due time at or before nowUs (work the pass just made could
// not do) counts as nowUs + kRecheckUs, as does work of unknown due time.
// kNoDeadline when nothing is timed (a closed or idle session).
int64_t NextTimerDeadline(const TimerFields& fields, int64_t nowUs);

}  // namespace kx::stream
