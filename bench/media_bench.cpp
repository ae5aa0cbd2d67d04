// Media frames: a host and a viewer session on loopback at 60 fps with
// frames of about 60 KB (bit-rate range raised to 50 Mbit/s), without and
// with 5 % emulated loss: share of frames delivered, end-to-end frame latency
// p50/p99 and process CPU per frame. Beside it, the CPU of the media cores
// per frame on each side (sharding with FEC on the host, assembly with
// recovery on the viewer) and the reference they are held to: Reed-Solomon
// parity plus AES-GCM sealing of the same bytes.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "stream/record/aead_channel.h"
#include "stream/session/clock.h"
#include "stream/media/frame_assembler.h"
#include "stream/media/reed_solomon.h"
#include "stream/session/session.h"
#include "stream/media/shard_frame.h"
#include "stream/net/udp_socket.h"
#include "session_pair.h"

namespace {

using namespace kx::stream;
using kx::stream::bench::FreePort;
using kx::stream::bench::ProcessCpuSeconds;

constexpr uint32_t kConnId = 0xBE5C0016;
constexpr size_t kFrameSize = 60000;
constexpr int64_t kFrameUs = 16667;
constexpr int kFramesPerRun = 300;
constexpr size_t kPayload = 1200 - kShardDatagramOverhead;
constexpr double kRatio = 0.2;

SessionConfig Config(Role role) { return kx::stream::bench::PairConfig(role, kConnId); }

std::vector<uint8_t> Frame(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(kFrameSize);
  for (uint8_t& v : b) v = static_cast<uint8_t>(rng());
  return b;
}

double Percentile(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))]);
}

// range(0): emulated loss in percent on the host's datagrams.
void BM_MediaPair(benchmark::State& state) {
  const std::vector<uint8_t> frame = Frame(1);
  std::vector<int64_t> latencies;
  uint64_t sent = 0, delivered = 0;
  double cpu = 0;
  for (auto _ : state) {
    std::mutex mutex;
    std::vector<int64_t> runLatencies;
    Session host, viewer;
    Session::Callbacks hc, vc;
    vc.onFrame = [&](const ReceivedFrame& f) {
      const int64_t now = NowUs();
      std::lock_guard<std::mutex> lock(mutex);
      runLatencies.push_back(now - static_cast<int64_t>(f.timestamp));
    };
    std::string error;
    SessionConfig h = Config(Role::Host);
    h.localPort = FreePort();
    if (!host.start(h, hc, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    SessionConfig v = Config(Role::Viewer);
    v.localPort = FreePort();
    Endpoint hostAt;
    ParseEndpoint("127.0.0.1", h.localPort, hostAt);
    v.candidates = {hostAt};
    if (!viewer.start(v, vc, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    while (host.state() != SessionState::Connected || viewer.state() != SessionState::Connected) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    host.setBitrateRange(1000000, 50000000, 50000000);
    NetworkEmulation e;
    e.lossProbability = static_cast<double>(state.range(0)) / 100;
    host.setNetworkEmulation(e);
    const double cpu0 = ProcessCpuSeconds();
    int64_t next = NowUs();
    for (int i = 0; i < kFramesPerRun; ++i) {
      FrameInfo info;
      info.frameId = static_cast<uint32_t>(i + 1);
      info.keyframe = i == 0;
      info.timestamp = static_cast<uint64_t>(NowUs());
      host.sendFrame(frame.data(), frame.size(), info);
      next += kFrameUs;
      std::this_thread::sleep_for(std::chrono::microseconds(std::max<int64_t>(0, next - NowUs())));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cpu += ProcessCpuSeconds() - cpu0;
    viewer.stop(0);
    host.stop(0);
    sent += kFramesPerRun;
    delivered += runLatencies.size();
    latencies.insert(latencies.end(), runLatencies.begin(), runLatencies.end());
  }
  state.counters["delivered_pct"] = 100.0 * static_cast<double>(delivered) / static_cast<double>(sent);
  state.counters["latency_p50_ms"] = Percentile(latencies, 0.5) / 1000;
  state.counters["latency_p99_ms"] = Percentile(latencies, 0.99) / 1000;
  state.counters["cpu_us_per_frame"] = cpu * 1e6 / static_cast<double>(sent);
}
BENCHMARK(BM_MediaPair)->Arg(0)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Host side of one frame: sharding with parity.
void BM_HostShardFrame(benchmark::State& state) {
  const std::vector<uint8_t> frame = Frame(2);
  std::vector<Shard> shards;
  FrameInfo info;
  for (auto _ : state) {
    ++info.frameId;
    ShardFrame(frame.data(), frame.size(), info, 1, shards, kPayload, kRatio);
    benchmark::DoNotOptimize(shards.data());
  }
}
BENCHMARK(BM_HostShardFrame)->Unit(benchmark::kMicrosecond);

// Viewer side of one frame: assembly, with range(0) percent of the shards
// dropped (recovered from parity).
void BM_ViewerAssemble(benchmark::State& state) {
  const std::vector<uint8_t> frame = Frame(3);
  std::vector<Shard> shards;
  FrameInfo info;
  info.keyframe = true;
  ShardFrame(frame.data(), frame.size(), info, 1, shards, kPayload, kRatio);
  std::mt19937 rng(5);
  std::bernoulli_distribution drop(static_cast<double>(state.range(0)) / 100);
  std::vector<bool> keep(shards.size());
  for (size_t i = 0; i < keep.size(); ++i) keep[i] = shards[i].shardIndex >= shards[i].dataShards || !drop(rng);
  FrameAssembler assembler;
  std::vector<ReceivedFrame> out;
  int64_t now = 1000000;
  uint32_t id = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < shards.size(); ++i) {
      if (!keep[i]) continue;
      ShardHeader h = shards[i];
      h.frameId = id;
      assembler.onShard(h, shards[i].payload.data(), shards[i].payload.size(), now, out);
    }
    out.clear();
    ++id;
    now += kFrameUs;
  }
}
BENCHMARK(BM_ViewerAssemble)->Arg(0)->Arg(5)->Unit(benchmark::kMicrosecond);

// The reference: parity of the same blocks plus sealing every shard datagram.
void BM_ReferenceRsPlusAead(benchmark::State& state) {
  const std::vector<uint8_t> frame = Frame(4);
  std::vector<Shard> shards;
  ShardFrame(frame.data(), frame.size(), FrameInfo{}, 1, shards, kPayload, kRatio);
  AeadChannel sealer;
  std::string error;
  uint8_t key[kDirectionKeySize] = {7};
  sealer.init(key, error);
  std::vector<uint8_t> packet(1536);
  for (auto _ : state) {
    size_t first = 0;
    while (first < shards.size()) {
      const int k = shards[first].dataShards, m = shards[first].parityShards;
      std::vector<const uint8_t*> data(k);
      std::vector<uint8_t*> parity(m);
      for (int i = 0; i < k; ++i) data[i] = shards[first + i].payload.data();
      for (int i = 0; i < m; ++i) parity[i] = shards[first + k + i].payload.data();
      RsEncode(data.data(), k, parity.data(), m, shards[first].payloadBytes);
      first += k + m;
    }
    for (const Shard& s : shards) {
      std::copy(s.payload.begin(), s.payload.end(), packet.begin() + 13);
      benchmark::DoNotOptimize(sealer.seal(packet.data(), s.payload.size() + 41, packet.size()));
    }
  }
}
BENCHMARK(BM_ReferenceRsPlusAead)->Unit(benchmark::kMicrosecond);

}  // namespace
