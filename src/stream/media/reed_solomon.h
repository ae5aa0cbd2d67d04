// Systematic Reed-Solomon erasure code over GF(2^8) with a Cauchy matrix:
// m parity shards for k equally long data shards, any k of the k + m shards
// rebuild the data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx::stream {

// Reducing polynomial x^8 + x^4 + x^3 + x^2 + 1; the generator is 2.
inline constexpr unsigned kGf256Polynomial = 0x11d;
// The decoder's limit on k + m; the encoder's is 256.
inline constexpr int kRsMaxDecodeShards = 128;
inline constexpr int kRsMaxEncodeShards = 256;

struct Gf256TableBlock {
  // exp[i] = 2^(i mod 255); 512 entries so log[a] + log[b] indexes directly.
  uint8_t exp[512];
  // log[exp[i]] = i for 1 <= i <= 254; log[0] = log[1] = 0.
  uint8_t log[256];
  // Multiplicative inverse; inv[0] = 0.
  uint8_t inv[256];
  // mul[a][b] = a x b.
  uint8_t mul[256][256];
};

// The process-wide tables, built on the first call (concurrent first callers
// wait for one builder) and read-only afterwards; any thread may use them.
const Gf256TableBlock& Gf256Tables();

uint8_t Gf256Mul(uint8_t a, uint8_t b);
uint8_t Gf256Inverse(uint8_t a);
// dst[i] ^= c x src[i] for i < len. Uses 32-byte vector shuffles where the
// processor has them; the bytes are those of Gf256MulAddTable().
void Gf256MulAdd(uint8_t* dst, const uint8_t* src, uint8_t c, size_t len);
// The same with the product table only (c = 1: XOR eight bytes at a time).
void Gf256MulAddTable(uint8_t* dst, const uint8_t* src, uint8_t c, size_t len);

// Fills the m parity buffers (each `len` bytes) from the k data buffers:
// parity i = sum over j of inv[(k + i) XOR j] x data j. The coefficient
// index is taken modulo 256, so k + m must not exceed 256 (and the decoder
// only takes 128). Nothing happens for k < 1 or m < 1.
void RsEncode(const uint8_t* const* data, int k, uint8_t* const* parity, int m, size_t len);

// `shards` holds k data buffers then m parity buffers, `present` k + m flags
// in the same order; every missing data buffer must have `len` bytes of room.
// On success each missing data buffer holds its rebuilt bytes (parity is
// never rebuilt) and the result is true; with nothing missing no buffer is
// touched. False, leaving the buffers as they were, for k < 1, m < 0,
// k + m > 128, or fewer parity shards present than data shards missing. The
// lowest-numbered present parity shards are used. Allocates per call.
bool RsDecode(uint8_t* const* shards, const bool* present, int k, int m, size_t len);

}  // namespace kx::stream
