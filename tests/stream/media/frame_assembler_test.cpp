/*
 * Tests FrameAssembler, the receiver that gathers data and parity shards into whole frames, hands
 * them out in id order, and decides when to send nacks, skip frames or ask for a keyframe. Shards
 * come from ShardFrame and pass through the wire header codec in Viewer before reaching onShard.
 * poll is then driven with a clock and a round-trip estimate to fire the timed rules. The tests
 * check byte-exact rebuilding, parity recovery, refusal of repeated and conflicting shards,
 * keyframe waiting, give-up timing, nack spacing and limits, memory bounds, and seeded random-loss
 * runs.
 */
#include "stream/media/frame_assembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "stream/media/shard_frame.h"

namespace kx::stream {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kPayload = 1130;  // shards of a 1200-byte datagram
// Clock origin for every test. All times and srtt values are microseconds, so 300000 is 300 ms.
constexpr int64_t kStart = 1000000;

// Deterministic per seed, so each frame has distinct content and a misplaced shard shows as a byte
// mismatch.
Bytes FrameBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (uint8_t& v : b) v = static_cast<uint8_t>(rng());
  return b;
}

FrameInfo Info(uint32_t id, bool keyframe) {
  FrameInfo info;
  info.frameId = id;
  info.keyframe = keyframe;
  return info;
}

std::vector<Shard> Shards(const Bytes& frame, const FrameInfo& info, double ratio = 0.2,
                          size_t payload = kPayload) {
  std::vector<Shard> shards;
  // ratio sets the parity count relative to the data shards, and payload sets the shard size. The
  // k and m counts in the tests refer to the blocks produced here.
  ShardFrame(frame.data(), frame.size(), info, 1, shards, payload, ratio);
  return shards;
}

// The assembler as the session drives it: each shard passes the wire codec
// first, as record 5 intake does.
struct Viewer {
  void shard(const Shard& s, int64_t now) {
    // Serializes the header and payload, then parses the header back, so onShard sees exactly the
    // fields the wire carries. The payload pointer starts just past the parsed header, and the
    // ASSERT returns only from this helper.
    Bytes body(kShardHeaderSize + s.payload.size());
    Writer w(body.data(), body.size());
    w.putShardHeader(s);
    w.putBytes(s.payload.data(), s.payload.size());
    Reader r(body.data(), body.size());
    ShardHeader h;
    ASSERT_TRUE(r.getShardHeader(h));
    assembler.onShard(h, r.data() + r.position(), r.remaining(), now, out);
  }
  void shards(const std::vector<Shard>& list, int64_t now,
              const std::function<bool(const Shard&)>& keep = nullptr) {
    for (const Shard& s : list) {
      // A null keep passes every shard.
      if (!keep || keep(s)) shard(s, now);
    }
  }
  // Returns needKeyframe.
  bool poll(int64_t now, int64_t srtt = 20000) {
    bool needKeyframe = false;
    // nacks is cleared first so each check sees only this poll's requests, while out keeps
    // collecting across calls.
    nacks.clear();
    assembler.poll(now, srtt, out, nacks, needKeyframe);
    return needKeyframe;
  }
  // Ids of the delivered frames, in delivery order.
  std::vector<uint32_t> ids() const {
    std::vector<uint32_t> v;
    for (const ReceivedFrame& f : out) v.push_back(f.frameId);
    return v;
  }

  FrameAssembler assembler;
  std::vector<ReceivedFrame> out;
  std::vector<NackList> nacks;
};

TEST(FrameAssembler, RebuildsFramesOfEverySizeByteExact) {
  // The sizes cover one byte, just below, at and above one shard, a multi-block frame, and the
  // largest frame of kMaxFrameDataShards full shards.
  const size_t sizes[] = {1, kPayload - 1, kPayload, kPayload + 1, 100000,
                          kMaxFrameDataShards * kPayload};
  uint32_t id = 1;
  for (const size_t size : sizes) {
    Viewer v;
    const Bytes frame = FrameBytes(size, static_cast<uint32_t>(size));
    const auto shards = Shards(frame, Info(id, true));
    ASSERT_FALSE(shards.empty()) << size;
    // Parity first, then data in reverse: completion must not depend on order.
    std::vector<Shard> reordered(shards.rbegin(), shards.rend());
    v.shards(reordered, kStart);
    ASSERT_EQ(v.out.size(), 1u) << size;
    EXPECT_EQ(v.out[0].data, frame) << size;
    // These counters prove the frame is handed out once and its pending state is freed.
    EXPECT_EQ(v.assembler.counters().framesDelivered, 1u);
    EXPECT_EQ(v.assembler.pendingFrames(), 0u);
    ++id;
  }
}

// 60000 bytes need 54 shards of 1130 bytes, in two blocks of 27 data shards. Block 0's data sits
// at i 0 to 26 and its parity at 27 to 32. With data 0 and 1 missing, block 0 completes at i 28
// from two parity shards. Its other parity arrives while the frame is still pending, so it is not
// counted as late.
TEST(FrameAssembler, ReceivedFrameCarriesEveryField) {
  Viewer v;
  FrameInfo info = Info(40, true);
  info.extraFlag = 1;
  info.kind = 2;
  info.userByte = 0x7e;
  info.timestamp = 0x0102030405060708ull;
  info.duration = 33337;
  info.userWord = 0x1234;
  const Bytes frame = FrameBytes(60000, 3);
  const auto shards = Shards(frame, info, 0.2);  // 2 blocks of k 27, m 6
  ASSERT_EQ(shards.size(), 66u);
  // Block 0 loses its first two data shards; shard i arrives at i x 100 us
  // and the frame completes with the 27th shard of block 1 (i = 59), before
  // block 1's parity.
  for (size_t i = 0; i < shards.size(); ++i) {
    if (shards[i].blockIndex == 0 && shards[i].shardIndex < 2) continue;
    v.shard(shards[i], kStart + static_cast<int64_t>(i) * 100);
  }
  ASSERT_EQ(v.out.size(), 1u);
  const ReceivedFrame& f = v.out[0];
  EXPECT_EQ(f.frameId, 40u);
  EXPECT_TRUE(f.keyframe);
  EXPECT_FALSE(f.discontinuity);
  EXPECT_TRUE(f.extraFlag);
  EXPECT_EQ(f.kind, 2);
  EXPECT_EQ(f.userByte, 0x7e);
  EXPECT_EQ(f.timestamp, 0x0102030405060708ull);
  // 33337 comes back as 33330, so the duration is not carried to the microsecond.
  EXPECT_EQ(f.duration, 33330u);
  EXPECT_EQ(f.userWord, 0x1234);
  // First arrival is i = 2 at 200 us, and completion is i = 59 at 5900 us. The received count is
  // the 64 shards sent, not the recovered ones.
  EXPECT_EQ(f.firstArrivalUs, kStart + 200);
  EXPECT_EQ(f.completedUs, kStart + 5900);
  EXPECT_EQ(f.recoveredShards, 2u);
  EXPECT_EQ(f.totalShards, 66u);
  EXPECT_EQ(f.data, frame);
  EXPECT_EQ(v.assembler.counters().shardsRecovered, 2u);
  EXPECT_EQ(v.assembler.counters().shardsReceived, 64u);
  EXPECT_EQ(v.assembler.counters().lateShards, 6u) << "block 1's parity after delivery";
}

TEST(FrameAssembler, BlockRecoversMissingDataFromParity) {
  Viewer v;
  const Bytes frame = FrameBytes(4000, 5);
  // 4000 bytes in 1000-byte shards with ratio 0.5 give k 4 and m 2. Shards 0, 2 and 4 are three of
  // the four needed; parity 5 completes the block and rebuilds data 1 and 3.
  const auto shards = Shards(frame, Info(1, true), 0.5, 1000);
  ASSERT_EQ(shards.size(), 6u);  // k 4, m 2
  ASSERT_EQ(shards[0].dataShards, 4);
  for (int i : {0, 2, 4}) v.shard(shards[i], kStart);
  EXPECT_TRUE(v.out.empty()) << "3 of 4 shards";
  v.shard(shards[5], kStart);
  ASSERT_EQ(v.out.size(), 1u);
  EXPECT_EQ(v.out[0].data, frame);
  EXPECT_EQ(v.out[0].recoveredShards, 2u);
  EXPECT_EQ(v.assembler.counters().shardsRecovered, 2u);
}

// Shards that repeat, contradict or come too late never corrupt a frame.
TEST(FrameAssembler, IgnoresDuplicateContradictingAndLateShards) {
  Viewer v;
  const Bytes frame = FrameBytes(3000, 6);
  auto shards = Shards(frame, Info(10, true), 0.5, 1000);  // k 3, m 2
  v.shard(shards[0], kStart);
  v.shard(shards[0], kStart);
  EXPECT_EQ(v.assembler.counters().duplicateShards, 1u);

  // A shard claiming another frame size, another parity count, or a payload one byte shorter than
  // the frame's shards is refused, leaving block 0 with its one shard.
  Shard otherSize = shards[1];
  otherSize.frameBytes = 3001;
  otherSize.payload.assign(1000, 0xff);
  v.shard(otherSize, kStart);
  Shard otherShape = shards[1];
  otherShape.parityShards = 1;
  otherShape.payload.assign(1000, 0xff);
  v.shard(otherShape, kStart);
  ShardHeader wrongLength = shards[1];
  const Bytes junk(999, 0xff);
  // Calls onShard directly so the payload length can disagree with what the header implies.
  v.assembler.onShard(wrongLength, junk.data(), junk.size(), kStart, v.out);
  EXPECT_EQ(v.assembler.pending(10)->blocks[0].have, 1);

  v.shard(shards[1], kStart);
  v.shard(shards[4], kStart);
  ASSERT_EQ(v.out.size(), 1u);
  EXPECT_EQ(v.out[0].data, frame);
  v.shard(shards[2], kStart);
  EXPECT_EQ(v.assembler.counters().lateShards, 1u) << "frame already handed out";
  // Every shard given to onShard counts as received, refused ones too: two copies of 0, three
  // refused shards, then 1, 4 and 2 make 8.
  EXPECT_EQ(v.assembler.counters().shardsReceived, 8u);
  EXPECT_EQ(v.out.size(), 1u);
}

// Until a keyframe arrives, complete non-keyframes are held. poll asks for a keyframe every 300
// ms, counted from kStart: true at 300000, 600000 and 900000, false in between. Keyframe 6 then
// releases itself and frame 7, the held frames 3 and 4 are dropped, and frame 5 never arriving
// marks no discontinuity.
TEST(FrameAssembler, StartWithoutKeyframeWaitsAndAsksEvery300ms) {
  Viewer v;
  v.shards(Shards(FrameBytes(500, 1), Info(3, false)), kStart);
  v.shards(Shards(FrameBytes(500, 2), Info(4, false)), kStart + 1000);
  EXPECT_TRUE(v.assembler.waitingForKeyframe());
  EXPECT_TRUE(v.out.empty()) << "complete non-keyframes are kept, not handed out";
  EXPECT_EQ(v.assembler.pendingFrames(), 2u);

  const struct {
    int64_t at;
    bool ask;
  } polls[] = {{kStart + 100000, false}, {kStart + 299999, false}, {kStart + 300000, true},
               {kStart + 400000, false}, {kStart + 600000, true},  {kStart + 899999, false},
               {kStart + 900000, true}};
  for (const auto& p : polls) EXPECT_EQ(v.poll(p.at), p.ask) << p.at - kStart;
  EXPECT_TRUE(v.out.empty());
  EXPECT_EQ(v.assembler.counters().framesSkipped, 0u) << "no giving up while waiting";

  const Bytes key = FrameBytes(2000, 7);
  v.shards(Shards(key, Info(6, true)), kStart + 950000);
  const Bytes after = FrameBytes(900, 8);
  v.shards(Shards(after, Info(7, false)), kStart + 960000);
  EXPECT_EQ(v.ids(), (std::vector<uint32_t>{6, 7}));
  EXPECT_FALSE(v.out[0].discontinuity);
  EXPECT_EQ(v.out[0].data, key);
  EXPECT_FALSE(v.assembler.waitingForKeyframe());
  EXPECT_EQ(v.assembler.pendingFrames(), 0u);
  EXPECT_FALSE(v.poll(kStart + 1300000));
}

// When keyframe 6 completes, the incomplete frame 5 before it is skipped at once, without a poll
// and without a discontinuity, and the next expected id becomes 7.
TEST(FrameAssembler, CompleteKeyframeJumpsOverMissingFrames) {
  Viewer v;
  v.shards(Shards(FrameBytes(500, 1), Info(4, true)), kStart);
  const auto five = Shards(FrameBytes(3000, 2), Info(5, false));
  v.shard(five[0], kStart);
  v.shards(Shards(FrameBytes(500, 3), Info(6, true)), kStart);
  EXPECT_EQ(v.ids(), (std::vector<uint32_t>{4, 6}));
  EXPECT_EQ(v.assembler.counters().framesSkipped, 1u);
  EXPECT_EQ(v.assembler.nextFrameId(), 7u);
  EXPECT_FALSE(v.out[1].discontinuity);
}

// Frame 7 is incomplete while the later non-keyframe 8 is complete. Once 8 has waited the give-up
// time, 7 is given up, 8 is delivered marked as a discontinuity, and poll returns true to ask for
// a keyframe.
TEST(FrameAssembler, GivesUpAfterALaterFrameWaited) {
  Viewer v;
  v.shards(Shards(FrameBytes(500, 1), Info(6, true)), kStart);
  const auto seven = Shards(FrameBytes(3000, 2), Info(7, false));
  v.shard(seven[0], kStart);
  const Bytes eight = FrameBytes(800, 3);
  v.shards(Shards(eight, Info(8, false)), kStart + 1000);
  ASSERT_EQ(v.ids(), (std::vector<uint32_t>{6}));

  // srtt 30 ms: give up 40 ms after frame 8 completed.
  EXPECT_FALSE(v.poll(kStart + 1000 + 39999, 30000));
  EXPECT_EQ(v.out.size(), 1u);
  EXPECT_TRUE(v.poll(kStart + 1000 + 40000, 30000));
  ASSERT_EQ(v.ids(), (std::vector<uint32_t>{6, 8}));
  EXPECT_TRUE(v.out[1].discontinuity);
  EXPECT_EQ(v.out[1].data, eight);
  EXPECT_EQ(v.assembler.counters().framesSkipped, 1u);
  EXPECT_FALSE(v.assembler.waitingForKeyframe()) << "giving up starts no wait";

  // The give-up time: 2 x srtt + 2 ms within 3..40 ms.
  const struct {
    // srtt 0 gives 2 ms, raised to 3. srtt 1000 gives 4 ms, 10000 gives 22 ms, and 30000 gives 62
    // ms, cut to 40.
    int64_t srtt, giveUp;
  } cases[] = {{0, 3000}, {1000, 4000}, {10000, 22000}, {30000, 40000}};
  for (const auto& c : cases) {
    Viewer w;
    w.shards(Shards(FrameBytes(500, 1), Info(1, true)), kStart);
    w.shard(Shards(FrameBytes(3000, 2), Info(2, false))[0], kStart);
    w.shards(Shards(FrameBytes(500, 3), Info(3, false)), kStart);
    w.poll(kStart + c.giveUp - 1, c.srtt);
    EXPECT_EQ(w.out.size(), 1u) << c.srtt;
    w.poll(kStart + c.giveUp, c.srtt);
    EXPECT_EQ(w.out.size(), 2u) << c.srtt;
  }
}

// With a playout target set, an incomplete frame is given up on its own once its age since its
// first shard exceeds the target. At 100000 us it is kept; at 100001 us it is skipped.
TEST(FrameAssembler, GivesUpAFramePastThePlayoutTarget) {
  Viewer v;
  v.assembler.setPlayoutTargetUs(100000);
  v.shards(Shards(FrameBytes(500, 1), Info(1, true)), kStart);
  v.shard(Shards(FrameBytes(3000, 2), Info(2, false))[0], kStart + 10);
  EXPECT_FALSE(v.poll(kStart + 10 + 100000));
  EXPECT_TRUE(v.poll(kStart + 10 + 100001));
  EXPECT_EQ(v.assembler.nextFrameId(), 3u);
  EXPECT_EQ(v.assembler.counters().framesSkipped, 1u);
  EXPECT_EQ(v.assembler.pendingFrames(), 0u);
}

TEST(FrameAssembler, SkipPassesMissingIdsInOneStep) {
  // Each case gives up frame first, then checks that nextFrameId jumps straight to the lowest
  // pending id, counting every passed id as skipped.
  const struct {
    const char* name;
    uint32_t first, far;
    uint64_t skipped;
    uint32_t next;
  } cases[] = {
      // 8 given up, 9 and 10 never came, 11 pending (incomplete).
      {"to the lowest pending", 8, 11, 3, 11},
      // A forged far-ahead id is a jump, not billions of steps.
      {"far ahead", 8, 0x7ffffff0u, 0x7ffffff0u - 8, 0x7ffffff0u},
  };
  for (const auto& c : cases) {
    Viewer v;
    v.shards(Shards(FrameBytes(500, 1), Info(c.first - 1, true)), kStart);
    v.shard(Shards(FrameBytes(3000, 2), Info(c.first, false))[0], kStart);
    v.shard(Shards(FrameBytes(3000, 3), Info(c.far, false))[0], kStart + 1000);
    // At this time the first incomplete frame is given up, while the far frame, 1000 us younger,
    // stays pending.
    v.poll(kStart + 170001);
    EXPECT_EQ(v.assembler.nextFrameId(), c.next) << c.name;
    EXPECT_EQ(v.assembler.counters().framesSkipped, c.skipped) << c.name;
  }

  // Past the highest id, wrapping at 2^32: a complete frame after a gap.
  Viewer v;
  // Ids 0xfffffff1 to 0xfffffffe are the 14 skipped when the complete frame 0xffffffff is released
  // after the 40 ms give-up, and the next id wraps to 0.
  v.shards(Shards(FrameBytes(500, 1), Info(0xfffffff0u, true)), kStart);
  v.shard(Shards(FrameBytes(3000, 2), Info(0xfffffff1u, false))[0], kStart);
  v.shards(Shards(FrameBytes(500, 3), Info(0xffffffffu, false)), kStart);
  v.poll(kStart + 40000, 30000);
  EXPECT_EQ(v.ids(), (std::vector<uint32_t>{0xfffffff0u, 0xffffffffu}));
  EXPECT_EQ(v.assembler.counters().framesSkipped, 14u);
  EXPECT_EQ(v.assembler.nextFrameId(), 0u);
}

TEST(FrameAssembler, NackRules) {
  // Frame 2 is the newest frame, so it is asked for only after srtt / 2, then again every srtt, at
  // most three times. Polls at 5000, 15000 and 25000 us each yield a nack; the poll at 35000 does
  // not.
  Viewer v;
  v.assembler.setPlayoutTargetUs(200000);
  v.shards(Shards(FrameBytes(500, 1), Info(1, true)), kStart);
  // Frame 2: block 0 has shards 0 and 3 of k 27 + m 6; block 1 nothing.
  const auto two = Shards(FrameBytes(60000, 2), Info(2, false));
  ASSERT_EQ(two[0].blockCount, 2);
  v.shard(two[0], kStart);
  v.shard(two[3], kStart);

  const int64_t srtt = 10000;  // interval 10 ms, late after 5 ms
  v.poll(kStart + 4999, srtt);
  EXPECT_TRUE(v.nacks.empty()) << "the newest frame waits lateAfter";
  v.poll(kStart + 5000, srtt);
  ASSERT_EQ(v.nacks.size(), 1u);
  EXPECT_EQ(v.nacks[0].frameId, 2u);
  std::vector<NackPair> expected;
  // Block 0 holds shards 0 and 3, so its 25 lowest missing indexes are 1, 2 and 4 through 26.
  // Indexes from 3 up therefore shift by one.
  for (uint8_t s = 1; s <= 25; ++s) expected.push_back({0, static_cast<uint8_t>(s < 3 ? s : s + 1)});
  for (uint8_t s = 0; s < 4; ++s) expected.push_back({1, s});
  EXPECT_EQ(v.nacks[0].pairs, expected) << "25 lowest missing of block 0, then 0-3 of block 1";

  v.poll(kStart + 14999, srtt);
  EXPECT_TRUE(v.nacks.empty()) << "spaced by the interval";
  v.poll(kStart + 15000, srtt);
  EXPECT_EQ(v.nacks.size(), 1u);
  v.poll(kStart + 25000, srtt);
  EXPECT_EQ(v.nacks.size(), 1u);
  v.poll(kStart + 35000, srtt);
  EXPECT_TRUE(v.nacks.empty()) << "at most 3 per frame";
  EXPECT_EQ(v.assembler.counters().nacksSent, 3u);

  // An older frame is asked for at once, but only while it can still play:
  // age at most playoutTarget - srtt.
  Viewer w;
  w.assembler.setPlayoutTargetUs(100000);
  w.shards(Shards(FrameBytes(500, 1), Info(1, true)), kStart);
  w.shard(Shards(FrameBytes(3000, 2), Info(2, false))[0], kStart);
  w.shard(Shards(FrameBytes(3000, 3), Info(3, false))[0], kStart + 1000);
  w.poll(kStart + 1000, srtt);
  ASSERT_EQ(w.nacks.size(), 1u);
  EXPECT_EQ(w.nacks[0].frameId, 2u) << "frame 3 is the newest and has just begun";
  w.poll(kStart + 90001, srtt);
  ASSERT_EQ(w.nacks.size(), 1u);
  EXPECT_EQ(w.nacks[0].frameId, 3u) << "frame 2 is past its time";
}

TEST(FrameAssembler, NackListIsCutAt200Pairs) {
  Viewer v;
  v.assembler.setPlayoutTargetUs(200000);
  v.shards(Shards(FrameBytes(500, 1), Info(1, true)), kStart);
  // Only the first shard of a frame of 3000 full shards arrives. Thousands of pairs are missing,
  // and the list stops at kMaxPairsPerNack.
  const auto big = Shards(FrameBytes(3000 * kPayload, 2), Info(2, false));
  v.shard(big[0], kStart);
  v.poll(kStart + 10000, 10000);
  ASSERT_EQ(v.nacks.size(), 1u);
  EXPECT_EQ(v.nacks[0].pairs.size(), kMaxPairsPerNack);
}

TEST(FrameAssembler, AwaitKeyframeDropsEveryPendingNonKeyframe) {
  Viewer v;
  v.shards(Shards(FrameBytes(500, 1), Info(1, true)), kStart);
  v.shard(Shards(FrameBytes(3000, 2), Info(2, false))[0], kStart);
  const auto key = Shards(FrameBytes(3000, 3), Info(3, true));
  v.shard(key[0], kStart);
  v.shards(Shards(FrameBytes(500, 4), Info(4, false)), kStart);
  // awaitKeyframe drops frames 2 and 4, whether complete or not, but keeps the partial keyframe 3.
  // Its shards then end the wait without frame 2.
  v.assembler.awaitKeyframe();
  EXPECT_TRUE(v.assembler.waitingForKeyframe());
  EXPECT_EQ(v.assembler.pendingFrames(), 1u);
  EXPECT_NE(v.assembler.pending(3), nullptr);
  v.shards(key, kStart + 1000);
  EXPECT_EQ(v.ids(), (std::vector<uint32_t>{1, 3}));
  EXPECT_FALSE(v.assembler.waitingForKeyframe());
}

// A forged frameBytes must not make the receiver allocate it; a frame whose
// blocks do not add up is handed out with empty data.
TEST(FrameAssembler, DataReservedOnlyWhenBlocksAddUp) {
  Viewer v;
  Shard s = Shards(FrameBytes(500, 1), Info(1, true))[0];
  // The one shard of a 500-byte frame completes its only block, but the claimed size does not
  // match, so nothing is reserved.
  s.frameBytes = 0xffffffffu;
  v.shard(s, kStart);
  ASSERT_EQ(v.out.size(), 1u);
  EXPECT_TRUE(v.out[0].data.empty());
  EXPECT_EQ(v.out[0].data.capacity(), 0u);
}

TEST(FrameAssembler, PendingFramesStayBounded) {
  {
    // Running: incomplete frames beyond the limit lose their lowest ids.
    Viewer v;
    v.shards(Shards(FrameBytes(500, 1), Info(1, true)), kStart);
    // kMaxPendingFrames + 20 incomplete frames from id 2 are sent. The 20 lowest, ids 2 to 21, are
    // dropped, and 22 is the lowest kept.
    for (uint32_t id = 2; id < 2 + kMaxPendingFrames + 20; ++id) {
      v.shard(Shards(FrameBytes(3000, id), Info(id, false))[0], kStart);
    }
    EXPECT_EQ(v.assembler.pendingFrames(), kMaxPendingFrames);
    EXPECT_EQ(v.assembler.pending(21), nullptr);
    EXPECT_NE(v.assembler.pending(22), nullptr);
  }
  {
    // Waiting: non-keyframes go first, the keyframe that ends the wait stays.
    Viewer v;
    // Frame 1 is not a keyframe, so the assembler waits. The partial keyframe 2 must outlast the
    // flood of complete non-keyframes.
    v.shards(Shards(FrameBytes(500, 1), Info(1, false)), kStart);
    v.shard(Shards(FrameBytes(3000, 2), Info(2, true))[0], kStart);
    for (uint32_t id = 3; id < 3 + kMaxPendingFrames + 20; ++id) {
      v.shards(Shards(FrameBytes(500, id), Info(id, false)), kStart);
    }
    EXPECT_EQ(v.assembler.pendingFrames(), kMaxPendingFrames);
    EXPECT_NE(v.assembler.pending(2), nullptr);
  }
  {
    // Bytes: large incomplete frames stop at the byte limit.
    Viewer v;
    v.shards(Shards(FrameBytes(500, 1), Info(1, true)), kStart);
    for (uint32_t id = 2; id < 14; ++id) {
      // No parity: without its first shard block 0 never completes.
      auto big = Shards(FrameBytes(3000 * kPayload, id), Info(id, false), 0.0);
      // Erasing shard 0 keeps each 2999-shard frame pending, with all its other shards buffered.
      big.erase(big.begin());
      v.shards(big, kStart);
      EXPECT_LE(v.assembler.pendingBytes(), kMaxPendingBytes) << id;
    }
    // The bound is met while still holding more than half the limit, not by keeping almost
    // nothing.
    EXPECT_GT(v.assembler.pendingBytes(), kMaxPendingBytes / 2);
  }
}

// A seeded drop pattern between the sender's shards and the assembler.
struct LossRun {
  // Number of frames offered.
  uint64_t sent = 0;
  // Blocks that lost more shards than their parity count, which parity alone cannot rebuild.
  uint64_t blocksOverM = 0;
  bool askedKeyframe = false;
  bool discontinuity = false;
};

// Sends frames from id 100 on; the first is the only keyframe and is never dropped. Every tenth
// frame is 40000 bytes, and the rest are 3000 to 14999 bytes from (i * 7919) % 12000. The clock
// advances 50 us per delivered shard and 16 ms per frame before each poll, and 20 more polls 20 ms
// apart let the timers run out. Nacks are never answered, so lost blocks recover only through
// parity.
LossRun RunWithLoss(Viewer& v, double loss, uint32_t seed, int frames) {
  std::mt19937 rng(seed);
  std::bernoulli_distribution drop(loss);
  std::map<uint32_t, Bytes> sent;
  LossRun run;
  int64_t now = kStart;
  for (int i = 0; i < frames; ++i) {
    const uint32_t id = 100 + static_cast<uint32_t>(i);
    const size_t size = (i % 10 == 0) ? 40000 : 3000 + (i * 7919) % 12000;
    sent[id] = FrameBytes(size, id);
    auto shards = Shards(sent[id], Info(id, i == 0), 0.25);
    std::map<int, int> lost;
    for (const Shard& s : shards) {
      if (i > 0 && drop(rng)) {
        ++lost[s.blockIndex];
        continue;
      }
      v.shard(s, now);
      now += 50;
    }
    for (const auto& [block, n] : lost) {
      for (const Shard& s : shards) {
        // Each block's parity count is read from its shard 0 in the full list, which is there even
        // when that shard was dropped.
        if (s.blockIndex == block && s.shardIndex == 0 && n > s.parityShards) ++run.blocksOverM;
      }
    }
    now += 16000;
    run.askedKeyframe |= v.poll(now);
  }
  for (int i = 0; i < 20; ++i) run.askedKeyframe |= v.poll(now += 20000);
  run.sent = static_cast<uint64_t>(frames);
  for (const ReceivedFrame& f : v.out) {
    // Whatever was lost, every delivered frame must match the bytes sent under its id.
    EXPECT_EQ(f.data, sent[f.frameId]) << f.frameId;
    run.discontinuity |= f.discontinuity;
  }
  return run;
}

TEST(FrameAssembler, FivePercentLossIsFullyRecovered) {
  Viewer v;
  const LossRun run = RunWithLoss(v, 0.05, 12, 120);
  // At 5 % loss with seed 12, no block loses more than its parity. Parity alone then delivers
  // every frame, with no skip, discontinuity or keyframe request.
  ASSERT_EQ(run.blocksOverM, 0u) << "seed must keep every block within its parity";
  const auto& c = v.assembler.counters();
  EXPECT_EQ(c.framesDelivered, run.sent);
  EXPECT_EQ(c.framesSkipped, 0u);
  EXPECT_GT(c.shardsRecovered, 0u);
  EXPECT_FALSE(run.askedKeyframe);
  EXPECT_FALSE(run.discontinuity);
}

TEST(FrameAssembler, ThirtyPercentLossSkipsAndAsksForAKeyframe) {
  Viewer v;
  // At 30 % loss, blocks lose more than their parity and nacks go unanswered. Frames are given up,
  // later frames carry discontinuities, and a keyframe is asked for.
  const LossRun run = RunWithLoss(v, 0.30, 7, 120);
  const auto& c = v.assembler.counters();
  EXPECT_GT(c.framesSkipped, 0u);
  EXPECT_GT(c.framesDelivered, 0u);
  EXPECT_LE(c.framesDelivered + c.framesSkipped, run.sent);
  EXPECT_TRUE(run.discontinuity);
  EXPECT_TRUE(run.askedKeyframe);
  EXPECT_GT(c.nacksSent, 0u);
}

}  // namespace
}  // namespace kx::stream
