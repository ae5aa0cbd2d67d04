// The administrative control socket and its in-process twin: status, gates,
// code and unlink with their replies member by member, their error replies,
// a failed save reported as a failure, and the link status the cabinet
// shows.

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "cloud/hub/test_util.h"
#include "cloud/link/tls_hello.h"

namespace kx::cloud {
namespace {

using namespace testing;
using Keys = std::vector<std::string>;

// Sends one line over the control socket and checks that the reply is a single newline-terminated
// line that parses as JSON. A failed check is only recorded, and the parsed value is still
// returned, so the caller's own checks go on to show what was wrong.
kx::json::Value Ask(const std::string& dir, const std::string& line) {
  std::string reply = AskControl(dir, line);
  EXPECT_FALSE(reply.empty());
  EXPECT_EQ(reply.back(), '\n') << reply;
  EXPECT_EQ(reply.find('\n'), reply.size() - 1) << reply;  // one line
  kx::json::Value v;
  EXPECT_TRUE(kx::json::Parse(reply, v)) << reply;
  return v;
}

// A hub with one gate that said hello, one whose link has not, and one
// without link.
class HubAdmin : public ::testing::Test {
 protected:
  // The three gates are written to disk before start so the hub loads them all. The links come
  // after start because the port is known only then. The live link completes its hello, while the
  // quiet one only links.
  void SetUp() override {
    live = MakeGate(50);
    quiet = MakeGate(51);
    away = MakeGate(52);
    // Only away carries an organisation, which lets tests check how orgId is reported and where an
    // operator unlink is journaled.
    away.orgId = "00ac00ac00ac00ac";
    WriteGates(t.dir, {live, quiet, away});
    // Created before start so that lines logged from startup on are captured.
    log = std::make_unique<LogCapture>(t.dir);
    t.start();
    {
      std::lock_guard<std::mutex> lock(t.hub.lock);
      // The organisation goes straight into the in-memory store under the hub lock, so the code
      // command can later find it as a known organisation.
      t.hub.store->orgs[away.orgId] = MakeOrg(away.orgId, "pro", "owner");
    }
    liveLink = std::make_unique<LinkPeer>(t.port());
    ASSERT_EQ(liveLink->linkAndHello(live).get("t").asString(), "welcome");
    quietLink = std::make_unique<LinkPeer>(t.port());
    ASSERT_TRUE(quietLink->link(quiet));
    // The link is registered by the hub before this line is logged; without the wait, a status
    // taken at once could list only one link.
    ASSERT_TRUE(log->waitFor("for gate " + quiet.id + ": channel up"));
  }

  // Declared first, so it is destroyed last: members go in reverse order, and the peers and log
  // capture are gone before the hub.
  TestHub t;
  GateRecord live, quiet, away;
  std::unique_ptr<LogCapture> log;
  std::unique_ptr<LinkPeer> liveLink, quietLink;
};

TEST_F(HubAdmin, StatusListsLinksTicketsAndCounters) {
  kx::json::Value ticket;
  ticket.set("t", "ticket");
  ticket.set("id", "abcdefabcdefabcdefabcdefabcdefab");
  ticket.set("expiresAt", kx::NowUnix() + 100);
  ticket.set("secret", std::string(64, '1'));
  // The ticket arrives over the live link's control channel, and the wait on its log line makes
  // sure the hub has stored it before status is asked.
  liveLink->sendControl(ticket);
  ASSERT_TRUE(log->waitFor("ticket abcdefabcdefabcdefabcdefabcdefab for"));

  // Taken before the request: the links came up in SetUp, so their since must be at most this and,
  // with a minute of slack, above it.
  const int64_t before = kx::NowUnix();
  kx::json::Value s = Ask(t.dir, "{\"cmd\":\"status\"}\n");
  // The members are compared as an ordered list, so their order in the reply is checked as well as
  // their names.
  EXPECT_EQ(s.keys, (Keys{"ok", "hub", "port", "domainSuffix", "links", "tickets", "streams",
                          "connections", "gates", "codes", "counters"}));
  EXPECT_TRUE(s.get("ok").asBool());
  EXPECT_EQ(s.get("hub").asString(), "Kestrix Cloud");
  EXPECT_EQ(s.get("port").asInt(), t.port());
  EXPECT_EQ(s.get("domainSuffix").asString(), kSuffix);

  const kx::json::Value& links = s.get("links");
  ASSERT_EQ(links.size(), 2u);
  // In gate id order: MakeGate(50) sorts before MakeGate(51).
  ASSERT_LT(live.id, quiet.id);
  const kx::json::Value& a = links.at(0);
  EXPECT_EQ(a.keys, (Keys{"gateId", "machine", "platform", "version", "peer", "since", "hello",
                          "streams", "silentMs"}));
  EXPECT_EQ(a.get("gateId").asString(), live.id);
  EXPECT_EQ(a.get("machine").asString(), "m1");
  EXPECT_EQ(a.get("platform").asString(), "linux");
  EXPECT_EQ(a.get("version").asString(), "1.22.0");
  EXPECT_EQ(a.get("peer").asString(), liveLink->tcp.peer());
  EXPECT_LE(a.get("since").asInt(), before);
  EXPECT_GT(a.get("since").asInt(), before - 60);
  EXPECT_TRUE(a.get("hello").asBool());
  EXPECT_EQ(a.get("streams").asInt(), 0);
  EXPECT_GE(a.get("silentMs").asInt(), 0);
  const kx::json::Value& b = links.at(1);
  EXPECT_EQ(b.get("gateId").asString(), quiet.id);
  EXPECT_EQ(b.get("hello").type, kx::json::Value::Type::Bool);
  // The default of true means a member that is missing or not a boolean would fail here, so only
  // an explicit false passes.
  EXPECT_FALSE(b.get("hello").asBool(true));
  EXPECT_EQ(b.get("machine").asString(), "");

  const kx::json::Value& tickets = s.get("tickets");
  ASSERT_EQ(tickets.size(), 1u);
  // The rfind at position 0 is a prefix test: the dump must start with id, then gateId, then
  // expiresIn, in that order.
  EXPECT_EQ(tickets.at(0).dump().rfind("{\"id\":\"abcdefabcdefabcdefabcdefabcdefab\",\"gateId\":\"" +
                                           live.id + "\",\"expiresIn\":",
                                       0),
            0u);
  // The ticket was sent with an expiry 100 s ahead, so about 100 seconds remain; the 3 s slack
  // allows for the time the request took.
  EXPECT_NEAR(double(tickets.at(0).get("expiresIn").asInt()), 100, 3);
  EXPECT_EQ(tickets.at(0).get("uses").asInt(), 0);

  EXPECT_EQ(s.get("streams").asInt(), 0);
  EXPECT_EQ(s.get("connections").asInt(), 3);  // the two links and this request's own
  EXPECT_EQ(s.get("gates").asInt(), 3);
  EXPECT_EQ(s.get("codes").asInt(), 0);
  const kx::json::Value& k = s.get("counters");
  EXPECT_EQ(k.keys, (Keys{"accepted", "tlsRouted", "tlsRefused", "handshakesOk", "handshakesFailed",
                          "refusedRate", "junk", "links", "streams", "tunnels", "tunnelsRefused",
                          "claims", "claimsFailed", "bytesToGates", "bytesFromGates"}));
  // Two are accepted while connections reads 3, so the control socket request counts among
  // connections but not among accepted ones.
  EXPECT_EQ(k.get("accepted").asInt(), 2);
  EXPECT_EQ(k.get("handshakesOk").asInt(), 2);
  EXPECT_EQ(k.get("links").asInt(), 2);
}

// Between a ticket's expiry and the timer pass that purges it, status
// lists only the live tickets.
TEST_F(HubAdmin, StatusLeavesOutExpiredTicketsNotYetPurged) {
  const std::string expired = "0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e";
  const std::string alive = "1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a";
  {
    std::lock_guard<std::mutex> lock(t.hub.lock);
    // The loop reads the interval under the lock: no purge from here on.
    t.hub.timerEveryMs = 3600000;
    const int64_t now = kx::NowUnix();
    Hub::Ticket ticket;
    ticket.secret = Bytes(32, 0x11);
    ticket.gateId = live.id;
    // An expiry equal to the current second is already past by the time status runs, so this
    // ticket must be left out while the one 100 s ahead is listed.
    ticket.expiresAt = now;
    t.hub.tickets[expired] = ticket;
    ticket.expiresAt = now + 100;
    t.hub.tickets[alive] = ticket;
  }
  kx::json::Value s = Ask(t.dir, "{\"cmd\":\"status\"}\n");
  const kx::json::Value& tickets = s.get("tickets");
  ASSERT_EQ(tickets.size(), 1u) << tickets.dump();
  EXPECT_EQ(tickets.at(0).get("id").asString(), alive);
  {
    std::lock_guard<std::mutex> lock(t.hub.lock);
    // The expired ticket is still in the map, which shows that status filtered it by time rather
    // than seeing it after a purge.
    EXPECT_EQ(t.hub.tickets.count(expired), 1u) << "purged: the status did not see it";
  }
}

TEST_F(HubAdmin, GatesListsEveryRecordWithItsLink) {
  kx::json::Value r = Ask(t.dir, "{\"cmd\":\"gates\"}\n");
  EXPECT_EQ(r.keys, (Keys{"ok", "gates"}));
  const kx::json::Value& gates = r.get("gates");
  ASSERT_EQ(gates.size(), 3u);
  // Indexed by id so each record can be checked wherever it sits, while order separately proves
  // the list is sorted.
  std::map<std::string, kx::json::Value> byId;
  std::vector<std::string> order;
  for (size_t i = 0; i < gates.size(); ++i) {
    order.push_back(gates.at(i).get("id").asString());
    byId[order.back()] = gates.at(i);
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  const kx::json::Value& l = byId[live.id];
  EXPECT_EQ(l.keys, (Keys{"id", "machine", "platform", "version", "label", "linkedAt", "lastSeen",
                          "orgId", "thumbprint", "manifestVersion", "manifestAckedVersion",
                          "connected", "peer", "publicHost"}));
  EXPECT_EQ(l.get("machine").asString(), "m1");
  EXPECT_EQ(l.get("thumbprint").asString(), "tp");
  EXPECT_GT(l.get("lastSeen").asInt(), 0);
  EXPECT_TRUE(l.get("connected").asBool());
  EXPECT_EQ(l.get("peer").asString(), liveLink->tcp.peer());
  // The public host is the gate id, a dot and the domain suffix.
  EXPECT_EQ(l.get("publicHost").asString(), live.id + "." + kSuffix);
  // A link without hello is not a live link.
  EXPECT_FALSE(byId[quiet.id].get("connected").asBool(true));
  // A gate without a live link still has a peer member, an empty string rather than null or
  // absent.
  EXPECT_EQ(byId[quiet.id].get("peer").type, kx::json::Value::Type::String);
  EXPECT_EQ(byId[quiet.id].get("peer").asString(), "");
  EXPECT_EQ(byId[away.id].get("orgId").asString(), away.orgId);
  EXPECT_FALSE(byId[away.id].get("connected").asBool(true));
}

TEST_F(HubAdmin, CodeIsMintedSavedAndBoundToAKnownOrganisation) {
  const int64_t before = kx::NowUnix();
  kx::json::Value r = Ask(t.dir, "{\"cmd\":\"code\",\"label\":\"rack 4\"}\n");
  EXPECT_EQ(r.keys, (Keys{"ok", "code", "label", "expiresAt", "orgId"}));
  EXPECT_TRUE(r.get("ok").asBool());
  const std::string code = r.get("code").asString();
  // Fourteen characters with dashes at 4 and 9: three groups of four.
  ASSERT_EQ(code.size(), 14u);
  EXPECT_EQ(code[4], '-');
  EXPECT_EQ(code[9], '-');
  EXPECT_EQ(r.get("label").asString(), "rack 4");
  // Valid for 900 s from minting, so expiresAt lies between before+900 and now+900.
  EXPECT_GE(r.get("expiresAt").asInt(), before + 900);
  EXPECT_LE(r.get("expiresAt").asInt(), kx::NowUnix() + 900);
  // No orgId was asked for, so the code is bound to none.
  EXPECT_EQ(r.get("orgId").asString(), "");
  EXPECT_TRUE(log->has("link code minted (rack 4), valid 900 s"));
  EXPECT_FALSE(log->has(code));  // the code itself is a secret
  {
    // A fresh store loaded from the directory proves the code was saved by the time the reply
    // came.
    StateStore disk(t.dir);
    std::string err;
    ASSERT_TRUE(disk.load(err)) << err;
    ASSERT_EQ(disk.codes.size(), 1u);
    EXPECT_EQ(disk.codes[0].code, code);
  }

  // The in-process path takes the request as a parsed object; the lambda is called at once to
  // build it.
  kx::json::Value bound = t.hub.command([&] {
    kx::json::Value req;
    req.set("cmd", "code");
    req.set("orgId", away.orgId);
    return req;
  }());
  EXPECT_EQ(bound.get("orgId").asString(), away.orgId);
  EXPECT_EQ(bound.get("label").asString(), "");

  // An organisation not in the store is refused and mints nothing: the two codes counted below are
  // the first one and the bound one.
  EXPECT_EQ(AskControl(t.dir, "{\"cmd\":\"code\",\"orgId\":\"0000000000000000\"}\n"),
            "{\"ok\":false,\"error\":\"unknown_org\"}\n");
  std::lock_guard<std::mutex> lock(t.hub.lock);
  EXPECT_EQ(t.hub.store->codes.size(), 2u);
}

TEST_F(HubAdmin, UnlinkTakesAnyCaseAndReportsTheLink) {
  std::string upper = live.id;
  // The gate id is sent in upper case; the reply shows it is still matched.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(AskControl(t.dir, "{\"cmd\":\"unlink\",\"gateId\":\"" + upper + "\"}\n"),
            "{\"ok\":true,\"wasConnected\":true}\n");
  // The gate is told it was unlinked, and then its connection is closed.
  EXPECT_EQ(liveLink->expectControl("unlinked").get("t").asString(), "unlinked");
  EXPECT_TRUE(liveLink->tcp.waitClosed());
  // Linked, but no hello yet: told all the same, yet it was not connected.
  EXPECT_EQ(AskControl(t.dir, "{\"cmd\":\"unlink\",\"gateId\":\"" + quiet.id + "\"}\n"),
            "{\"ok\":true,\"wasConnected\":false}\n");
  EXPECT_EQ(quietLink->expectControl("unlinked").get("t").asString(), "unlinked");
  // away has no link at all, so the reply is the same as for the quiet one.
  EXPECT_EQ(AskControl(t.dir, "{\"cmd\":\"unlink\",\"gateId\":\"" + away.id + "\"}\n"),
            "{\"ok\":true,\"wasConnected\":false}\n");
  EXPECT_TRUE(log->has("gate " + away.id + " unlinked by operator"));

  // An unknown id and a missing gateId get the same error.
  for (const char* line : {"{\"cmd\":\"unlink\",\"gateId\":\"ffffffffffffffffffffffffffffffff\"}\n",
                           "{\"cmd\":\"unlink\"}\n"}) {
    EXPECT_EQ(AskControl(t.dir, line), "{\"ok\":false,\"error\":\"unknown_gate\"}\n") << line;
  }
  StateStore disk(t.dir);
  std::string err;
  ASSERT_TRUE(disk.load(err)) << err;
  // All three unlinks reached the disk.
  EXPECT_TRUE(disk.gates.empty());
  auto events = disk.queryEvents(away.orgId, 0, 0, "gate.unlinked", 10);
  ASSERT_EQ(events.size(), 1u);
  // Only away had an organisation, so the one gate.unlinked event is journaled there, with the
  // operator as actor.
  EXPECT_EQ(events[0].get("actor").asString(), "operator");
}

TEST_F(HubAdmin, AFailedSaveIsReportedNotHidden) {
  // A directory where the store writes its temporary file: every save fails,
  // even for root.
  ASSERT_TRUE(std::filesystem::create_directory(t.dir + "/state.json.tmp"));
  kx::json::Value code = Ask(t.dir, "{\"cmd\":\"code\",\"label\":\"x\"}\n");
  EXPECT_EQ(code.keys, (Keys{"ok", "error"}));
  EXPECT_FALSE(code.get("ok").asBool(true));
  // The rfind at position 0 checks that the error starts with this text; the path that follows it
  // may vary.
  EXPECT_EQ(code.get("error").asString().rfind("state not saved: cannot write ", 0), 0u)
      << code.dump();
  kx::json::Value unlink = Ask(t.dir, "{\"cmd\":\"unlink\",\"gateId\":\"" + away.id + "\"}\n");
  EXPECT_FALSE(unlink.get("ok").asBool(true));
  EXPECT_EQ(unlink.get("error").asString().rfind("state not saved: ", 0), 0u);
  {
    std::lock_guard<std::mutex> lock(t.hub.lock);
    // The code nobody was shown cannot be claimed; the gate reported as
    // not unlinked is still there.
    EXPECT_TRUE(t.hub.store->codes.empty());
    EXPECT_EQ(t.hub.store->gates.count(away.id), 1u);
  }
  // Once the disk is fit again, the next save has no unlink to store.
  std::filesystem::remove(t.dir + "/state.json.tmp");
  {
    std::lock_guard<std::mutex> lock(t.hub.lock);
    // With the blocker gone, a direct save under the lock succeeds and clears the last save error.
    EXPECT_TRUE(t.hub.saveState());
    EXPECT_TRUE(t.hub.lastSaveError().empty());
  }
  StateStore disk(t.dir);
  std::string err;
  ASSERT_TRUE(disk.load(err)) << err;
  // The refused unlink was undone in memory, so the next good save still writes away's record.
  EXPECT_EQ(disk.gates.count(away.id), 1u);
}

TEST_F(HubAdmin, GateLinkJsonShowsOnlyALiveLinkWithItsStreams) {
  Client tls(t.port());
  // A TLS hello naming the live gate's public host makes the hub open a stream on that link, which
  // is seen as the Open frame below.
  tls.write(ClientHello(live.id + "." + kSuffix));
  auto open = liveLink->nextFrame();
  ASSERT_TRUE(open);
  ASSERT_EQ(open->type, FrameType::Open);

  // The hub's state is read under its lock, as everywhere else in these tests.
  std::lock_guard<std::mutex> lock(t.hub.lock);
  kx::json::Value s = t.hub.gateLinkJson(live.id);
  EXPECT_EQ(s.keys, (Keys{"connected", "peer", "since", "thumbprint", "manifestSent", "streams"}));
  EXPECT_TRUE(s.get("connected").asBool());
  EXPECT_EQ(s.get("peer").asString(), liveLink->tcp.peer());
  EXPECT_EQ(s.get("thumbprint").asString(), "tp");
  EXPECT_EQ(s.get("manifestSent").asInt(), 0);
  ASSERT_EQ(s.get("streams").size(), 1u);
  const kx::json::Value& stream = s.get("streams").at(0);
  EXPECT_EQ(stream.keys, (Keys{"id", "kind", "clientIp", "since"}));
  EXPECT_EQ(stream.get("id").asInt(), open->streamId);
  EXPECT_EQ(stream.get("kind").asString(), "https");
  // The client's own address, which is loopback here.
  EXPECT_EQ(stream.get("clientIp").asString(), "127.0.0.1");
  EXPECT_NEAR(double(stream.get("since").asInt()), double(kx::NowUnix()), 2);

  // A link without hello and no link at all look the same: connected false, an empty stream list,
  // and no peer or since.
  for (const GateRecord* g : {&quiet, &away}) {
    EXPECT_EQ(t.hub.gateLinkJson(g->id).dump(), "{\"connected\":false,\"streams\":[]}");
  }
}

TEST(HubControlSocketFile, IsGroupWritableOnly) {
  TestHub t;
  t.start();
  struct stat st {};
  ASSERT_EQ(::stat((t.dir + "/control.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Read and write for owner and group, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  // The in-process twin answers like the socket.
  EXPECT_EQ(t.hub.command(kx::json::Value(kx::json::Value::Type::Object)).dump(),
            "{\"ok\":false,\"error\":\"unknown_command\"}");
}

}  // namespace
}  // namespace kx::cloud
