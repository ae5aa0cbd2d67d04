#include "cloud/tunnel/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/text.h"
#include "cloud/hub/test_util.h"
#include "cloud/link/handshake.h"
#include "cloud/link/record_channel.h"
#include "cloud/selftest/fake_gate.h"
#include "cloud/selftest/util.h"
#include "cloud/tunnel/ticket.h"
#include "stream/net/tcp_socket.h"

namespace kx::cloud {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::kDeadlineMs;
using testing::LogCapture;
using testing::TestHub;
using testing::WaitFor;
using kx::net::Socket;

constexpr int kSliceMs = 50;
constexpr int kHandshakeLimitMs = 10000;
// Generous: only a stuck tunnel comes near it.
constexpr int kBulkDeadlineMs = 60000;

Bytes Random(size_t n) { return kx::RandomBytes(n); }

// A connection to the tunnel's local port, as the local program makes it.
Socket ConnectLocal(uint16_t port) {
  Socket s;
  std::string error;
  EXPECT_TRUE(kx::net::ConnectHost(s, "127.0.0.1", port, kDeadlineMs, error)) << error;
  return s;
}

// Reads exactly n bytes within the deadline; fewer when the peer closes.
Bytes ReadExact(Socket& s, size_t n, int deadlineMs = kDeadlineMs) {
  Bytes out;
  std::vector<uint8_t> buffer(65536);
  const int64_t end = kx::MonotonicMs() + deadlineMs;
  while (out.size() < n && kx::MonotonicMs() < end) {
    if (s.waitReadable(kSliceMs) != 1) continue;
    const int got = s.recv(buffer.data(), std::min(buffer.size(), n - out.size()));
    if (got <= 0) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + got);
  }
  return out;
}

// True when the peer closes the connection within `ms`.
bool WaitClosed(Socket& s, int ms = kDeadlineMs) {
  char buffer[4096];
  const int64_t end = kx::MonotonicMs() + ms;
  while (kx::MonotonicMs() < end) {
    if (s.waitReadable(kSliceMs) != 1) continue;
    if (s.recv(buffer, sizeof buffer) <= 0) return true;
  }
  return false;
}

bool Echoes(Socket& s, const Bytes& data) {
  return s.sendAll(data.data(), data.size()) && ReadExact(s, data.size()) == data;
}

// ---------------------------------------------------------------------------
// Start errors

TEST(TunnelClientStart, Refusals) {
  const Bytes id = Random(16), secret = Random(32);
  struct Case {
    const char* name;
    std::string host;
    uint16_t port;
    Bytes id, secret;
    const char* expected;
  } cases[] = {
      {"short id", "127.0.0.1", 443, Random(15), secret, "malformed tunnel ticket"},
      {"long secret", "127.0.0.1", 443, id, Random(33), "malformed tunnel ticket"},
      {"empty host", "", 443, id, secret, "no hub address"},
      {"port 0", "127.0.0.1", 0, id, secret, "no hub address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelClient client;
    std::string error = "stale";
    EXPECT_FALSE(client.startDefault(c.host, c.port, c.id, c.secret, error));
    EXPECT_EQ(error, c.expected);
    EXPECT_EQ(client.localPort, 0);
    // A refused start leaves the client startable.
    TunnelClient::Options brief{0, 100};
    EXPECT_TRUE(client.start("127.0.0.1", 443, id, secret, brief, error)) << error;
  }
}

TEST(TunnelClientStart, AlreadyStartedEvenAfterFinishing) {
  TunnelClient client;
  std::string error;
  const Bytes id = Random(16), secret = Random(32);
  ASSERT_TRUE(client.start("127.0.0.1", 443, id, secret, {0, 100}, error)) << error;
  EXPECT_FALSE(client.start("127.0.0.1", 443, id, secret, {0, 100}, error));
  EXPECT_EQ(error, "already started");
  ASSERT_TRUE(WaitFor([&] { return client.finished.load(); }));
  error.clear();
  EXPECT_FALSE(client.startDefault("127.0.0.1", 443, id, secret, error));
  EXPECT_EQ(error, "already started");
}

// The listener's own error comes back as it is: here socket() runs out of
// descriptors under a lowered limit.
TEST(TunnelClientStart, ListenerErrorPassesThrough) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);  // the lowest free descriptor
  ASSERT_GE(probe, 0);
  close(probe);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(probe);  // the next descriptor would be `probe`
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  TunnelClient client;
  std::string error;
  const bool ok = client.startDefault("127.0.0.1", 443, Random(16), Random(32), error);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, std::string("socket: ") + std::strerror(EMFILE));
}

// ---------------------------------------------------------------------------
// Scripted stand-ins for the hub

enum class HubScript {
  CloseAfterHello,  // a hub that does not know the ticket
  ShortThenSilent,  // part of a ServerHello, then nothing
  BadProof,         // a ServerHello that does not prove the secret
  Echo,             // the real handshake, then every record echoed
};

// Accepts on 127.0.0.1 and plays `script` on each connection, every one on a
// thread of its own. The echo buffers without limit, so it never stops
// reading while it cannot write.
class FakeHub {
 public:
  FakeHub(HubScript script, Bytes secret) : script_(script), secret_(std::move(secret)) {
    std::string error;
    EXPECT_TRUE(kx::net::Listen(listener_, "127.0.0.1", 0, error)) << error;
    port = listener_.localPort();
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~FakeHub() {
    stopping_ = true;
    acceptor_.join();
    for (auto& c : conns_) c->sock.shutdown();
    for (auto& c : conns_) {
      for (auto& t : c->threads) t.join();
    }
  }

  uint16_t port = 0;
  std::atomic<int> accepted{0};

 private:
  struct Conn {
    Socket sock;
    RecordChannel channel;
    std::mutex mutex;  // channel and queue
    std::condition_variable cv;
    std::deque<Bytes> queue;
    bool readerDone = false;
    std::vector<std::thread> threads;
  };

  void acceptLoop() {
    while (!stopping_) {
      Socket s;
      std::string error;
      if (!kx::net::AcceptWait(listener_, s, kSliceMs, error)) continue;
      auto conn = std::make_unique<Conn>();
      conn->sock.moveFrom(s);
      Conn& c = *conn;
      c.threads.emplace_back([this, &c] { serve(c); });
      conns_.push_back(std::move(conn));
      ++accepted;
    }
  }

  bool readExact(Socket& s, uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n && !stopping_) {
      if (s.waitReadable(kSliceMs) != 1) continue;
      const int r = s.recv(out + got, n - got);
      if (r <= 0) return false;
      got += size_t(r);
    }
    return got == n;
  }

  void holdUntilStopped(Socket& s) {
    char sink[256];
    while (!stopping_) {
      if (s.waitReadable(kSliceMs) == 1 && s.recv(sink, sizeof sink) <= 0) return;
    }
  }

  void serve(Conn& c) {
    std::array<uint8_t, kClientHelloSize> hello{};
    if (!readExact(c.sock, hello.data(), hello.size())) return;
    switch (script_) {
      case HubScript::CloseAfterHello:
        c.sock.shutdown();
        return;
      case HubScript::ShortThenSilent: {
        const Bytes part(50, 0x42);
        c.sock.sendAll(part.data(), part.size());
        holdUntilStopped(c.sock);
        return;
      }
      case HubScript::BadProof: {
        const Bytes garbage = Random(kServerHelloSize);
        c.sock.sendAll(garbage.data(), garbage.size());
        holdUntilStopped(c.sock);
        return;
      }
      case HubScript::Echo:
        echo(c, hello.data());
        return;
    }
  }

  void echo(Conn& c, const uint8_t* hello) {
    HandshakeServer server;
    Bytes serverHello;
    std::string error;
    if (!server.onClientHello(hello, secret_, serverHello, error)) return;
    if (!c.sock.sendAll(serverHello.data(), serverHello.size())) return;
    std::array<uint8_t, kClientFinishSize> finish{};
    HandshakeResult result;
    if (!readExact(c.sock, finish.data(), finish.size()) || !server.verifyFinish(finish.data(), result) ||
        !c.channel.init(result, true, error)) {
      return;
    }
    std::thread writer([this, &c] {
      for (;;) {
        Bytes plain;
        {
          std::unique_lock<std::mutex> lock(c.mutex);
          c.cv.wait_for(lock, std::chrono::milliseconds(kSliceMs),
                        [&] { return !c.queue.empty() || c.readerDone; });
          if (c.queue.empty()) {
            if (c.readerDone || stopping_) return;
            continue;
          }
          plain = std::move(c.queue.front());
          c.queue.pop_front();
        }
        Bytes sealed;
        {
          std::lock_guard<std::mutex> lock(c.mutex);
          c.channel.sendAll(plain.data(), plain.size(), sealed);
        }
        if (!c.sock.sendAll(sealed.data(), sealed.size())) return;
      }
    });
    std::vector<uint8_t> buffer(65536);
    while (!stopping_) {
      if (c.sock.waitReadable(kSliceMs) != 1) continue;
      const int n = c.sock.recv(buffer.data(), buffer.size());
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(c.mutex);
      const bool ok = c.channel.feed(buffer.data(), size_t(n),
                                     [&](const uint8_t* p, size_t len) { c.queue.emplace_back(p, p + len); },
                                     error);
      c.cv.notify_one();
      if (!ok) break;
    }
    {
      std::lock_guard<std::mutex> lock(c.mutex);
      c.readerDone = true;
      c.cv.notify_one();
    }
    writer.join();
    c.sock.shutdown();
  }

  const HubScript script_;
  const Bytes secret_;
  Socket listener_;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  std::vector<std::unique_ptr<Conn>> conns_;  // acceptor thread, then the destructor
};

// Each failure of the hub side ends the local connection and is kept as the
// client's last error.
TEST(TunnelClientHubFailures, LastErrorAndLog) {
  Socket dead;
  std::string error;
  ASSERT_TRUE(kx::net::Listen(dead, "127.0.0.1", 0, error));
  const uint16_t deadPort = dead.localPort();
  dead.close();
  struct Case {
    const char* name;
    std::optional<HubScript> script;  // none: nothing listens
    std::string expected;
    const char* logLine;
    int atLeastMs;
  } cases[] = {
      {"refused ticket", HubScript::CloseAfterHello, "handshake: the hub refused the ticket",
       "cloud tunnel: connection 1: the hub refused the ticket", 0},
      {"bad proof", HubScript::BadProof, "handshake: the hub did not prove the secret", nullptr, 0},
      {"no hub", std::nullopt,
       "cannot reach the hub 127.0.0.1:" + std::to_string(deadPort) + ": " + std::strerror(ECONNREFUSED),
       nullptr, 0},
      {"silent hub", HubScript::ShortThenSilent, "handshake: the hub did not answer in time", nullptr,
       kHandshakeLimitMs},
  };
  // Run side by side: the silent hub alone takes the handshake's full limit.
  std::vector<std::future<void>> runs;
  for (const Case& c : cases) {
    runs.push_back(std::async(std::launch::async, [&c, deadPort] {
      SCOPED_TRACE(c.name);
      const Bytes id = Random(16), secret = Random(32);
      std::unique_ptr<FakeHub> hub;
      if (c.script) hub = std::make_unique<FakeHub>(*c.script, secret);
      TunnelClient client;
      std::string error;
      ASSERT_TRUE(client.startDefault("127.0.0.1", hub ? hub->port : deadPort, id, secret, error));
      const int64_t start = kx::MonotonicMs();
      Socket local = ConnectLocal(client.localPort);
      EXPECT_TRUE(WaitClosed(local, kHandshakeLimitMs + kDeadlineMs));
      EXPECT_GE(kx::MonotonicMs() - start, c.atLeastMs);
      EXPECT_EQ(client.lastError(), c.expected);
      EXPECT_FALSE(client.anyConnected);
      EXPECT_TRUE(WaitFor([&] { return client.activeConnections() == 0; }));
    }));
  }
  for (auto& run : runs) run.get();
}

TEST(TunnelClientHubFailures, RefusalIsLogged) {
  const std::string dir = testing::MakeTempDir();
  LogCapture log(dir);
  const Bytes id = Random(16), secret = Random(32);
  FakeHub hub(HubScript::CloseAfterHello, secret);
  TunnelClient client;
  std::string error;
  ASSERT_TRUE(client.startDefault("127.0.0.1", hub.port, id, secret, error));
  Socket local = ConnectLocal(client.localPort);
  EXPECT_TRUE(WaitClosed(local));
  EXPECT_TRUE(log.waitFor("[WARN ] cloud tunnel: connection 1: the hub refused the ticket"));
  client.stop();
  EXPECT_TRUE(log.has("[WARN ] cloud tunnel: handshake: the hub refused the ticket (1 connection(s), 0 bytes up, 0 down)"));
  std::filesystem::remove_all(dir);
}

// stop() during a handshake with a hub that never answers returns within a
// slice, not after the handshake's limit.
TEST(TunnelClientHubFailures, StopCutsAHandshakeShort) {
  const Bytes id = Random(16), secret = Random(32);
  FakeHub hub(HubScript::ShortThenSilent, secret);
  TunnelClient client;
  std::string error;
  ASSERT_TRUE(client.startDefault("127.0.0.1", hub.port, id, secret, error));
  Socket local = ConnectLocal(client.localPort);
  ASSERT_TRUE(WaitFor([&] { return hub.accepted.load() == 1; }));
  const int64_t start = kx::MonotonicMs();
  client.stop();
  EXPECT_LT(kx::MonotonicMs() - start, kHandshakeLimitMs);
  EXPECT_TRUE(client.finished);
  EXPECT_EQ(client.lastError(), "stopped");
  EXPECT_TRUE(WaitClosed(local));
}

// A hub address that never answers a connect: a listener with backlog 0
// whose queue one completed connection fills, so later SYNs go unanswered.
// `full` is false where the kernel accepts past it.
struct UnansweringHub {
  UnansweringHub() {
    const int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    listener = Socket(raw);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (raw < 0 || ::bind(raw, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(raw, 0) != 0 || ::getsockname(raw, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port = ntohs(address.sin_port);
    std::string error;
    if (!kx::net::ConnectHost(filler, "127.0.0.1", port, kDeadlineMs, error)) return;
    Socket probe;
    full = !kx::net::ConnectHost(probe, "127.0.0.1", port, 200, error) && error == "connection timed out";
  }

  Socket listener, filler;
  uint16_t port = 0;
  bool full = false;
};

// stop() while a pipe is still connecting to a hub that does not answer
// returns within a slice or so, not after the 10 s connect limit, and the
// connect cut short is recorded as "stopped".
TEST(TunnelClientHubFailures, StopCutsAConnectShort) {
  UnansweringHub hub;
  if (!hub.full) GTEST_SKIP() << "this kernel accepted past a backlog of 0";
  constexpr int kGenerousMs = 5000;  // half the connect limit: cut short, not waited out
  const int delaysMs[] = {0, 600};   // at the connect's start, and well into it
  for (const int delayMs : delaysMs) {
    SCOPED_TRACE(delayMs);
    TunnelClient client;
    std::string error;
    ASSERT_TRUE(client.startDefault("127.0.0.1", hub.port, Random(16), Random(32), error)) << error;
    Socket local = ConnectLocal(client.localPort);
    ASSERT_TRUE(WaitFor([&] { return client.connections.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    EXPECT_EQ(client.lastError(), "") << "the connect ended before stop";
    const int64_t start = kx::MonotonicMs();
    client.stop();
    EXPECT_LT(kx::MonotonicMs() - start, kGenerousMs);
    EXPECT_TRUE(client.finished);
    EXPECT_EQ(client.lastError(), "stopped");
    EXPECT_FALSE(client.anyConnected);
    EXPECT_TRUE(WaitClosed(local));
  }
}

// A local program that writes everything before it reads anything: the
// tunnel must keep taking its bytes while the way back is full.
TEST(TunnelClientPipe, WriterThatDoesNotReadCannotDeadlock) {
  const Bytes id = Random(16), secret = Random(32);
  FakeHub hub(HubScript::Echo, secret);
  TunnelClient client;
  std::string error;
  ASSERT_TRUE(client.startDefault("127.0.0.1", hub.port, id, secret, error));

  // Small local buffers, so the way back fills long before the writing ends.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  Socket local(fd);
  const int small = 65536;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const timeval limit{20, 0};  // a deadlocked tunnel fails the send instead of hanging
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(client.localPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

  const Bytes data = Random(size_t(24) << 20);
  ASSERT_TRUE(local.sendAll(data.data(), data.size())) << "the tunnel stopped reading";
  EXPECT_TRUE(ReadExact(local, data.size(), kBulkDeadlineMs) == data);
  local.close();
  ASSERT_TRUE(WaitFor([&] { return client.activeConnections() == 0; }));
  EXPECT_EQ(client.bytesUp.load(), data.size());
  EXPECT_EQ(client.bytesDown.load(), data.size());
  EXPECT_EQ(client.lastError(), "");
}

// ---------------------------------------------------------------------------
// Through a real hub to the fake gate, which echoes every stream

class TunnelThroughHub : public ::testing::Test {
 protected:
  void SetUp() override {
    hub.start();
    if (HasFatalFailure()) return;
    gate = std::make_unique<FakeGate>(hub.port());
    const kx::json::Value minted = hub.hub.command(JsonObject({{"cmd", "code"}, {"label", "tunnel"}}));
    kx::json::Value reply;
    std::string error;
    ASSERT_TRUE(gate->claim(minted.get("code").asString(), reply, error)) << error;
    ASSERT_TRUE(gate->connectAndLink(error)) << error;
    // The gate announces the ticket as it would hand it to its holder.
    const Bytes id = Random(16), secret = Random(32);
    gate->send(JsonObject({{"t", "ticket"},
                           {"id", kx::HexEncode(id, false)},
                           {"secret", kx::HexEncode(secret, false)},
                           {"expiresAt", kx::NowUnix() + 60}}));
    ASSERT_TRUE(WaitFor([&] {
      return hub.hub.command(JsonObject({{"cmd", "status"}})).get("tickets").size() == 1;
    }));
    const kx::json::Value json = JsonObject({{"id", kx::Base64UrlEncode(id)},
                                             {"secret", kx::HexEncode(secret, false)},
                                             {"host", "127.0.0.1"},
                                             {"port", int64_t(hub.port())}});
    ASSERT_TRUE(ParseTunnelTicket(json, ticket));
  }

  bool start(TunnelClient& client, int32_t lifetimeMs = 60000) {
    std::string error;
    const bool ok = client.start(ticket.host, ticket.port, ticket.id, ticket.secret,
                                 {lifetimeMs, 10000}, error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }

  TestHub hub;
  LogCapture log{hub.dir};
  std::unique_ptr<FakeGate> gate;
  TunnelTicket ticket;
};

TEST_F(TunnelThroughHub, BytesEchoedBothWaysWithCountersAndLog) {
  TunnelClient client;
  int finishedCalls = 0;
  client.onFinished = [&] { ++finishedCalls; };
  ASSERT_TRUE(start(client));
  const uint16_t port = client.localPort;
  EXPECT_TRUE(log.has("[INFO ] cloud tunnel: listening on 127.0.0.1:" + std::to_string(port) +
                      " for 127.0.0.1:" + std::to_string(hub.port()) + " (60 s, up to 4 connections)"));

  // Two programs at once, one sending more than a record and a window.
  Socket first = ConnectLocal(port), second = ConnectLocal(port);
  const Bytes big = Random(300000), small = Random(5);
  auto bigEcho = std::async(std::launch::async, [&] { return Echoes(first, big); });
  EXPECT_TRUE(Echoes(second, small));
  EXPECT_TRUE(bigEcho.get());
  EXPECT_TRUE(client.anyConnected);
  EXPECT_EQ(client.activeConnections(), 2u);
  EXPECT_TRUE(log.has("cloud tunnel: connection 1 established with 127.0.0.1:" + std::to_string(hub.port())));
  EXPECT_TRUE(log.has("[INFO ] cloud tunnel: connection 2 from 127.0.0.1:"));
  // The gate saw tunnel streams opened with the ticket's id.
  const std::vector<OpenRequest> opened = gate->streamSnapshot();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].extra, ticket.id);

  second.close();
  first.close();
  ASSERT_TRUE(WaitFor([&] { return client.activeConnections() == 0; }));
  EXPECT_TRUE(log.waitFor("[INFO ] cloud tunnel: connection 1 closed (300000 bytes up, 300000 down)"));
  EXPECT_EQ(client.bytesUp.load(), big.size() + small.size());
  EXPECT_EQ(client.bytesDown.load(), big.size() + small.size());
  EXPECT_EQ(client.connections.load(), 2u);

  client.stop();
  EXPECT_TRUE(client.finished);
  EXPECT_EQ(finishedCalls, 1);
  EXPECT_EQ(client.lastError(), "");
  EXPECT_TRUE(log.has("[INFO ] cloud tunnel: closed after 2 connection(s) (300005 bytes up, 300005 down)"));
  // The listener is gone with the client.
  Socket late;
  std::string error;
  EXPECT_FALSE(kx::net::ConnectHost(late, "127.0.0.1", port, kDeadlineMs, error));
}

TEST_F(TunnelThroughHub, FifthConnectionRefusedEvenAfterTheFirstFourEnded) {
  TunnelClient client;
  ASSERT_TRUE(start(client));
  for (int i = 1; i <= kTunnelMaxConnections; ++i) {
    SCOPED_TRACE(i);
    Socket local = ConnectLocal(client.localPort);
    EXPECT_TRUE(Echoes(local, Random(100)));
    local.close();
    ASSERT_TRUE(WaitFor([&] { return client.activeConnections() == 0; }));
  }
  Socket fifth = ConnectLocal(client.localPort);
  const std::string from = "127.0.0.1:" + std::to_string(fifth.localPort());
  EXPECT_TRUE(WaitClosed(fifth));
  EXPECT_TRUE(log.waitFor("[WARN ] cloud tunnel: connection from " + from +
                          " refused - the ticket allows 4 and all were used"));
  EXPECT_EQ(client.connections.load(), 4u);
  EXPECT_EQ(gate->streamSnapshot().size(), 4u);  // the fifth never reached the hub
}

// The lifetime closes the listener but lets a connection it admitted go on;
// the client finishes when that connection ends.
TEST_F(TunnelThroughHub, LifetimeEndsListeningNotOpenConnections) {
  TunnelClient client;
  ASSERT_TRUE(start(client, 400));
  const uint16_t port = client.localPort;
  Socket local = ConnectLocal(port);
  EXPECT_TRUE(Echoes(local, Random(64)));
  EXPECT_TRUE(log.waitFor("[INFO ] cloud tunnel: the ticket's lifetime is over; the local port " +
                          std::to_string(port) + " takes no new connections"));
  Socket late;
  std::string error;
  EXPECT_FALSE(kx::net::ConnectHost(late, "127.0.0.1", port, kDeadlineMs, error));
  EXPECT_EQ(error, std::strerror(ECONNREFUSED));
  EXPECT_TRUE(Echoes(local, Random(64)));
  EXPECT_FALSE(client.finished);
  local.close();
  EXPECT_TRUE(WaitFor([&] { return client.finished.load(); }));
  EXPECT_EQ(client.lastError(), "");
  EXPECT_TRUE(log.has("cloud tunnel: closed after 1 connection(s) (128 bytes up, 128 down)"));
}

// ---------------------------------------------------------------------------
// Life cycle without a hub

TEST(TunnelClientLife, NothingConnectedInTime) {
  const std::string dir = testing::MakeTempDir();
  LogCapture log(dir);
  TunnelClient client;
  std::string error;
  const Bytes secret = Random(32);
  ASSERT_TRUE(client.start("127.0.0.1", 443, Random(16), secret, {200, 100}, error));
  const int64_t start = kx::MonotonicMs();
  ASSERT_TRUE(WaitFor([&] { return client.finished.load(); }));
  EXPECT_GE(kx::MonotonicMs() - start, 150);  // not before the lifetime (less a clock tick)
  EXPECT_EQ(client.lastError(), "nothing connected to the local port in time");
  EXPECT_TRUE(log.has("[WARN ] cloud tunnel: nothing connected to the local port in time "
                      "(0 connection(s), 0 bytes up, 0 down)"));
  std::filesystem::remove_all(dir);
}

TEST(TunnelClientLife, StopFromOnFinishedDetaches) {
  TunnelClient client;
  std::atomic<int> calls{0};
  client.onFinished = [&] {
    client.stop();  // on the run thread: must not join itself
    ++calls;
  };
  std::string error;
  ASSERT_TRUE(client.start("127.0.0.1", 443, Random(16), Random(32), {0, 100}, error));
  ASSERT_TRUE(WaitFor([&] { return calls.load() == 1; }));
  client.stop();  // nothing left to join
  EXPECT_EQ(calls.load(), 1);
}

TEST(TunnelClientLife, OwnerDeletesFromOnFinished) {
  auto owner = std::make_unique<TunnelClient>();
  std::atomic<bool> deleted{false};
  owner->onFinished = [&] {
    owner.reset();  // the destructor runs on the run thread
    deleted = true;
  };
  std::string error;
  ASSERT_TRUE(owner->start("127.0.0.1", 443, Random(16), Random(32), {0, 100}, error));
  EXPECT_TRUE(WaitFor([&] { return deleted.load(); }));
}

TEST(TunnelClientLife, ConcurrentStopsEndOnce) {
  TunnelClient client;
  std::atomic<int> calls{0};
  client.onFinished = [&] { ++calls; };
  std::string error;
  ASSERT_TRUE(client.startDefault("127.0.0.1", 443, Random(16), Random(32), error));
  Socket local = ConnectLocal(client.localPort);  // a pipe to cut short too
  std::thread a([&] { client.stop(); });
  std::thread b([&] { client.stop(); });
  a.join();
  b.join();
  EXPECT_TRUE(WaitFor([&] { return client.finished.load(); }));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(WaitClosed(local));
}

TEST(TunnelClientLife, DestructorStopsAnOpenTunnel) {
  const Bytes secret = Random(32);
  FakeHub hub(HubScript::Echo, secret);
  Socket local;
  {
    TunnelClient client;
    std::string error;
    ASSERT_TRUE(client.startDefault("127.0.0.1", hub.port, Random(16), secret, error));
    local = ConnectLocal(client.localPort);
    EXPECT_TRUE(Echoes(local, Random(10)));
  }
  EXPECT_TRUE(WaitClosed(local));
}

}  // namespace
}  // namespace kx::cloud
