// Organisations made by a first sign-in and by POST "/api/v1/orgs": their
// owner, plan and signing key, the journal and the save.
#include <gtest/gtest.h>

#include <string>

#include "cloud/cabinet/test_fixture.h"
#include "cloud/trust/org_key.h"

namespace kx::cloud {
namespace {

using cabinet_testing::CabinetRig;
using cabinet_testing::MockAccountServer;
using cabinet_testing::Reply;
using cabinet_testing::Session;
using kx::json::Value;

// Copies the organisation out under the hub's lock, so later checks read no shared state; an
// unknown id gives a default Org, so tests fail on empty fields rather than on a null pointer.
Org OrgById(CabinetRig& rig, const std::string& id) {
  return rig.withStore([&](StateStore& s) {
    const Org* org = s.findOrg(id);
    return org != nullptr ? *org : Org();
  });
}

// Self-hosted mode, because rig.accountServer stays empty; users.json can be written after start()
// since each sign-in reads the file again.
class CabinetOrgsSelfHosted : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.start();
    cabinet_testing::WriteUsers(rig.stateDir,
                                {{"ann", "pw-ann", "Ann Example"}, {"bob", "pw-bob", ""}});
  }
  CabinetRig rig;
};

TEST_F(CabinetOrgsSelfHosted, FirstSignInMakesOnePersonalOrganisation) {
  // The first sign-in by ann is what creates her organisation; no request to the organisations
  // route is made.
  rig.signIn("ann", "pw-ann");
  std::vector<std::string> owned = rig.orgsOwnedBy("ann");
  ASSERT_EQ(owned.size(), 1u);
  const Org org = OrgById(rig, owned[0]);
  EXPECT_EQ(org.id.size(), 16u);
  EXPECT_EQ(org.name, "Ann Example");
  EXPECT_EQ(org.plan, "self");
  EXPECT_EQ(org.createdAt, rig.clockNow);
  ASSERT_EQ(org.members.size(), 1u);
  EXPECT_EQ(org.members[0].account, "ann");
  EXPECT_EQ(org.members[0].role, "owner");
  EXPECT_EQ(org.members[0].label, "Ann Example");
  EXPECT_EQ(org.members[0].addedAt, org.createdAt);
  EXPECT_EQ(org.signingKey.holder, "cloud");
  // The kid is derived from the public key, so it can be checked without knowing how the key was
  // made.
  EXPECT_EQ(org.signingKey.kid, KeyId(org.signingKey.publicKey));
  EXPECT_FALSE(org.signingKey.privateKeyPem.empty());
  // The key signs what its public half verifies.
  std::string signature, err;
  ASSERT_TRUE(SignEs256("text", org.signingKey.privateKeyPem, "", signature, err)) << err;
  EXPECT_TRUE(VerifyEs256("text", org.signingKey.publicKey, signature));

  const auto created = rig.events(org.id, "org.created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].get("actor").asString(), "ann");
  EXPECT_EQ(created[0].get("member").asString(), "ann");
  // A personal organisation's journal detail names its kind and plan; an organisation made through
  // the API has its name here instead.
  EXPECT_EQ(created[0].get("detail").asString(), "personal organisation, plan self");

  // A second sign-in must find the existing organisation and make no other.
  rig.signIn("ann", "pw-ann");
  EXPECT_EQ(rig.orgsOwnedBy("ann").size(), 1u);
  // Saved at once.
  StateStore saved(rig.stateDir);
  ASSERT_TRUE(saved.load(err)) << err;
  EXPECT_NE(saved.findOrg(org.id), nullptr);
}

// bob's users.json name is empty, so both the organisation name and the owner's label fall back to
// the account.
TEST_F(CabinetOrgsSelfHosted, EmptyDisplayNameUsesTheAccount) {
  rig.signIn("bob", "pw-bob");
  const std::vector<std::string> owned = rig.orgsOwnedBy("bob");
  ASSERT_EQ(owned.size(), 1u);
  const Org org = OrgById(rig, owned[0]);
  EXPECT_EQ(org.name, "bob");
  EXPECT_EQ(org.members[0].label, "bob");
}

TEST_F(CabinetOrgsSelfHosted, CreateThroughTheApi) {
  const Session ann = rig.signIn("ann", "pw-ann");
  // Two leading spaces, 95 'n', the two-byte "\xc3\xa9", "tail" and two trailing spaces; after
  // trimming, the byte cut lands inside or right after the two-byte character, so only the 95 'n'
  // remain.
  const std::string longName = "  " + std::string(95, 'n') + "\xc3\xa9" + "tail  ";
  Value body(Value::Type::Object);
  body.set("name", longName);
  body.set("ownerAccount", "bob");  // ignored for a signed-in user
  // Cookie call with the CSRF token, unlike the bearer calls elsewhere.
  const Reply r = rig.callCookie(ann, "POST", "/api/v1/orgs", body.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json.keys, (std::vector<std::string>{"id", "name", "plan", "kid", "keyHolder", "ok"}));
  const std::string id = r.json.get("id").asString();
  // 95 bytes fit; the 2-byte character at the limit is left out whole.
  EXPECT_EQ(r.json.get("name").asString(), std::string(95, 'n'));
  EXPECT_EQ(r.json.get("plan").asString(), "self");
  EXPECT_EQ(r.json.get("keyHolder").asString(), "cloud");
  const Org org = OrgById(rig, id);
  EXPECT_EQ(org.ownerAccount, "ann");
  EXPECT_EQ(org.name, std::string(95, 'n'));
  EXPECT_EQ(org.signingKey.kid, r.json.get("kid").asString());
  ASSERT_EQ(org.members.size(), 1u);
  // The owner's label comes from the user's display name, not from the new organisation's name.
  EXPECT_EQ(org.members[0].label, "Ann Example");
  const auto created = rig.events(id, "org.created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].get("actor").asString(), "ann");
  EXPECT_EQ(created[0].get("member").asString(), "ann");
  EXPECT_EQ(created[0].get("detail").asString(), std::string(95, 'n'));
  // Two: the personal organisation from the sign-in plus this one.
  EXPECT_EQ(rig.orgsOwnedBy("ann").size(), 2u);
}

TEST_F(CabinetOrgsSelfHosted, AdminCreatesForAnAccount) {
  const Reply r = rig.callAdmin("POST", "/api/v1/orgs", R"({"name":"Ops","ownerAccount":"  Zed@X.ORG "})");
  ASSERT_EQ(r.status, 200) << r.body;
  const Org org = OrgById(rig, r.json.get("id").asString());
  EXPECT_EQ(org.ownerAccount, "zed@x.org");
  // No display name is known for the account, so the label falls back to it.
  EXPECT_EQ(org.members[0].label, "zed@x.org");
  const auto created = rig.events(org.id, "org.created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].get("actor").asString(), "admin");
  EXPECT_EQ(created[0].get("member").asString(), "zed@x.org");
}

TEST_F(CabinetOrgsSelfHosted, BadRequests) {
  const Session ann = rig.signIn("ann", "pw-ann");
  struct Case {
    const char* name;
    bool admin;
    const char* body;
  };
  const Case cases[] = {
      {"blank name", false, R"({"name":"   "})"},
      {"no name", false, R"({})"},
      {"admin without owner", true, R"({"name":"Ops"})"},
      {"admin with an invalid owner", true, R"({"name":"Ops","ownerAccount":"a b"})"},
  };
  for (const Case& c : cases) {
    // Signed-in cases use a bearer token, so no CSRF header is sent.
    const Reply r = c.admin ? rig.callAdmin("POST", "/api/v1/orgs", c.body)
                            : rig.callBearer(ann, "POST", "/api/v1/orgs", c.body);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.error(), "bad_request") << c.name;
    EXPECT_EQ(r.message(), "name is required (and ownerAccount for the admin token)") << c.name;
  }
  // Only ann's personal organisation exists: none of the refused requests stored anything.
  EXPECT_EQ(rig.withStore([](StateStore& s) { return s.orgs.size(); }), 1u);
}

// Cloud mode: cara's "kestrix" subscription gives her new organisation "pro", while the two made
// with the admin token get "free", both for cara and for an account the server does not know.
TEST(CabinetOrgsCloud, PlanComesFromTheFirstOwnedOrganisation) {
  MockAccountServer mock;
  ASSERT_TRUE(mock.ok());
  mock.addAccount("cara@example.com", "pw", "Cara", {"kestrix"});
  CabinetRig rig;
  rig.accountServer = mock.url();
  rig.start();
  const Session cara = rig.signIn("cara@example.com", "pw");
  const Reply mine = rig.callBearer(cara, "POST", "/api/v1/orgs", R"({"name":"Second"})");
  EXPECT_EQ(mine.json.get("plan").asString(), "pro");
  const Reply byAdmin = rig.callAdmin("POST", "/api/v1/orgs",
                                      R"({"name":"Third","ownerAccount":"cara@example.com"})");
  EXPECT_EQ(byAdmin.json.get("plan").asString(), "free");
  const Reply stranger = rig.callAdmin("POST", "/api/v1/orgs",
                                       R"({"name":"Other","ownerAccount":"new@example.com"})");
  EXPECT_EQ(stranger.json.get("plan").asString(), "free");
}

}  // namespace
}  // namespace kx::cloud
