/*
 * Checks NextTimerDeadline, which takes a TimerFields snapshot and the current time and returns
 * the earliest instant at which one of the session's timers is due. Each row starts from the
 * Connected baseline or a connecting state, changes one or two fields, and names what a wrong
 * answer would mean. Later rows in a block build on the fields set by the rows before them.
 */
#include "stream/session/timer_deadline.h"

#include <gtest/gtest.h>

namespace kx::stream {
namespace {

constexpr int64_t kNow = 10000000;

// A connected host that heard from its peer just now and pinged just now:
// the next ping, 250 ms on, is all that is timed.
TimerFields Connected() {
  TimerFields f;
  f.lastReceiveUs = kNow;
  f.silenceTimeoutUs = 8000000;
  f.lastPingUs = kNow;
  return f;
}

TEST(NextTimerDeadline, EarliestTimerOfTheState) {
  struct Row {
    const char* fault;  // what a wrong answer would mean
    TimerFields fields;
    int64_t expect;
  };
  std::vector<Row> rows;
  rows.push_back({"the ping 250 ms after the last one", Connected(), kNow + 250000});
  {
    TimerFields f = Connected();
    // Data last arrived 7.9 s ago and the limit is 8 s, so 100000 µs remain. The close waits until
    // more than the limit has passed, which puts it at +100001. That comes before the ping at
    // +250000.
    f.lastReceiveUs = kNow - 7900000;
    rows.push_back({"silence closes only once more than the time-out passed", f, kNow + 100001});
  }
  {
    TimerFields f = Connected();
    f.reliableDueUs = kNow + 15000;
    rows.push_back({"a channel-0 resend", f, kNow + 15000});
  }
  {
    TimerFields f = Connected();
    // A reliableDueUs of 0 here, and any due time at or before now in the rows below, gives now +
    // kRecheckUs instead of the stored time.
    f.reliableDueUs = 0;
    rows.push_back({"a fragment held back by a full queue is looked at again soon", f,
                    kNow + kRecheckUs});
    // A resend the full fragment queue refused keeps its past due time: it
    // must not make the wait 0 and spin the thread.
    f.reliableDueUs = kNow - 150000;
    rows.push_back({"a refused resend is looked at again after the re-check", f,
                    kNow + kRecheckUs});
    f.reliableDueUs = kNow;
    rows.push_back({"a resend due just now counts as refused", f, kNow + kRecheckUs});
    // The probe at +400 comes before now + kRecheckUs, so it wins over the re-check.
    f.mtuDueUs = kNow + 400;
    rows.push_back({"a refused resend does not hide a timer due sooner", f, kNow + 400});
    f.mtuDueUs = kNow + 1;
    f.reliableDueUs = kNow + 1;
    rows.push_back({"a timer due after now keeps its time", f, kNow + 1});
  }
  {
    TimerFields f = Connected();
    f.mtuDueUs = kNow + 3000;
    f.bulkStepDueUs = kNow + 2000;
    rows.push_back({"the bulk-rate step before a later probe", f, kNow + 2000});
  }
  {
    TimerFields f = Connected();
    f.viewer = true;
    // Feedback was sent 5 ms ago and is due every 20 ms, so the next is due at +15000.
    f.lastFeedbackSentUs = kNow - 5000;
    rows.push_back({"viewer feedback 20 ms after the last", f, kNow + 15000});
    f.framesPending = true;
    rows.push_back({"frames in assembly are looked at every millisecond", f, kNow + kRecheckUs});
  }
  {
    TimerFields f = Connected();
    f.lastFeedbackSentUs = kNow - 5000;
    rows.push_back({"a host sends no feedback", f, kNow + 250000});
    // Feedback was last heard 400 ms ago, and the limit is 500 ms, passed only when exceeded. That
    // gives 100000 + 1 µs.
    f.lastFeedbackReceivedUs = kNow - 400000;
    rows.push_back({"the feedback time-out once more than 500 ms passed", f, kNow + 100001});
    f.lastFeedbackReceivedUs = kNow - 600000;
    // The feedback time-out has passed. The last decrease was 100 ms ago and a halving may follow
    // 250 ms after it, so it is due at +150000.
    f.lastRateDecreaseUs = kNow - 100000;
    rows.push_back({"then a halving 250 ms after the last decrease", f, kNow + 150000});
    f.lastRateDecreaseUs = kNow - 300000;
    rows.push_back({"a halving overdue is looked at again after the re-check", f,
                    kNow + kRecheckUs});
  }
  {
    TimerFields f;
    f.connecting = true;
    // The session started 9.99 s ago with a 10 s handshake limit, so the time-out is due at
    // +10001. That is earlier than the Hello 50 ms away, and in the next row still earlier than
    // the Hello 100 ms away.
    f.startUs = kNow - 9990000;
    f.handshakeTimeoutUs = 10000000;
    f.lastHelloUs = kNow - 50000;
    // A ping time of 0 would be long overdue if it counted, so the expected values show that
    // connecting ignores it.
    f.lastPingUs = 0;  // connected timers do not count while connecting
    rows.push_back({"a Hello 100 ms after the last one", f, kNow + 10001});
    f.lastHelloUs = kNow;
    rows.push_back({"the handshake time-out just after its time", f, kNow + 10001});
    // Moving the start to now pushes the handshake time-out 10 s away, which leaves the Hello at
    // +100000 as the earliest timer.
    f.startUs = kNow;
    f.relayDueUs = kNow + 300000;
    rows.push_back({"Hellos before a later relay probe", f, kNow + 100000});
    f.relayDueUs = kNow + 7;
    rows.push_back({"a relay probe", f, kNow + 7});
  }
  for (const Row& row : rows) {
    EXPECT_EQ(NextTimerDeadline(row.fields, kNow), row.expect) << row.fault;
  }
}

}  // namespace
}  // namespace kx::stream
