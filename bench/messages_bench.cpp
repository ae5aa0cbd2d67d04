// Application message encode and decode rates, and FileData decoding at 1
// and 32768 data bytes: the decoder points into the message, so the two
// should cost about the same.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "stream/codec/messages.h"

namespace {

using namespace kx::stream;

// Fills the list to kMaxListEntries entries with ids 1 upward and a 24-character name each, so
// both list benchmarks encode and decode a list of that count.
ParticipantList FullList() {
  ParticipantList list{1, 2, {}};
  for (uint32_t i = 1; i <= kMaxListEntries; ++i) list.entries.push_back({i, 1, 0, std::string(24, 'p')});
  return list;
}

void BM_EncodeFileAccept(benchmark::State& state) {
  const FileAccept m{7, 123456789};
  for (auto _ : state) benchmark::DoNotOptimize(EncodeFileAccept(m));
}
BENCHMARK(BM_EncodeFileAccept);

void BM_DecodeFileAccept(benchmark::State& state) {
  // Encoded once, outside the timed loop, so each iteration times only the decode into the reused
  // `out`.
  const std::vector<uint8_t> wire = EncodeFileAccept(FileAccept{7, 123456789});
  FileAccept out;
  for (auto _ : state) benchmark::DoNotOptimize(DecodeFileAccept(wire.data(), wire.size(), out));
}
BENCHMARK(BM_DecodeFileAccept);

void BM_EncodeParticipantList(benchmark::State& state) {
  const ParticipantList list = FullList();
  for (auto _ : state) benchmark::DoNotOptimize(EncodeParticipantList(list));
}
BENCHMARK(BM_EncodeParticipantList);

void BM_DecodeParticipantList(benchmark::State& state) {
  const std::vector<uint8_t> wire = EncodeParticipantList(FullList());
  ParticipantList out;
  for (auto _ : state) benchmark::DoNotOptimize(DecodeParticipantList(wire.data(), wire.size(), out));
}
BENCHMARK(BM_DecodeParticipantList);

void BM_EncodeFileData(benchmark::State& state) {
  // range(0) is the number of data bytes, all 0x5a.
  const std::vector<uint8_t> chunk(static_cast<size_t>(state.range(0)), 0x5a);
  const FileData m{1, 0, chunk.data(), chunk.size()};
  for (auto _ : state) benchmark::DoNotOptimize(EncodeFileData(m));
  // Only the data bytes are counted, not the message's own fields, so bytes per second is relative
  // to the chunk size alone.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeFileData)->Arg(1)->Arg(kMaxFileDataBytes);

// Compare the two arguments' times per decode, not bytes per second.
void BM_DecodeFileData(benchmark::State& state) {
  const std::vector<uint8_t> chunk(static_cast<size_t>(state.range(0)), 0x5a);
  // The same message is decoded every iteration, so `out` is overwritten each time and never
  // grows.
  const std::vector<uint8_t> wire = EncodeFileData(FileData{1, 0, chunk.data(), chunk.size()});
  FileData out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(DecodeFileData(wire.data(), wire.size(), out));
    // Keeps the data pointer the decoder sets as a visible result, so that store counts as part of
    // the timed decode.
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_DecodeFileData)->Arg(1)->Arg(kMaxFileDataBytes);

}  // namespace
