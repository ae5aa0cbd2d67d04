// TLS clients routed by server name to linked gates, and every refusal of
// the first bytes, on a hub over loopback.

#include "cloud/hub/test_util.h"
#include "cloud/link/tls_hello.h"

namespace kx::cloud {
namespace {

using namespace testing;

// The server name a client sends to reach a gate: its id, a dot, then kSuffix.
std::string HostOf(const GateRecord& g) { return g.id + "." + kSuffix; }

TEST(HubRouting, ClientHelloInPiecesReachesTheGateAsSentAndBytesFlowBothWays) {
  TestHub t;
  GateRecord gate = MakeGate(1);
  WriteGates(t.dir, {gate});
  LogCapture log(t.dir);
  t.start();
  LinkPeer g(t.port());
  ASSERT_EQ(g.linkAndHello(gate).get("t").asString(), "welcome") << g.error;

  // A large hello, written in pieces so the hub reads it in several parts,
  // followed by the first application bytes.
  Bytes hello = ClientHello(HostOf(gate), 1440);
  Bytes sent = hello;
  // A TLS application-data record header (type 23, record version 3.3, length 2) followed by the
  // two bytes "hi".
  sent.insert(sent.end(), {23, 3, 3, 0, 2, 'h', 'i'});
  Client c(t.port());
  // Writes of at most 300 bytes; the last one takes only the remainder, sent.size() - off.
  for (size_t off = 0; off < sent.size(); off += 300) {
    size_t n = std::min<size_t>(300, sent.size() - off);
    ASSERT_TRUE(c.write(sent.data() + off, n));
  }

  auto open = g.nextFrame();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->type, FrameType::Open);
  // The first stream the hub opens is 1; the stream-limit test shows the next one is 3.
  EXPECT_EQ(open->streamId, 1u);
  OpenRequest req;
  ASSERT_TRUE(ParseOpenPayload(open->payload.data(), open->payload.size(), req));
  EXPECT_EQ(req.kind, StreamKind::Https);
  EXPECT_EQ(req.clientAddress, "127.0.0.1");
  EXPECT_EQ(req.clientPort, c.localPort());
  // The Open request's extra field carries the server name the hub routed on.
  EXPECT_EQ(std::string(req.extra.begin(), req.extra.end()), HostOf(gate));

  Bytes got;
  // The hello is forwarded as data along with the application bytes, so the gate must receive all
  // of sent, in frames of any size.
  while (got.size() < sent.size()) {
    auto f = g.nextFrame();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->type, FrameType::Data);
    ASSERT_EQ(f->streamId, 1u);
    got.insert(got.end(), f->payload.begin(), f->payload.end());
  }
  EXPECT_EQ(got, sent);
  EXPECT_TRUE(log.has("https from " + c.peer() + " -> gate " + gate.id + ", stream 1"));

  Bytes answer = {22, 3, 3, 0, 1, 2};
  g.sendData(1, answer);
  EXPECT_EQ(c.readExact(answer.size()), answer);
  // The client took everything at once, so even a small amount is granted.
  auto window = g.nextFrame();
  ASSERT_TRUE(window);
  EXPECT_EQ(window->type, FrameType::Window);
  EXPECT_EQ(window->payload, U32Payload(uint32_t(answer.size())));

  HubCounters k = t.counters();
  EXPECT_EQ(k.tlsRouted, 1u);
  EXPECT_EQ(k.streams, 1u);
  // Bytes to gates count the whole of sent, hello included.
  EXPECT_EQ(k.bytesToGates, sent.size());
  EXPECT_EQ(k.bytesFromGates, answer.size());

  // The client ends: the gate is told with Close 0.
  c.closeNow();
  auto close = g.nextFrame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->type, FrameType::Close);
  EXPECT_EQ(close->streamId, 1u);
  // A single byte 0 in the Close payload marks the client's ordinary end.
  EXPECT_EQ(close->payload, Bytes{0});
}

// Upper-cases every character, hex digits of the id and suffix alike.
TEST(HubRouting, NameMatchIgnoresCaseOfDigitsAndSuffix) {
  TestHub t;
  GateRecord gate = MakeGate(2);
  WriteGates(t.dir, {gate});
  t.start();
  LinkPeer g(t.port());
  ASSERT_EQ(g.linkAndHello(gate).get("t").asString(), "welcome");
  std::string upper = gate.id + "." + kSuffix;
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  Client c(t.port());
  c.write(ClientHello(upper));
  auto open = g.nextFrame();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->type, FrameType::Open);
  EXPECT_EQ(t.counters().tlsRouted, 1u);
}

TEST(HubRouting, RefusesEveryUnroutableStartWithItsCounterAndText) {
  TestHub t;
  GateRecord linked = MakeGate(3), silent = MakeGate(4), offline = MakeGate(5);
  WriteGates(t.dir, {linked, silent, offline});
  LogCapture log(t.dir);
  t.start();
  LinkPeer g(t.port());
  ASSERT_EQ(g.linkAndHello(linked).get("t").asString(), "welcome");
  // A link that has not said hello is not live.
  LinkPeer quiet(t.port());
  // link without linkAndHello; waiting for the log line makes sure the hub has registered this
  // link before the cases run.
  ASSERT_TRUE(quiet.link(silent));
  ASSERT_TRUE(log.waitFor("link from " + quiet.tcp.peer() + " for gate " + silent.id));

  auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  // Dropping the first character leaves an id one hex digit short.
  std::string id31 = linked.id.substr(1);
  // junk marks cases counted under junk rather than tlsRefused; line is matched only when it is
  // not empty.
  struct Case {
    const char* fault;
    Bytes first;
    std::string reason;
    std::string line;  // expected Info line, empty when none
    bool junk;
  } cases[] = {
      {"an HTTP request", text("GET / HTTP/1.1\r\n\r\n"), "not TLS and not JVX1", "", true},
      {"magic with a wrong last byte", text("JVX2"), "not TLS and not JVX1", "", true},
      {"TLS record version 2", Bytes{22, 2, 1, 0, 40}, "TLS without a usable SNI", "", false},
      {"hello without a server name", ClientHelloWith({KeyShareExtension(32)}),
       "TLS without a usable SNI", "", false},
      {"foreign suffix", ClientHello(linked.id + ".other.net"), "foreign SNI",
       "SNI '" + linked.id + ".other.net' is not under gw.example.net", false},
      {"31 hex digits", ClientHello(id31 + "." + kSuffix), "foreign SNI",
       "SNI '" + id31 + ".gw.example.net' is not under gw.example.net", false},
      // A peer's newline must not start a line of its own in the log.
      {"a forged log line in the server name",
       ClientHello("x\n2026-01-01 00:00:00.000 [ERROR] forged." + std::string(kSuffix)), "foreign SNI",
       "SNI 'x\\n2026-01-01 00:00:00.000 [ERROR] forged.gw.example.net' is not under gw.example.net", false},
      {"gate not linked", ClientHello(HostOf(offline)), "gate offline",
       "gate " + offline.id + " is not linked now", false},
      {"gate linked without hello", ClientHello(HostOf(silent)), "gate offline",
       "gate " + silent.id + " is not linked now", false},
  };
  // Each case adds one to exactly one counter, and both running totals are checked after every
  // connection.
  uint64_t junk = 0, refused = 0;
  for (const Case& c : cases) {
    Client client(t.port());
    client.write(c.first);
    EXPECT_TRUE(client.waitClosed()) << c.fault;
    EXPECT_TRUE(log.waitFor("connection from " + client.peer() + " closed: " + c.reason)) << c.fault;
    if (!c.line.empty()) {
      EXPECT_TRUE(log.has("https from " + client.peer() + ": " + c.line)) << c.fault;
    }
    (c.junk ? junk : refused) += 1;
    HubCounters k = t.counters();
    EXPECT_EQ(k.junk, junk) << c.fault;
    EXPECT_EQ(k.tlsRefused, refused) << c.fault;
  }
  EXPECT_EQ(t.counters().tlsRouted, 0u);
  // The forged text may appear only escaped, never at the start of a line of its own.
  EXPECT_EQ(log.text().find("\n2026-01-01 00:00:00.000 [ERROR] forged"), std::string::npos);
}

// "JVX" is a prefix of the JVX1 magic, so the hub cannot decide yet and must keep reading.
TEST(HubRouting, KeepsWaitingOnAPrefixOfTheMagic) {
  TestHub t;
  t.start();
  Client c(t.port());
  c.write(std::string("JVX"));
  // Nothing decided: the connection stays open.
  EXPECT_TRUE(c.readSome(1, 200).empty());
  EXPECT_FALSE(c.closed);
  EXPECT_EQ(t.counters().junk, 0u);
}

TEST(HubRouting, HonoursTheStreamLimitPerGate) {
  TestHub t;
  t.config.maxStreamsPerGate = 2;
  GateRecord gate = MakeGate(6);
  WriteGates(t.dir, {gate});
  LogCapture log(t.dir);
  t.start();
  LinkPeer g(t.port());
  ASSERT_EQ(g.linkAndHello(gate).get("t").asString(), "welcome");

  Client a(t.port()), b(t.port()), extra(t.port());
  a.write(ClientHello(HostOf(gate)));
  // Waiting on the counter between clients fixes the order, so extra is surely the third stream
  // and the one refused.
  ASSERT_TRUE(t.waitCounters([](const HubCounters& k) { return k.tlsRouted == 1; }));
  b.write(ClientHello(HostOf(gate)));
  ASSERT_TRUE(t.waitCounters([](const HubCounters& k) { return k.tlsRouted == 2; }));
  extra.write(ClientHello(HostOf(gate)));
  EXPECT_TRUE(extra.waitClosed());
  EXPECT_TRUE(log.waitFor("connection from " + extra.peer() + " closed: gate has too many streams"));
  EXPECT_EQ(t.counters().tlsRefused, 1u);

  std::vector<uint32_t> opened;
  // Collects two Open frames; any other frame is skipped by undoing the loop step.
  for (int i = 0; i < 2; ++i) {
    auto f = g.nextFrame();
    ASSERT_TRUE(f);
    if (f->type == FrameType::Open) opened.push_back(f->streamId);
    else --i;
  }
  // Streams get odd ids: 1 for the first client, 3 for the second.
  EXPECT_EQ(opened, (std::vector<uint32_t>{1, 3}));

  // A slot freed by a client that left is taken by the next one.
  a.closeNow();
  // The hub must count a's stream gone before the next client arrives, or that client would meet
  // the limit again.
  ASSERT_TRUE(WaitFor([&] { return t.hub.snapshot().streams == 1; }));
  Client next(t.port());
  next.write(ClientHello(HostOf(gate)));
  ASSERT_TRUE(t.waitCounters([](const HubCounters& k) { return k.tlsRouted == 3; }));
}

}  // namespace
}  // namespace kx::cloud
