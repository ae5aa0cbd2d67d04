// End to end over loopback: media frames from a host session to a viewer
// session under emulated loss, the host dropping stale queued video, and the
// host's video rate following a narrow emulated link.
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "stream/session/clock.h"
#include "stream/media/frame_assembler.h"
#include "stream/media/records.h"
#include "stream/session/raw_peer.h"
#include "stream/session/raw_peer_fixture.h"
#include "stream/session/session.h"
#include "stream/session/session_recorder.h"

namespace kx::stream::test {
namespace {

constexpr uint32_t kConnId = 0x0BEEF16;

using Bytes = std::vector<uint8_t>;

Bytes FrameBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (uint8_t& v : b) v = static_cast<uint8_t>(rng());
  return b;
}

// Host and viewer sessions; the viewer keeps every frame it is handed.
struct MediaPair {
  Recorder hostEvents;
  Recorder viewerEvents;
  Session host;
  Session viewer;
  std::mutex framesMutex;
  std::vector<ReceivedFrame> frames;
  std::mutex keyMutex;
  std::vector<std::thread::id> keyframeRequestThreads;

  bool start(std::string& error) {
    SessionConfig h = KeyedConfig(Role::Host, kConnId);
    h.probeMtu = false;
    Session::Callbacks hc = hostEvents.callbacks();
    hc.onKeyframeRequest = [this] {
      std::lock_guard<std::mutex> lock(keyMutex);
      keyframeRequestThreads.push_back(std::this_thread::get_id());
    };
    uint16_t hostPort = StartOnFreePort(host, h, hc, error);
    if (hostPort == 0) return false;
    SessionConfig v = h;
    v.role = Role::Viewer;
    v.candidates = {Loopback(hostPort)};
    Session::Callbacks vc = viewerEvents.callbacks();
    vc.onFrame = [this](const ReceivedFrame& f) {
      std::lock_guard<std::mutex> lock(framesMutex);
      frames.push_back(f);
    };
    return StartOnFreePort(viewer, v, vc, error) != 0 &&
           viewerEvents.waitForState(SessionState::Connected) &&
           hostEvents.waitForState(SessionState::Connected);
  }
  size_t requestsOn(std::thread::id thread) {
    std::lock_guard<std::mutex> lock(keyMutex);
    return static_cast<size_t>(
        std::count(keyframeRequestThreads.begin(), keyframeRequestThreads.end(), thread));
  }
};

TEST(SessionMedia, FramesArriveByteExactUnderLoss) {
  std::string error;
  MediaPair pair;
  ASSERT_TRUE(pair.start(error)) << error;
  NetworkEmulation lossy;
  lossy.lossProbability = 0.05;
  pair.host.setNetworkEmulation(lossy);

  constexpr uint32_t kFrames = 180;
  std::map<uint32_t, Bytes> sent;
  std::mt19937 rng(16);
  for (uint32_t i = 0; i < kFrames; ++i) {
    FrameInfo info;
    info.frameId = 1000 + i;
    info.keyframe = i == 0;
    info.timestamp = i;
    // The last frame is large, so that it cannot vanish whole and leave the
    // count one short.
    const size_t size = i + 1 == kFrames ? 40000 : 2000 + rng() % 28000;
    sent[info.frameId] = FrameBytes(size, info.frameId);
    pair.host.sendFrame(sent[info.frameId].data(), size, info);
    std::this_thread::sleep_for(std::chrono::milliseconds(8));
    const SessionStats s = pair.viewer.stats();
    EXPECT_LE(s.framesDelivered + s.framesSkipped, kFrames);
  }
  // Drained: every frame either handed out or given up.
  const bool drained = PollUntil([&] {
    const SessionStats s = pair.viewer.stats();
    return s.framesDelivered + s.framesSkipped == kFrames;
  });
  const SessionStats viewerStats = pair.viewer.stats();
  pair.viewer.stop(0);
  pair.host.stop(0);
  EXPECT_TRUE(drained) << viewerStats.framesDelivered << " + " << viewerStats.framesSkipped;
  EXPECT_GT(viewerStats.shardsRecovered, 0u);
  EXPECT_GT(viewerStats.framesDelivered, kFrames / 2);

  std::lock_guard<std::mutex> lock(pair.framesMutex);
  EXPECT_EQ(pair.frames.size(), viewerStats.framesDelivered);
  uint32_t previous = 0;
  for (const ReceivedFrame& f : pair.frames) {
    ASSERT_TRUE(sent.count(f.frameId)) << f.frameId;
    EXPECT_EQ(f.data, sent[f.frameId]) << f.frameId;
    EXPECT_EQ(f.timestamp, f.frameId - 1000u);
    EXPECT_GT(f.frameId, previous) << "handed out in id order";
    previous = f.frameId;
  }
}

TEST(SessionMedia, StaleQueuedVideoGivesWayWithAKeyframeRequest) {
  std::string error;
  MediaPair pair;
  ASSERT_TRUE(pair.start(error)) << error;
  const std::thread::id self = std::this_thread::get_id();

  // About a megabyte of video takes most of a second through the pacer.
  const Bytes big = FrameBytes(1000000, 1);
  FrameInfo info;
  info.frameId = 1;
  info.keyframe = true;
  pair.host.sendFrame(big.data(), big.size(), info);
  const int64_t queuedAt = NowUs();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_GE(NowUs() - queuedAt, 60000);

  const Bytes small = FrameBytes(3000, 2);
  info.frameId = 2;
  info.keyframe = false;
  pair.host.sendFrame(small.data(), small.size(), info);
  const uint64_t dropped = pair.host.stats().videoDatagramsDropped;
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(pair.requestsOn(self), 1u) << "raised on the caller's thread before sendFrame returns";

  // Frame 2's datagrams are fresh: frame 3 drops nothing.
  info.frameId = 3;
  pair.host.sendFrame(small.data(), small.size(), info);
  EXPECT_EQ(pair.host.stats().videoDatagramsDropped, dropped);
  EXPECT_EQ(pair.requestsOn(self), 1u);

  // The viewer gives frame 1 up and still gets frames 2 and 3.
  EXPECT_TRUE(PollUntil([&] { return pair.viewer.stats().framesDelivered >= 2; }));
  pair.viewer.stop(0);
  pair.host.stop(0);
  std::lock_guard<std::mutex> lock(pair.framesMutex);
  ASSERT_FALSE(pair.frames.empty());
  EXPECT_EQ(pair.frames.back().data, small);
}

// 8 Mbit/s of video offered over 3 Mbit/s of emulated bandwidth: the host's
// rate control brings its video rate below the link's.
TEST(SessionMedia, RateSettlesBelowANarrowLink) {
  std::string error;
  MediaPair pair;
  ASSERT_TRUE(pair.start(error)) << error;
  NetworkEmulation narrow;
  narrow.bandwidth = 3000000;
  pair.host.setNetworkEmulation(narrow);

  constexpr int64_t kFrameUs = 16667;
  constexpr size_t kFrameBytes = 8000000 / 8 / 60;
  const Bytes frame = FrameBytes(kFrameBytes, 3);
  const int64_t begin = NowUs();
  int64_t next = begin;
  uint64_t lowSamples = 0, samples = 0;
  for (uint32_t id = 1; NowUs() - begin < 8000000; ++id) {
    FrameInfo info;
    info.frameId = id;
    info.keyframe = id == 1;
    pair.host.sendFrame(frame.data(), frame.size(), info);
    next += kFrameUs;
    std::this_thread::sleep_for(std::chrono::microseconds(std::max<int64_t>(0, next - NowUs())));
    // The last three seconds are the settled part.
    if (NowUs() - begin > 5000000) {
      ++samples;
      lowSamples += pair.host.stats().videoBitrate < 3000000 ? 1 : 0;
    }
  }
  pair.viewer.stop(0);
  pair.host.stop(0);
  ASSERT_GT(samples, 0u);
  EXPECT_GE(lowSamples * 10, samples * 9) << lowSamples << " of " << samples << " samples";
}

// The host's shards on the wire carry the send time at the header's stamp
// field; a nack brings the named shards back marked as retransmissions, and
// only those that went out count as resent.
using HostMedia = HostAndRawPeer;

TEST_F(HostMedia, ShardsCarryTheirSendTimeAndNacksBringThemBack) {
  connect();
  const Bytes frame = FrameBytes(3000, 5);
  FrameInfo info;
  info.frameId = 5;
  info.keyframe = true;
  session_.sendFrame(frame.data(), frame.size(), info);

  std::map<uint8_t, Bytes> bodies;
  while (bodies.size() < 4) {
    std::vector<uint8_t> body;
    ASSERT_TRUE(peer_.receiveRecord(kRecordShard, body, kWaitMs));
    const uint32_t now = static_cast<uint32_t>(NowUs());
    Reader r(body.data(), body.size());
    ShardHeader h;
    ASSERT_TRUE(r.getShardHeader(h));
    EXPECT_EQ(h.frameId, 5u);
    EXPECT_EQ(h.flags, kShardFlagKeyframe);
    EXPECT_LT(now - h.sendStamp, 5000000u) << "stamped at sealing, microseconds";
    bodies[h.shardIndex] = body;
  }
  ASSERT_EQ(bodies.size(), 4u);  // k 3, m 1

  NackList nack;
  nack.frameId = 5;
  nack.pairs = {{0, 2}, {0, 9}, {0, 1}};
  Bytes records(64);
  Writer w(records.data(), records.size());
  ASSERT_TRUE(AppendNackRecord(w, nack));
  records.resize(w.length());
  NackList unknown;
  unknown.frameId = 99;
  unknown.pairs = {{0, 0}};
  Bytes second(64);
  Writer w3(second.data(), second.size());
  ASSERT_TRUE(AppendNackRecord(w3, unknown));
  second.resize(w3.length());
  peer_.send(kDataKind, second, to_);
  peer_.send(kDataKind, records, to_);

  std::vector<uint8_t> resentIndices;
  while (resentIndices.size() < 2) {
    std::vector<uint8_t> body;
    ASSERT_TRUE(peer_.receiveRecord(kRecordShard, body, kWaitMs));
    Reader r(body.data(), body.size());
    ShardHeader h;
    ASSERT_TRUE(r.getShardHeader(h));
    EXPECT_EQ(h.flags, kShardFlagKeyframe | kShardFlagRetransmission);
    // Same shard apart from the flag and the stamp.
    const Bytes& first = bodies[h.shardIndex];
    EXPECT_TRUE(std::equal(body.begin() + kShardHeaderSize, body.end(),
                           first.begin() + kShardHeaderSize));
    resentIndices.push_back(h.shardIndex);
  }
  std::sort(resentIndices.begin(), resentIndices.end());
  EXPECT_EQ(resentIndices, (std::vector<uint8_t>{1, 2}));
  sync();
  EXPECT_EQ(session_.stats().shardsResent, 2u);
}

}  // namespace
}  // namespace kx::stream::test
