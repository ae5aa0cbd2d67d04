// Seal and open throughput of the record layer next to a bare OpenSSL
// AES-256-GCM loop doing the same per-record work (new IV, 13 bytes of
// associated data, in-place encryption, 16-byte tag), one link record sent
// and fed through a pair of record channels next to the bare loop sealing
// and opening one record, and full link handshakes per second with both
// sides in one thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bare_gcm.h"
#include "base/byte_buffer.h"
#include "cloud/link/handshake.h"
#include "cloud/link/record_channel.h"
#include "stream/record/aead_channel.h"
#include "stream/record/header.h"

namespace {

using kx::stream::kRecordOverhead;

using kx::bench::BareGcm;
using kx::bench::BenchKey;
using kx::bench::WriteHeader;

void BM_AeadChannelSeal(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  kx::stream::AeadChannel channel;
  std::string error;
  if (!channel.init(BenchKey().data(), error)) state.SkipWithError(error.c_str());
  std::vector<uint8_t> packet(n + kRecordOverhead, 0x5a);
  uint64_t sequence = 0;
  for (auto _ : state) {
    WriteHeader(packet, ++sequence);
    if (channel.seal(packet.data(), n, packet.size()) == 0) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Opening decrypts in place, so each round starts from a pristine copy of
// one sealed record; the bare loop below copies the same way.
void BM_AeadChannelOpen(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  kx::stream::AeadChannel channel;
  std::string error;
  if (!channel.init(BenchKey().data(), error)) state.SkipWithError(error.c_str());
  std::vector<uint8_t> sealed(n + kRecordOverhead, 0x5a);
  WriteHeader(sealed, 1);
  channel.seal(sealed.data(), n, sealed.size());
  std::vector<uint8_t> packet(sealed.size());
  for (auto _ : state) {
    std::memcpy(packet.data(), sealed.data(), sealed.size());
    uint8_t* plaintext = nullptr;
    if (channel.open(packet.data(), packet.size(), &plaintext) < 0) {
      state.SkipWithError("open failed");
    }
    benchmark::DoNotOptimize(plaintext);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_BareEvpSeal(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  BareGcm gcm;
  std::vector<uint8_t> packet(n + kRecordOverhead, 0x5a);
  uint64_t sequence = 0;
  for (auto _ : state) {
    WriteHeader(packet, ++sequence);
    gcm.seal(packet, n);
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_BareEvpOpen(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  BareGcm gcm;
  std::vector<uint8_t> sealed(n + kRecordOverhead, 0x5a);
  WriteHeader(sealed, 1);
  gcm.seal(sealed, n);
  std::vector<uint8_t> packet(sealed.size());
  for (auto _ : state) {
    std::memcpy(packet.data(), sealed.data(), sealed.size());
    if (!gcm.open(packet.data(), n)) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// One record per iteration from the hub's channel into an output buffer and
// fed to the gate's channel, whose callback sees the plaintext: everything
// the link adds around the cipher (length prefix, header checks, replay
// window, callback) is inside the loop.
void BM_RecordSendFeed(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  kx::cloud::HandshakeResult handshake;
  const std::vector<uint8_t> key = BenchKey();
  std::copy(key.begin(), key.end(), handshake.keys.hostToViewer.begin());
  std::copy(key.rbegin(), key.rend(), handshake.keys.viewerToHost.begin());
  handshake.connectionId = 0x01020304;
  kx::cloud::RecordChannel hub, gate;
  std::string error;
  if (!hub.init(handshake, true, error) || !gate.init(handshake, false, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::vector<uint8_t> plaintext(n, 0x5a);
  kx::OutBytes wire;
  size_t delivered = 0;
  const kx::cloud::RecordChannel::RecordCallback onRecord = [&](const uint8_t* p, size_t length) {
    benchmark::DoNotOptimize(p);
    delivered += length;
  };
  for (auto _ : state) {
    wire.clear();
    if (!hub.send(plaintext.data(), n, wire) ||
        !gate.feed(wire.data(), wire.size(), onRecord, error)) {
      state.SkipWithError("record failed");
      break;
    }
  }
  if (delivered != n * state.iterations()) state.SkipWithError("records lost");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// The same record sealed and opened again in place by the bare loop: no
// copies, no framing, nothing but the cipher calls.
void BM_BareEvpSealOpen(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  BareGcm gcm;
  std::vector<uint8_t> packet(n + kRecordOverhead, 0x5a);
  uint64_t sequence = 0;
  for (auto _ : state) {
    WriteHeader(packet, ++sequence);
    gcm.seal(packet, n);
    if (!gcm.open(packet.data(), n)) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// One complete handshake per iteration: ClientHello, ServerHello,
// ClientFinish and both key derivations (two key pairs, two ECDH).
void BM_Handshake(benchmark::State& state) {
  const std::vector<uint8_t> id(16, 0x42);
  const std::vector<uint8_t> secret(32, 0x24);
  std::vector<uint8_t> hello, serverHello, finish;
  std::string error;
  for (auto _ : state) {
    kx::cloud::HandshakeClient client;
    kx::cloud::HandshakeServer server;
    kx::cloud::HandshakeResult clientResult, hubResult;
    if (!client.begin(kx::cloud::HandshakeKind::Link, id, secret, hello, error) ||
        !server.onClientHello(hello.data(), secret, serverHello, error) ||
        !client.onServerHello(serverHello.data(), finish, clientResult, error) ||
        !server.verifyFinish(finish.data(), hubResult)) {
      state.SkipWithError("handshake failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

#define RECORD_SIZES Arg(64)->Arg(1400)->Arg(16384)
BENCHMARK(BM_AeadChannelSeal)->RECORD_SIZES;
BENCHMARK(BM_BareEvpSeal)->RECORD_SIZES;
BENCHMARK(BM_AeadChannelOpen)->RECORD_SIZES;
BENCHMARK(BM_BareEvpOpen)->RECORD_SIZES;
BENCHMARK(BM_RecordSendFeed)->RECORD_SIZES;
BENCHMARK(BM_BareEvpSealOpen)->RECORD_SIZES;
BENCHMARK(BM_Handshake);

}  // namespace
