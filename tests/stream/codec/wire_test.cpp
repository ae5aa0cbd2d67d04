#include "stream/codec/wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kx::stream {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Writer, PutsEveryWidthLittleEndianBackToBack) {
  uint8_t space[32] = {};
  Writer w(space, sizeof(space));
  const uint8_t run[] = {0xaa, 0xbb};
  w.putU8(0x01);
  w.putU16(0x0302);
  w.putU32(0x07060504u);
  w.putU64(0x0f0e0d0c0b0a0908ull);
  w.putBytes(run, sizeof(run));
  w.putLeb128(300);
  ASSERT_FALSE(w.overflowed());
  const Bytes expected = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0xaa, 0xbb, 0xac, 0x02};
  EXPECT_EQ(Bytes(space, space + w.length()), expected);
}

// A put that does not fit whole writes nothing, and nothing after it is
// written even when it would fit: a batch must not go out with a hole in it.
TEST(Writer, OverflowWritesNothingAndSticks) {
  struct Case {
    const char* name;
    size_t capacity;
    void (*put)(Writer&);
    size_t lengthAfter;
  } cases[] = {
      {"u16 into 1", 1, [](Writer& w) { w.putU16(0xffff); }, 0},
      {"u32 into 3", 3, [](Writer& w) { w.putU32(0xffffffffu); }, 0},
      {"u64 into 7", 7, [](Writer& w) { w.putU64(~0ull); }, 0},
      {"run into 2", 2, [](Writer& w) { const uint8_t b[3] = {9, 9, 9}; w.putBytes(b, 3); }, 0},
      // A length overflows byte by byte: the first byte fits, the second not.
      {"leb 300 into 1", 1, [](Writer& w) { w.putLeb128(300); }, 1},
  };
  for (const Case& c : cases) {
    uint8_t space[8] = {};
    Writer w(space, c.capacity);
    c.put(w);
    EXPECT_TRUE(w.overflowed()) << c.name;
    EXPECT_EQ(w.length(), c.lengthAfter) << c.name;
    w.putU8(0x55);  // would fit on its own
    EXPECT_EQ(w.length(), c.lengthAfter) << c.name;
    EXPECT_EQ(space[c.lengthAfter], 0) << c.name;
  }
}

TEST(Writer, FillsCapacityExactly) {
  uint8_t space[6] = {};
  Writer w(space, sizeof(space));
  w.putU32(1);
  w.putU16(2);
  EXPECT_FALSE(w.overflowed());
  EXPECT_EQ(w.remaining(), 0u);
  w.putBytes(nullptr, 0);  // an empty run fits in no space
  EXPECT_FALSE(w.overflowed());
  w.putU8(3);
  EXPECT_TRUE(w.overflowed());
}

TEST(Reader, GetsEveryWidthLittleEndian) {
  const Bytes in = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0xaa, 0xbb};
  Reader r(in.data(), in.size());
  EXPECT_EQ(r.getU8(), 0x01);
  EXPECT_EQ(r.getU16(), 0x0302);
  EXPECT_EQ(r.getU32(), 0x07060504u);
  EXPECT_EQ(r.getU64(), 0x0f0e0d0c0b0a0908ull);
  const uint8_t* run = r.getBytes(2);
  ASSERT_EQ(run, in.data() + 15);  // a view, not a copy
  EXPECT_FALSE(r.failed());
  EXPECT_EQ(r.remaining(), 0u);
}

// Too few bytes: the flag is set, the position stays, 0 comes back, and
// every later get fails too even when it would fit.
TEST(Reader, ShortReadFailsAndSticks) {
  struct Case {
    const char* name;
    Bytes in;
    uint64_t (*get)(Reader&);
  } cases[] = {
      {"u16 from 1", {0xff}, [](Reader& r) -> uint64_t { return r.getU16(); }},
      {"u32 from 3", {0xff, 0xff, 0xff}, [](Reader& r) -> uint64_t { return r.getU32(); }},
      {"u64 from 7", Bytes(7, 0xff), [](Reader& r) -> uint64_t { return r.getU64(); }},
      {"run of 4 from 3", {1, 2, 3}, [](Reader& r) -> uint64_t { return r.getBytes(4) != nullptr; }},
      {"u8 from 0", {}, [](Reader& r) -> uint64_t { return r.getU8(); }},
  };
  for (const Case& c : cases) {
    Reader r(c.in.data(), c.in.size());
    EXPECT_EQ(c.get(r), 0u) << c.name;
    EXPECT_TRUE(r.failed()) << c.name;
    EXPECT_EQ(r.position(), 0u) << c.name;
    if (!c.in.empty()) {
      EXPECT_EQ(r.getU8(), 0) << c.name;
    }
    EXPECT_TRUE(r.failed()) << c.name;
  }
}

TEST(Leb128, EncodesShortestForm) {
  struct Case {
    uint64_t value;
    Bytes bytes;
  } cases[] = {
      {0, {0x00}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {300, {0xac, 0x02}},  // least significant group first
      {16383, {0xff, 0x7f}},
      {16384, {0x80, 0x80, 0x01}},
      {UINT64_MAX, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  for (const Case& c : cases) {
    uint8_t out[kMaxLeb128Size];
    const size_t used = EncodeLeb128(c.value, out);
    EXPECT_EQ(Bytes(out, out + used), c.bytes) << c.value;
    EXPECT_EQ(Leb128Size(c.value), c.bytes.size()) << c.value;
    Reader r(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(r.getLeb128(), c.value);
    EXPECT_FALSE(r.failed()) << c.value;
    EXPECT_EQ(r.remaining(), 0u) << c.value;
  }
}

TEST(Leb128, ReaderAcceptsLongFormsAndRefusesUnterminatedOnes) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool ok;
    uint64_t value;
    size_t used;
  } cases[] = {
      {"5 in two bytes", {0x85, 0x00}, true, 5, 2},
      {"0 in ten bytes", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, true, 0, 10},
      // Bits beyond the 64th are dropped: 0x7f in the tenth byte is bit 63.
      {"tenth byte 0x7f", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7f}, true, 1ull << 63, 10},
      {"stops at first byte without bit 7", {0x01, 0x80}, true, 1, 1},
      {"eleven bytes", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, false, 0, 0},
      {"runs off the end", {0x80, 0x80}, false, 0, 0},
      {"empty", {}, false, 0, 0},
  };
  for (const Case& c : cases) {
    Reader r(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(r.getLeb128(), c.value) << c.name;
    EXPECT_EQ(r.failed(), !c.ok) << c.name;
    EXPECT_EQ(r.position(), c.used) << c.name;
  }
}

// The length check is a difference: 2^64 - 1 must not wrap around into
// "fits" when added to the position.
TEST(Leb128, GetLengthChecksLimitAndBytesLeft) {
  const Bytes huge = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0xaa};
  struct Case {
    const char* name;
    Bytes bytes;
    uint64_t limit;
    bool ok;
    size_t length;
  } cases[] = {
      {"exactly the bytes left", {0x02, 0xaa, 0xbb}, 64, true, 2},
      {"zero", {0x00}, 64, true, 0},
      {"one more than left", {0x03, 0xaa, 0xbb}, 64, false, 0},
      {"over the limit", {0x02, 0xaa, 0xbb}, 1, false, 0},
      {"2^64-1", huge, UINT64_MAX, false, 0},
  };
  for (const Case& c : cases) {
    Reader r(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(r.getLength(c.limit), c.length) << c.name;
    EXPECT_EQ(r.failed(), !c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(r.position(), 0u) << c.name;
    }
  }
}

}  // namespace
}  // namespace kx::stream
