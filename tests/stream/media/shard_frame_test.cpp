/*
 * Checks how ShardFrame cuts a frame into Reed-Solomon blocks of data and parity shards, and how
 * FrameFecRatio picks the parity ratio. The shape test reads one row per block from each block's
 * shard 0. The limits test checks the total data shard cap. The content test joins the data shards
 * back into the frame, checks every copied header field and rebuilds lost shards with RsDecode.
 */
#include "stream/media/shard_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "stream/media/reed_solomon.h"

namespace kx::stream {
namespace {

using Bytes = std::vector<uint8_t>;

// 1130 + 38 header bytes + 3 record bytes fill the 1171-byte record space that records_test uses
// for a 1200-byte datagram.
constexpr size_t kPayloadAt1200 = 1200 - kShardDatagramOverhead;  // 1130

Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (uint8_t& v : b) v = static_cast<uint8_t>(rng());
  return b;
}

struct BlockShape {
  int k, m, L;
  uint32_t bytes;
};

std::vector<BlockShape> Shapes(const std::vector<Shard>& shards) {
  std::vector<BlockShape> shapes;
  for (const Shard& s : shards) {
    // Every block has a shard 0, so this yields one shape per block, in output order.
    if (s.shardIndex != 0) continue;
    shapes.push_back({s.dataShards, s.parityShards, s.payloadBytes, s.blockBytes});
  }
  return shapes;
}

TEST(ShardFrame, BlockShapesFollowTheDoubleExpressions) {
  const double keyframeRatio = FrameFecRatio(0.02, 0.1, 0.2, 100000, true);
  // 0.2 × 1.5 comes out in double as 0.30000000000000004, just above 0.3, which is why the two k =
  // 10 rows below differ.
  ASSERT_EQ(keyframeRatio, 0.2 * 1.5);
  ASSERT_GT(keyframeRatio, 0.3);  // 0.30000000000000004
  const struct Case {
    const char* name;
    size_t size, payloadMax;
    double ratio;
    std::vector<BlockShape> blocks;
  } cases[] = {
      {"one byte gets minParity", 1, kPayloadAt1200, 0.1, {{1, 1, 1, 1}}},
      {"no FEC: minParity not applied", 1, kPayloadAt1200, 0.0, {{1, 0, 1, 1}}},
      {"100000 bytes in two blocks", 100000, kPayloadAt1200, 0.1,
       {{45, 5, 1112, 50000}, {45, 5, 1112, 50000}}},
      {"k 10 at 0.3 gets 3", 11300, kPayloadAt1200, 0.3, {{10, 3, 1130, 11300}}},
      {"k 10 at 0.2 x 1.5 gets 4", 11300, kPayloadAt1200, keyframeRatio, {{10, 4, 1130, 11300}}},
      {"payload raised to 256", 600, 100, 0.1, {{3, 1, 200, 600}}},
      {"payload cut to 1402", 2804, 5000, 0.1, {{2, 1, 1402, 2804}}},
      {"48 shards at 0.5 get 24", 48 * 1130, kPayloadAt1200, 0.5, {{48, 24, 1130, 48 * 1130}}},
      {"parity capped at 24", 48 * 1130, kPayloadAt1200, 1.0, {{48, 24, 1130, 48 * 1130}}},
      {"49 shards split evenly", 49 * 1130, kPayloadAt1200, 0.1,
       {{25, 3, 1108, 27685}, {25, 3, 1108, 27685}}},
  };
  // The rows match parity = k × ratio rounded up (10 × 0.3 → 3, 10 × 0.30000000000000004 → 4, 45 ×
  // 0.1 → 5), at least one when the ratio is nonzero and at most 24. Over 48 shards, 100000 / 1130
  // needs 89 shards, so 2 blocks of 45 with payload 50000 / 45 rounded up to 1112. The payload
  // limit is raised to 256 or cut to 1402 first: 600 / 256 → 3 shards of 200.
  for (const auto& c : cases) {
    const Bytes frame = RandomBytes(c.size, 1);
    std::vector<Shard> shards;
    FrameInfo info;
    ShardFrame(frame.data(), frame.size(), info, 1, shards, c.payloadMax, c.ratio);
    const auto got = Shapes(shards);
    ASSERT_EQ(got.size(), c.blocks.size()) << c.name;
    size_t expectShards = 0;
    for (size_t b = 0; b < got.size(); ++b) {
      EXPECT_EQ(got[b].k, c.blocks[b].k) << c.name << " block " << b;
      EXPECT_EQ(got[b].m, c.blocks[b].m) << c.name << " block " << b;
      EXPECT_EQ(got[b].L, c.blocks[b].L) << c.name << " block " << b;
      EXPECT_EQ(got[b].bytes, c.blocks[b].bytes) << c.name << " block " << b;
      expectShards += c.blocks[b].k + c.blocks[b].m;
    }
    EXPECT_EQ(shards.size(), expectShards) << c.name;
  }
}

TEST(ShardFrame, NothingForEmptyOrOver3072Shards) {
  // The limit is 64 blocks of 48 data shards, each block with 48 × 0.1 rounded up to 5 parity; one
  // byte more is refused whole, and an empty frame yields nothing.
  const size_t limit = kMaxFrameDataShards * kPayloadAt1200;
  const struct {
    size_t size;
    size_t shards;  // 0 = none
  } cases[] = {{0, 0}, {limit, 64 * (48 + 5)}, {limit + 1, 0}};
  for (const auto& c : cases) {
    const Bytes frame(c.size, 7);
    // The vector starts with three entries to show the output is cleared, not appended to, even
    // when nothing is produced.
    std::vector<Shard> shards(3);
    ShardFrame(frame.data(), frame.size(), FrameInfo{}, 1, shards, kPayloadAt1200, 0.1);
    EXPECT_EQ(shards.size(), c.shards) << c.size;
  }
}

// Data shards carry the frame in order, zero-padded; any k of a block's
// shards rebuild its data; every shard carries the frame's fields.
TEST(ShardFrame, ShardsCarryTheFrameAndItsFields) {
  const Bytes frame = RandomBytes(30001, 9);
  FrameInfo info;
  info.frameId = 77;
  info.keyframe = true;
  info.extraFlag = 0x2d;
  info.kind = 3;
  info.userByte = 0x42;
  info.timestamp = 123456789012ull;
  info.duration = 16667;
  info.userWord = 0xbeef;
  std::vector<Shard> shards;
  ShardFrame(frame.data(), frame.size(), info, 1, shards, 1000, 0.25);
  ASSERT_FALSE(shards.empty());

  Bytes joined;
  for (const Shard& s : shards) {
    EXPECT_EQ(s.frameId, 77u);
    // The keyframe sets bit 0 and extraFlag is shifted up by two.
    EXPECT_EQ(s.flags, 0x01 | (0x2d << 2));
    EXPECT_EQ(s.kind, 3);
    EXPECT_EQ(s.userByte, 0x42);
    EXPECT_EQ(s.frameBytes, 30001u);
    EXPECT_EQ(s.sendStamp, 0u);
    EXPECT_EQ(s.timestamp, 123456789012ull);
    // 16667 µs becomes 1666 units of 10 µs: Duration10 truncates.
    EXPECT_EQ(s.duration10, 1666);
    EXPECT_EQ(s.userWord, 0xbeef);
    EXPECT_EQ(s.payload.size(), s.payloadBytes);
    EXPECT_TRUE(ShardHeaderValid(s));
    if (s.shardIndex < s.dataShards) {
      // The last data shard may be only partly used; the frame's bytes end at blockBytes and the
      // rest must be zero padding.
      const size_t used = std::min<size_t>(s.payloadBytes, s.blockBytes - s.shardIndex * s.payloadBytes);
      joined.insert(joined.end(), s.payload.begin(), s.payload.begin() + used);
      for (size_t i = used; i < s.payload.size(); ++i) EXPECT_EQ(s.payload[i], 0) << "padding";
    }
  }
  EXPECT_EQ(joined, frame);

  // Drop the first m data shards of block 0 and rebuild them from parity.
  const int k = shards[0].dataShards, m = shards[0].parityShards;
  ASSERT_GT(m, 0);
  std::vector<Bytes> slots;
  std::vector<uint8_t*> pointers;
  bool present[72] = {};
  for (int i = 0; i < k + m; ++i) slots.push_back(shards[i].payload);
  for (int i = 0; i < k + m; ++i) {
    // Shards 0 to m - 1 are lost, leaving k of the k + m present, the fewest a rebuild accepts;
    // block 0's shards come first in the output.
    present[i] = i >= m;
    if (!present[i]) std::fill(slots[i].begin(), slots[i].end(), 0);
    pointers.push_back(slots[i].data());
  }
  ASSERT_TRUE(RsDecode(pointers.data(), present, k, m, shards[0].payloadBytes));
  for (int i = 0; i < m; ++i) EXPECT_EQ(slots[i], shards[i].payload) << i;
}

TEST(FrameFecRatio, LossSrttAndKeyframe) {
  const struct {
    const char* name;
    double lossEma, floor, ceiling;
    int64_t srtt;
    bool keyframe;
    double ratio;
  } cases[] = {
      {"loss raises from the floor", 0.02, 0.1, 0.2, 0, false, 0.14},
      {"kept below the ceiling", 0.3, 0.1, 0.2, 0, false, 0.2},
      {"40 ms srtt changes nothing", 0.02, 0.1, 0.2, 40000, false, 0.14},
      {"45 ms srtt adds its share", 0.02, 0.1, 0.2, 45000, false, 0.14 + 0.045},
      {"100 ms srtt stops at the ceiling", 0.02, 0.1, 0.2, 100000, false, 0.2},
      {"srtt lifts a ratio at the ceiling no further", 0.5, 0.1, 0.2, 300000, false, 0.2},
      {"keyframe times 1.5", 0.02, 0.1, 0.2, 100000, true, 0.2 * 1.5},
      {"keyframe at most 0.5", 0.2, 0.1, 0.4, 0, true, 0.5},
  };
  for (const auto& c : cases) {
    // The rows show the 0.1 floor raised to 0.14 by a 0.02 loss EMA; srtt adds its value in
    // seconds at 45 ms but nothing at 40 ms. The ceiling applies before the keyframe factor of
    // 1.5, whose result stops at 0.5 (0.4 × 1.5 = 0.6 → 0.5).
    EXPECT_DOUBLE_EQ(FrameFecRatio(c.lossEma, c.floor, c.ceiling, c.srtt, c.keyframe), c.ratio)
        << c.name;
  }
}

}  // namespace
}  // namespace kx::stream
