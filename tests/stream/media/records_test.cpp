/*
 * Checks how shard and NACK records are laid out in a datagram's record space: a type byte, a
 * length of one or two bytes, then the body. Shard records carry a header and payload and report
 * where the send stamp goes for sealing later, and they refuse without writing when they do not
 * fit. NACK records are cut to kMaxNackPairs pairs, and ReadNackBody reads bodies back leniently.
 */
#include "stream/media/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kx::stream {
namespace {

using Bytes = std::vector<uint8_t>;

// A single-block, single-data-shard keyframe shard whose sizes all equal the payload length,
// filled with 0x5a.
Shard MakeShard(size_t payload) {
  Shard s;
  s.frameId = 9;
  s.flags = kShardFlagKeyframe;
  s.kind = 1;
  s.blockCount = 1;
  s.dataShards = 1;
  s.frameBytes = static_cast<uint32_t>(payload);
  s.blockBytes = static_cast<uint32_t>(payload);
  s.payloadBytes = static_cast<uint16_t>(payload);
  s.payload.assign(payload, 0x5a);
  return s;
}

// The send stamp is written at stampOffset when the datagram is sealed: it
// must land on the header's sendStamp whether the length took 1 or 2 bytes.
TEST(ShardRecord, StampOffsetFollowsTheLengthBytes) {
  // The header is 38 bytes with the stamp at header offset 22. A length up to 127 takes one byte:
  // 38 + 89 = 127 puts the stamp at 1 + 1 + 22 = 24, while 38 + 90 = 128 takes two length bytes
  // and moves it to 25; seven bytes written first add seven.
  const struct {
    size_t payload, before, offset;
  } cases[] = {{1, 0, 24}, {89, 0, 24}, {90, 0, 25}, {1402, 0, 25}, {89, 7, 31}, {90, 7, 32}};
  for (const auto& c : cases) {
    Bytes space(1472 - 29);  // the record space of the largest datagram
    Writer w(space.data(), space.size());
    for (size_t i = 0; i < c.before; ++i) w.putU8(0xee);
    const Shard s = MakeShard(c.payload);
    size_t offset = 0;
    // 1443 bytes hold exactly 3 + 38 + 1402, so every row fits.
    ASSERT_TRUE(AppendShardRecord(w, s, false, offset)) << c.payload;
    EXPECT_EQ(offset, c.offset) << c.payload;

    // Stamp the way sealing does and read the record back.
    const uint32_t stamp = 0x01020304;
    for (int i = 0; i < 4; ++i) space[offset + i] = static_cast<uint8_t>(stamp >> (8 * i));
    // Reading starts after the filler, so the record begins at the reader's position; getLength is
    // bounded by what remains.
    Reader r(space.data() + c.before, w.length() - c.before);
    EXPECT_EQ(r.getU8(), kShardRecordType);
    EXPECT_EQ(r.getLength(r.size()), kShardHeaderSize + c.payload);
    ShardHeader h;
    ASSERT_TRUE(r.getShardHeader(h));
    EXPECT_EQ(h.sendStamp, stamp);
    EXPECT_EQ(h.flags, kShardFlagKeyframe);
    const uint8_t* payload = r.getBytes(c.payload);
    ASSERT_FALSE(r.failed());
    EXPECT_EQ(Bytes(payload, payload + c.payload), s.payload);
  }
}

TEST(ShardRecord, RetransmissionFlagAndNoFit) {
  const Shard s = MakeShard(1130);
  Bytes space(1200 - 29);
  Writer w(space.data(), space.size());
  size_t offset = 0;
  ASSERT_TRUE(AppendShardRecord(w, s, true, offset));
  // The 1168-byte record needs a two-byte length, so the header starts at byte 3 and its flags
  // byte, after the four-byte frame id, sits at 7; only the written copy gains the retransmission
  // bit.
  EXPECT_EQ(space[4 + 3], kShardFlagKeyframe | kShardFlagRetransmission);
  EXPECT_EQ(s.flags, kShardFlagKeyframe) << "the kept shard stays unmarked";

  // A 1402-byte shard from a 1472-byte path does not fit a 1200-byte
  // datagram: nothing is written.
  const Shard big = MakeShard(1402);
  Writer small(space.data(), space.size());
  small.putU8(1);
  // 3 + 38 + 1402 = 1443 bytes do not fit the 1170 left, so nothing is written and the writer is
  // not marked overflowed.
  EXPECT_FALSE(AppendShardRecord(small, big, true, offset));
  EXPECT_EQ(small.length(), 1u);
  EXPECT_FALSE(small.overflowed());
  // Three bytes are the type and a two-byte length; one byte less is refused.
  Bytes exact(3 + kShardHeaderSize + 1402);
  Writer fits(exact.data(), exact.size());
  EXPECT_TRUE(AppendShardRecord(fits, big, false, offset));
  Writer oneShort(exact.data(), exact.size() - 1);
  EXPECT_FALSE(AppendShardRecord(oneShort, big, false, offset));
}

TEST(NackRecord, RoundTripAndLimits) {
  NackList list;
  list.frameId = 0x11223344;
  // 600 pairs, more than a record keeps, with block = i / 72 and shard = i % 72 so each pair is
  // distinct.
  for (int i = 0; i < 600; ++i) list.pairs.push_back({static_cast<uint8_t>(i / 72), static_cast<uint8_t>(i % 72)});
  Bytes space(1171 + 100);
  Writer w(space.data(), space.size());
  ASSERT_TRUE(AppendNackRecord(w, list));
  Reader r(space.data(), w.length());
  EXPECT_EQ(r.getU8(), kNackRecordType);
  const size_t n = r.getLength(r.size());
  // The pairs are cut to kMaxNackPairs and the length says so; the reader gets back the first
  // kMaxNackPairs of the list, in order.
  EXPECT_EQ(n, kNackBodyFixed + 2 * kMaxNackPairs);
  NackList back;
  ASSERT_TRUE(ReadNackBody(r.getBytes(n), n, back));
  EXPECT_EQ(back.frameId, list.frameId);
  ASSERT_EQ(back.pairs.size(), kMaxNackPairs);
  EXPECT_TRUE(std::equal(back.pairs.begin(), back.pairs.end(), list.pairs.begin()));

  // Eight bytes cannot hold the record; it is refused with nothing written.
  Writer tiny(space.data(), 8);
  EXPECT_FALSE(AppendNackRecord(tiny, list));
  EXPECT_EQ(tiny.length(), 0u);
}

TEST(NackRecord, ReaderTakesAtMostNPairsWhileBytesRemain) {
  const struct {
    const char* name;
    Bytes body;
    bool ok;
    size_t pairs;
  } cases[] = {
      {"short", {1, 0, 0, 0, 1}, false, 0},
      {"no pairs", {1, 0, 0, 0, 0, 0}, true, 0},
      {"n below the pairs", {1, 0, 0, 0, 1, 0, 1, 2, 3, 4}, true, 1},
      {"n above the pairs", {1, 0, 0, 0, 9, 0, 1, 2, 3, 4}, true, 2},
      {"odd byte left over", {1, 0, 0, 0, 9, 0, 1, 2, 3}, true, 1},
  };
  // Bodies hold a little-endian frame id of 1 and a 16-bit pair count. Fewer than those six bytes
  // fail; past them the reader takes the smaller of the count and the whole pairs present,
  // dropping a trailing odd byte.
  for (const auto& c : cases) {
    NackList out;
    EXPECT_EQ(ReadNackBody(c.body.data(), c.body.size(), out), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(out.frameId, 1u) << c.name;
      EXPECT_EQ(out.pairs.size(), c.pairs) << c.name;
    }
  }
}

}  // namespace
}  // namespace kx::stream
