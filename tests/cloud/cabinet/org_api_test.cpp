// The organisation API's frame (lookup, membership, role levels, dispatch)
// and its routes on the organisation itself: view, change, deletion, the
// signing key and its export, the gates' status, and the journal with its
// CSV export. Driven over HTTP against a running hub.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "cloud/cabinet/org_fixture.h"
#include "cloud/trust/org_key.h"

namespace kx::cloud {
namespace {

using org_testing::AdminSession;
using org_testing::Body;
using org_testing::OrgRig;
using org_testing::Reply;
using org_testing::Session;
using kx::json::Value;

// Each test drives a running hub over HTTP and checks both the reply and what the hub left behind.
// The fixture starts the hub first and then creates an organisation owned by olga, with an admin,
// an auditor, a user and a disabled admin, plus sessions for each of them and for sam, who is
// never added. A test sends a request through rig.org and reads the reply's status, error and
// message. It then inspects the journal (rig.events, newest first), the organisation's state
// (orgCopy, revision), or a fresh StateStore loaded from stateDir to prove the change was written
// to disk.
constexpr char kOrg[] = "0a0a0a0a0a0a0a0a";
// A second organisation lets tests check that gates and requests stay within their own
// organisation.
constexpr char kOther[] = "0b0b0b0b0b0b0b0b";

class OrgApi : public ::testing::Test {
 protected:
  // The order matters: the hub must be running before organisations and members can be created,
  // and each member must exist before sessionFor is called for them.
  void SetUp() override {
    rig.start();
    rig.makeOrg(kOrg, "olga");
    rig.addMember(kOrg, "adam", "admin");
    rig.addMember(kOrg, "aude", "auditor");
    rig.addMember(kOrg, "ursula", "user");
    // Dora keeps the admin role but is disabled, and the table below expects her to be refused
    // exactly like a stranger.
    rig.addMember(kOrg, "dora", "admin", /*disabled=*/true);
    owner = rig.sessionFor("olga");
    admin = rig.sessionFor("adam");
    auditor = rig.sessionFor("aude");
    user = rig.sessionFor("ursula");
    disabled = rig.sessionFor("dora");
    // Sam gets a session but is never added to any organisation, so he is authenticated without
    // being a member.
    stranger = rig.sessionFor("sam");
  }

  OrgRig rig;
  Session owner, admin, auditor, user, disabled, stranger;
};

// The table fixes the order of the checks. The organisation is looked up first, so an unknown id
// gives 404 even to a stranger. Membership comes next, then the role level. A missing member or
// gate still gives 404 before the level is checked, while the journal refuses a user before its
// sub-path is even matched.
TEST_F(OrgApi, RoleLevelsAndDispatch) {
  rig.makeOrg(kOther, "zed");
  const testing::GateRecord gate = rig.addGate(kOrg, 1);
  const testing::GateRecord foreign = rig.addGate(kOther, 2);
  // The shared refusal text for every row where the caller is a member whose role is too low.
  const char* higher = "this needs a higher role";
  struct Case {
    const char* why;  // the fault the row would catch
    const Session* who;
    const char* method;
    std::string orgId;
    std::string rest;
    int status;
    const char* error;    // "" on success
    const char* message;  // "" when none is expected
  } cases[] = {
      {"unknown organisation, any path", &owner, "GET", "ffff", "/gates/x", 404, "not_found",
       "no such organisation"},
      {"unknown organisation before membership", &stranger, "DELETE", "ffff", "", 404, "not_found",
       "no such organisation"},
      {"a stranger", &stranger, "GET", kOrg, "", 403, "forbidden",
       "you are not a member of this organisation"},
      {"a disabled member is a stranger", &disabled, "GET", kOrg, "/status", 403, "forbidden",
       "you are not a member of this organisation"},
      {"a user reads the organisation", &user, "GET", kOrg, "", 200, "", ""},
      {"a user reads the status", &user, "GET", kOrg, "/status", 200, "", ""},
      {"a user reads the members", &user, "GET", kOrg, "/members", 200, "", ""},
      {"a user reads the rules", &user, "GET", kOrg, "/access", 200, "", ""},
      {"a user reads the gates", &user, "GET", kOrg, "/gates", 200, "", ""},
      {"a user may not read the journal", &user, "GET", kOrg, "/events", 403, "forbidden", higher},
      {"the journal is closed before the path is matched", &user, "PUT", kOrg, "/events/anything",
       403, "forbidden", higher},
      {"an auditor reads the journal", &auditor, "GET", kOrg, "/events", 200, "", ""},
      {"an auditor exports the journal", &auditor, "GET", kOrg, "/events.csv", 200, "", ""},
      {"an auditor queries the journal", &auditor, "POST", kOrg, "/events/query", 200, "", ""},
      {"an auditor may not see the key", &auditor, "GET", kOrg, "/key", 403, "forbidden", higher},
      {"an admin sees the key", &admin, "GET", kOrg, "/key", 200, "", ""},
      {"an admin may not export the key", &admin, "POST", kOrg, "/key/export", 403, "forbidden",
       higher},
      {"an admin may not change the organisation", &admin, "PATCH", kOrg, "", 403, "forbidden",
       higher},
      {"an admin may not delete the organisation", &admin, "DELETE", kOrg, "", 403, "forbidden",
       higher},
      {"a user may not add members", &user, "POST", kOrg, "/members", 403, "forbidden", higher},
      {"a user may not grant access", &user, "POST", kOrg, "/access", 403, "forbidden", higher},
      {"a user may not mint codes", &user, "POST", kOrg, "/gates/code", 403, "forbidden", higher},
      {"a user may not read a manifest", &user, "GET", kOrg, "/gates/" + gate.id + "/manifest", 403,
       "forbidden", higher},
      {"an unknown member is 404 before the level", &user, "DELETE", kOrg, "/members/nobody", 404,
       "not_found", "no such member"},
      {"an unknown gate is 404 before the level", &user, "DELETE", kOrg, "/gates/" + foreign.id, 404,
       "not_found", "no such gate in this organisation"},
      {"HEAD matches no route", &owner, "HEAD", kOrg, "", 404, "", ""},
      {"status takes no item", &owner, "GET", kOrg, "/status/x", 404, "not_found", ""},
      {"unknown section", &owner, "GET", kOrg, "/settings", 404, "not_found", ""},
      {"sections are case-sensitive", &owner, "GET", kOrg, "/Members", 404, "not_found", ""},
      {"key takes GET or POST export only", &owner, "DELETE", kOrg, "/key", 404, "not_found", ""},
      {"the admin token owns every organisation", nullptr, "GET", kOther, "/key", 200, "", ""},
  };
  // Rows with a null caller use the admin token, which the last row shows reaching kOther's key
  // without any membership.
  const Session adminToken = AdminSession();
  for (const Case& c : cases) {
    const Reply r = rig.org(c.who ? *c.who : adminToken, c.method, c.orgId, c.rest);
    EXPECT_EQ(r.status, c.status) << c.why << ": " << r.body;
    // Only the status is checked for HEAD.
    if (std::string(c.method) == "HEAD") continue;  // no body to read
    if (c.status == 200) {
      // The CSV export is not JSON, so reading ok from it gives false. Every other 200 must carry
      // ok:true.
      const bool csv = c.rest == "/events.csv";
      EXPECT_EQ(r.json.get("ok").asBool(), !csv) << c.why;
      continue;
    }
    EXPECT_EQ(r.error(), c.error) << c.why;
    EXPECT_EQ(r.message(), c.message) << c.why;
    // The message field must be absent whenever no message is expected. For example, "status takes
    // no item" returns not_found with no message key at all.
    EXPECT_EQ(r.json.has("message"), *c.message != '\0') << c.why;
  }
}

// The admin token is reported with the owner role.
TEST_F(OrgApi, ViewShowsTheCallersRole) {
  Reply r = rig.org(AdminSession(), "GET", kOrg);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json.get("role").asString(), "owner");
  // Five counts olga and all four added members, so the disabled dora is included.
  EXPECT_EQ(r.json.get("members").asInt(), 5);
  // The view exposes the signing key without its private PEM.
  EXPECT_FALSE(r.json.get("signingKey").has("privateKeyPem"));
  r = rig.org(auditor, "GET", kOrg);
  EXPECT_EQ(r.json.get("role").asString(), "auditor");
}

// A PATCH with an empty body still succeeds and journals org.updated with the detail "{}".
TEST_F(OrgApi, PatchAppliesFieldsAndJournals) {
  // The revision is captured first to show that name and plan changes leave it alone, while a
  // policy change raises it.
  const int64_t revision = rig.revision(kOrg);
  Reply r = rig.org(owner, "PATCH", kOrg, "", "");
  ASSERT_EQ(r.status, 200) << r.body;
  auto updated = rig.events(kOrg, "org.updated");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].get("detail").asString(), "{}");
  EXPECT_EQ(updated[0].get("actor").asString(), "olga");

  // "self" -> "pro" journals the plan change before the update.
  r = rig.org(owner, "PATCH", kOrg, "", Body({{"plan", "pro"}, {"name", "  " + std::string(100, 'n')}}));
  ASSERT_EQ(r.status, 200) << r.body;
  // The two leading blanks are gone and the 100 letters come back as 96.
  EXPECT_EQ(r.json.get("name").asString(), std::string(96, 'n'));
  EXPECT_EQ(r.json.get("plan").asString(), "pro");
  // Newest first: all[0] is this request's update and all[1] its plan change, so the plan entry
  // was written before the update.
  auto all = rig.events(kOrg);
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[1].get("type").asString(), "org.plan");
  EXPECT_EQ(all[1].get("detail").asString(), "self -> pro");
  EXPECT_EQ(all[0].get("type").asString(), "org.updated");
  // The same plan again journals no plan change; no policy, no revision.
  rig.org(owner, "PATCH", kOrg, "", Body({{"plan", "pro"}}));
  EXPECT_EQ(rig.events(kOrg, "org.plan").size(), 1u);
  EXPECT_EQ(rig.revision(kOrg), revision);

  r = rig.org(owner, "PATCH", kOrg, "",
              R"({"policy":{"leaderLeft":"next","managedOnly":1}})");
  ASSERT_EQ(r.status, 200) << r.body;
  // managedOnly given as 1 comes back as true, and the reply lists managedOnly before leaderLeft,
  // whatever order the request used.
  EXPECT_EQ(r.json.get("policy").dump(), R"({"managedOnly":true,"leaderLeft":"next"})");
  // Only the policy change raises the revision, by exactly one.
  EXPECT_EQ(rig.revision(kOrg), revision + 1);
  // Saved before the reply.
  StateStore saved(rig.stateDir);
  std::string err;
  ASSERT_TRUE(saved.load(err)) << err;
  EXPECT_EQ(saved.findOrg(kOrg)->leaderLeft, "next");
}

// Several rows put valid fields ahead of the bad one, so any partial application would show up as
// a changed name or plan.
TEST_F(OrgApi, RefusedPatchChangesNothing) {
  struct Case {
    const char* why;
    std::string body;
    int status;
    const char* message;
  } cases[] = {
      {"name of blanks", R"({"name":"   "})", 400, "name is empty"},
      {"valid name then a bad plan", R"({"name":"Renamed","plan":"gold"})", 400,
       "plan must be free, pro or self"},
      {"plan in the wrong case", R"({"plan":"Pro"})", 400, "plan must be free, pro or self"},
      {"valid name and plan then a bad policy",
       R"({"name":"Renamed","plan":"pro","policy":{"managedOnly":true,"leaderLeft":"last"}})", 400,
       "policy.leaderLeft must be host or next"},
  };
  const Org before = rig.orgCopy(kOrg);
  for (const Case& c : cases) {
    const Reply r = rig.org(owner, "PATCH", kOrg, "", c.body);
    EXPECT_EQ(r.status, c.status) << c.why;
    EXPECT_EQ(r.message(), c.message) << c.why;
    const Org now = rig.orgCopy(kOrg);
    EXPECT_EQ(now.name, before.name) << c.why;
    EXPECT_EQ(now.plan, before.plan) << c.why;
    EXPECT_EQ(now.managedOnly, before.managedOnly) << c.why;
    EXPECT_EQ(now.leaderLeft, before.leaderLeft) << c.why;
  }
  // A refused PATCH journals nothing, not even org.updated.
  EXPECT_TRUE(rig.events(kOrg).empty());
  // The revision still equals the stored manifestVersion captured before the loop.
  EXPECT_EQ(rig.revision(kOrg), before.manifestVersion);
}

// With accountServer set, the hub runs in cloud mode. There the owner may not change the plan, but
// the admin token may.
TEST(OrgApiCloud, PlanFollowsTheSubscription) {
  OrgRig rig;
  rig.accountServer = "http://127.0.0.1:9";  // never asked: sessions are fresh
  rig.start();
  rig.makeOrg(kOrg, "olga", "free");
  const Session owner = rig.sessionFor("olga");
  Reply r = rig.org(owner, "PATCH", kOrg, "", R"({"plan":"pro"})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.message(), "the plan follows the subscription in cloud mode");
  EXPECT_EQ(rig.orgCopy(kOrg).plan, "free");
  r = rig.org(AdminSession(), "PATCH", kOrg, "", R"({"plan":"pro"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(rig.orgCopy(kOrg).plan, "pro");
}

// Only gate a has a live link, yet both gates must be removed.
TEST_F(OrgApi, DeleteUnlinksEveryGate) {
  const testing::GateRecord a = rig.addGate(kOrg, 3);
  const testing::GateRecord b = rig.addGate(kOrg, 4);
  testing::LinkPeer& live = rig.link(a);
  const Reply r = rig.org(owner, "DELETE", kOrg);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");
  // The linked peer is told over its control channel that it has been unlinked.
  EXPECT_EQ(live.expectControl("unlinked").dump(), R"({"t":"unlinked"})");
  // The gate's own link events (connected, disconnected) aside: two
  // unlinks, then the deletion.
  std::vector<std::string> types;
  for (const Value& e : rig.events(kOrg)) {
    const std::string type = e.get("type").asString();
    // The gate's own link events are filtered out so that only the unlink and delete entries are
    // compared.
    if (type == "org.deleted" || type == "gate.unlinked") types.push_back(type);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"org.deleted", "gate.unlinked", "gate.unlinked"}));
  EXPECT_EQ(rig.events(kOrg, "org.deleted")[0].get("detail").asString(), "Org " + std::string(kOrg));
  // gateCopy returns an empty id once a gate no longer exists.
  EXPECT_EQ(rig.gateCopy(a.id).id, "");
  EXPECT_EQ(rig.gateCopy(b.id).id, "");
  // Once deleted, the organisation fails lookup just like one that never existed.
  EXPECT_EQ(rig.org(owner, "GET", kOrg).message(), "no such organisation");
  StateStore saved(rig.stateDir);
  std::string err;
  ASSERT_TRUE(saved.load(err)) << err;
  EXPECT_EQ(saved.findOrg(kOrg), nullptr);
}

TEST_F(OrgApi, KeyExportHandsTheKeyToTheOwnerOnce) {
  const Org before = rig.orgCopy(kOrg);
  // Seven characters is one short of the minimum, so the request is refused with 400.
  Reply r = rig.org(owner, "POST", kOrg, "/key/export", R"({"password":"1234567"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.message(), "a password of at least 8 characters protects the exported key");

  const std::string password = " 2345678";  // not trimmed: 8 bytes
  // The extra path segment after /key/export still reaches the export.
  r = rig.org(owner, "POST", kOrg, "/key/export/anything", Body({{"password", password}}));
  ASSERT_EQ(r.status, 200) << r.body;
  // The reply's keys come in exactly this order, with ok last.
  EXPECT_EQ(r.json.keys,
            (std::vector<std::string>{"kid", "fileName", "privateKeyPem", "holder", "ok"}));
  EXPECT_EQ(r.json.get("kid").asString(), before.signingKey.kid);
  EXPECT_EQ(r.json.get("fileName").asString(), "org-" + std::string(kOrg) + "-signing.key");
  EXPECT_EQ(r.json.get("holder").asString(), "owner");
  const std::string pem = r.json.get("privateKeyPem").asString();
  EXPECT_NE(pem.find("ENCRYPTED PRIVATE KEY"), std::string::npos);
  std::string cose, err;
  // Decrypting with the wrong password fails. The right one yields a public key equal to the
  // stored one, which proves the PEM holds this organisation's key.
  EXPECT_FALSE(PublicKeyFromPem(pem, "wrong password", cose, err));
  ASSERT_TRUE(PublicKeyFromPem(pem, password, cose, err)) << err;
  EXPECT_EQ(cose, before.signingKey.publicKey);

  const Org after = rig.orgCopy(kOrg);
  // After the export the hub keeps no private key and records the owner as the holder.
  EXPECT_TRUE(after.signingKey.privateKeyPem.empty());
  EXPECT_EQ(after.signingKey.holder, "owner");
  const auto exported = rig.events(kOrg, "org.key_exported");
  ASSERT_EQ(exported.size(), 1u);
  EXPECT_EQ(exported[0].get("detail").asString(), before.signingKey.kid);
  // Saved: no private key is left on disk.
  EXPECT_EQ(testing::ReadText(rig.stateDir + "/orgs.json").find("PRIVATE KEY"), std::string::npos);

  // With the private key gone, a second export is a 409 conflict rather than a fresh export.
  r = rig.org(owner, "POST", kOrg, "/key/export", Body({{"password", password}}));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.error(), "conflict");
  EXPECT_EQ(r.message(), "the key has already been handed to the owner");
  // An admin can still read the key's id and public part after the handover.
  r = rig.org(admin, "GET", kOrg, "/key");
  EXPECT_EQ(r.json.get("holder").asString(), "owner");
  EXPECT_EQ(r.json.get("kid").asString(), before.signingKey.kid);
  EXPECT_EQ(r.json.get("publicKey").asString(), before.signingKey.publicKey);
}

// Only the Up gate is given a live link, so the two status rows must differ in connected.
TEST_F(OrgApi, StatusShowsEachGatesLink) {
  const testing::GateRecord idle = rig.addGate(kOrg, 5, "Idle");
  const testing::GateRecord up = rig.addGate(kOrg, 6, "Up");
  rig.link(up);
  const Reply r = rig.org(user, "GET", kOrg, "/status");
  ASSERT_EQ(r.status, 200) << r.body;
  const Value& gates = r.json.get("gates");
  ASSERT_EQ(gates.size(), 2u);
  // The order of the gates is not assumed; each row is identified by its gateId.
  for (size_t i = 0; i < 2; ++i) {
    const Value& g = gates.at(i);
    const bool isIdle = g.get("gateId").asString() == idle.id;
    EXPECT_EQ(g.get("label").asString(), isIdle ? "Idle" : "Up");
    EXPECT_EQ(g.get("connected").asBool(), !isIdle);
    // The link's members come first, the gate's id and label last.
    EXPECT_EQ(g.keys[g.keys.size() - 2], "gateId");
    EXPECT_EQ(g.keys.back(), "label");
    if (isIdle) {
      // An idle gate reports connected false and an empty streams list ahead of its id and label.
      EXPECT_EQ(g.dump(), R"({"connected":false,"streams":[],"gateId":")" + idle.id +
                              R"(","label":"Idle"})");
    }
  }
}

// The store ends up holding 1006 events for kOrg (1005 member.added plus one gate.code) and one
// for kOther, which no query here may return.
TEST_F(OrgApi, JournalQueriesAndLimits) {
  rig.withStore([&](StateStore& s) {
    // withStore writes straight to the store, bypassing HTTP and the role checks.
    for (int i = 0; i < 1005; ++i) s.logEvent(kOrg, "olga", "member.added", "", "m", std::to_string(i));
    s.logEvent(kOrg, "olga", "gate.code", "", "", "x");
    s.logEvent(kOther, "zed", "member.added", "", "", "elsewhere");
    return 0;
  });
  struct Case {
    const char* why;
    std::string method, rest, body;
    size_t count;
  } cases[] = {
      {"list defaults to 200", "GET", "/events", "", 200},
      {"a limit of 0 becomes 1", "POST", "/events/query", R"({"limit":0})", 1},
      {"a limit above 1000 becomes 1000", "POST", "/events/query", R"({"limit":5000})", 1000},
      {"by type", "POST", "/events/query", R"({"type":"gate.code"})", 1},
      {"a future start finds nothing", "POST", "/events/query", R"({"from":99999999999})", 0},
  };
  for (const Case& c : cases) {
    const Reply r = rig.org(auditor, c.method, kOrg, c.rest, c.body);
    ASSERT_EQ(r.status, 200) << c.why << ": " << r.body.substr(0, 200);
    EXPECT_EQ(r.json.get("events").size(), c.count) << c.why;
  }
  // gate.code was logged last, so a limit of 1 returns it because the journal is newest first.
  const Reply newest = rig.org(auditor, "POST", kOrg, "/events/query", R"({"limit":1})");
  EXPECT_EQ(newest.json.get("events").at(0).get("type").asString(), "gate.code");
}

TEST_F(OrgApi, CsvExport) {
  // With an empty journal, the export is just the header row ending in CRLF.
  Reply r = rig.org(auditor, "GET", kOrg, "/events.csv");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ts,actor,type,gateId,member,detail\r\n");

  rig.withStore([&](StateStore& s) {
    // Fixed timestamps let the exported rows be compared byte for byte.
    s.logEventAt(1700000001, kOrg, "olga", "t1", "", "", "plain");
    s.logEventAt(1700000002, kOrg, "olga", "t2", "g1", "m1", "a,b");
    s.logEventAt(1700000003, kOrg, "olga", "t3", "", "", "say \"hi\"\nbye");
    return 0;
  });
  // The journal is counted here so the test can show the export below adds nothing to it.
  const size_t journaled = rig.events(kOrg).size();
  // HttpFetch reports no content type, so ask with a raw client.
  kx::testing::RawClient client(rig.port);
  ASSERT_TRUE(client.connected());
  client.send("GET /api/v1/orgs/" + std::string(kOrg) +
              "/events.csv HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + auditor.token +
              "\r\nContent-Length: 0\r\n\r\n");
  const std::string reply = client.readReply();
  // The head runs up to and including the blank line that ends the headers.
  const std::string head = reply.substr(0, reply.find("\r\n\r\n") + 4);
  EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: text/csv; charset=utf-8\r\n"), std::string::npos) << head;
  // Rows are newest first and end in CRLF. A field is quoted only when it holds a comma, quote or
  // newline, with inner quotes doubled, and the bare LF stays inside its quotes.
  EXPECT_EQ(reply.substr(head.size()),
            "ts,actor,type,gateId,member,detail\r\n"
            "1700000003,olga,t3,,,\"say \"\"hi\"\"\nbye\"\r\n"
            "1700000002,olga,t2,g1,m1,\"a,b\"\r\n"
            "1700000001,olga,t1,,,plain\r\n");
  EXPECT_EQ(rig.events(kOrg).size(), journaled);  // an export journals nothing
}

// The empty string stays empty, and a lone carriage return forces quoting just as a newline does.
TEST(CsvFieldText, QuotesOnlyWhatNeedsIt) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"carriage\rreturn", "\"carriage\rreturn\""},
  };
  for (const auto& c : cases) EXPECT_EQ(CsvField(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kx::cloud
