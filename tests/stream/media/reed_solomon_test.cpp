/*
 * Checks the GF(256) arithmetic and the Reed-Solomon erasure code against slow, table-free
 * reference arithmetic. The field tables and multiply-add kernels are compared value by value,
 * including the vector kernel against the table kernel. RsEncode parity is recomputed from a
 * Cauchy-matrix formula. RsDecode runs over every erasure pattern of small blocks, a full
 * media-sized block and refused shapes. Block is the shared fixture: it fills data and parity
 * slots with random bytes, then RsEncode produces the parity.
 */
#include "stream/media/reed_solomon.h"

#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace kx::stream {
namespace {

// Slow reference arithmetic, independent of the tables: shift-and-add
// multiplication modulo x^8 + x^4 + x^3 + x^2 + 1, inverse by search.
uint8_t SlowMul(uint8_t a, uint8_t b) {
  // Each set bit of b adds the current multiple of a; doubling that multiple past bit 7 reduces it
  // by 0x11d, the polynomial named above.
  unsigned x = a, product = 0;
  for (unsigned bit = 0; bit < 8; ++bit) {
    if (b & (1u << bit)) product ^= x;
    x <<= 1;
    if (x & 0x100) x ^= 0x11d;
  }
  return static_cast<uint8_t>(product);
}

uint8_t SlowInverse(uint8_t a) {
  for (unsigned x = 1; x < 256; ++x) {
    if (SlowMul(a, static_cast<uint8_t>(x)) == 1) return static_cast<uint8_t>(x);
  }
  // Zero has no inverse; returning 0 matches the table's inv[0] checked below.
  return 0;
}

// A block of k data and m parity shards of `len` random bytes, parity made by
// the code under test.
struct Block {
  // Parity slots get random bytes too, so the Cauchy check fails if RsEncode added into them
  // instead of overwriting them.
  Block(int k, int m, size_t len, uint32_t seed) : k(k), m(m), len(len), shards(k + m) {
    std::mt19937 rng(seed);
    for (int i = 0; i < k + m; ++i) {
      shards[i].resize(len);
      for (uint8_t& v : shards[i]) v = static_cast<uint8_t>(rng());
    }
    RsEncode(DataPointers().data(), k, ParityPointers().data(), m, len);
  }
  std::vector<const uint8_t*> DataPointers() const {
    std::vector<const uint8_t*> p;
    for (int j = 0; j < k; ++j) p.push_back(shards[j].data());
    return p;
  }
  std::vector<uint8_t*> ParityPointers() {
    std::vector<uint8_t*> p;
    for (int i = 0; i < m; ++i) p.push_back(shards[k + i].data());
    return p;
  }
  std::vector<uint8_t*> AllPointers() {
    std::vector<uint8_t*> p;
    for (auto& s : shards) p.push_back(s.data());
    return p;
  }
  int k, m;
  size_t len;
  std::vector<std::vector<uint8_t>> shards;
};

TEST(Gf256, TablesMatchTheField) {
  const Gf256TableBlock& t = Gf256Tables();
  EXPECT_EQ(t.exp[0], 1);
  EXPECT_EQ(t.exp[1], 2);
  // x^8 reduces to x^4 + x^3 + x^2 + 1, which is 0x1d; the same reduction gives mul[2][0x80].
  EXPECT_EQ(t.exp[8], 0x1d);
  // The multiplicative group has order 255, so exp wraps back to 1 at 255.
  EXPECT_EQ(t.exp[255], 1);
  EXPECT_EQ(t.log[2], 1);
  // 0 has no logarithm; the table holds 0 there, the same value as log[1].
  EXPECT_EQ(t.log[0], 0);
  EXPECT_EQ(t.log[1], 0);
  EXPECT_EQ(t.inv[0], 0);
  EXPECT_EQ(t.inv[1], 1);
  EXPECT_EQ(t.mul[2][0x80], 0x1d);
  // exp repeats over 512 entries, so an index up to 254 + 254 = 508, such as a sum of two logs,
  // reads the right power without reduction.
  for (unsigned i = 0; i < 512; ++i) EXPECT_EQ(t.exp[i], t.exp[i % 255]) << i;
  for (unsigned i = 1; i <= 254; ++i) EXPECT_EQ(t.log[t.exp[i]], i) << i;
  for (unsigned a = 0; a < 256; ++a) {
    EXPECT_EQ(Gf256Inverse(static_cast<uint8_t>(a)), SlowInverse(static_cast<uint8_t>(a))) << a;
    for (unsigned b = 0; b < 256; ++b) {
      // ASSERT stops at the first wrong product instead of logging up to 65536 failures.
      ASSERT_EQ(Gf256Mul(static_cast<uint8_t>(a), static_cast<uint8_t>(b)),
                SlowMul(static_cast<uint8_t>(a), static_cast<uint8_t>(b)))
          << a << " x " << b;
    }
  }
}

TEST(Gf256, MulAddOverOddLengths) {
  // Lengths around the eight-byte XOR stride, for coefficients 0, 1 and other.
  std::mt19937 rng(7);
  for (uint8_t c : {0, 1, 2, 0x8e, 0xff}) {
    // The lengths cover an empty buffer, a tail under eight bytes, exactly one stride, and strides
    // followed by tails.
    for (size_t len : {0, 1, 7, 8, 9, 17, 64}) {
      std::vector<uint8_t> src(len), dst(len);
      for (auto& v : src) v = static_cast<uint8_t>(rng());
      for (auto& v : dst) v = static_cast<uint8_t>(rng());
      std::vector<uint8_t> want = dst;
      for (size_t i = 0; i < len; ++i) want[i] ^= SlowMul(c, src[i]);
      Gf256MulAdd(dst.data(), src.data(), c, len);
      EXPECT_EQ(dst, want) << "c " << int(c) << " len " << len;
    }
  }
}

TEST(Gf256, VectorPathMatchesTheTablePath) {
  // Random blocks, every coefficient, lengths around the 32-byte stride and
  // unaligned starts.
  std::mt19937 rng(11);
  std::vector<uint8_t> src(1500), base(1500);
  for (auto& v : src) v = static_cast<uint8_t>(rng());
  for (auto& v : base) v = static_cast<uint8_t>(rng());
  for (unsigned c = 0; c < 256; ++c) {
    for (size_t len : {31, 32, 33, 95, 1402}) {
      // Offsets 0 to 6 start both kernels at unaligned addresses; 1500 bytes hold offset 6 plus
      // 1402.
      const size_t offset = c % 7;
      std::vector<uint8_t> vector = base, table = base;
      Gf256MulAdd(vector.data() + offset, src.data() + offset, static_cast<uint8_t>(c), len);
      Gf256MulAddTable(table.data() + offset, src.data() + offset, static_cast<uint8_t>(c), len);
      ASSERT_EQ(vector, table) << "c " << c << " len " << len;
    }
  }
}

TEST(RsEncode, ParityMatchesTheCauchyReference) {
  struct Shape {
    int k, m;
    size_t len;
  };
  const Shape shapes[] = {{1, 1, 5}, {3, 2, 13}, {20, 4, 1402}, {48, 24, 97}, {200, 56, 3}};
  for (const Shape& s : shapes) {
    Block block(s.k, s.m, s.len, static_cast<uint32_t>(s.k * 1000 + s.m));
    for (int i = 0; i < s.m; ++i) {
      for (size_t x = 0; x < s.len; ++x) {
        uint8_t want = 0;
        for (int j = 0; j < s.k; ++j) {
          // Row i, column j is the inverse of (k + i) xor j; k + i is at least k and j is below k,
          // so the xor is never 0. The {200, 56} shape reaches k + i = 255, the largest byte
          // value.
          const uint8_t coefficient = SlowInverse(static_cast<uint8_t>(((s.k + i) ^ j) & 0xff));
          want ^= SlowMul(coefficient, block.shards[j][x]);
        }
        ASSERT_EQ(block.shards[s.k + i][x], want)
            << s.k << "+" << s.m << " parity " << i << " byte " << x;
      }
    }
  }
  Block single(1, 1, 9, 3);
  EXPECT_EQ(single.shards[1], single.shards[0]);  // inv[1] x data = data
}

TEST(RsDecode, EveryErasurePatternUpToMIsRebuilt) {
  const std::pair<int, int> shapes[] = {{1, 1}, {1, 3}, {2, 2}, {3, 2}, {4, 4}, {5, 3}, {6, 1}};
  for (auto [k, m] : shapes) {
    const Block original(k, m, 11, static_cast<uint32_t>(k * 31 + m));
    const int n = k + m;
    // Every subset of the k + m shards is lost in turn (2^n masks, at most 256 here); lost shards
    // are overwritten with 0xee so rebuilt data cannot come from leftovers.
    for (unsigned lost = 0; lost < (1u << n); ++lost) {
      Block damaged = original;
      std::vector<char> present(n);
      int missingData = 0, presentParity = 0;
      for (int i = 0; i < n; ++i) {
        present[i] = ((lost >> i) & 1) == 0;
        if (!present[i]) std::memset(damaged.shards[i].data(), 0xee, damaged.len);
        if (i < k && !present[i]) ++missingData;
        if (i >= k && present[i]) ++presentParity;
      }
      bool flags[64];
      for (int i = 0; i < n; ++i) flags[i] = present[i];
      const bool ok = RsDecode(damaged.AllPointers().data(), flags, k, m, damaged.len);
      // Rebuild must succeed exactly when the lost data shards are no more than the surviving
      // parity shards; only data shards are compared afterwards.
      ASSERT_EQ(ok, missingData <= presentParity) << k << "+" << m << " lost mask " << lost;
      if (!ok) continue;
      for (int j = 0; j < k; ++j) {
        ASSERT_EQ(damaged.shards[j], original.shards[j]) << k << "+" << m << " lost mask " << lost;
      }
    }
  }
}

TEST(RsDecode, MediaSizedBlockLosingAllItsParityWorth) {
  const Block original(48, 24, 1402, 99);
  Block damaged = original;
  bool present[72];
  for (int i = 0; i < 72; ++i) present[i] = true;
  // 24 losses spread over data and parity: 16 data shards, 8 parity shards.
  for (int j = 0; j < 48; j += 3) present[j] = false;
  for (int p = 48; p < 72; p += 3) present[p] = false;
  for (int i = 0; i < 72; ++i) {
    if (!present[i]) std::fill(damaged.shards[i].begin(), damaged.shards[i].end(), 0);
  }
  ASSERT_TRUE(RsDecode(damaged.AllPointers().data(), present, 48, 24, 1402));
  for (int j = 0; j < 48; ++j) EXPECT_EQ(damaged.shards[j], original.shards[j]) << j;
}

TEST(RsDecode, UsesTheLowestPresentParityShards) {
  // One data shard lost, parity 0 and 1 present: parity 1 must be ignored,
  // so spoiling it changes nothing.
  const Block original(4, 3, 8, 5);
  Block damaged = original;
  damaged.shards[1].assign(8, 0);
  // Parity 1 (index 5) is spoiled but still flagged present, and parity 2 is absent; one missing
  // data shard needs one parity shard, and only a rebuild from parity 0 gives back the original.
  damaged.shards[4 + 1].assign(8, 0x5a);
  const bool present[] = {true, false, true, true, true, true, false};
  ASSERT_TRUE(RsDecode(damaged.AllPointers().data(), present, 4, 3, 8));
  EXPECT_EQ(damaged.shards[1], original.shards[1]);
}

TEST(RsDecode, RefusedShapesAndNothingMissing) {
  Block block(3, 2, 4, 1);
  const Block untouched = block;
  const bool allPresent[] = {true, true, true, true, true};
  struct Case {
    const char* why;
    int k, m;
  };
  // k + m = 129 is one above the 128 limit named in the case.
  const Case refused[] = {{"k = 0", 0, 2}, {"k + m above 128", 100, 29}, {"negative m", 3, -1}};
  for (const Case& c : refused) {
    EXPECT_FALSE(RsDecode(block.AllPointers().data(), allPresent, c.k, c.m, 4)) << c.why;
  }

  // Nothing missing: true without touching a buffer, even with no parity.
  uint8_t* noParity[] = {block.shards[0].data(), block.shards[1].data(), block.shards[2].data(),
                         nullptr, nullptr};
  const bool dataOnly[] = {true, true, true, false, false};
  // The parity pointers are null; with no data shard missing the call returns true without using
  // them.
  EXPECT_TRUE(RsDecode(noParity, dataOnly, 3, 2, 4));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(block.shards[i], untouched.shards[i]);
}

}  // namespace
}  // namespace kx::stream
