/*
 * Checks the fixed 38-byte little-endian shard header: the exact layout putShardHeader writes, the
 * bounds getShardHeader enforces before it fills its output, failure on every truncated buffer,
 * and the saturating Duration10 conversion. Sample is a valid header that each bounds case changes
 * in one place. SameHeader compares headers by their encoded bytes, so every field counts.
 */
#include "stream/media/shard_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "stream/codec/wire.h"

namespace kx::stream {
namespace {

ShardHeader Sample() {
  ShardHeader h;
  h.frameId = 0x04030201;
  h.flags = 0x05;
  h.kind = 2;
  h.blockIndex = 1;
  h.blockCount = 3;
  h.shardIndex = 7;
  h.dataShards = 6;
  h.parityShards = 2;
  h.userByte = 0x99;
  h.frameBytes = 20000;
  h.blockBytes = 6000;
  h.payloadBytes = 1000;
  h.sendStamp = 0xdeadbeef;
  h.timestamp = 0x1122334455667788ull;
  h.duration10 = 1667;
  h.userWord = 0xabcd;
  return h;
}

std::vector<uint8_t> Encode(const ShardHeader& h) {
  std::vector<uint8_t> bytes(kShardHeaderSize);
  Writer w(bytes.data(), bytes.size());
  w.putShardHeader(h);
  EXPECT_FALSE(w.overflowed());
  EXPECT_EQ(w.length(), kShardHeaderSize);
  return bytes;
}

bool SameHeader(const ShardHeader& a, const ShardHeader& b) {
  return Encode(a) == Encode(b);
}

TEST(ShardHeader, WireLayoutIsLittleEndianAtFixedOffsets) {
  const std::vector<uint8_t> bytes = Encode(Sample());
  // Bytes follow field order with no padding: 4 + 8 + 4 + 4 + 2 + 4 + 8 + 2 + 2 = 38, with
  // sendStamp starting at 22, where sealing writes it.
  const std::vector<uint8_t> expected = {
      0x01, 0x02, 0x03, 0x04,                          // frameId
      0x05, 0x02, 0x01, 0x03, 0x07, 0x06, 0x02, 0x99,  // flags .. userByte
      0x20, 0x4e, 0x00, 0x00,                          // frameBytes 20000
      0x70, 0x17, 0x00, 0x00,                          // blockBytes 6000
      0xe8, 0x03,                                      // payloadBytes 1000
      0xef, 0xbe, 0xad, 0xde,                          // sendStamp at 22
      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // timestamp
      0x83, 0x06,                                      // duration10 1667
      0xcd, 0xab};                                     // userWord
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(bytes[kShardStampOffset], 0xef);

  Reader r(bytes.data(), bytes.size());
  ShardHeader back;
  ASSERT_TRUE(r.getShardHeader(back));
  EXPECT_TRUE(SameHeader(back, Sample()));
  // The reader consumes exactly the header and nothing more.
  EXPECT_EQ(r.remaining(), 0u);
}

// Each row breaks one bound of the header; a reader that let it through
// would index past a block or shard table or allocate from a forged size.
TEST(ShardHeader, ReaderRefusesEveryOutOfRangeField) {
  // The sample has k = 6, payload 1000, blockBytes 6000 and frameBytes 20000. Accepted ranges are
  // kind 1 to 3, blockCount 1 to 64 with blockIndex below it, dataShards 1 to 48, parityShards 0
  // to 24, shardIndex below k + m, payloadBytes 1 to 1402, and blockBytes from 1 to k × payload
  // and no more than frameBytes; frameBytes has no upper bound. Rows that change a count also move
  // the dependent index, so only one bound breaks.
  struct Case {
    const char* name;
    void (*mutate)(ShardHeader&);
    bool ok;
  } cases[] = {
      {"sample", [](ShardHeader&) {}, true},
      {"kind 0", [](ShardHeader& h) { h.kind = 0; }, false},
      {"kind 3", [](ShardHeader& h) { h.kind = 3; }, true},
      {"kind 4", [](ShardHeader& h) { h.kind = 4; }, false},
      {"blockCount 0", [](ShardHeader& h) { h.blockCount = 0; h.blockIndex = 0; }, false},
      {"blockCount 64", [](ShardHeader& h) { h.blockCount = 64; h.blockIndex = 63; }, true},
      {"blockCount 65", [](ShardHeader& h) { h.blockCount = 65; }, false},
      {"blockIndex = blockCount", [](ShardHeader& h) { h.blockIndex = 3; }, false},
      {"dataShards 0", [](ShardHeader& h) { h.dataShards = 0; h.shardIndex = 0; }, false},
      {"dataShards 48",
       [](ShardHeader& h) { h.dataShards = 48; }, true},
      {"dataShards 49", [](ShardHeader& h) { h.dataShards = 49; }, false},
      {"parityShards 0", [](ShardHeader& h) { h.parityShards = 0; h.shardIndex = 5; }, true},
      {"parityShards 24", [](ShardHeader& h) { h.parityShards = 24; }, true},
      {"parityShards 25", [](ShardHeader& h) { h.parityShards = 25; }, false},
      {"shardIndex = k + m", [](ShardHeader& h) { h.shardIndex = 8; }, false},
      {"payloadBytes 0", [](ShardHeader& h) { h.payloadBytes = 0; }, false},
      {"payloadBytes 1402", [](ShardHeader& h) { h.payloadBytes = 1402; }, true},
      {"payloadBytes 1403", [](ShardHeader& h) { h.payloadBytes = 1403; }, false},
      {"blockBytes 0", [](ShardHeader& h) { h.blockBytes = 0; }, false},
      {"blockBytes = k x payload", [](ShardHeader& h) { h.blockBytes = 6000; }, true},
      {"blockBytes > k x payload", [](ShardHeader& h) { h.blockBytes = 6001; }, false},
      {"blockBytes > frameBytes",
       [](ShardHeader& h) { h.frameBytes = 5999; }, false},
      {"blockBytes = frameBytes",
       [](ShardHeader& h) { h.frameBytes = 6000; }, true},
      {"forged frameBytes 4 GiB", [](ShardHeader& h) { h.frameBytes = 0xffffffffu; }, true},
      {"flags, ids and stamps unchecked",
       [](ShardHeader& h) {
         h.flags = 0xff;
         h.frameId = 0xffffffffu;
         h.sendStamp = 0;
         h.duration10 = 0xffff;
       },
       true},
  };
  for (const auto& c : cases) {
    ShardHeader h = Sample();
    c.mutate(h);
    const std::vector<uint8_t> bytes = Encode(h);
    Reader r(bytes.data(), bytes.size());
    ShardHeader out;
    // A sentinel the reader must leave in place when it refuses.
    out.frameId = 42;
    EXPECT_EQ(r.getShardHeader(out), c.ok) << c.name;
    // A refusal also leaves the reader in its failed state.
    EXPECT_EQ(r.failed(), !c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(out.frameId, 42u) << c.name << ": written on failure";
    }
  }
}

TEST(ShardHeader, ReaderFailsOnEveryShortBody) {
  const std::vector<uint8_t> bytes = Encode(Sample());
  // Every length from 0 to 37 must fail, not only the empty one.
  for (size_t n = 0; n < kShardHeaderSize; ++n) {
    Reader r(bytes.data(), n);
    ShardHeader out;
    EXPECT_FALSE(r.getShardHeader(out)) << n;
  }
}

TEST(ShardHeader, Duration10SaturatesAbove655359) {
  const struct {
    uint32_t us;
    uint16_t tenths;
  } cases[] = {{0, 0}, {9, 0}, {1234, 123}, {655359, 65535}, {655360, 65535}, {0xffffffffu, 65535}};
  // Microseconds become tens of microseconds, truncated: 1234 → 123 and 655359 → 65535, while
  // 655360 would give 65536 and saturates at 65535.
  for (const auto& c : cases) EXPECT_EQ(Duration10(c.us), c.tenths) << c.us;
}

}  // namespace
}  // namespace kx::stream
