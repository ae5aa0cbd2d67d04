// Reliable channels between two real sessions: what send accepts, messages
// queued while connecting, and large messages under emulated loss.
#include <gtest/gtest.h>

#include "stream/session/raw_peer.h"
#include "stream/session/session.h"
#include "stream/session/session_recorder.h"

namespace kx::stream::test {
namespace {

constexpr uint32_t kConnId = 0x7E1AB1E0;
constexpr size_t kMiB = 1048576;

// Deterministic bytes from a seed: the seed is spread by a multiplier, and each byte takes the top
// eight bits of a 32-bit linear congruential step, whose high bits vary more than its low ones, so
// different seeds give messages that differ.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> out(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

struct Pair {
  Recorder hostEvents;  // outlive the sessions
  Recorder viewerEvents;
  Session host;
  Session viewer;

  bool startHost(std::string& error, uint16_t& port) {
    port = StartOnFreePort(host, KeyedConfig(Role::Host, kConnId), hostEvents.callbacks(), error);
    return port != 0;
  }
  bool startViewer(std::string& error, uint16_t hostPort) {
    SessionConfig config = KeyedConfig(Role::Viewer, kConnId);
    // The viewer learns of the host only through this candidate, so it has to start after the
    // host's port is known.
    config.candidates = {Loopback(hostPort)};
    return StartOnFreePort(viewer, config, viewerEvents.callbacks(), error) != 0;
  }
};

TEST(SessionReliable, SendAcceptsOnlyValidMessagesInLiveStates) {
  std::vector<uint8_t> big(kMiB + 1, 1);
  Session session;
  // A session that was never started refuses even a one-byte message.
  EXPECT_FALSE(session.send(0, big.data(), 1));  // idle
  std::string error;
  ASSERT_NE(StartOnFreePort(session, KeyedConfig(Role::Host, kConnId), {}, error), 0) << error;
  struct Row {
    uint8_t channel;
    size_t len;
    bool accepted;
  } rows[] = {
      {0, 0, false}, {0, kMiB + 1, false}, {3, 1, false},
      {0, kMiB, true}, {1, 1, true}, {2, 1100, true}, {2, 1101, true},
  };
  // The rows show the limits: empty messages, messages past 1 MiB and channel 3 are refused, while
  // exactly 1 MiB and channels 0 to 2 are taken. The session is started but not connected, which
  // still counts as live.
  for (const Row& row : rows) {
    EXPECT_EQ(session.send(row.channel, big.data(), row.len), row.accepted)
        << int(row.channel) << " " << row.len;
  }
  // Channel 2 counts every queued byte with its flag bytes: 1 + 1100, then
  // 2 + 1101 in two fragments.
  EXPECT_EQ(session.bulkBytesPending(), 1101u + 1103u);
  session.stop(0);
  EXPECT_FALSE(session.send(0, big.data(), 1));  // closed
}

TEST(SessionReliable, MessagesSentWhileConnectingLeaveOnceConnected) {
  std::string error;
  Pair pair;
  uint16_t hostPort = 0;
  ASSERT_TRUE(pair.startHost(error, hostPort)) << error;
  std::vector<uint8_t> small = Pattern(300, 1), large = Pattern(5000, 2);
  // Both sends happen before any viewer exists, so they can only leave after the handshake.
  ASSERT_TRUE(pair.host.send(0, small.data(), small.size()));
  ASSERT_TRUE(pair.host.send(1, large.data(), large.size()));
  ASSERT_TRUE(pair.startViewer(error, hostPort)) << error;
  ASSERT_TRUE(pair.viewerEvents.waitFor([&] { return pair.viewerEvents.messages.size() >= 2; }));
  std::lock_guard<std::mutex> lock(pair.viewerEvents.mutex);
  // Waiting for at least two and then asserting exactly two catches a message that was delivered
  // twice before the wait ended.
  ASSERT_EQ(pair.viewerEvents.messages.size(), 2u);
  for (const auto& m : pair.viewerEvents.messages) {
    EXPECT_EQ(m.data, m.channel == 0 ? small : large);
  }
}

TEST(SessionReliable, LargeMessagesArriveWholeOnceAndInOrderUnderLoss) {
  std::string error;
  Pair pair;
  uint16_t hostPort = 0;
  ASSERT_TRUE(pair.startHost(error, hostPort)) << error;
  ASSERT_TRUE(pair.startViewer(error, hostPort)) << error;
  ASSERT_TRUE(pair.hostEvents.waitForState(SessionState::Connected));
  ASSERT_TRUE(pair.viewerEvents.waitForState(SessionState::Connected));
  // Both sides get the emulation, with only its first field set, so loss hits data and
  // acknowledgements in each direction.
  pair.host.setNetworkEmulation({0.1, 0, 0, 0});
  pair.viewer.setNetworkEmulation({0.1, 0, 0, 0});

  // Per channel: a small message, one of 1 MiB, two more small ones. The
  // viewer sends too, so acknowledgements cross data both ways.
  std::vector<std::vector<uint8_t>> sent[3];
  for (uint8_t channel = 0; channel < 3; ++channel) {
    sent[channel] = {Pattern(10, channel), Pattern(kMiB, channel + 10), Pattern(257, channel + 20),
                     Pattern(3000, channel + 30)};
    for (const auto& m : sent[channel]) ASSERT_TRUE(pair.host.send(channel, m.data(), m.size()));
  }
  std::vector<uint8_t> back = Pattern(20000, 99);
  ASSERT_TRUE(pair.viewer.send(1, back.data(), back.size()));

  // Three channels of four messages each.
  const size_t total = 12;
  ASSERT_TRUE(pair.viewerEvents.waitFor([&] { return pair.viewerEvents.messages.size() >= total; },
                                        120000))
      << pair.viewerEvents.messages.size() << " of " << total;
  ASSERT_TRUE(pair.hostEvents.waitFor([&] { return !pair.hostEvents.messages.empty(); }, 60000));
  {
    std::lock_guard<std::mutex> lock(pair.viewerEvents.mutex);
    EXPECT_EQ(pair.viewerEvents.messages.size(), total);
    // Order is checked per channel only: next[c] indexes the message that channel c should deliver
    // next, and messages of different channels may interleave.
    size_t next[3] = {0, 0, 0};
    for (const auto& m : pair.viewerEvents.messages) {
      ASSERT_LT(m.channel, 3);
      ASSERT_LT(next[m.channel], sent[m.channel].size());
      EXPECT_TRUE(m.data == sent[m.channel][next[m.channel]])
          << "channel " << int(m.channel) << " message " << next[m.channel];
      ++next[m.channel];
    }
  }
  EXPECT_EQ(pair.hostEvents.messages[0].data, back);
  // Loss made the sender resend; everything is acknowledged in the end.
  EXPECT_TRUE(PollUntil([&] { return pair.host.bulkBytesPending() == 0; }, 60000));
  SessionStats st = pair.host.stats();
  // Channel 2 carried a 1 MiB message, so at least that many bulk bytes went out.
  EXPECT_GE(st.bulkBytesSent, kMiB);
  // Both the overall and the channel 2 resend counters must become nonzero within the default poll
  // time.
  EXPECT_TRUE(PollUntil([&] {
    SessionStats s = pair.host.stats();
    return s.retransmissions > 0 && s.bulkRetransmissions > 0;
  }));
}

}  // namespace
}  // namespace kx::stream::test
