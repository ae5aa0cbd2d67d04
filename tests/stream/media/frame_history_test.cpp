/*
 * Checks two pieces that work together on the sender. FrameHistory keeps the shards of recent
 * frames under a frame-count cap and a byte cap, and finds one shard by frame, block and shard
 * index. ChooseNackResends parses a NACK body, looks each requested shard up in that history, and
 * returns copies to resend while charging their payload bytes to a NackWindow budget. FrameShards
 * feeds the history and NackBody builds the bodies. The fixture stores frame 7 once and keeps one
 * window across calls, so budget sharing between NACKs can be seen.
 */
#include "stream/media/frame_history.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "stream/media/records.h"
#include "stream/media/nack_resends.h"
#include "stream/media/shard_frame.h"

namespace kx::stream {
namespace {

using Bytes = std::vector<uint8_t>;

// One block of `count` data shards of `payload` bytes each.
std::vector<Shard> FrameShards(uint32_t id, size_t count, size_t payload) {
  const Bytes frame(count * payload, static_cast<uint8_t>(id));
  FrameInfo info;
  info.frameId = id;
  std::vector<Shard> shards;
  // A ratio of 0.0 adds no parity, so the shard count is the data shard count, and a frame of
  // count × payload bytes fills each shard exactly, which the byte totals below rely on.
  ShardFrame(frame.data(), frame.size(), info, 0, shards, payload, 0.0);
  EXPECT_EQ(shards.size(), count);
  return shards;
}

TEST(FrameHistory, KeepsTheNewest32FramesAndReplacesById) {
  FrameHistory history;
  // 33 frames of two 500-byte shards: one more than the 32-frame cap.
  for (uint32_t id = 1; id <= 33; ++id) history.store(id, FrameShards(id, 2, 500));
  EXPECT_EQ(history.frameCount(), 32u);
  // bytes() sums payload bytes: 32 frames × 2 × 500.
  EXPECT_EQ(history.bytes(), 32u * 1000);
  EXPECT_EQ(history.findShard(1, 0, 0), nullptr) << "the 33rd frame evicts the oldest";
  ASSERT_NE(history.findShard(2, 0, 1), nullptr);
  EXPECT_EQ(history.findShard(2, 0, 1)->frameId, 2u);
  // Frame 2 has only shard indices 0 and 1 and only block 0, so both lookups miss.
  EXPECT_EQ(history.findShard(2, 0, 2), nullptr);
  EXPECT_EQ(history.findShard(2, 1, 0), nullptr);

  // Storing an id already held replaces that entry instead of adding a frame: 31 × 1000 + 300 =
  // 31300.
  history.store(20, FrameShards(20, 1, 300));
  EXPECT_EQ(history.frameCount(), 32u);
  EXPECT_EQ(history.bytes(), 31u * 1000 + 300) << "a replaced entry's bytes are subtracted";
  // The old second shard of frame 20 went with the replaced entry.
  EXPECT_EQ(history.findShard(20, 0, 1), nullptr);
}

TEST(FrameHistory, ByteLimitEvictsLowestIds) {
  FrameHistory history;
  history.maxBytes = 2500;
  // Stored out of id order to show that eviction takes the lowest id, not the oldest entry: the
  // third 1000-byte frame makes 3000 > 2500, so frame 3 goes and 2000 bytes stay.
  history.store(5, FrameShards(5, 2, 500));
  history.store(3, FrameShards(3, 2, 500));
  history.store(9, FrameShards(9, 2, 500));
  EXPECT_EQ(history.frameCount(), 2u);
  EXPECT_EQ(history.findShard(3, 0, 0), nullptr);
  EXPECT_NE(history.findShard(5, 0, 0), nullptr);
  EXPECT_NE(history.findShard(9, 0, 0), nullptr);
  EXPECT_EQ(history.bytes(), 2000u);
}

Bytes NackBody(uint32_t frameId, const std::vector<NackPair>& pairs) {
  // The body is the frame id, the pair count, then one block byte and one shard byte per pair,
  // hence the fixed part plus two bytes a pair.
  Bytes body(kNackBodyFixed + 2 * pairs.size());
  Writer w(body.data(), body.size());
  w.putU32(frameId);
  w.putU16(static_cast<uint16_t>(pairs.size()));
  for (const NackPair& p : pairs) {
    w.putU8(p.block);
    w.putU8(p.shard);
  }
  return body;
}

TEST(NackResends, BudgetFromRate) {
  const struct {
    uint64_t rate, budget;
  } cases[] = {{0, 16000},          {5000000, 16000},   {8533359, 16000},
               {8533360, 16000},    {20000000, 37500},  {50000000, 93750}};
  // The rows expect 15 ms of the rate, in bits per second, turned into bytes with a 16000-byte
  // floor: 20000000 × 0.015 / 8 = 37500, and 8533360 is where that product first passes 16000.
  for (const auto& c : cases) EXPECT_EQ(NackBudgetBytes(c.rate), c.budget) << c.rate;
}

class NackResendsTest : public ::testing::Test {
 protected:
  // Twenty data shards of 1130 bytes for frame 7; every request below names frame 7.
  NackResendsTest() { history.store(7, FrameShards(7, 20, 1130)); }

  // The default view asks for 5000000, which gives the 16000-byte budget, with state 1, which the
  // queueing test shows does not block resends.
  std::vector<uint8_t> Chosen(const std::vector<NackPair>& pairs, int64_t now,
                              NackRateView rate = {1, 0, 5000000}) {
    const Bytes body = NackBody(7, pairs);
    std::vector<uint8_t> indices;
    for (const Shard& s : ChooseNackResends(body.data(), body.size(), now, history, window, rate)) {
      // Returned shards stay unmarked; the retransmission flag is added only when the record is
      // written, as records_test checks.
      EXPECT_EQ(s.flags & kShardFlagRetransmission, 0);
      indices.push_back(s.shardIndex);
    }
    return indices;
  }

  FrameHistory history;
  NackWindow window;
};

TEST_F(NackResendsTest, ResendsFoundShardsInListOrderUnderTheBudget) {
  EXPECT_EQ(Chosen({{0, 4}, {0, 1}, {0, 9}}, 1000000), (std::vector<uint8_t>{4, 1, 9}));
  // Each resent shard charges its payload to the window: 3 × 1130.
  EXPECT_EQ(window.bytes, 3u * 1130);

  // Shards missing from the history are passed over; the walk stops at the
  // first shard over budget (16000 = 14 shards of 1130).
  window = {};
  // Block 3 and shard 60 do not exist in frame 7, so they are skipped with no charge and the first
  // found shard is 0; 14 × 1130 = 15820 fits, a 15th would make 16950.
  std::vector<NackPair> many = {{3, 0}, {0, 60}};
  for (uint8_t i = 0; i < 20; ++i) many.push_back({0, i});
  const auto chosen = Chosen(many, 2000000);
  EXPECT_EQ(chosen.size(), 14u);
  EXPECT_EQ(chosen.front(), 0);
  EXPECT_EQ(window.bytes, 14u * 1130);
}

TEST_F(NackResendsTest, SecondNackInTheWindowSharesTheBudget) {
  std::vector<NackPair> twelve;
  for (uint8_t i = 0; i < 12; ++i) twelve.push_back({0, i});
  // 12 × 1130 = 13560 of 16000 spent leaves 2440: two more 1130-byte shards fit, a third does not.
  EXPECT_EQ(Chosen(twelve, 1000000).size(), 12u);
  EXPECT_EQ(Chosen({{0, 12}, {0, 13}, {0, 14}}, 1050000).size(), 2u) << "16000 - 12 x 1130 left";
  // The window lasts 100 ms from its start at 1000000, end included; a later NACK opens a new
  // window at its own time with the budget reset.
  EXPECT_EQ(Chosen({{0, 15}}, 1100000).size(), 0u) << "still the same window at +100 ms";
  EXPECT_EQ(Chosen({{0, 15}}, 1100001).size(), 1u) << "a new window after 100 ms";
  EXPECT_EQ(window.startUs, 1100001);
}

TEST_F(NackResendsTest, NothingWhileTheRateFallsUnderQueueing) {
  const struct {
    int state;
    int64_t delay;
    size_t resent;
  } cases[] = {{2, 20001, 0}, {2, 20000, 1}, {1, 90000, 1}};
  for (const auto& c : cases) {
    window = {};
    // State 2 blocks resends only when the delay is above 20000; exactly 20000 still resends, and
    // state 1 resends even at 90000. Resetting the window keeps the budget out of play.
    EXPECT_EQ(Chosen({{0, 0}}, 1000000, {c.state, c.delay, 5000000}).size(), c.resent)
        << c.state << " " << c.delay;
  }
  // Five bytes stop short of the pair count, so the body is rejected before the window is touched,
  // even though 9000000 would otherwise start a new window.
  const Bytes shortBody = {7, 0, 0, 0, 1};
  window = {5, 99};
  EXPECT_TRUE(ChooseNackResends(shortBody.data(), shortBody.size(), 9000000, history, window,
                                {1, 0, 5000000})
                  .empty());
  EXPECT_EQ(window.startUs, 5) << "a short body is ignored whole";
}

}  // namespace
}  // namespace kx::stream
