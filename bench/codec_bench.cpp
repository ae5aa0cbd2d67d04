/*
 * Benchmarks kx::Base64UrlEncode and kx::Base64Decode on 64-byte, 1 KiB and 64 KiB inputs. The
 * decoder reads text made by the encoder from the same bytes, so both sides see matching data.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/codec.h"

namespace {

// Byte i is (i * 131 + 7) mod 256, so 7, 138, 13 and onward, giving varied bytes instead of one
// repeated value.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  return data;
}

void BM_Base64UrlEncode(benchmark::State& state) {
  const std::vector<uint8_t> data = Pattern(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kx::Base64UrlEncode(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64UrlEncode)->Arg(64)->Arg(1024)->Arg(64 * 1024);

// Bytes per second counts the decoded bytes, so encode and decode compare.
void BM_Base64Decode(benchmark::State& state) {
  const std::string text = kx::Base64UrlEncode(Pattern(static_cast<size_t>(state.range(0))));
  std::vector<uint8_t> out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kx::Base64Decode(text, out));
    // The output vector is reused across iterations, and marking its data keeps the decoded bytes
    // from being optimized away.
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Decode)->Arg(64)->Arg(1024)->Arg(64 * 1024);

}  // namespace
