// Control messages between a linked gate and the hub beyond the basic
// hello: the welcome's relays per plan, manifest acknowledgements and
// rejections, unlinking (by the gate, the cabinet), cabinet messages, and
// tickets that belong to one gate.

#include "cloud/hub/change.h"
#include "cloud/hub/test_util.h"

namespace kx::cloud {
namespace {

using namespace testing;

kx::json::Value Msg(const char* type) {
  kx::json::Value m;
  m.set("t", type);
  return m;
}

// Waits until the hub has handled everything the gate sent before: a ping
// is answered in order.
void Settle(LinkPeer& g) {
  g.sendControl(Msg("ping"));
  ASSERT_EQ(g.expectControl("pong").get("t").asString(), "pong");
}

TEST(HubWelcome, RelaysFollowTheOrganisationsPlan) {
  struct Case {
    const char* name;
    std::string orgId;     // the gate's organisation
    std::string plan;      // empty: the organisation does not exist
    bool relays;
  } cases[] = {
      {"no organisation", "", "", true},
      {"organisation gone", "00dd00dd00dd00dd", "", true},
      {"plan without relays", "00dd00dd00dd00dd", "free", false},
      {"plan with relays", "00dd00dd00dd00dd", "pro", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHub t;
    t.config.relays = {{"relay.example.net:7443", "relay-1"}};
    GateRecord gate = MakeGate(20);
    gate.orgId = c.orgId;
    WriteGates(t.dir, {gate});
    t.start();
    if (!c.plan.empty()) {
      std::lock_guard<std::mutex> lock(t.hub.lock);
      t.hub.store->orgs[c.orgId] = MakeOrg(c.orgId, c.plan, "owner");
    }
    LinkPeer g(t.port());
    kx::json::Value welcome = g.linkAndHello(gate);
    EXPECT_EQ(welcome.get("relays").dump(),
              c.relays ? "[{\"address\":\"relay.example.net:7443\",\"name\":\"relay-1\"}]" : "[]");
  }
}

TEST(HubGateControl, ManifestAckAndRejectAreRecorded) {
  TestHub t;
  GateRecord gate = MakeGate(21);
  gate.orgId = "00ee00ee00ee00ee";
  WriteGates(t.dir, {gate});
  LogCapture log(t.dir);
  t.start();
  {
    std::lock_guard<std::mutex> lock(t.hub.lock);
    t.hub.store->orgs[gate.orgId] = MakeOrg(gate.orgId, "pro", "owner");
  }
  LinkPeer g(t.port());
  ASSERT_EQ(g.linkAndHello(gate).get("t").asString(), "welcome");
  kx::json::Value ack = Msg("manifestAck");
  ack.set("version", 3);
  g.sendControl(ack);
  kx::json::Value reject = Msg("manifestReject");
  reject.set("reason", "signature does not verify");
  g.sendControl(reject);
  Settle(g);

  EXPECT_TRUE(log.has("gate " + gate.id + " acknowledged manifest v3"));
  EXPECT_TRUE(log.has("gate " + gate.id + " rejected the manifest: signature does not verify"));
  std::lock_guard<std::mutex> lock(t.hub.lock);
  EXPECT_EQ(t.hub.store->gates.at(gate.id).manifestAckedVersion, 3);
  EXPECT_TRUE(t.hub.dirty);
  auto acks = t.hub.store->queryEvents(gate.orgId, 0, 0, "manifest.ack", 10);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].get("detail").asString(), "v3");
  EXPECT_EQ(acks[0].get("actor").asString(), "gate");
  auto rejects = t.hub.store->queryEvents(gate.orgId, 0, 0, "manifest.reject", 10);
  ASSERT_EQ(rejects.size(), 1u);
  EXPECT_EQ(rejects[0].get("detail").asString(), "signature does not verify");
}

TEST(HubGateControl, GateUnlinksItself) {
  // Whether the ping comes in a record of its own or in the unlink's, the
  // hub handles nothing after the frame that drains the link.
  struct Case {
    const char* how;
    uint8_t seed;
    bool oneRecord;
  } cases[] = {{"two records", 22, false}, {"one record", 30, true}};
  TestHub t;
  GateRecord other = MakeGate(23);
  std::vector<GateRecord> gates = {other};
  for (const Case& c : cases) {
    gates.push_back(MakeGate(c.seed));
    gates.back().orgId = "00ee00ee00ee00" + kx::HexEncode(Bytes{c.seed}, false);
  }
  WriteGates(t.dir, gates);
  LogCapture log(t.dir);
  t.start();
  {
    std::lock_guard<std::mutex> lock(t.hub.lock);
    for (size_t i = 1; i < gates.size(); ++i) {
      t.hub.store->orgs[gates[i].orgId] = MakeOrg(gates[i].orgId, "pro", "owner");
    }
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const GateRecord& gate = gates[i + 1];
    SCOPED_TRACE(c.how);
    LinkPeer g(t.port());
    ASSERT_EQ(g.linkAndHello(gate).get("t").asString(), "welcome");
    // Nothing the gate sends after its unlink is answered.
    if (c.oneRecord) {
      Bytes frames;
      for (const char* type : {"unlink", "ping"}) {
        Bytes payload = EncodeControlPayload(Msg(type).dump());
        AppendFrame(frames, 0, FrameType::Control, payload.data(), payload.size());
      }
      ASSERT_TRUE(g.tcp.write(g.seal(frames)));
    } else {
      g.sendControl(Msg("unlink"));
      g.sendControl(Msg("ping"));
    }
    auto f = g.nextFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->control().dump(), "{\"t\":\"unlinked\"}");
    f = g.nextFrame();
    EXPECT_FALSE(f) << "answered after the unlink: " << f->control().dump();
    EXPECT_TRUE(g.tcp.closed);
    EXPECT_TRUE(log.has("gate " + gate.id + " unlinks itself"));

    StateStore disk(t.dir);
    std::string err;
    ASSERT_TRUE(disk.load(err)) << err;
    EXPECT_EQ(disk.gates.count(gate.id), 0u);
    EXPECT_EQ(disk.gates.count(other.id), 1u);
    auto events = disk.queryEvents(gate.orgId, 0, 0, "gate.unlinked", 10);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].get("detail").asString(), "by the gate");

    LinkPeer back(t.port());
    EXPECT_FALSE(back.link(gate));
    EXPECT_TRUE(log.waitFor("handshake kind 1 from " + back.tcp.peer() + " for " + gate.id +
                            ": unknown gate"));
  }
}

TEST(HubCabinetOps, UnlinkGateTellsEvenALinkWithoutHello) {
  TestHub t;
  GateRecord gate = MakeGate(24);
  gate.orgId = "00ee00ee00ee00ee";
  WriteGates(t.dir, {gate});
  LogCapture log(t.dir);
  t.start();
  {
    std::lock_guard<std::mutex> lock(t.hub.lock);
    t.hub.store->orgs[gate.orgId] = MakeOrg(gate.orgId, "pro", "owner");
  }
  LinkPeer g(t.port());
  ASSERT_TRUE(g.link(gate));
  ASSERT_TRUE(log.waitFor("for gate " + gate.id + ": channel up"));
  {
    std::lock_guard<std::mutex> lock(t.hub.lock);
    StoreChange change(t.hub);
    EXPECT_FALSE(t.hub.unlinkGate("ffffffffffffffffffffffffffffffff", "alice@example.net", change));
    EXPECT_FALSE(t.hub.sendToGate(gate.id, Msg("hi")));  // no hello yet
    EXPECT_TRUE(t.hub.unlinkGate(gate.id, "alice@example.net", change));
    EXPECT_EQ(t.hub.store->gates.count(gate.id), 0u);
    std::string err;
    EXPECT_TRUE(change.commit(err)) << err;
  }
  EXPECT_EQ(g.expectControl("unlinked").dump(), "{\"t\":\"unlinked\"}");
  EXPECT_TRUE(g.tcp.waitClosed());
  EXPECT_TRUE(log.has("gate " + gate.id + " unlinked by alice@example.net"));
  StateStore disk(t.dir);
  std::string err;
  ASSERT_TRUE(disk.load(err)) << err;
  EXPECT_TRUE(disk.gates.empty());
  auto events = disk.queryEvents(gate.orgId, 0, 0, "gate.unlinked", 10);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].get("actor").asString(), "alice@example.net");
  EXPECT_EQ(events[0].get("detail").asString(), "");
}

// A gate that reads slowly keeps its unlinked link open while the output
// drains; during that time the link takes no new work.
TEST(HubCabinetOps, ADrainingLinkIsNotLive) {
  TestHub t;
  GateRecord gate = MakeGate(25);
  WriteGates(t.dir, {gate});
  t.start();
  LinkPeer g(t.port(), "127.0.0.1", 4096);
  ASSERT_EQ(g.linkAndHello(gate).get("t").asString(), "welcome");
  kx::json::Value filler = Msg("filler");
  filler.set("pad", std::string(16000, 'x'));
  {
    std::lock_guard<std::mutex> lock(t.hub.lock);
    Hub::Conn* conn = t.hub.liveLink(gate.id);
    ASSERT_NE(conn, nullptr);
    int sent = 0;
    // Until the socket buffers are full and more output waits in the hub
    // than the kernel's send buffer can grow to take while the unlink is
    // saved (the gate reads nothing meanwhile).
    constexpr size_t kWaiting = 8u << 20;
    while (conn->unsent() < kWaiting && sent < 5000) {
      ASSERT_TRUE(t.hub.sendToGate(gate.id, filler));
      ++sent;
    }
    ASSERT_GE(conn->unsent(), kWaiting);
    StoreChange change(t.hub);
    ASSERT_TRUE(t.hub.unlinkGate(gate.id, "operator", change));
    std::string err;
    ASSERT_TRUE(change.commit(err)) << err;
    ASSERT_FALSE(conn->closed);
    EXPECT_EQ(t.hub.liveLink(gate.id), nullptr);
    EXPECT_FALSE(t.hub.sendToGate(gate.id, filler));
    EXPECT_EQ(t.hub.gateLinkJson(gate.id).dump(), "{\"connected\":false,\"streams\":[]}");
  }
  // The gate still gets everything up to the unlinked message, then the end:
  // over 8 MiB of control messages, which a sanitizer build on a busy
  // machine can take longer than the usual deadline to read.
  EXPECT_EQ(g.expectControl("unlinked", 3 * kDeadlineMs).dump(), "{\"t\":\"unlinked\"}");
  EXPECT_TRUE(g.tcp.waitClosed());
}

TEST(HubCabinetOps, SendToGateReachesOnlyALiveLinkAndNeverBreaksIt) {
  TestHub t;
  GateRecord gate = MakeGate(26);
  WriteGates(t.dir, {gate});
  LogCapture log(t.dir);
  t.start();
  LinkPeer g(t.port());
  ASSERT_EQ(g.linkAndHello(gate).get("t").asString(), "welcome");
  kx::json::Value control = Msg("control");
  control.set("participant", 2);
  kx::json::Value huge = Msg("control");
  huge.set("pad", std::string(16400, 'x'));
  {
    std::lock_guard<std::mutex> lock(t.hub.lock);
    EXPECT_FALSE(t.hub.sendToGate(MakeGate(27).id, control));
    EXPECT_TRUE(t.hub.sendToGate(gate.id, control));
    // Too large for one record: refused, and the link stays.
    EXPECT_FALSE(t.hub.sendToGate(gate.id, huge));
  }
  EXPECT_EQ(g.expectControl("control").dump(), "{\"t\":\"control\",\"participant\":2}");
  Settle(g);
  EXPECT_FALSE(g.tcp.closed);
}

TEST(HubGateControl, ATicketIdBelongsToTheGateThatAnnouncedIt) {
  TestHub t;
  GateRecord owner = MakeGate(28), intruder = MakeGate(29);
  WriteGates(t.dir, {owner, intruder});
  LogCapture log(t.dir);
  t.start();
  LinkPeer a(t.port()), b(t.port());
  ASSERT_EQ(a.linkAndHello(owner).get("t").asString(), "welcome");
  ASSERT_EQ(b.linkAndHello(intruder).get("t").asString(), "welcome");
  const std::string id = "0badc0de0badc0de0badc0de0badc0de";
  auto ticket = [&](const std::string& secretHex) {
    kx::json::Value m = Msg("ticket");
    m.set("id", id);
    m.set("expiresAt", kx::NowUnix() + 60);
    m.set("secret", secretHex);
    return m;
  };
  a.sendControl(ticket(std::string(64, 'a')));
  ASSERT_TRUE(log.waitFor("gate " + owner.id + ": ticket " + id + " for"));
  b.sendControl(ticket(std::string(64, 'b')));
  Settle(b);
  EXPECT_TRUE(log.has("gate " + intruder.id + " announced ticket " + id +
                      ", which belongs to another gate"));
  {
    std::lock_guard<std::mutex> lock(t.hub.lock);
    const Hub::Ticket& kept = t.hub.tickets.at(id);
    EXPECT_EQ(kept.gateId, owner.id);
    EXPECT_EQ(kept.secret, Bytes(32, 0xaa));
  }
  // Its own gate may announce it again.
  a.sendControl(ticket(std::string(64, 'c')));
  Settle(a);
  std::lock_guard<std::mutex> lock(t.hub.lock);
  EXPECT_EQ(t.hub.tickets.at(id).secret, Bytes(32, 0xcc));
}

}  // namespace
}  // namespace kx::cloud
