/*
 * Builds GF(2^8) exp, log, inverse and product tables once and offers multiply-accumulate over
 * byte buffers, vectorised with AVX2 on x86-64 when the processor has it. RsEncode and RsDecode
 * both take their matrix entries from Coefficient, so parity written by one is read back with the
 * same coefficients by the other. Decoding removes the present data from chosen parity rows and
 * solves for the missing data shards by Gauss-Jordan elimination.
 */
#include "stream/media/reed_solomon.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kx::stream {

namespace {

void BuildTables(Gf256TableBlock& t) {
  std::memset(&t, 0, sizeof(t));
  t.exp[0] = 1;
  unsigned x = 2;
  // exp[i] = 2^i by doubling and reducing by the polynomial whenever bit 8 is set; log maps back,
  // and its entries for 0 and 1 stay 0 from the memset.
  for (unsigned i = 1; i <= 254; ++i) {
    t.exp[i] = static_cast<uint8_t>(x);
    t.log[x] = static_cast<uint8_t>(i);
    x <<= 1;
    if (x & 0x100) x ^= kGf256Polynomial;
  }
  // The copy lets exp[log a + log b] index without a modulo; it must run before the inverse loop,
  // which reads exp[255] for a = 1.
  for (unsigned i = 0; i <= 256; ++i) t.exp[i + 255] = t.exp[i];
  t.inv[0] = 0;
  for (unsigned a = 1; a < 256; ++a) t.inv[a] = t.exp[255 - t.log[a]];
  for (unsigned a = 1; a < 256; ++a) {
    for (unsigned b = 1; b < 256; ++b) t.mul[a][b] = t.exp[t.log[a] + t.log[b]];
  }
}

// Coefficient of data shard j in parity row p of a k-data-shard block.
uint8_t Coefficient(const Gf256TableBlock& t, int k, int p, int j) {
  // Cauchy entry 1 / (x_p - y_j) with x_p = k + p and y_j = j, subtraction being XOR in GF(2^8).
  // Example: k = 4, p = 0, j = 1 gives inv[5].
  return t.inv[static_cast<unsigned>((k + p) ^ j) & 0xff];
}

#if defined(__x86_64__)
constexpr size_t kAvx2Bytes = 32;

// a x s = a x (s & 15) + a x (s & 0xf0): two 16-entry tables per coefficient
// and one byte shuffle each give 32 products at once, byte-identical to the
// product table.
__attribute__((target("avx2"))) void MulAddAvx2(uint8_t* dst, const uint8_t* src,
                                                const uint8_t* row, size_t len) {
  alignas(16) uint8_t low[16], high[16];
  for (unsigned x = 0; x < 16; ++x) {
    low[x] = row[x];
    high[x] = row[x << 4];
  }
  // The byte shuffle looks up only within each 128-bit lane, hence each 16-entry table is
  // broadcast to both lanes.
  const __m256i lowTable =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(low)));
  const __m256i highTable =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(high)));
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  size_t i = 0;
  for (; i + kAvx2Bytes <= len; i += kAvx2Bytes) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    const __m256i lo = _mm256_and_si256(s, nibble);
    // The 64-bit shift pulls neighbouring bits into each byte, but the mask keeps only that byte's
    // own former high nibble.
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi64(s, 4), nibble);
    const __m256i product =
        _mm256_xor_si256(_mm256_shuffle_epi8(lowTable, lo), _mm256_shuffle_epi8(highTable, hi));
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_xor_si256(d, product));
  }
  for (; i < len; ++i) dst[i] ^= row[src[i]];
}

bool HaveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

}  // namespace

const Gf256TableBlock& Gf256Tables() {
  // 66 KiB: on the heap rather than in every binary's static image.
  static const std::unique_ptr<Gf256TableBlock> tables = [] {
    auto t = std::make_unique<Gf256TableBlock>();
    BuildTables(*t);
    return t;
  }();
  return *tables;
}

uint8_t Gf256Mul(uint8_t a, uint8_t b) { return Gf256Tables().mul[a][b]; }

uint8_t Gf256Inverse(uint8_t a) { return Gf256Tables().inv[a]; }

void Gf256MulAdd(uint8_t* dst, const uint8_t* src, uint8_t c, size_t len) {
#if defined(__x86_64__)
  // c = 0 and c = 1 take the table path, which returns at once or XORs without lookups.
  if (c > 1 && HaveAvx2()) {
    MulAddAvx2(dst, src, Gf256Tables().mul[c], len);
    return;
  }
#endif
  Gf256MulAddTable(dst, src, c, len);
}

void Gf256MulAddTable(uint8_t* dst, const uint8_t* src, uint8_t c, size_t len) {
  if (c == 0) return;
  size_t i = 0;
  if (c == 1) {
    for (; i + 8 <= len; i += 8) {
      uint64_t a, b;
      std::memcpy(&a, dst + i, 8);
      std::memcpy(&b, src + i, 8);
      a ^= b;
      std::memcpy(dst + i, &a, 8);
    }
    for (; i < len; ++i) dst[i] ^= src[i];
    return;
  }
  const uint8_t* row = Gf256Tables().mul[c];
  for (; i < len; ++i) dst[i] ^= row[src[i]];
}

void RsEncode(const uint8_t* const* data, int k, uint8_t* const* parity, int m, size_t len) {
  if (k < 1 || m < 1) return;
  const Gf256TableBlock& t = Gf256Tables();
  for (int i = 0; i < m; ++i) {
    std::memset(parity[i], 0, len);
    for (int j = 0; j < k; ++j) Gf256MulAdd(parity[i], data[j], Coefficient(t, k, i, j), len);
  }
}

bool RsDecode(uint8_t* const* shards, const bool* present, int k, int m, size_t len) {
  if (k < 1 || m < 0 || k + m > kRsMaxDecodeShards) return false;
  std::vector<int> missing;
  for (int j = 0; j < k; ++j) {
    if (!present[j]) missing.push_back(j);
  }
  if (missing.empty()) return true;
  const size_t n = missing.size();
  std::vector<int> rows;  // parity indices 0..m-1, lowest first
  for (int p = 0; p < m && rows.size() < n; ++p) {
    if (present[k + p]) rows.push_back(p);
  }
  if (rows.size() < n) return false;

  const Gf256TableBlock& t = Gf256Tables();
  // b[r] = parity row minus the present data shards' share, leaving the
  // combination of the missing shards that row r sees.
  std::vector<std::vector<uint8_t>> b(n);
  // Example: k = 4, m = 2, data 1 missing, parity 0 present: b[0] = parity 0 XOR the products of
  // data 0, 2 and 3, leaving inv[5] x data 1.
  for (size_t r = 0; r < n; ++r) {
    const uint8_t* p = shards[k + rows[r]];
    b[r].assign(p, p + len);
    for (int d = 0; d < k; ++d) {
      if (present[d]) Gf256MulAdd(b[r].data(), shards[d], Coefficient(t, k, rows[r], d), len);
    }
  }
  std::vector<uint8_t> a(n * n);
  for (size_t r = 0; r < n; ++r) {
    for (size_t c = 0; c < n; ++c) a[r * n + c] = Coefficient(t, k, rows[r], missing[c]);
  }

  // Gauss-Jordan: after column c, column c of A is the unit vector e_c.
  for (size_t c = 0; c < n; ++c) {
    size_t pivot = c;
    while (pivot < n && a[pivot * n + c] == 0) ++pivot;
    // A column without a nonzero entry ends the decode; no shard has been written yet, as results
    // are copied out only at the end.
    if (pivot == n) return false;
    if (pivot != c) {
      for (size_t x = 0; x < n; ++x) std::swap(a[pivot * n + x], a[c * n + x]);
      std::swap(b[pivot], b[c]);
    }
    const uint8_t value = a[c * n + c];
    // Scaling row c by the pivot's inverse makes the pivot 1; in the example b[0] is multiplied by
    // 5, the inverse of inv[5], giving data 1.
    if (value != 1) {
      const uint8_t scale = t.inv[value];
      for (size_t x = 0; x < n; ++x) a[c * n + x] = t.mul[scale][a[c * n + x]];
      const uint8_t* row = t.mul[scale];
      for (uint8_t& v : b[c]) v = row[v];
    }
    // Clearing column c in every other row, above as well as below, leaves A the identity, so b[r]
    // ends as missing shard r.
    for (size_t r = 0; r < n; ++r) {
      const uint8_t f = a[r * n + c];
      if (r == c || f == 0) continue;
      for (size_t x = 0; x < n; ++x) a[r * n + x] ^= t.mul[f][a[c * n + x]];
      Gf256MulAdd(b[r].data(), b[c].data(), f, len);
    }
  }
  for (size_t r = 0; r < n; ++r) std::memcpy(shards[missing[r]], b[r].data(), len);
  return true;
}

}  // namespace kx::stream
