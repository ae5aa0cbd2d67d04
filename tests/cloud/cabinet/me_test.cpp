// The signed-in caller's own views: their account and organisations, the
// gates their access rules grant them, and their FIDO keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cloud/cabinet/org_fixture.h"

namespace kx::cloud {
namespace {

using org_testing::AdminSession;
using org_testing::OrgRig;
using org_testing::Reply;
using org_testing::Session;
using kx::json::Value;

// Three organisations, each created with its own owner; kim belongs to all three.
constexpr char kOrgA[] = "2a2a2a2a2a2a2a2a";
constexpr char kOrgB[] = "2b2b2b2b2b2b2b2b";
constexpr char kOrgC[] = "2c2c2c2c2c2c2c2c";

// kim is an admin labelled "Kim K" in A, a user in B, and a disabled auditor in C. The session is
// named "Kim Example", which differs from the member label.
class Me : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.start();
    rig.makeOrg(kOrgA, "olga");
    rig.makeOrg(kOrgB, "bert");
    rig.makeOrg(kOrgC, "carl");
    rig.addMember(kOrgA, "kim", "admin", false, "Kim K");
    rig.addMember(kOrgB, "kim", "user");
    rig.addMember(kOrgC, "kim", "auditor", /*disabled=*/true);
    kim = rig.sessionFor("kim", "Kim Example");
  }

  // Calls the path as kim with a bearer token; used for the /api/v1/me routes.
  Reply get(const std::string& path) { return rig.callBearer(kim, "GET", path); }

  OrgRig rig;
  Session kim;
};

TEST_F(Me, AccountAndOrganisations) {
  Reply r = get("/api/v1/me");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json.keys, (std::vector<std::string>{"account", "name", "admin", "mode", "orgs", "ok"}));
  EXPECT_EQ(r.json.get("account").asString(), "kim");
  // The name comes from the session ("Kim Example"), not from the member label "Kim K".
  EXPECT_EQ(r.json.get("name").asString(), "Kim Example");
  EXPECT_FALSE(r.json.get("admin").asBool(true));
  EXPECT_EQ(r.json.get("mode").asString(), "self");
  // The disabled membership is left out.
  const Value& orgs = r.json.get("orgs");
  ASSERT_EQ(orgs.size(), 2u);
  // The org entry carries the organisation's current signing key id, which is read back from state
  // to build the expected text.
  const Org a = rig.orgCopy(kOrgA);
  EXPECT_EQ(orgs.at(0).dump(), R"({"id":")" + std::string(kOrgA) + R"(","name":"Org )" + kOrgA +
                                   R"(","role":"admin","plan":"self","owner":"olga","keyHolder":"cloud","kid":")" +
                                   a.signingKey.kid + R"("})");
  EXPECT_EQ(orgs.at(1).get("role").asString(), "user");

  // The operator token reports itself as account "admin", sees all three organisations with the
  // role "owner", and has no gates of its own.
  r = rig.callAdmin("GET", "/api/v1/me");
  EXPECT_EQ(r.json.get("account").asString(), "admin");
  EXPECT_EQ(r.json.get("name").asString(), "admin token");
  EXPECT_TRUE(r.json.get("admin").asBool());
  ASSERT_EQ(r.json.get("orgs").size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(r.json.get("orgs").at(i).get("role").asString(), "owner");
  EXPECT_EQ(rig.callAdmin("GET", "/api/v1/me/gates").body, R"({"gates":[],"ok":true})");
}

TEST_F(Me, GatesChooseOneRuleEach) {
  // The gates are: both has a direct rule and a group rule; groupOnly is matched only by groups;
  // expired has a rule already ended; daysOnly has a rule limited to days; hidden lies in C, where
  // kim is disabled; ungranted has only someone else's rule.
  const testing::GateRecord both = rig.addGate(kOrgA, 1, "", {"ops"});
  const testing::GateRecord groupOnly = rig.addGate(kOrgA, 2, "Lobby", {"night", "ops"});
  const testing::GateRecord expired = rig.addGate(kOrgA, 3);
  const testing::GateRecord daysOnly = rig.addGate(kOrgB, 4);
  const testing::GateRecord hidden = rig.addGate(kOrgC, 5);  // kim is disabled there
  const testing::GateRecord ungranted = rig.addGate(kOrgA, 6);
  rig.addRule(kOrgA, "kim", "group:ops", "watch");
  // groupOnly lists "night" before "ops", yet it ends up with watch. So the first matching group
  // rule in rule order decides, not the gate's own group order.
  rig.addRule(kOrgA, "kim", "group:night", "lead");  // a later group rule is not looked at
  rig.addRule(kOrgA, "kim", both.id, "lead");        // a direct rule wins wherever it stands
  // The fifth argument is the rule's end time, one second before the rig's clock, so this rule has
  // already ended.
  rig.addRule(kOrgA, "kim", expired.id, "lead", rig.clockNow - 1);
  rig.addRule(kOrgA, "olga", ungranted.id);  // someone else's rule
  // Writes a day-limited rule straight into the stored state of B and C. The same rule object is
  // reused with only its target changed.
  rig.withStore([&](StateStore& s) {
    AccessRule rule;
    rule.id = "days";
    rule.memberAccount = "kim";
    rule.target = daysOnly.id;
    rule.role = "watch";
    rule.conditions.days = {6, 7};
    rule.conditions.until = 1700000001;  // still in the future
    s.orgs.at(kOrgB).access.push_back(rule);
    rule.target = hidden.id;
    s.orgs.at(kOrgC).access.push_back(rule);
    return 0;
  });
  // Only "both" is linked, so it is the only tile expected to show as connected.
  rig.link(both);

  Reply r = get("/api/v1/me/gates");
  ASSERT_EQ(r.status, 200) << r.body;
  const Value& tiles = r.json.get("gates");
  std::vector<std::string> ids;
  for (size_t i = 0; i < tiles.size(); ++i) ids.push_back(tiles.at(i).get("gateId").asString());
  std::vector<std::string> expected = {both.id, groupOnly.id, daysOnly.id};
  // Tiles come back sorted by gate id, so the expected ids are sorted before they are compared.
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(ids, expected);
  for (size_t i = 0; i < tiles.size(); ++i) {
    const Value& t = tiles.at(i);
    const std::string id = t.get("gateId").asString();
    if (id == both.id) {
      EXPECT_EQ(t.keys, (std::vector<std::string>{"gateId", "label", "publicHost", "publicPort",
                                                  "thumbprint", "role", "orgName", "orgId",
                                                  "machine", "platform", "connected",
                                                  "conditions"}));
      EXPECT_EQ(t.get("role").asString(), "lead");
      EXPECT_EQ(t.get("label").asString(), "m1");  // no label: the machine its hello named
      EXPECT_EQ(t.get("publicHost").asString(), both.id + ".gw.example.test");
      EXPECT_EQ(t.get("publicPort").asInt(), 443);
      EXPECT_EQ(t.get("orgId").asString(), kOrgA);
      EXPECT_TRUE(t.get("connected").asBool());
    } else if (id == groupOnly.id) {
      EXPECT_EQ(t.get("role").asString(), "watch");
      EXPECT_EQ(t.get("label").asString(), "Lobby");
      EXPECT_FALSE(t.get("connected").asBool(true));
    } else {
      // A tile's conditions repeat the rule's days as stored.
      EXPECT_EQ(t.get("conditions").get("days").dump(), "[6,7]");
      EXPECT_EQ(t.get("orgName").asString(), "Org " + std::string(kOrgB));
    }
  }
  // The end time passes: the tile goes.
  rig.clockNow += 1;
  // The clock now equals the rule's end time of 1700000001, and the tile is already gone, so a
  // rule stops applying at its end second.
  r = get("/api/v1/me/gates");
  EXPECT_EQ(r.json.get("gates").size(), 2u);
}

TEST_F(Me, KeysListedAndRemoved) {
  Reply r = get("/api/v1/me/credentials");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"credentials":[],"ok":true})");
  // An id spelled like a route word is stored and later deleted like any other id.
  rig.addCredential("kim", "k1", "Blue");
  rig.addCredential("kim", "begin", "Named like a route");
  r = get("/api/v1/me/credentials");
  ASSERT_EQ(r.json.get("credentials").size(), 2u);
  EXPECT_EQ(r.json.get("credentials").at(0).keys,
            (std::vector<std::string>{"id", "label", "aaguid", "addedAt"}));

  // Removing a key starts one revision in each of kim's organisations and journals the removal in
  // each of them, with kim as both actor and member.
  const int64_t revA = rig.revision(kOrgA), revB = rig.revision(kOrgB), revC = rig.revision(kOrgC);
  r = rig.callBearer(kim, "DELETE", "/api/v1/me/credentials/k1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");
  // Every organisation of the account, the disabled membership included.
  EXPECT_EQ(rig.revision(kOrgA), revA + 1);
  EXPECT_EQ(rig.revision(kOrgB), revB + 1);
  EXPECT_EQ(rig.revision(kOrgC), revC + 1);
  for (const char* org : {kOrgA, kOrgB, kOrgC}) {
    const auto removed = rig.events(org, "credential.removed");
    ASSERT_EQ(removed.size(), 1u) << org;
    EXPECT_EQ(removed[0].get("detail").asString(), "k1");
    EXPECT_EQ(removed[0].get("actor").asString(), "kim");
    EXPECT_EQ(removed[0].get("member").asString(), "kim");
  }
  // An unknown key answers 404 with only ok and error, without a message field.
  r = rig.callBearer(kim, "DELETE", "/api/v1/me/credentials/k1");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"ok":false,"error":"not_found"})");
  // "begin" as an id names a key.
  EXPECT_EQ(rig.callBearer(kim, "DELETE", "/api/v1/me/credentials/begin").status, 200);
  EXPECT_EQ(get("/api/v1/me/credentials").json.get("credentials").size(), 0u);

  // The operator token is refused with 403 on both the list and the delete route, because it has
  // no keys.
  for (const char* method : {"GET", "DELETE"}) {
    const std::string path = std::string("/api/v1/me/credentials") + (method[0] == 'D' ? "/k1" : "");
    r = rig.callAdmin(method, path);
    EXPECT_EQ(r.status, 403) << method;
    EXPECT_EQ(r.message(), "the admin token has no keys") << method;
  }
}

}  // namespace
}  // namespace kx::cloud
