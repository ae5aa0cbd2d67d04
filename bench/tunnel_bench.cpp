// Bytes per second through one tunnelled connection: a local program writes
// into the tunnel client's port, the bytes travel to an in-process hub, over
// the gate link to the self test's fake gate, which echoes them back the same
// way. Beside it, the same amount echoed over one direct loopback connection.
//
// Not part of CI: build with the plain build and run
//   build/bench/bench_tunnel_bench

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/text.h"
#include "cloud/hub/hub.h"
#include "cloud/selftest/fake_gate.h"
#include "cloud/selftest/util.h"
#include "cloud/tunnel/client.h"
#include "stream/net/tcp_socket.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kx::net::Socket;

constexpr size_t kTransferBytes = size_t(64) << 20;
constexpr size_t kChunk = 65536;
constexpr int kWaitMs = 10000;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "tunnel bench: %s\n", what.c_str());
  std::abort();
}

// Writes kTransferBytes on one thread while this one reads them back.
void EchoRound(Socket& s) {
  const Bytes chunk(kChunk, 0x5a);
  std::thread writer([&] {
    for (size_t sent = 0; sent < kTransferBytes; sent += kChunk) {
      if (!s.sendAll(chunk.data(), chunk.size())) Fail("send");
    }
  });
  Bytes buffer(kChunk);
  for (size_t got = 0; got < kTransferBytes;) {
    if (s.waitReadable(kWaitMs) != 1) Fail("echo stalled");
    const int n = s.recv(buffer.data(), buffer.size());
    if (n <= 0) Fail("echo closed");
    got += size_t(n);
  }
  writer.join();
}

void BM_DirectLoopbackEcho(benchmark::State& state) {
  Socket listener, client, server;
  std::string error;
  if (!kx::net::Listen(listener, "127.0.0.1", 0, error) ||
      !kx::net::ConnectHost(client, "127.0.0.1", listener.localPort(), kWaitMs, error) ||
      !kx::net::AcceptWait(listener, server, kWaitMs, error)) {
    Fail(error);
  }
  std::thread echo([&] {
    Bytes buffer(kChunk);
    for (;;) {
      const int n = server.recv(buffer.data(), buffer.size());
      if (n <= 0 || !server.sendAll(buffer.data(), size_t(n))) return;
    }
  });
  for (auto _ : state) EchoRound(client);
  client.shutdown();
  echo.join();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTransferBytes));
}
BENCHMARK(BM_DirectLoopbackEcho)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TunnelEcho(benchmark::State& state) {
  kx::logMinLevel = int(kx::LogLevel::Warn);
  std::string dir = (std::filesystem::temp_directory_path() / "kxtunnelXXXXXX").string();
  if (!::mkdtemp(dir.data())) Fail("mkdtemp");
  kx::cloud::HubConfig config;
  config.port = 0;
  config.bind = "127.0.0.1";
  config.domainSuffix = "gw.example.net";
  config.stateDir = dir;
  auto hub = std::make_unique<kx::cloud::Hub>();
  std::string error;
  if (!hub->start(config, error)) Fail(error);
  std::thread loop([&] { hub->run(); });

  kx::cloud::FakeGate gate(hub->boundPort);
  kx::json::Value reply;
  const std::string code =
      hub->command(kx::cloud::JsonObject({{"cmd", "code"}, {"label", "bench"}})).get("code").asString();
  if (!gate.claim(code, reply, error) || !gate.connectAndLink(error)) Fail(error);
  const Bytes id = kx::RandomBytes(16), secret = kx::RandomBytes(32);
  gate.send(kx::cloud::JsonObject({{"t", "ticket"},
                                   {"id", kx::HexEncode(id, false)},
                                   {"secret", kx::HexEncode(secret, false)},
                                   {"expiresAt", kx::NowUnix() + 600}}));
  if (!kx::cloud::WaitUntil(
          [&] {
            return hub->command(kx::cloud::JsonObject({{"cmd", "status"}})).get("tickets").size() == 1;
          },
          kWaitMs)) {
    Fail("the ticket never reached the hub");
  }

  {
    kx::cloud::TunnelClient tunnel;
    if (!tunnel.startDefault("127.0.0.1", hub->boundPort, id, secret, error)) Fail(error);
    Socket local;
    if (!kx::net::ConnectHost(local, "127.0.0.1", tunnel.localPort, kWaitMs, error)) Fail(error);
    for (auto _ : state) EchoRound(local);
    local.close();
    tunnel.stop();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTransferBytes));

  gate.disconnect();
  hub->stop();
  loop.join();
  hub.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TunnelEcho)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
