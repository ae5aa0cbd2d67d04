// Streams over a gate link under credit windows, on a hub over loopback:
// client bytes wait for the gate's credit, a slow client stops the grants,
// an overrun costs only its stream, and both ends' last bytes arrive.

#include <algorithm>
#include <memory>

#include "cloud/hub/test_util.h"
#include "cloud/link/tls_hello.h"

namespace kx::cloud {
namespace {

using namespace testing;

constexpr uint32_t kWindow = 262144;
static_assert(kMaxDataPayload == 16379);

Bytes Pattern(size_t from, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t((from + i) * 131 >> 3);
  return b;
}

// Sends the gate's ping; true when the very next frame is the pong, so the
// hub queued nothing for the gate while it handled what came before.
bool NextIsPong(LinkPeer& g) {
  kx::json::Value ping;
  ping.set("t", "ping");
  g.sendControl(ping);
  auto f = g.nextFrame();
  return f && f->type == FrameType::Control && f->control().get("t").asString() == "pong";
}

// A gate with one routed TLS client; the Open and the hello are consumed.
struct Routed {
  std::unique_ptr<Client> client;
  uint32_t streamId = 0;
  size_t helloBytes = 0;
};

Routed Route(TestHub& t, LinkPeer& g, const GateRecord& gate, int receiveBuffer = 0) {
  Routed r;
  r.client = std::make_unique<Client>(t.port(), "127.0.0.1", receiveBuffer);
  Bytes hello = ClientHello(gate.id + "." + kSuffix);
  r.helloBytes = hello.size();
  r.client->write(hello);
  auto open = g.nextFrame();
  EXPECT_TRUE(open && open->type == FrameType::Open);
  if (!open) return r;
  r.streamId = open->streamId;
  size_t got = 0;
  while (got < hello.size()) {
    auto f = g.nextFrame();
    EXPECT_TRUE(f && f->type == FrameType::Data);
    if (!f) break;
    got += f->payload.size();
  }
  return r;
}

// The hub's connection of a client, null once reaped. Caller holds the
// hub's lock.
Hub::Conn* ClientConn(Hub& hub, const Client& client) {
  for (const auto& [fd, conn] : hub.conns) {
    if (conn->peer == client.peer()) return conn.get();
  }
  return nullptr;
}

class HubStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    gate = MakeGate(1);
    WriteGates(t.dir, {gate});
  }
  void startAndLink() {
    t.start();
    ASSERT_EQ(g().linkAndHello(gate).get("t").asString(), "welcome");
  }
  LinkPeer& g() {
    if (!peer) peer = std::make_unique<LinkPeer>(t.port());
    return *peer;
  }
  // The gate sends pattern bytes on the stream as its credit allows until
  // no grant comes for quietMs (the hub holds back) or `cap` bytes went.
  size_t sendUntilStalled(uint32_t streamId, size_t cap, int quietMs = 300) {
    uint64_t credit = kWindow;
    size_t sent = 0;
    while (sent < cap) {
      while (credit > 0 && sent < cap) {
        size_t n = std::min<size_t>({kMaxDataPayload, size_t(credit), cap - sent});
        g().sendData(streamId, Pattern(sent, n));
        sent += n;
        credit -= n;
      }
      auto f = g().nextFrame(quietMs);
      if (!f) break;
      if (f->type == FrameType::Window && f->streamId == streamId) {
        uint32_t inc = 0;
        ReadWindowCredit(f->payload.data(), f->payload.size(), inc);
        credit += inc;
      }
    }
    return sent;
  }

  TestHub t;
  GateRecord gate;
  std::unique_ptr<LinkPeer> peer;
};

TEST_F(HubStreams, ClientBytesWaitForTheGatesCredit) {
  startAndLink();
  Routed r = Route(t, g(), gate);
  const size_t total = 1 << 20;
  Bytes body = Pattern(0, total);
  std::thread writer([&] { r.client->write(body); });

  // Without a grant the gate receives exactly its initial window, in
  // frames that each fit one record.
  Bytes got;
  while (got.size() + r.helloBytes < kWindow) {
    auto f = g().nextFrame();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->type, FrameType::Data);
    ASSERT_LE(f->payload.size(), kMaxDataPayload);
    got.insert(got.end(), f->payload.begin(), f->payload.end());
  }
  EXPECT_EQ(got.size() + r.helloBytes, kWindow);
  EXPECT_FALSE(g().nextFrame(200)) << "data beyond the window";

  g().sendWindow(r.streamId, total);
  while (got.size() < total) {
    auto f = g().nextFrame();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->type, FrameType::Data);
    got.insert(got.end(), f->payload.begin(), f->payload.end());
  }
  writer.join();
  EXPECT_EQ(got, body);
  EXPECT_EQ(t.counters().bytesToGates, total + r.helloBytes);
}

// A client held back because its bytes wait for credit is read again as soon
// as credit comes, not at the next timer pass: with the timer pass off, a
// client left out of the wait set would stall for good.
TEST_F(HubStreams, HeldBackClientReadsOnAsSoonAsCreditComes) {
  t.hub.timerEveryMs = 3600000;
  startAndLink();
  Routed r = Route(t, g(), gate);
  const size_t total = 4 << 20;
  Bytes body = Pattern(0, total);
  std::thread writer([&] { r.client->write(body); });
  Bytes got;
  uint64_t granted = kWindow - r.helloBytes;
  while (got.size() < total) {
    auto f = g().nextFrame(5000);
    if (!f || f->type != FrameType::Data) {
      ADD_FAILURE() << "stalled after " << got.size() << " bytes";
      break;
    }
    got.insert(got.end(), f->payload.begin(), f->payload.end());
    // Grant only once the window is used up, so the client is held back
    // each time.
    if (got.size() == granted && granted < total) {
      g().sendWindow(r.streamId, 1 << 20);
      granted += 1 << 20;
    }
  }
  if (got.size() < total) r.client->shutdownWrite();  // lets the writer end
  writer.join();
  EXPECT_EQ(got, body);
}

TEST_F(HubStreams, SlowClientStopsGrantsUntilItReads) {
  startAndLink();
  Routed r = Route(t, g(), gate, 4096);
  // Were grants not tied to the client's backlog, the gate could push all
  // of this into the hub's memory.
  const size_t cap = 64u << 20;
  size_t sent = sendUntilStalled(r.streamId, cap);
  EXPECT_LT(sent, 16u << 20);
  EXPECT_GE(sent, size_t(kWindow));

  // The client reads: everything arrives in order and grants resume.
  r.client->growReceiveBuffer();
  Bytes got = r.client->readExact(sent);
  ASSERT_EQ(got.size(), sent) << "hub took " << t.counters().bytesFromGates;
  EXPECT_EQ(got, Pattern(0, sent));
  auto window = g().nextFrame();
  ASSERT_TRUE(window);
  EXPECT_EQ(window->type, FrameType::Window);
}

TEST_F(HubStreams, OverrunClosesOnlyThatStream) {
  LogCapture log(t.dir);
  startAndLink();
  Routed slow = Route(t, g(), gate, 4096);
  Routed fine = Route(t, g(), gate);
  // A gate that ignores the window on the slow client's stream.
  for (size_t sent = 0; sent < (16u << 20); sent += kMaxDataPayload) {
    g().sendData(slow.streamId, Pattern(sent, kMaxDataPayload));
  }
  bool closed = false;
  while (auto f = g().nextFrame()) {
    if (f->type == FrameType::Close && f->streamId == slow.streamId) {
      EXPECT_EQ(f->payload, Bytes{2});
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(log.waitFor("gate " + gate.id + " overran the window on stream " +
                          std::to_string(slow.streamId)));
  // The other stream and the link carry on.
  Bytes hi = {'s', 't', 'i', 'l', 'l'};
  g().sendData(fine.streamId, hi);
  EXPECT_EQ(fine.client->readExact(hi.size()), hi);
}

TEST_F(HubStreams, ClientsLastBytesReachTheGateAfterItEnded) {
  LogCapture log(t.dir);
  startAndLink();
  Routed r = Route(t, g(), gate);
  // More than the window, less than the window plus the hub's buffer, so
  // the hub has read all of it and the end while some still waits.
  const size_t total = 300000;
  Bytes body = Pattern(0, total);
  ASSERT_TRUE(r.client->write(body));
  r.client->closeNow();
  ASSERT_TRUE(log.waitFor("stream " + std::to_string(r.streamId) + ": client ended (peer closed), "));

  Bytes got;
  while (got.size() + r.helloBytes < kWindow) {
    auto f = g().nextFrame();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->type, FrameType::Data);
    got.insert(got.end(), f->payload.begin(), f->payload.end());
  }
  g().sendWindow(r.streamId, kWindow);
  GotFrame last;
  while (true) {
    auto f = g().nextFrame();
    ASSERT_TRUE(f);
    if (f->type != FrameType::Data) {
      last = *f;
      break;
    }
    got.insert(got.end(), f->payload.begin(), f->payload.end());
  }
  EXPECT_EQ(got, body);
  EXPECT_EQ(last.type, FrameType::Close);
  EXPECT_EQ(last.payload, Bytes{0});
  EXPECT_EQ(t.hub.snapshot().streams, 0u);
}

TEST_F(HubStreams, EndedClientsBytesAreGivenUpWhenTheGateGrantsNothing) {
  t.hub.drainLimitMs = 300;
  t.hub.timerEveryMs = 20;
  LogCapture log(t.dir);
  startAndLink();
  Routed r = Route(t, g(), gate);
  const std::string stream = "stream " + std::to_string(r.streamId);
  // More than the window, so some bytes wait for credit when the client ends.
  const size_t total = 300000;
  ASSERT_TRUE(r.client->write(Pattern(0, total)));
  const int64_t ended = NowMs();
  r.client->closeNow();
  ASSERT_TRUE(log.waitFor(stream + ": client ended (peer closed), "));

  // The gate takes its window and never grants more: the hub gives the
  // held bytes up and tells the gate the client side ended.
  size_t got = r.helloBytes;
  auto f = g().nextFrame();
  for (; f && f->type == FrameType::Data; f = g().nextFrame()) got += f->payload.size();
  ASSERT_TRUE(f);
  EXPECT_EQ(got, kWindow);
  EXPECT_EQ(f->type, FrameType::Close);
  EXPECT_EQ(f->streamId, r.streamId);
  EXPECT_EQ(f->payload, Bytes{0});
  EXPECT_GE(NowMs() - ended, t.hub.drainLimitMs) << "given up before the limit";
  EXPECT_TRUE(log.has(stream + ": " + std::to_string(total + r.helloBytes - kWindow) +
                      " client bytes not taken by the gate in time"));

  // A late grant finds no stream: nothing more is sent, and nothing is held.
  g().sendWindow(r.streamId, kWindow);
  EXPECT_TRUE(NextIsPong(g()));
  EXPECT_EQ(t.hub.snapshot().streams, 0u);
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(t.hub.lock);
    return t.hub.tails.empty();
  }));
}

// Whether the gate closes the stream or its link is lost, the client gets
// every byte the gate sent, then the end: at once when it keeps up, after
// the hub's held output when it reads slowly.
TEST_F(HubStreams, GatesLastBytesReachTheClientBeforeTheEnd) {
  struct Case {
    const char* how;
    bool slowClient;
    bool dropLink;
  } cases[] = {
      {"fast client, Close frame", false, false},
      {"fast client, link lost", false, true},
      {"slow client, Close frame", true, false},
      {"slow client, link lost", true, true},
  };
  t.start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    LinkPeer gp(t.port());
    ASSERT_EQ(gp.linkAndHello(gate).get("t").asString(), "welcome");
    Routed r = Route(t, gp, gate, c.slowClient ? 4096 : 0);
    Bytes body;
    if (c.slowClient) {
      // The gate sends as its credit allows until the hub holds output for
      // the client, judged on the hub's state (a pause in grants alone may
      // be a busy machine). Well beyond what the kernel could still take
      // from the hub while the client reads nothing, so it stays held.
      const size_t kHeld = 65536;
      auto held = [&] {
        std::lock_guard<std::mutex> lock(t.hub.lock);
        Hub::Conn* conn = ClientConn(t.hub, *r.client);
        return conn && !conn->closed ? conn->unsent() : 0;
      };
      const size_t cap = 64u << 20;
      uint64_t credit = kWindow;
      const int64_t end = NowMs() + kDeadlineMs;
      while (held() < kHeld && body.size() < cap && NowMs() < end) {
        while (credit > 0 && body.size() < cap) {
          size_t n = std::min<size_t>({kMaxDataPayload, size_t(credit), cap - body.size()});
          Bytes part = Pattern(body.size(), n);
          gp.sendData(r.streamId, part);
          body.insert(body.end(), part.begin(), part.end());
          credit -= n;
        }
        auto f = gp.nextFrame(20);
        if (f && f->type == FrameType::Window && f->streamId == r.streamId) {
          uint32_t inc = 0;
          ReadWindowCredit(f->payload.data(), f->payload.size(), inc);
          credit += inc;
        }
      }
      ASSERT_GE(held(), kHeld) << "output held for the client after " << body.size() << " bytes";
    } else {
      body = Pattern(7, 200000);
      for (size_t off = 0; off < body.size(); off += kMaxDataPayload) {
        size_t n = std::min(kMaxDataPayload, body.size() - off);
        gp.sendData(r.streamId, Bytes(body.begin() + ptrdiff_t(off), body.begin() + ptrdiff_t(off + n)));
      }
    }
    if (c.dropLink) {
      gp.tcp.shutdownWrite();
    } else {
      gp.sendFrame(r.streamId, FrameType::Close, U8Payload(1));
    }
    if (c.slowClient) {
      // The client reads on only once the hub has ended its stream, so the
      // end finds the output still held.
      EXPECT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(t.hub.lock);
        Hub::Conn* conn = ClientConn(t.hub, *r.client);
        return !conn || conn->closed || conn->draining;
      }));
      r.client->growReceiveBuffer();
    }
    // Exactly the bytes sent, in order, then the end.
    Bytes got = r.client->readExact(body.size() + 1);
    EXPECT_EQ(got.size(), body.size());
    const auto first = std::mismatch(got.begin(), got.end(), body.begin(), body.end()).first;
    EXPECT_TRUE(got == body) << "first byte wrong or missing: " << first - got.begin();
    EXPECT_TRUE(r.client->closed);
  }
}

TEST_F(HubStreams, StreamsEndWhenTheirLinkIsLost) {
  struct Case {
    const char* how;
    bool replaced;
  } cases[] = {{"the gate hangs up", false}, {"a second link replaces it", true}};
  LogCapture log(t.dir);
  t.start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    LinkPeer gp(t.port());
    ASSERT_EQ(gp.linkAndHello(gate).get("t").asString(), "welcome");
    Routed r = Route(t, gp, gate);
    std::unique_ptr<LinkPeer> successor;
    if (c.replaced) {
      successor = std::make_unique<LinkPeer>(t.port());
      ASSERT_TRUE(successor->link(gate));
    } else {
      gp.tcp.closeNow();
    }
    EXPECT_TRUE(r.client->waitClosed());
    EXPECT_TRUE(log.waitFor("https from " + r.client->peer() + " closed: gate link lost"));
  }
}

TEST_F(HubStreams, ClientThatNeverReadsIsDroppedAfterTheDrainLimit) {
  t.hub.drainLimitMs = 300;
  t.hub.timerEveryMs = 20;
  LogCapture log(t.dir);
  startAndLink();
  Routed r = Route(t, g(), gate, 4096);
  sendUntilStalled(r.streamId, 64u << 20);
  g().sendFrame(r.streamId, FrameType::Close, U8Payload(0));
  EXPECT_TRUE(log.waitFor("https from " + r.client->peer() + " closed: tail not drained in time"));
}

TEST_F(HubStreams, AWindowOfZeroGrantsNothing) {
  startAndLink();
  Routed r = Route(t, g(), gate);
  ASSERT_TRUE(r.client->write(Pattern(0, kWindow - r.helloBytes + 1500)));
  size_t got = r.helloBytes;
  while (got < kWindow) {
    auto f = g().nextFrame();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->type, FrameType::Data);
    got += f->payload.size();
  }
  // Not malformed, so the link stays; and it grants no byte.
  g().sendWindow(r.streamId, 0);
  EXPECT_TRUE(NextIsPong(g())) << "data after a window of 0";
  g().sendWindow(r.streamId, 1000);
  size_t more = 0;
  while (more < 1000) {
    auto f = g().nextFrame();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->type, FrameType::Data);
    more += f->payload.size();
  }
  EXPECT_EQ(more, 1000u);
  EXPECT_TRUE(NextIsPong(g())) << "more than granted";
}

TEST_F(HubStreams, SendCreditStopsAtItsCap) {
  constexpr uint32_t kCap = 67108864;
  constexpr uint32_t kLargest = 0xffffffff;
  startAndLink();
  // The credit a fresh stream has left once the client's hello went out.
  const uint32_t base = kWindow - uint32_t(ClientHello(gate.id + "." + kSuffix).size());
  struct Case {
    const char* what;
    std::vector<uint32_t> increments;
    uint32_t want;
  } cases[] = {
      {"nothing", {0}, base},
      {"below the cap", {1000}, base + 1000},
      {"exactly to the cap", {kCap - base}, kCap},
      {"one past the cap", {kCap - base + 1}, kCap},
      {"the largest increment", {kLargest}, kCap},
      // Two large grants must not wrap around 32 bits below the cap.
      {"twice the largest increment", {kLargest, kLargest}, kCap},
      {"past the cap in small steps", {kCap / 2, kCap / 2, 1}, kCap},
  };
  // Each case on a stream of its own; all stay open, so no Close frame
  // comes between one case's frames and the next.
  std::vector<Routed> routed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Routed& r = routed.emplace_back(Route(t, g(), gate));
    for (uint32_t inc : c.increments) g().sendWindow(r.streamId, inc);
    ASSERT_TRUE(NextIsPong(g()));
    std::lock_guard<std::mutex> lock(t.hub.lock);
    Hub::Conn* link = t.hub.liveLink(gate.id);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->link->streams.at(r.streamId)->sendCredit, c.want);
  }
}

TEST_F(HubStreams, LinkProtocolFaultsCloseTheLink) {
  LogCapture log(t.dir);
  t.start();
  auto controlOn = [](uint32_t stream) {
    Bytes payload;
    AppendVarint(payload, 2);
    payload.push_back('{');
    payload.push_back('}');
    Bytes frame;
    AppendFrame(frame, stream, FrameType::Control, payload.data(), payload.size());
    return frame;
  };
  auto openFrame = [] {
    OpenRequest req;
    req.clientAddress = "1.2.3.4";
    Bytes payload = EncodeOpenPayload(req);
    Bytes frame;
    AppendFrame(frame, 2, FrameType::Open, payload.data(), payload.size());
    return frame;
  };
  struct Case {
    const char* fault;
    Bytes plaintext;
    std::string reason;
  } cases[] = {
      {"a gate opens a stream", openFrame(), "a gate must not open streams"},
      {"control off stream 0", controlOn(5), "control frame off stream 0"},
      {"stray bytes", Bytes{1, 2, 3}, "malformed frames"},
      {"control that is not JSON", controlOn(0), ""},
  };
  // "{}" is JSON: make the last one a text that is not.
  cases[3].plaintext[cases[3].plaintext.size() - 1] = '[';
  cases[3].reason = "control is not JSON";
  for (const Case& c : cases) {
    LinkPeer p(t.port());
    ASSERT_TRUE(p.link(gate));
    p.tcp.write(p.seal(c.plaintext));
    EXPECT_TRUE(p.tcp.waitClosed()) << c.fault;
    EXPECT_TRUE(log.waitFor("link from " + p.tcp.peer() + " closed: " + c.reason)) << c.fault;
  }
}

}  // namespace
}  // namespace kx::cloud
