// Gate links, handshake refusals, the failure rate limit, control messages
// and ticket tunnels on a hub over loopback.

#include <cctype>
#include <memory>

#include "base/crypto.h"
#include "cloud/hub/test_util.h"
#include "cloud/state/link_code.h"
#include "cloud/state/store.h"

namespace kx::cloud {
namespace {

using namespace testing;

// Walks one link through its whole life: handshake, hello, the welcome's fields, the stored gate,
// a ping with an ignored unknown message before it, then the gate hanging up.
TEST(HubLink, GateLinksSaysHelloAndIsWelcomed) {
  TestHub t;
  // Two relays, one without a name, show that the welcome lists every configured relay in order
  // and keeps an empty name as an empty string instead of dropping the field.
  t.config.relays = {{"relay.example.net:7443", "relay-1"}, {"10.0.0.1:7443", ""}};
  GateRecord gate = MakeGate(1);
  WriteGates(t.dir, {gate});
  LogCapture log(t.dir);
  t.start();
  LinkPeer g(t.port());
  // linkAndHello runs the handshake and sends the hello, so the value it returns is the hub's
  // welcome; its publicHost is the gate id followed by the configured suffix.
  kx::json::Value welcome = g.linkAndHello(gate);
  EXPECT_EQ(welcome.dump(),
            "{\"t\":\"welcome\",\"hub\":\"Kestrix Cloud\",\"publicHost\":\"" + gate.id +
                ".gw.example.net\",\"publicPort\":8443,\"tunnelHost\":\"tunnel.example.net\","
                "\"tunnelPort\":7000,\"relays\":[{\"address\":\"relay.example.net:7443\",\"name\":"
                "\"relay-1\"},{\"address\":\"10.0.0.1:7443\",\"name\":\"\"}]}");
  // The channel-up line is logged when the handshake ends and the link-up line only after the
  // hello, so both together show the two stages ran.
  EXPECT_TRUE(log.has("link from " + g.tcp.peer() + " for gate " + gate.id +
                      ": channel up, waiting for hello"));
  EXPECT_TRUE(log.has("link up: gate " + gate.id + " 'm1' (linux 1.22.0) from " + g.tcp.peer()));
  // counters() and snapshot() are separate views of the hub; both should show one link after one
  // successful handshake.
  HubCounters k = t.counters();
  EXPECT_EQ(k.handshakesOk, 1u);
  EXPECT_EQ(k.links, 1u);
  HubStats s = t.hub.snapshot();
  EXPECT_EQ(s.links, 1u);

  {
    // Hub state such as liveLink and the store is read under hub.lock, as throughout these tests,
    // because the hub's own threads change it.
    std::lock_guard<std::mutex> lock(t.hub.lock);
    EXPECT_EQ(t.hub.liveLink(gate.id) != nullptr, true);
    // lastSeen above zero shows the link stamped the stored gate once it was up.
    const Gate& stored = t.hub.store->gates.at(gate.id);
    EXPECT_EQ(stored.machine, "m1");
    EXPECT_EQ(stored.thumbprint, "tp");
    EXPECT_GT(stored.lastSeen, 0);
  }

  // ping is answered with pong; an unknown message is ignored.
  kx::json::Value odd;
  // The unknown type is sent before the ping, and control messages are handled in order, so the
  // pong also proves the unknown one was already handled and its log line written.
  odd.set("t", "frobnicate");
  g.sendControl(odd);
  kx::json::Value ping;
  ping.set("t", "ping");
  g.sendControl(ping);
  EXPECT_EQ(g.expectControl("pong").dump(), "{\"t\":\"pong\"}");
  EXPECT_TRUE(log.has("gate " + gate.id + ": unknown control 'frobnicate' ignored"));

  // The gate leaves: the link goes down and its lastSeen is written.
  g.tcp.closeNow();
  EXPECT_TRUE(log.waitFor("link from " + g.tcp.peer() + " closed: peer closed"));
  EXPECT_TRUE(WaitFor([&] { return t.hub.snapshot().links == 0; }));
}

// A channel is bound to the gate whose secret opened it; the hello's gateId must name that same
// gate, compared without regard to case.
TEST(HubLink, HelloMustNameTheLinksOwnGate) {
  TestHub t;
  GateRecord gate = MakeGate(2), capitals = MakeGate(10);
  WriteGates(t.dir, {gate, capitals});
  LogCapture log(t.dir);
  t.start();
  // Uppercasing gives a hello id that differs in text but not in value from the linked gate's id.
  std::string upper = capitals.id;
  for (char& ch : upper) ch = char(std::toupper(uint8_t(ch)));
  struct Case {
    const char* what;
    GateRecord linkAs;
    std::string helloId;
    bool accepted;
  } cases[] = {
      // Ids are compared without regard to case: a gate may print its own
      // id in capitals.
      {"own id in capitals", capitals, upper, true},
      {"another gate's id", gate, MakeGate(3).id, false},
  };
  // An id of digits only would be unchanged by toupper, and the first case would then test
  // nothing.
  ASSERT_NE(cases[0].helloId, capitals.id) << "the id needs letters to test case";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LinkPeer g(t.port());
    // link does only the handshake, so each case sends its own hello carrying the chosen id.
    ASSERT_TRUE(g.link(c.linkAs));
    kx::json::Value hello;
    hello.set("t", "hello");
    hello.set("gateId", c.helloId);
    g.sendControl(hello);
    if (c.accepted) {
      // The welcome's publicHost is built from the linked gate's id as stored, not from the
      // capitalised text in the hello.
      EXPECT_EQ(g.expectControl("welcome").get("publicHost").asString(),
                c.linkAs.id + "." + kSuffix);
      std::lock_guard<std::mutex> lock(t.hub.lock);
      EXPECT_NE(t.hub.liveLink(c.linkAs.id), nullptr);
    } else {
      // A hello naming another gate ends the link instead of being ignored.
      EXPECT_TRUE(g.tcp.waitClosed());
      EXPECT_TRUE(
          log.waitFor("link from " + g.tcp.peer() + " closed: hello for a different gate id"));
    }
  }
}

// A second link for the same gate takes over: the first is closed with a logged reason and the
// hub's live link points at the newer peer.
TEST(HubLink, SecondLinkReplacesTheFirstAndItsStreamsEnd) {
  TestHub t;
  GateRecord gate = MakeGate(4);
  WriteGates(t.dir, {gate});
  LogCapture log(t.dir);
  t.start();
  LinkPeer first(t.port());
  ASSERT_EQ(first.linkAndHello(gate).get("t").asString(), "welcome");
  Client tls(t.port());
  // Three bytes of a record header leave an unrelated connection half-read on the hub while the
  // link is replaced.
  tls.write(std::string("\x16\x03\x01", 3));  // not yet a whole record
  LinkPeer second(t.port());
  ASSERT_EQ(second.linkAndHello(gate).get("t").asString(), "welcome");
  EXPECT_TRUE(first.tcp.waitClosed());
  EXPECT_TRUE(log.has("link for gate " + gate.id + " from " + second.tcp.peer() +
                      " replaces the one from " + first.tcp.peer()));
  EXPECT_TRUE(log.has("link from " + first.tcp.peer() + " closed: replaced by a new link"));
  std::lock_guard<std::mutex> lock(t.hub.lock);
  Hub::Conn* live = t.hub.liveLink(gate.id);
  ASSERT_NE(live, nullptr);
  // Both links are for the same gate, so only the peer address tells which one the hub kept.
  EXPECT_EQ(live->peer, second.tcp.peer());
}

// Four cases cross hello-or-not with hung-up-or-replaced: lastSeen is stamped in every case, but a
// gate.disconnected event is journalled only when the lost link had said hello.
TEST(HubLink, LostLinkWritesLastSeenAndJournalsOnlyAfterHello) {
  struct Case {
    const char* what;
    bool hello;
    bool replaced;  // by a second link of the same gate, else the gate hangs up
  } cases[] = {
      {"hung up after hello", true, false},
      {"replaced after hello", true, true},
      {"hung up before hello", false, false},
      {"replaced before hello", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestHub t;
    GateRecord gate = MakeGate(13);
    gate.orgId = "00aa00aa00aa00aa";
    WriteGates(t.dir, {gate});
    LogCapture log(t.dir);
    t.start();
    {
      std::lock_guard<std::mutex> lock(t.hub.lock);
      t.hub.store->orgs[gate.orgId] = MakeOrg(gate.orgId, "pro", "owner");
    }
    // Held by unique_ptr so the old peer, and its connection, stay alive while a successor links;
    // only the hang-up cases close it.
    auto old = std::make_unique<LinkPeer>(t.port());
    // Copied now because the checks below need the old address after that link is gone.
    const std::string oldPeer = old->tcp.peer();
    if (c.hello) {
      ASSERT_EQ(old->linkAndHello(gate).get("t").asString(), "welcome");
    } else {
      ASSERT_TRUE(old->link(gate));
      // Without a hello there is no welcome to wait on, so the channel-up log line marks that the
      // hub has taken the link.
      ASSERT_TRUE(log.waitFor("link from " + oldPeer + " for gate " + gate.id + ": channel up"));
    }
    {
      std::lock_guard<std::mutex> lock(t.hub.lock);
      // Zeroing lastSeen once the link is up means any positive value read later was written when
      // the link was lost.
      t.hub.store->gates.at(gate.id).lastSeen = 0;
    }
    std::unique_ptr<LinkPeer> successor;
    if (c.replaced) {
      successor = std::make_unique<LinkPeer>(t.port());
      // The successor's handshake alone replaces the old link; it never sends a hello.
      ASSERT_TRUE(successor->link(gate));
    } else {
      old->tcp.closeNow();
    }
    // In the hang-up cases the reason is left empty, so any close reason matches the prefix.
    ASSERT_TRUE(log.waitFor("link from " + oldPeer + " closed: " +
                            (c.replaced ? "replaced by a new link" : "")));

    std::lock_guard<std::mutex> lock(t.hub.lock);
    EXPECT_GT(t.hub.store->gates.at(gate.id).lastSeen, 0);
    // dirty shows the lastSeen change still waits to be saved.
    EXPECT_TRUE(t.hub.dirty);
    auto events = t.hub.store->queryEvents(gate.orgId, 0, 0, "gate.disconnected", 10);
    // For example "replaced before hello" expects no event and "replaced after hello" exactly one.
    ASSERT_EQ(events.size(), c.hello ? 1u : 0u);
    if (c.hello) {
      EXPECT_EQ(events[0].get("actor").asString(), "gate");
      EXPECT_EQ(events[0].get("gateId").asString(), gate.id);
      // The lost link's address, not its successor's.
      EXPECT_EQ(events[0].get("detail").asString(), oldPeer);
    }
  }
}

// Each refused handshake is logged with its reason and counted in handshakesFailed; a stream that
// is no handshake at all counts as junk instead.
TEST(HubLink, RefusedHandshakesAreCountedWithTheirReasons) {
  TestHub t;
  GateRecord gate = MakeGate(5);
  WriteGates(t.dir, {gate});
  LogCapture log(t.dir);
  t.start();

  // Wrong secret: the hub's proof does not match, so the client gives up.
  LinkPeer wrong(t.port());
  // A secret that is not the gate's: the hub's proof is made from the stored secret, so the
  // client's check of it fails and the client quits.
  Bytes badSecret(32, 0x55);
  EXPECT_FALSE(wrong.handshake(HandshakeKind::Link, IdBytes(gate.id), badSecret));
  EXPECT_EQ(wrong.error, "the hub did not prove the secret");

  // A client that ignores the proof and finishes with a wrong MAC.
  LinkPeer liar(t.port());
  // HandshakeClient is driven by hand so the client can skip checking the hub's proof and send a
  // ClientFinish of its own.
  HandshakeClient hc;
  Bytes hello;
  std::string err;
  ASSERT_TRUE(hc.begin(HandshakeKind::Link, IdBytes(gate.id), badSecret, hello, err));
  liar.tcp.write(hello);
  // Reading the whole ServerHello keeps the stream in step before the bogus finish is written.
  ASSERT_EQ(liar.tcp.readExact(kServerHelloSize).size(), kServerHelloSize);
  liar.tcp.write(Bytes(kClientFinishSize, 0x42));
  EXPECT_TRUE(liar.tcp.waitClosed());
  // The log names kinds by number; the link handshake is kind 1, as the loop below also shows
  // through int(c.kind).
  EXPECT_TRUE(log.waitFor("handshake kind 1 from " + liar.tcp.peer() + " for " + gate.id +
                          ": bad client MAC"));

  // Unknown ids for each kind.
  struct Case {
    HandshakeKind kind;
    std::string reason;
  } cases[] = {
      {HandshakeKind::Link, "unknown gate"},
      {HandshakeKind::Tunnel, "unknown or expired ticket"},
      {HandshakeKind::Claim, "unknown or expired link code"},
  };
  // An id that matches no gate, ticket or code; the log shows it as hex.
  Bytes unknown(16, 0x77);
  for (const Case& c : cases) {
    LinkPeer p(t.port(), "127.0.0.9");
    EXPECT_FALSE(p.handshake(c.kind, unknown, Bytes(32, 1)));
    EXPECT_TRUE(log.waitFor("handshake kind " + std::to_string(int(c.kind)) + " from " +
                            p.tcp.peer() + " for 77777777777777777777777777777777: " + c.reason))
        << c.reason;
    EXPECT_TRUE(log.has("connection from " + p.tcp.peer() + " closed: " + c.reason));
  }

  // A link magic with a kind the protocol does not know.
  Client junk(t.port());
  // The link magic followed by an unknown kind byte, padded to a full ClientHello, fails parsing
  // and is logged as malformed.
  Bytes bad = {'J', 'V', 'X', '1', 9};
  bad.resize(kClientHelloSize, 0);
  junk.write(bad);
  EXPECT_TRUE(junk.waitClosed());
  EXPECT_TRUE(log.waitFor("connection from " + junk.peer() + " closed: malformed ClientHello"));

  // Four failures are the bad MAC plus the three unknown ids: the client that gave up over the
  // hub's proof sent no finish and is not counted, and the malformed hello went to junk.
  ASSERT_TRUE(t.waitCounters([](const HubCounters& k) { return k.handshakesFailed == 4; }));
  HubCounters k = t.counters();
  EXPECT_EQ(k.handshakesOk, 0u);
  EXPECT_EQ(k.junk, 1u);
}

// Eight failures from one address within the window: a refused id, or a
// client that ignores the hub's proof and finishes with a wrong MAC.
void FailEightTimes(TestHub& t, HandshakeKind kind, const Bytes& id, const char* from) {
  // Each attempt is a fresh connection from the given address with a wrong secret.
  for (int i = 0; i < 8; ++i) {
    Client c(t.port(), from);
    HandshakeClient hc;
    Bytes hello;
    std::string err;
    ASSERT_TRUE(hc.begin(kind, id, Bytes(32, 9), hello, err));
    c.write(hello);
    // For a refused id the hub closes without a ServerHello, so readExact comes back short and no
    // finish is written; otherwise the 32 zero bytes are a wrong ClientFinish.
    if (c.readExact(kServerHelloSize).size() == kServerHelloSize) c.write(Bytes(32, 0));
    EXPECT_TRUE(c.waitClosed());
  }
}

// The secret goes as hex text and expiresAt in Unix seconds, the same clock as kx::NowUnix.
kx::json::Value TicketMessage(const std::string& id, int64_t expiresAt, const std::string& secret) {
  kx::json::Value m;
  m.set("t", "ticket");
  m.set("id", id);
  m.set("expiresAt", expiresAt);
  m.set("secret", secret);
  return m;
}

// Eight failures lock the failing address out of that id, but only a link code's id is locked for
// every address; the failure window is shortened so the lock can be seen to lapse at the end.
TEST(HubLink, FailuresLimitTheAddressAndOnlyClaimsLimitTheId) {
  TestHub t;
  t.hub.failureWindowMs = 1500;
  GateRecord gate = MakeGate(6), ticketGate = MakeGate(12);
  WriteGates(t.dir, {gate, ticketGate});
  LogCapture log(t.dir);
  t.start();

  // Every kind gets an id whose right secret would pass: a stored gate, a
  // ticket a linked gate announced, a pending link code.
  LinkPeer announcer(t.port());
  // Tunnel handshakes only know tickets that a linked gate announced, so one gate links just to
  // announce it.
  ASSERT_EQ(announcer.linkAndHello(ticketGate).get("t").asString(), "welcome");
  const std::string ticketId = "6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e";
  const Bytes ticketSecret(32, 0x6e);
  announcer.sendControl(
      TicketMessage(ticketId, kx::NowUnix() + 60, kx::HexEncode(ticketSecret, false)));
  ASSERT_TRUE(log.waitFor("gate " + ticketGate.id + ": ticket " + ticketId + " for"));
  std::string code;
  {
    std::lock_guard<std::mutex> lock(t.hub.lock);
    code = t.hub.store->mintCode("lab", kx::NowUnix(), "").code;
  }

  struct Case {
    const char* what;
    HandshakeKind kind;
    Bytes id, secret;
    const char* from;       // fails eight times from here
    const char* elsewhere;  // then tries the right secret from here
    // Gate and ticket secrets are 256 bits: were their ids locked, a
    // stranger who knows one could shut the genuine peer out. A link code
    // is short, so its id is locked from every address.
    bool idLocked;
  } cases[] = {
      {"gate link", HandshakeKind::Link, IdBytes(gate.id), IdBytes(gate.secret), "127.0.0.2",
       "127.0.0.3", false},
      {"tunnel ticket", HandshakeKind::Tunnel, IdBytes(ticketId), ticketSecret, "127.0.0.4",
       "127.0.0.5", false},
      {"link code", HandshakeKind::Claim, CodeId(code), ClaimSecret(code), "127.0.0.6",
       "127.0.0.7", true},
  };
  // Running totals across cases: each adds eight failures, one rate refusal from the failing
  // address and one more when the id itself is locked; after the three cases failed is 24 and
  // refused is 4.
  uint64_t failed = 0, refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string idHex = kx::HexEncode(c.id, false);
    FailEightTimes(t, c.kind, c.id, c.from);
    failed += 8;
    // The hub counts failures on its own threads after each close, so all eight must be in before
    // probing the lock.
    ASSERT_TRUE(t.waitCounters([&](const HubCounters& k) { return k.handshakesFailed == failed; }));

    // The failing address is refused for this id even with the right secret.
    LinkPeer ninth(t.port(), c.from);
    // The ninth try has the right secret and is still refused, logged as too many failures and
    // closed as rate limited, not counted as a failure.
    EXPECT_FALSE(ninth.handshake(c.kind, c.id, c.secret));
    EXPECT_TRUE(log.waitFor("handshake from " + ninth.tcp.peer() + " for " + idHex +
                            " refused: too many failures"));
    EXPECT_TRUE(log.has("connection from " + ninth.tcp.peer() + " closed: rate limited"));
    EXPECT_EQ(t.counters().refusedRate, ++refused);

    // A second loopback address tells whether the lock is on the id or only on the failing
    // address.
    LinkPeer genuine(t.port(), c.elsewhere);
    if (c.idLocked) {
      EXPECT_FALSE(genuine.handshake(c.kind, c.id, c.secret));
      EXPECT_TRUE(log.waitFor("connection from " + genuine.tcp.peer() + " closed: rate limited"));
      ++refused;
    } else {
      EXPECT_TRUE(genuine.handshake(c.kind, c.id, c.secret)) << genuine.error;
    }
    EXPECT_EQ(t.counters().refusedRate, refused);
  }

  // Once the failures are older than the window, the address may try again.
  ASSERT_TRUE(WaitFor([&] {
    LinkPeer again(t.port(), "127.0.0.2");
    return again.linkAndHello(gate).get("t").asString() == "welcome";
  }));
}

// Records that arrive in the same write as the ClientFinish must be handled at once, not left
// buffered until more bytes come.
TEST(HubLink, RecordsSentWithTheFinishAreServedAtOnce) {
  TestHub t;
  GateRecord gate = MakeGate(7);
  WriteGates(t.dir, {gate});
  t.start();
  LinkPeer g(t.port());
  // The hello record rides in the same write as the ClientFinish; it can be
  // sealed only once the keys are known, so build it from a twin channel.
  HandshakeClient hc;
  Bytes hello;
  std::string err;
  ASSERT_TRUE(hc.begin(HandshakeKind::Link, IdBytes(gate.id), IdBytes(gate.secret), hello, err));
  g.tcp.write(hello);
  Bytes sh = g.tcp.readExact(kServerHelloSize);
  ASSERT_EQ(sh.size(), kServerHelloSize);
  Bytes finish;
  HandshakeResult result;
  ASSERT_TRUE(hc.onServerHello(sh.data(), finish, result, err)) << err;
  // The test's channel is set up from the same handshake result, so the record it seals can be
  // opened by the hub.
  ASSERT_TRUE(g.channel.init(result, false, err));
  kx::json::Value msg;
  msg.set("t", "hello");
  msg.set("gateId", gate.id);
  const Bytes payload = EncodeControlPayload(msg.dump());
  Bytes frame;
  AppendFrame(frame, 0, FrameType::Control, payload.data(), payload.size());
  // The finish and the sealed hello record are joined so one TCP write carries both.
  Bytes all = finish;
  ASSERT_TRUE(g.channel.send(frame.data(), frame.size(), all));
  g.tcp.write(all);
  EXPECT_EQ(g.expectControl("welcome").get("t").asString(), "welcome");
}

TEST(HubTickets, TunnelCarriesRawBytesFourTimesAtMost) {
  TestHub t;
  GateRecord gate = MakeGate(8);
  WriteGates(t.dir, {gate});
  LogCapture log(t.dir);
  t.start();
  LinkPeer g(t.port());
  ASSERT_EQ(g.linkAndHello(gate).get("t").asString(), "welcome");

  const std::string ticketId = "00112233445566778899aabbccddeeff";
  Bytes secret(32, 0x21);
  // The id may come in capitals; an hour ahead is cut to 600 s.
  std::string upperId = "00112233445566778899AABBCCDDEEFF";
  // Example: an expiry 3600 s ahead is cut, so the log shows 600 s, and the capital id is logged
  // in lower case.
  g.sendControl(TicketMessage(upperId, kx::NowUnix() + 3600, kx::HexEncode(secret, false)));
  EXPECT_TRUE(log.waitFor("gate " + gate.id + ": ticket " + ticketId + " for 600 s"));

  for (int use = 1; use <= 4; ++use) {
    LinkPeer tunnel(t.port());
    // After the tunnel proves the ticket secret, the hub asks the gate to open a stream, which is
    // the next frame on the link.
    ASSERT_TRUE(tunnel.handshake(HandshakeKind::Tunnel, IdBytes(ticketId), secret)) << tunnel.error;
    auto open = g.nextFrame();
    ASSERT_TRUE(open);
    ASSERT_EQ(open->type, FrameType::Open);
    OpenRequest req;
    ASSERT_TRUE(ParseOpenPayload(open->payload.data(), open->payload.size(), req));
    EXPECT_EQ(req.kind, StreamKind::Rdp);
    EXPECT_EQ(req.extra, IdBytes(ticketId));
    EXPECT_TRUE(log.waitFor("tunnel from " + tunnel.tcp.peer() + " -> gate " + gate.id +
                            ", stream " + std::to_string(open->streamId) + " (ticket " + ticketId +
                            ", use " + std::to_string(use) + " of 4)"));

    // Raw bytes as records one way, Data frames the other.
    Bytes up = {'r', 'd', 'p', uint8_t(use)};
    // The tunnel side speaks sealed records of raw bytes; the gate sees the same bytes as a Data
    // frame on that stream.
    tunnel.tcp.write(tunnel.seal(up));
    auto data = g.nextFrame();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->type, FrameType::Data);
    EXPECT_EQ(data->payload, up);
    Bytes down = {'o', 'k'};
    g.sendData(open->streamId, down);
    auto rec = tunnel.nextRecord();
    ASSERT_TRUE(rec);
    EXPECT_EQ(*rec, down);
    tunnel.tcp.closeNow();
    // Frames are drained up to this stream's Close so the next use's Open is the next frame read.
    while (auto f = g.nextFrame()) {
      if (f->type == FrameType::Close) break;
    }
  }
  LinkPeer fifth(t.port());
  // The right secret no longer helps once the ticket's four uses are spent.
  EXPECT_FALSE(fifth.handshake(HandshakeKind::Tunnel, IdBytes(ticketId), secret));
  EXPECT_TRUE(log.waitFor("connection from " + fifth.tcp.peer() + " closed: ticket used up"));
  EXPECT_EQ(t.counters().tunnels, 4u);
}

// Bad announcements are logged or dropped without adding a ticket, and only the gate that
// announced a ticket can withdraw it.
TEST(HubTickets, MalformedPastDroppedAndForeignTickets) {
  TestHub t;
  GateRecord gate = MakeGate(9), other = MakeGate(10);
  WriteGates(t.dir, {gate, other});
  LogCapture log(t.dir);
  t.start();
  LinkPeer g(t.port()), o(t.port());
  ASSERT_EQ(g.linkAndHello(gate).get("t").asString(), "welcome");
  ASSERT_EQ(o.linkAndHello(other).get("t").asString(), "welcome");
  const std::string id = "aaaabbbbccccddddeeeeffff00001111";
  const std::string secret(64, 'c');
  int64_t later = kx::NowUnix() + 60;

  // An id one hex digit short and a secret two digits short are each refused as malformed.
  g.sendControl(TicketMessage(id.substr(1), later, secret));
  g.sendControl(TicketMessage(id, later, secret.substr(2)));
  EXPECT_TRUE(log.waitFor("gate " + gate.id + " announced a malformed ticket"));
  // An expiry of 0 lies in the past, so nothing is logged and no ticket is kept.
  g.sendControl(TicketMessage(id, 0, secret));  // already expired: dropped silently
  g.sendControl(TicketMessage(id, later, secret));
  EXPECT_TRUE(log.waitFor("gate " + gate.id + ": ticket " + id + " for "));
  EXPECT_EQ(t.hub.snapshot().tickets, 1u);

  // Another gate cannot withdraw it; its own gate can.
  kx::json::Value drop;
  drop.set("t", "ticketDrop");
  drop.set("id", id);
  // The foreign drop and the ping share a link, so the pong means the drop was handled before the
  // count is read.
  o.sendControl(drop);
  kx::json::Value ping;
  ping.set("t", "ping");
  o.sendControl(ping);
  ASSERT_FALSE(o.expectControl("pong").get("t").asString().empty());
  EXPECT_EQ(t.hub.snapshot().tickets, 1u);
  g.sendControl(drop);
  EXPECT_TRUE(log.waitFor("gate " + gate.id + ": ticket " + id + " dropped"));
  EXPECT_EQ(t.hub.snapshot().tickets, 0u);
}

// With the announcing gate gone, a tunnel still completes its handshake, is then closed and
// counted as refused, and the attempt spends a use.
TEST(HubTickets, TunnelToAGateThatLeftIsRefusedAndUsesTheTicket) {
  TestHub t;
  GateRecord gate = MakeGate(11);
  WriteGates(t.dir, {gate});
  LogCapture log(t.dir);
  t.start();
  const std::string ticketId = "0123456789abcdef0123456789abcdef";
  Bytes secret(32, 0x61);
  {
    // Scoped so the link ends when g goes out of scope; WaitFor then confirms the hub saw it go.
    LinkPeer g(t.port());
    ASSERT_EQ(g.linkAndHello(gate).get("t").asString(), "welcome");
    g.sendControl(TicketMessage(ticketId, kx::NowUnix() + 60, kx::HexEncode(secret, false)));
    ASSERT_TRUE(log.waitFor("ticket " + ticketId + " for"));
  }
  ASSERT_TRUE(WaitFor([&] { return t.hub.snapshot().links == 0; }));
  LinkPeer tunnel(t.port());
  // The handshake succeeds because the ticket is still valid; the refusal only comes when no live
  // link is found.
  ASSERT_TRUE(tunnel.handshake(HandshakeKind::Tunnel, IdBytes(ticketId), secret));
  EXPECT_TRUE(tunnel.tcp.waitClosed());
  EXPECT_TRUE(log.waitFor("tunnel from " + tunnel.tcp.peer() + ": gate " + gate.id +
                          " is not linked now"));
  EXPECT_EQ(t.counters().tunnelsRefused, 1u);
  std::lock_guard<std::mutex> lock(t.hub.lock);
  EXPECT_EQ(t.hub.tickets.at(ticketId).uses, 1);
}

TEST(HubLink, ClaimHandshakeWithAPendingCodeOpensAClaimChannel) {
  TestHub t;
  LogCapture log(t.dir);
  t.start();
  std::string code;
  {
    std::lock_guard<std::mutex> lock(t.hub.lock);
    code = t.hub.store->mintCode("lab", kx::NowUnix(), "").code;
  }
  std::string lowered = kx::ToLower(code);
  // The claim secret is hashed from a fixed text plus the normalised code, and the id comes from
  // the lowered code, so case in the typed code does not matter.
  Bytes secret = kx::Sha256(std::string("kestrix-cloud claim") + NormaliseCode(code));
  LinkPeer claimer(t.port());
  ASSERT_TRUE(claimer.handshake(HandshakeKind::Claim, CodeId(lowered), secret)) << claimer.error;
  // The log shows the id computed from the code as minted, which the lowered code must match.
  EXPECT_TRUE(log.waitFor("claim from " + claimer.tcp.peer() + " (code id " +
                          kx::HexEncode(CodeId(code), false) + "): channel up"));
}

}  // namespace
}  // namespace kx::cloud
