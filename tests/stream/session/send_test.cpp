// The session's send path against a raw peer: unreliable records and their
// limits, the network emulation, the counters, channel 2's send window and
// its wake-up, and the setters.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "stream/session/clock.h"
#include "stream/reliable/records.h"
#include "stream/session/raw_peer_fixture.h"
#include "stream/session/record_walk.h"
#include "stream/session/session.h"
#include "stream/session/session_recorder.h"
#include "stream/codec/wire.h"

namespace kx::stream {

// Reads what the public interface does not show.
class SessionTestPeer {
 public:
  explicit SessionTestPeer(Session& s) : s_(s) {}
  uint32_t bulkCap() { return s_.bulkCap_.load(); }
  double bulkBurst() {
    std::lock_guard<std::mutex> lock(s_.queueMutex_);
    return s_.bulkBucket_.burst();
  }
  double bulkBytesPerUs() {
    std::lock_guard<std::mutex> lock(s_.queueMutex_);
    return s_.bulkBucket_.bytesPerUs();
  }
  RateController rate() {
    std::lock_guard<std::mutex> lock(s_.mediaMutex_);
    return s_.rateController_;
  }
  double fecFloor() {
    std::lock_guard<std::mutex> lock(s_.mediaMutex_);
    return s_.fecFloor_;
  }
  double fecCeiling() {
    std::lock_guard<std::mutex> lock(s_.mediaMutex_);
    return s_.fecCeiling_;
  }
  uint32_t videoRate() { return s_.videoRate_.load(); }
  int64_t assemblerPlayoutTarget() {
    std::lock_guard<std::mutex> lock(s_.mediaMutex_);
    return s_.assembler_.playoutTargetUs();
  }
  bool sendFileFragment(int64_t now, const Endpoint& peer, size_t& bytes) {
    return s_.sendFileFragment(now, peer, bytes);
  }
  int64_t nextBulkSendTime(int64_t now) { return s_.nextBulkSendTime(now); }
  uint64_t receivePasses() { return s_.receivePasses_.load(); }

 private:
  Session& s_;
};

namespace test {
namespace {

constexpr uint32_t kConnId = 0x0BADF00D;

class SessionSend : public HostAndRawPeer {
 protected:
  // The next record 6 the peer gets: its `a` and payload size.
  bool nextUnreliable(uint32_t& a, size_t& payload, int timeoutMs = kWaitMs) {
    std::vector<uint8_t> body;
    if (!peer_.receiveRecord(kRecordUnreliable, body, timeoutMs)) return false;
    Reader r(body.data(), body.size());
    a = r.getU32();
    payload = body.size() - 13;
    return true;
  }
};

TEST_F(SessionSend, UnreliablePayloadLimitIsDatagramSizeLess45) {
  std::vector<uint8_t> payload(1200);
  session_.sendUnreliable(1, 0, 0, payload.data(), 10);  // not connected: nothing
  connect();
  session_.sendUnreliable(2, 0, 0, payload.data(), 1200 - 44);  // one byte too many
  session_.sendUnreliable(3, 0, 0, payload.data(), 1200 - 45);
  session_.sendUnreliable(4, 0, 0, payload.data(), 0);
  uint32_t a = 0;
  size_t size = 0;
  ASSERT_TRUE(nextUnreliable(a, size));
  EXPECT_EQ(a, 3u);
  EXPECT_EQ(size, 1155u);
  ASSERT_TRUE(nextUnreliable(a, size));
  EXPECT_EQ(a, 4u);
  EXPECT_EQ(size, 0u);
}

TEST_F(SessionSend, CountersMatchWhatTheWireCarried) {
  connect();
  session_.sendUnreliable(1, 0, 0, nullptr, 0);
  session_.stop(0);  // the Closes leave on this thread; both threads have ended
  uint64_t datagrams = 0, bytes = 0;
  RawPeer::Datagram d;
  while (peer_.receive(d, 300)) {
    ++datagrams;
    bytes += d.records.size() + kRecordOverhead;
  }
  SessionStats st = session_.stats();
  EXPECT_GE(datagrams, 4u);  // the HelloAck and three Closes at least
  EXPECT_EQ(st.datagramsSent, datagrams);
  EXPECT_EQ(st.bytesSent, bytes);
  EXPECT_EQ(st.datagramsReceived, 1u);  // the Hello
  EXPECT_EQ(st.bytesReceived, kRecordOverhead + 2 + 17);
  EXPECT_EQ(st.sendErrors, 0u);
  EXPECT_EQ(st.peerAddress, peer_.endpoint().toString());
}

TEST_F(SessionSend, EmulatedLossCountsDatagramsThatNeverArrive) {
  connect();
  std::vector<uint8_t> body;
  session_.setNetworkEmulation({1.0, 0, 0, 0});
  uint64_t before = session_.stats().datagramsSent;
  for (uint32_t i = 0; i < 5; ++i) session_.sendUnreliable(i, 0, 0, nullptr, 0);
  ASSERT_TRUE(PollUntil([&] { return session_.stats().datagramsSent >= before + 5; }));
  uint32_t a;
  size_t size;
  EXPECT_FALSE(nextUnreliable(a, size, 300));
}

TEST_F(SessionSend, EmulatedDelayHoldsDatagramsBack) {
  connect();
  session_.setNetworkEmulation({0, 50, 0, 0});
  int64_t sent = NowUs();
  session_.sendUnreliable(9, 0, 0, nullptr, 0);
  uint32_t a = 0;
  size_t size;
  ASSERT_TRUE(nextUnreliable(a, size));
  EXPECT_GE(NowUs() - sent, 50000);
  EXPECT_EQ(a, 9u);
}

TEST_F(SessionSend, FileFragmentsLeaveOneAtATimeAndWaitForTheirResendTime) {
  // No peer is known, so the send thread leaves channel 2 to this test.
  SessionTestPeer peek(session_);
  const int64_t now = NowUs() + 1000000;
  EXPECT_EQ(peek.nextBulkSendTime(now), now + 5000);  // nothing pending
  std::vector<uint8_t> message(2500, 7);  // fragments of 1101, 1101 and 301 bytes
  ASSERT_TRUE(session_.send(kBulkChannel, message.data(), message.size()));
  EXPECT_EQ(peek.nextBulkSendTime(now), now + 200);  // unsent: due at once

  struct Row {
    bool sent;
    size_t bytes;
    uint32_t seq;
  } rows[] = {{true, 1 + 2 + 5 + 1101 + 29, 0},
              {true, 1 + 2 + 5 + 1101 + 29, 1},
              {true, 1 + 2 + 5 + 301 + 29, 2},
              {false, 0, 0}};
  uint64_t total = 0;
  for (const Row& row : rows) {
    size_t bytes = 99;
    EXPECT_EQ(peek.sendFileFragment(now, peer_.endpoint(), bytes), row.sent);
    EXPECT_EQ(bytes, row.bytes);
    total += bytes;
    if (!row.sent) continue;
    std::vector<uint8_t> body;
    RawPeer::Datagram d;
    ASSERT_TRUE(peer_.receiveRecord(kRecordFragment, body, kWaitMs, &d));
    FragmentBody fragment;
    ASSERT_TRUE(ReadFragmentBody(body.data(), body.size(), fragment));
    EXPECT_EQ(fragment.channel, kBulkChannel);
    EXPECT_EQ(fragment.seq, row.seq);
    EXPECT_EQ(d.records.size() + kRecordOverhead, row.bytes);
  }
  EXPECT_EQ(session_.stats().bulkBytesSent, total);
  EXPECT_EQ(session_.bulkBytesPending(), 1101u + 1101u + 301u);
  // Without a round-trip sample the resend time-out is 200 ms.
  EXPECT_EQ(peek.nextBulkSendTime(now), now + 200000);
  EXPECT_EQ(peek.nextBulkSendTime(now + 300000), now + 300200);
}

// Video far beyond the pacer keeps the fragment queue from draining, so the
// channel-1 message's resends are refused once it is full: the receive
// thread must go on sleeping between its passes, not poll without waiting
// until the queue drains.
TEST_F(SessionSend, RefusedResendsDoNotSpinTheReceiveThread) {
  connect();
  SessionTestPeer peek(session_);
  const std::vector<uint8_t> frame(50000, 3);
  FrameInfo info;
  uint32_t frames = 0;
  auto videoFor = [&](int64_t us) {
    for (const int64_t end = NowUs() + us; NowUs() < end;) {
      info.frameId = ++frames;
      info.keyframe = frames == 1;
      session_.sendFrame(frame.data(), frame.size(), info);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  videoFor(100000);
  // Eight fragments of more than 256 bytes, each a datagram through the
  // fragment queue; the raw peer never acknowledges them. Sent once, again
  // 200 ms on and 400 ms after that, they fill the queue's 16 places; the
  // next resends, 500 ms later, are refused.
  const std::vector<uint8_t> message(8000, 1);
  ASSERT_TRUE(session_.send(1, message.data(), message.size()));
  videoFor(1200000);
  const uint64_t before = peek.receivePasses();
  videoFor(1000000);
  const uint64_t passes = peek.receivePasses() - before;
  // A 1 ms re-check gives about 1000 passes a second; the spin gave tens of
  // thousands.
  EXPECT_LE(passes, 3000u);
  EXPECT_EQ(session_.state(), SessionState::Connected);
}

// Channel 2 against a receiver that withholds its lowest unacknowledged
// fragment (the front) and acknowledges every other: nothing past the send
// window may leave while the front waits, the front is still resent, and
// the acknowledgement that moves the window must wake the send thread, not
// leave the next fragments to the front's next resend time. The peer
// answers no ping, so the resend time-out stays at 200 ms and the front's
// copies come 200, 400 and then 500 ms apart.
TEST_F(SessionSend, FileWindowHoldsNewFragmentsUntilItsFrontIsAcknowledged) {
  using Clock = std::chrono::steady_clock;
  using Ms = std::chrono::duration<double, std::milli>;
  connect();
  // Four 1 MiB messages of 954 fragments each: more than three windows.
  const std::vector<uint8_t> message(kMaxMessageBytes, 5);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(session_.send(kBulkChannel, message.data(), message.size()));
  }
  auto acknowledge = [&](uint32_t base, const uint8_t* bitmap, size_t bits) {
    std::vector<uint8_t> records(kFragmentRecordSpace);
    Writer w(records.data(), records.size());
    WriteSelectiveAckRecord(w, kBulkChannel, base, bitmap, bits);
    records.resize(w.length());
    peer_.send(kDataKind, records, to_);
  };
  // Channel 2 is the only one sending: a fragment per datagram.
  auto nextFragment = [&](uint32_t& seq, Clock::time_point& at) {
    std::vector<uint8_t> body;
    FragmentBody fragment;
    while (peer_.receiveRecord(kRecordFragment, body, kWaitMs)) {
      at = Clock::now();
      if (ReadFragmentBody(body.data(), body.size(), fragment) &&
          fragment.channel == kBulkChannel) {
        seq = fragment.seq;
        return true;
      }
    }
    return false;
  };

  constexpr int kRounds = 3;
  uint32_t front = 0;
  uint32_t seq = 0;
  Clock::time_point at;
  ASSERT_TRUE(nextFragment(seq, at));
  ASSERT_EQ(seq, 0u);
  int prompt = 0;
  std::string delays;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const uint32_t last = front + kBulkSendWindow;  // the last the window admits
    std::vector<uint8_t> bitmap(kBulkSendWindow / 8);  // front + 1 .. last
    size_t acknowledged = 0;
    std::vector<Clock::time_point> copies{at};  // of the front
    // Hold: once everything after the front is acknowledged, wait for one
    // more copy of the front, so that its next resend is 400 ms or more away.
    while (true) {
      ASSERT_TRUE(nextFragment(seq, at)) << "the window did not fill, or the front was not resent";
      ASSERT_LE(seq, last) << "past the window while " << front << " is unacknowledged";
      if (seq == front) {
        copies.push_back(at);
        if (acknowledged == kBulkSendWindow) break;
        continue;
      }
      if (seq < front) continue;  // a resend from the window before
      const uint32_t bit = seq - front - 1;
      if ((bitmap[bit / 8] >> bit % 8 & 1) == 0) ++acknowledged;
      bitmap[bit / 8] |= static_cast<uint8_t>(1 << bit % 8);
      acknowledge(front, bitmap.data(), kBulkSendWindow);
    }
    // Release: everything up to the window's end is acknowledged.
    acknowledge(last + 1, nullptr, 0);
    do {
      ASSERT_TRUE(nextFragment(seq, at)) << "nothing after the release";
    } while (seq <= last);
    ASSERT_EQ(seq, last + 1);
    // Without the wake-up the send thread sleeps until the front's next
    // resend time, at least a whole gap after its last copy; two rounds of
    // three leave room for a loaded machine.
    const Clock::duration gap = copies.back() - copies[copies.size() - 2];
    if (at - copies.back() < gap / 2) ++prompt;
    delays += " " + std::to_string(Ms(at - copies.back()).count()) + " ms (gap " +
              std::to_string(Ms(gap).count()) + " ms)";
    front = last + 1;
  }
  EXPECT_GE(prompt, 2) << "first new fragment after the front's last copy:" << delays;
}

TEST(SessionSetters, FileRateLimitFecRangeAndBitrateRange) {
  std::string error;
  Session session;
  SessionConfig config = KeyedConfig(Role::Host, kConnId);
  ASSERT_NE(StartOnFreePort(session, config, {}, error), 0) << error;
  SessionTestPeer peek(session);
  EXPECT_EQ(session.stats().bulkRate, 2000000u);
  EXPECT_EQ(peek.bulkCap(), 400000000u);

  session.setFileRateLimit(0);
  EXPECT_EQ(peek.bulkCap(), 400000000u);
  EXPECT_EQ(session.stats().bulkRate, 2000000u);
  session.setFileRateLimit(500000);
  EXPECT_EQ(session.stats().bulkRate, 500000u);
  EXPECT_EQ(peek.bulkBurst(), 16000);
  EXPECT_DOUBLE_EQ(peek.bulkBytesPerUs(), 500000 * 0.125 / 1e6);
  session.setFileRateLimit(8000000);  // a higher cap does not raise the rate
  EXPECT_EQ(peek.bulkCap(), 8000000u);
  EXPECT_EQ(session.stats().bulkRate, 500000u);

  struct FecRow {
    double floor, ceiling;
    double wantFloor, wantCeiling, wantTolerance;
  } fecRows[] = {
      {0.2, 0.1, 0.2, 0.2, 0.1},
      {0.05, 0.1, 0.05, 0.1, 0.05},
      {0.1, 0.5, 0.1, 0.5, 0.1},
  };
  for (const FecRow& row : fecRows) {
    session.setFecRange(row.floor, row.ceiling);
    EXPECT_DOUBLE_EQ(peek.fecFloor(), row.wantFloor);
    EXPECT_DOUBLE_EQ(peek.fecCeiling(), row.wantCeiling);
    EXPECT_DOUBLE_EQ(peek.rate().lossTolerance, row.wantTolerance);
  }

  struct RateRow {
    uint32_t min, max, start;
    uint32_t wantMin, wantMax, wantRate;
  } rateRows[] = {
      {1000000, 3000000, 0, 1000000, 3000000, 3000000},  // start 0 keeps the rate, clamped
      {2000000, 8000000, 6000000, 2000000, 8000000, 6000000},
      {50000, 10, 0, 100000, 100000, 100000},  // floor of 100 kbit/s, max raised to min
  };
  for (const RateRow& row : rateRows) {
    session.setBitrateRange(row.min, row.max, row.start);
    RateController rc = peek.rate();
    EXPECT_EQ(rc.minRate, row.wantMin);
    EXPECT_EQ(rc.maxRate, row.wantMax);
    EXPECT_EQ(rc.rate, row.wantRate);
    EXPECT_EQ(peek.videoRate(), row.wantRate);
  }
  session.stop(0);
}

// The frame assembler takes the delay at once, without waiting for a timer
// pass: a session never started has none.
TEST(SessionSetters, PlayoutDelayReachesTheFrameAssemblerAtOnce) {
  Session session;
  SessionTestPeer peek(session);
  for (const int64_t us : {250000, 50000, 170001}) {
    SCOPED_TRACE(us);
    session.setPlayoutDelay(us);
    EXPECT_EQ(peek.assemblerPlayoutTarget(), us);
  }
}

TEST(SessionSetters, StartTakesTheFileRateLimitAsCap) {
  std::string error;
  Session session;
  SessionConfig config = KeyedConfig(Role::Viewer, kConnId);
  config.fileRateLimit = 100000;
  ASSERT_NE(StartOnFreePort(session, config, {}, error), 0) << error;
  EXPECT_EQ(session.stats().bulkRate, 100000u);
  EXPECT_EQ(SessionTestPeer(session).bulkCap(), 100000u);
}

}  // namespace
}  // namespace test
}  // namespace kx::stream
