/*
 * Times SHA-256 and HMAC-SHA-256 from base/crypto.h over 1 KiB and 64 KiB buffers as throughput.
 * Password hashing and verification are timed per call in milliseconds and reported as items per
 * second.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "base/crypto.h"

namespace {

// kSmall and kLarge are the two input sizes, in bytes, for the hash and HMAC runs.
constexpr int64_t kSmall = 1024;
constexpr int64_t kLarge = 64 * 1024;

void BM_Sha256(benchmark::State& state) {
  const std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(kx::Sha256(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(kSmall)->Arg(kLarge);

void BM_HmacSha256(benchmark::State& state) {
  // The key is a fixed 32 bytes, so only the data length varies between runs.
  const std::vector<uint8_t> key(32, 0x0b);
  const std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(kx::HmacSha256(key, data.data(), data.size()));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HmacSha256)->Arg(kSmall)->Arg(kLarge);

// One password hash at the system's 200000 PBKDF2 iterations. Bytes per second
// mean nothing here; hashes per second bound the sign-in rate per core.
void BM_HashPassword(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kx::HashPassword("correct horse battery"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HashPassword)->Unit(benchmark::kMillisecond);

void BM_VerifyPassword(benchmark::State& state) {
  // The stored hash is made once before the loop, so only verification falls inside the timed
  // iterations.
  const std::string stored = kx::HashPassword("correct horse battery");
  for (auto _ : state) benchmark::DoNotOptimize(kx::VerifyPassword("correct horse battery", stored));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyPassword)->Unit(benchmark::kMillisecond);

}  // namespace
