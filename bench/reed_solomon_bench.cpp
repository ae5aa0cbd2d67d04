// Reed-Solomon encode and decode of media-sized blocks (shards of 1402
// bytes) at 20+4 and 48+24, and, when the ISA-L erasure-code library was
// found at configure time, its encoder over a Cauchy matrix of the same
// shape for comparison. Bytes processed count the data shards only.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "stream/media/reed_solomon.h"

#ifdef KX_HAVE_ISAL
#include <isa-l/erasure_code.h>
#endif

namespace {

constexpr size_t kShardBytes = 1402;

struct Block {
  Block(int k, int m)
      : k(k), m(m), shards(static_cast<size_t>(k + m), std::vector<uint8_t>(kShardBytes)) {
    std::mt19937 rng(42);
    for (auto& s : shards) {
      for (uint8_t& v : s) v = static_cast<uint8_t>(rng());
    }
    for (auto& s : shards) pointers.push_back(s.data());
  }
  uint8_t* const* data() const { return pointers.data(); }
  uint8_t* const* parity() const { return pointers.data() + k; }
  int k, m;
  std::vector<std::vector<uint8_t>> shards;
  std::vector<uint8_t*> pointers;
};

void BM_RsEncode(benchmark::State& state) {
  Block block(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    kx::stream::RsEncode(block.data(), block.k, block.parity(), block.m, kShardBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * block.k * static_cast<int64_t>(kShardBytes));
}

// The encoder's k x m passes done with the product table only, as on a
// processor without the 32-byte shuffle.
void BM_RsEncodeTableOnly(benchmark::State& state) {
  Block block(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    for (int i = 0; i < block.m; ++i) {
      uint8_t* parity = block.parity()[i];
      std::memset(parity, 0, kShardBytes);
      for (int j = 0; j < block.k; ++j) {
        const auto index = static_cast<uint8_t>((block.k + i) ^ j);
        kx::stream::Gf256MulAddTable(parity, block.data()[j], kx::stream::Gf256Inverse(index),
                                     kShardBytes);
      }
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * block.k * static_cast<int64_t>(kShardBytes));
}

// Worst case: m data shards lost, so every parity shard is needed.
void BM_RsDecode(benchmark::State& state) {
  Block block(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  kx::stream::RsEncode(block.data(), block.k, block.parity(), block.m, kShardBytes);
  std::vector<char> present(static_cast<size_t>(block.k + block.m), 1);
  for (int i = 0; i < block.m; ++i) present[static_cast<size_t>(i * block.k / block.m)] = 0;
  bool flags[256];
  for (size_t i = 0; i < present.size(); ++i) flags[i] = present[i] != 0;
  for (auto _ : state) {
    if (!kx::stream::RsDecode(block.pointers.data(), flags, block.k, block.m, kShardBytes)) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * block.k * static_cast<int64_t>(kShardBytes));
}

BENCHMARK(BM_RsEncode)->Args({20, 4})->Args({48, 24});
BENCHMARK(BM_RsEncodeTableOnly)->Args({20, 4})->Args({48, 24});
BENCHMARK(BM_RsDecode)->Args({20, 4})->Args({48, 24});

#ifdef KX_HAVE_ISAL
// The library's Cauchy rows are 1 / (i XOR j) for i = k..k+m-1, the same
// coefficients as ours, so its parity must equal ours byte for byte; the
// tables are set up once per shape, outside the timed loop.
void BM_IsalEncode(benchmark::State& state) {
  Block block(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const int k = block.k, m = block.m;
  std::vector<uint8_t> matrix(static_cast<size_t>((k + m) * k));
  std::vector<uint8_t> tables(static_cast<size_t>(32 * k * m));
  gf_gen_cauchy1_matrix(matrix.data(), k + m, k);
  ec_init_tables(k, m, matrix.data() + k * k, tables.data());

  Block ours(k, m);
  kx::stream::RsEncode(ours.data(), k, ours.parity(), m, kShardBytes);
  ec_encode_data(static_cast<int>(kShardBytes), k, m, tables.data(), block.pointers.data(),
                 block.pointers.data() + k);
  for (int i = k; i < k + m; ++i) {
    if (block.shards[static_cast<size_t>(i)] != ours.shards[static_cast<size_t>(i)]) {
      state.SkipWithError("parity differs from RsEncode");
      return;
    }
  }
  for (auto _ : state) {
    ec_encode_data(static_cast<int>(kShardBytes), k, m, tables.data(), block.pointers.data(),
                   block.pointers.data() + k);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * k * static_cast<int64_t>(kShardBytes));
}

BENCHMARK(BM_IsalEncode)->Args({20, 4})->Args({48, 24});
#endif

}  // namespace
