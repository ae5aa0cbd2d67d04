// End to end over loopback: the viewer's receiver reports, the host's video
// rate reacting to them (and to their absence), and channel 2 following the
// bulk-rate steps and the file-rate limit.
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "stream/session/clock.h"
#include "stream/rate/feedback.h"
#include "stream/session/raw_peer.h"
#include "stream/session/record_walk.h"
#include "stream/session/session.h"
#include "stream/session/session_recorder.h"

namespace kx::stream::test {
namespace {

constexpr uint32_t kConnId = 0x0FEEDBAC;

// Viewer session and a raw host that starts the handshake and counts the
// receiver reports that arrive.
TEST(SessionFeedback, ViewerReportsAbout20msApart) {
  std::string error;
  SessionConfig config = KeyedConfig(Role::Viewer, kConnId);
  config.probeMtu = false;
  RawPeer host;
  ASSERT_TRUE(host.open(config, Role::Host, error)) << error;
  Recorder events;
  Session viewer;
  uint16_t port = StartOnFreePort(viewer, config, events.callbacks(), error);
  ASSERT_NE(port, 0) << error;

  int64_t begin = NowUs();  // before the handshake: a bound on every report's age
  host.sendHello(Loopback(port));
  ASSERT_TRUE(events.waitForState(SessionState::Connected));
  std::vector<Feedback> reports;
  RawPeer::Datagram d;
  int64_t listenUntil = NowUs() + 600000;
  while (NowUs() < listenUntil && host.receive(d, 50)) {
    WalkRecords(d.records.data(), d.records.size(), [&](uint8_t type, const uint8_t* b, size_t n) {
      Feedback fb;
      if (type == kRecordFeedback) {
        EXPECT_EQ(n, kFeedbackBodySize);
        if (ReadFeedback(b, n, fb)) reports.push_back(fb);
      }
      return true;
    });
  }
  int64_t elapsed = NowUs() - begin;
  viewer.stop(0);

  EXPECT_LE(static_cast<int64_t>(reports.size()), elapsed / 20000 + 1);
  EXPECT_GE(reports.size(), 5u);
  for (size_t i = 0; i < reports.size(); i++) {
    EXPECT_LE(reports[i].received, reports[i].expected);
    if (i > 0) {
      EXPECT_GE(reports[i].highestSeq, reports[i - 1].highestSeq);
    }
  }
}

// Host session with a raw viewer that sends receiver reports by hand.
class HostFeedback : public ::testing::Test {
 protected:
  void SetUp() override {
    // The controller spaces its changes from time 0 of the session clock (a
    // fresh controller's last decrease), so a test run alone in its process
    // starts 1 s in.
    while (NowUs() < 1000000) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    SessionConfig config = KeyedConfig(Role::Host, kConnId);
    config.probeMtu = false;
    ASSERT_TRUE(viewer_.open(config, Role::Viewer, error_)) << error_;
    Session::Callbacks callbacks = events_.callbacks();
    callbacks.onFeedback = [this](const Feedback& fb) {
      std::lock_guard<std::mutex> lock(events_.mutex);
      reports_.push_back(fb);
      events_.changed.notify_all();
    };
    uint16_t port = StartOnFreePort(host_, config, callbacks, error_);
    ASSERT_NE(port, 0) << error_;
    to_ = Loopback(port);
    viewer_.sendHello(to_);
    ASSERT_TRUE(events_.waitForState(SessionState::Connected));
  }
  void sendReport(const Feedback& fb, size_t cut = 0) {
    std::vector<uint8_t> body(kFeedbackBodySize + 2);
    Writer w(body.data(), body.size());
    WriteFeedbackRecord(w, fb);
    std::vector<uint8_t> records(body.begin(), body.end() - static_cast<ptrdiff_t>(cut));
    if (cut != 0) records[1] = static_cast<uint8_t>(kFeedbackBodySize - cut);
    viewer_.send(kDataKind, records, to_);
  }
  size_t reportCount() {
    std::lock_guard<std::mutex> lock(events_.mutex);
    return reports_.size();
  }

  std::string error_;
  Recorder events_;
  std::vector<Feedback> reports_;  // under events_.mutex
  Session host_;
  RawPeer viewer_;
  Endpoint to_;
};

TEST_F(HostFeedback, CongestedReportLowersRateThenSilenceHalvesIt) {
  // A short record 9 is ignored: no callback, no rate change.
  Feedback congested;
  congested.queueDelayUs = 200000;  // far above any budget
  congested.receiveRate = 3000000;
  congested.highestSeq = 42;
  sendReport(congested, 1);
  // Then the whole report: 0.9 x the receive rate. The mark is taken before
  // the send, as the host may take the report in before this thread reads
  // the clock again; the time-outs run from its arrival.
  const int64_t sent = NowUs();
  sendReport(congested);
  ASSERT_TRUE(events_.waitFor([&] { return !reports_.empty(); }));
  EXPECT_EQ(reportCount(), 1u);
  EXPECT_EQ(reports_[0].highestSeq, 42u);
  EXPECT_EQ(reports_[0].queueDelayUs, 200000u);
  ASSERT_TRUE(PollUntil([&] { return host_.stats().videoBitrate == 2700000; }, 2000))
      << host_.stats().videoBitrate;

  // No report for more than 500 ms: the rate halves, once per 250 ms.
  uint32_t halved = 0;
  ASSERT_TRUE(PollUntil([&] { return (halved = host_.stats().videoBitrate) < 2700000; }));
  EXPECT_GE(NowUs() - sent, 500000);
  // 1350000, unless this thread slept through the next halving too.
  EXPECT_TRUE(halved == 1350000 || halved == 1000000) << halved;
  ASSERT_TRUE(PollUntil([&] { return host_.stats().videoBitrate == 1000000; }));
  EXPECT_GE(NowUs() - sent, 750000) << "the second halving waits 250 ms";
  EXPECT_EQ(host_.stats().queueDelayUs, 200000);
}

// Host and viewer sessions; the viewer sends files on channel 2.
struct BulkPair {
  Recorder hostEvents;
  Recorder viewerEvents;
  Session host;
  Session viewer;
  bool start(uint32_t fileRateLimit, std::string& error) {
    SessionConfig h = KeyedConfig(Role::Host, kConnId);
    h.probeMtu = false;
    uint16_t hostPort = StartOnFreePort(host, h, hostEvents.callbacks(), error);
    if (hostPort == 0) return false;
    SessionConfig v = h;
    v.role = Role::Viewer;
    v.candidates = {Loopback(hostPort)};
    v.fileRateLimit = fileRateLimit;
    return StartOnFreePort(viewer, v, viewerEvents.callbacks(), error) != 0 &&
           viewerEvents.waitForState(SessionState::Connected);
  }
};

// The bulk bucket lets at most its burst plus rate x time through, and one
// fragment beyond the tokens it had.
constexpr double kBurstSlack = 16000 + 1500;

TEST(SessionBulkRate, FollowsStepsAndTheFileRateLimit) {
  std::string error;
  BulkPair pair;
  ASSERT_TRUE(pair.start(8000000, error)) << error;
  EXPECT_EQ(pair.viewer.stats().bulkRate, 2000000u) << "min(cap, 2 Mbit/s) at the start";
  std::vector<uint8_t> file(1048576, 0xAB);
  for (int i = 0; i < 6; i++) ASSERT_TRUE(pair.viewer.send(2, file.data(), file.size()));

  // Rising by steps up to the cap, never past it.
  bool capped = PollUntil([&] {
    uint32_t rate = pair.viewer.stats().bulkRate;
    EXPECT_LE(rate, 8000000u);
    return rate == 8000000;
  });
  ASSERT_TRUE(capped) << "rate " << pair.viewer.stats().bulkRate;
  auto measure = [&](uint32_t rate, int ms) {
    // The clock starts before the first count and stops after the last, so
    // a pause between the two reads can only widen the allowance.
    int64_t t0 = NowUs();
    uint64_t before = pair.viewer.stats().bulkBytesSent;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    uint64_t after = pair.viewer.stats().bulkBytesSent;
    double seconds = static_cast<double>(NowUs() - t0) / 1e6;
    EXPECT_LE(static_cast<double>(after - before), rate / 8.0 * seconds + kBurstSlack) << rate;
    EXPECT_GT(after, before) << "channel 2 keeps moving at " << rate;
  };
  measure(8000000, 300);

  // Lowered mid-transfer: at once, and the bytes follow.
  pair.viewer.setFileRateLimit(1000000);
  EXPECT_EQ(pair.viewer.stats().bulkRate, 1000000u);
  measure(1000000, 400);
  EXPECT_LE(pair.viewer.stats().bulkRate, 1000000u);

  // A cap below the 256 kbit/s floor wins over it.
  pair.viewer.setFileRateLimit(100000);
  for (int i = 0; i < 5; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(pair.viewer.stats().bulkRate, 100000u);
  }
  measure(100000, 400);
  pair.viewer.stop(0);
  pair.host.stop(0);
}

}  // namespace
}  // namespace kx::stream::test
