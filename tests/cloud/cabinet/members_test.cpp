// Members and access rules of the organisation API: adding (with a first
// self-hosted login), changing and removing members and their keys, and
// granting and revoking rules, within plan limits; every change that
// affects a gate reaches a linked gate as a new signed manifest.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "cloud/cabinet/org_fixture.h"
#include "cloud/state/file_lock.h"
#include "cloud/state/users.h"
#include "cloud/trust/manifest.h"
#include "cloud/trust/org_key.h"

namespace kx::cloud {
namespace {

using org_testing::AdminSession;
using org_testing::Body;
using org_testing::OrgRig;
using org_testing::Reply;
using org_testing::Session;
using kx::json::Value;

// Two organisation ids; kOther is made, with its own owner, only by the tests that need it.
constexpr char kOrg[] = "0c0c0c0c0c0c0c0c";
constexpr char kOther[] = "0d0d0d0d0d0d0d0d";

// Reads the login store through a fresh StateStore on the rig's state directory. A load failure is
// reported as a test failure, and whatever map was read is returned.
UserMap LoadUsers(OrgRig& rig) {
  UserMap users;
  std::string err;
  StateStore store(rig.stateDir);
  EXPECT_TRUE(store.loadUsers(users, err)) << err;
  return users;
}

// "olga" owns the organisation. "co" holds the owner role without being the organisation's owner
// account, which later checks depend on.
class Members : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.start();
    rig.makeOrg(kOrg, "olga");
    rig.addMember(kOrg, "adam", "admin");
    rig.addMember(kOrg, "co", "owner");
    owner = rig.sessionFor("olga");
    admin = rig.sessionFor("adam");
  }

  // Posts a member body to the given organisation as the given session; kOrg is the default.
  Reply add(const Session& who, const std::string& body, const std::string& orgId = kOrg) {
    return rig.org(who, "POST", orgId, "/members", body);
  }

  OrgRig rig;
  Session owner, admin;
};

TEST_F(Members, AddReadsAccountRoleAndLabel) {
  // The email is trimmed and lowercased, the label is trimmed, and the role defaults to user.
  // addedAt is the rig clock, 1700000000.
  Reply r = add(admin, R"({"email":"  Mia@Example.ORG ","label":"  Mia  "})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json.dump(), R"({"account":"mia@example.org","role":"user","label":"Mia",)"
                           R"("addedAt":1700000000,"disabled":false,"credentials":[],"ok":true})");
  // "account" stands in only when "email" is missing or null.
  r = add(admin, R"({"email":null,"account":"Nils","role":"auditor"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json.get("account").asString(), "nils");
  // When "email" is present, "account" is ignored.
  r = add(admin, R"({"email":"eve","account":"ignored"})");
  EXPECT_EQ(r.json.get("account").asString(), "eve");

  // Events are newest first, so index 2 is the first addition, mia, and its detail is the role.
  const auto added = rig.events(kOrg, "member.added");
  ASSERT_EQ(added.size(), 3u);
  EXPECT_EQ(added[2].get("member").asString(), "mia@example.org");
  EXPECT_EQ(added[2].get("detail").asString(), "user");
  EXPECT_EQ(added[2].get("actor").asString(), "adam");
  // Members carry no keys into manifests yet: no revision.
  EXPECT_EQ(rig.revision(kOrg), 0);
  // Listed in the order added.
  r = rig.org(admin, "GET", kOrg, "/members");
  // Six members in order: olga, adam and co from SetUp, then mia, nils and eve.
  ASSERT_EQ(r.json.get("members").size(), 6u);
  EXPECT_EQ(r.json.get("members").at(5).get("account").asString(), "eve");
}

TEST_F(Members, AddRefusals) {
  // The free plan allows three members, and fay, g1 and g2 already fill it.
  rig.makeOrg(kOther, "fay", "free");
  rig.addMember(kOther, "g1", "user");
  rig.addMember(kOther, "g2", "user");
  const Session fay = rig.sessionFor("fay");
  const char* required = "email and a role (owner, admin, user, auditor) are required";
  struct Case {
    const char* why;
    const Session* who;
    std::string orgId;
    std::string body;
    int status;
    const char* error;
    const char* message;
  } cases[] = {
      {"no account", &admin, kOrg, R"({"role":"user"})", 400, "bad_request", required},
      {"a blank inside the account", &admin, kOrg, R"({"email":"a b"})", 400, "bad_request", required},
      {"a slash in the account", &admin, kOrg, R"({"email":"a/b"})", 400, "bad_request", required},
      {"a role in the wrong case", &owner, kOrg, R"({"email":"x","role":"Owner"})", 400,
       "bad_request", required},
      {"an admin adds no owner", &admin, kOrg, R"({"email":"x","role":"owner"})", 403, "forbidden",
       "this needs a higher role"},
      {"already a member, disabled or not", &admin, kOrg, R"({"email":"ADAM"})", 409, "exists",
       "already a member"},
      {"free plan: three members", &fay, kOther, R"({"email":"h"})", 403, "plan_limit",
       "the plan allows 3 member(s)"},
  };
  for (const Case& c : cases) {
    const size_t before = rig.orgCopy(c.orgId).members.size();
    const Reply r = add(*c.who, c.body, c.orgId);
    EXPECT_EQ(r.status, c.status) << c.why << ": " << r.body;
    EXPECT_EQ(r.error(), c.error) << c.why;
    EXPECT_EQ(r.message(), c.message) << c.why;
    // A refusal leaves the member count unchanged.
    EXPECT_EQ(rig.orgCopy(c.orgId).members.size(), before) << c.why;
  }
  // The owner adds another owner; the "self" plan has no member limit.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(add(owner, Body({{"email", "m" + std::to_string(i)}})).status, 200);
  }
  // Only the owner may add someone with the owner role, as the earlier refusal for the admin
  // shows.
  EXPECT_EQ(add(owner, R"({"email":"boss","role":"owner"})").status, 200);
}

TEST_F(Members, PasswordMakesAFirstLoginOnly) {
  // An account new to the hub gets its login, named by the member's label.
  Reply r = add(owner, R"({"email":"nina","label":"Nina N","password":"first-pass"})");
  ASSERT_EQ(r.status, 200) << r.body;
  UserMap users = LoadUsers(rig);
  ASSERT_EQ(users.count("nina"), 1u);
  EXPECT_EQ(users["nina"].name, "Nina N");
  EXPECT_EQ(users["nina"].createdAt, 1700000000);
  EXPECT_TRUE(kx::VerifyPassword("first-pass", users["nina"].passwordHash));
  const std::string hash = users["nina"].passwordHash;
  // The journal detail stays the role, and the password is not part of it.
  EXPECT_EQ(rig.events(kOrg, "member.added")[0].get("detail").asString(), "user");

  // Another organisation's owner may neither reset that login nor make
  // one for an account that belongs elsewhere: nothing is created.
  rig.makeOrg(kOther, "fay");
  const Session fay = rig.sessionFor("fay");
  struct Case {
    const char* why;
    std::string body;
    const char* message;
  } cases[] = {
      {"the account has a login",
       R"({"email":"nina","password":"takeover"})",
       "the account already has a login; its password is not changed here"},
      {"the account belongs to another organisation",
       R"({"email":"adam","password":"takeover"})",
       "the account belongs to another organisation; only the operator can give it a password"},
  };
  for (const Case& c : cases) {
    r = add(fay, c.body, kOther);
    EXPECT_EQ(r.status, 409) << c.why;
    EXPECT_EQ(r.error(), "conflict") << c.why;
    EXPECT_EQ(r.message(), c.message) << c.why;
    // kOther still holds only fay, so a refused password also refuses the membership.
    EXPECT_EQ(rig.orgCopy(kOther).members.size(), 1u) << c.why;
  }
  users = LoadUsers(rig);
  EXPECT_EQ(users["nina"].passwordHash, hash);
  // The refused attempt did not create a login for adam.
  EXPECT_EQ(users.count("adam"), 0u);
  // Without a password the account is simply added.
  EXPECT_EQ(add(fay, R"({"email":"nina"})", kOther).status, 200);

  // The operator may give a login to an account of other organisations,
  // but never replaces one.
  r = add(AdminSession(), R"({"email":"adam","password":"operator-set"})", kOther);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(kx::VerifyPassword("operator-set", LoadUsers(rig)["adam"].passwordHash));
  // co has no login yet, so this creates one. The later attempt from a third organisation then
  // meets that login and is refused.
  r = add(AdminSession(), R"({"email":"co","password":"x"})", kOther);
  ASSERT_EQ(r.status, 200) << r.body;  // "co" has no login yet
  rig.makeOrg("0e0e0e0e0e0e0e0e", "gil");
  r = add(AdminSession(), R"({"email":"co","password":"again"})", "0e0e0e0e0e0e0e0e");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.message(), "the account already has a login; its password is not changed here");
}

TEST_F(Members, LoginLockHeldElsewhereRefusesTheMember) {
  // Holding users.lock from the test stands for another process holding the login store.
  FileLock held(rig.stateDir, "users.lock");
  std::string err;
  ASSERT_TRUE(held.acquire(err)) << err;
  const Reply r = add(owner, R"({"email":"nina","password":"first-pass"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.error(), "internal_error");
  EXPECT_EQ(r.message(), "the state is locked by another process (" + rig.stateDir + "/users.lock)");
  // The lock failure refuses the whole addition: nina does not become a member without a login.
  EXPECT_EQ(rig.orgCopy(kOrg).findMember("nina"), nullptr);
}

TEST(MembersCloud, PasswordIsIgnored) {
  OrgRig rig;
  // With an account server configured, the rig keeps no local logins.
  rig.accountServer = "http://127.0.0.1:9";
  rig.start();
  rig.makeOrg(kOrg, "olga", "pro");
  const Reply r = rig.org(rig.sessionFor("olga"), "POST", kOrg, "/members",
                          R"({"email":"nina","password":"first-pass"})");
  EXPECT_EQ(r.status, 200) << r.body;
  // The member is added and the password is ignored: no users.json appears in the state directory.
  EXPECT_FALSE(std::filesystem::exists(rig.stateDir + "/users.json"));
}

// No refusal below may change the role, label or disabled flag of any member, and no refusal is
// journaled.
TEST_F(Members, ChangeRefusalsChangeNothing) {
  const char* higher = "this needs a higher role";
  struct Case {
    const char* why;
    const Session* who;
    std::string account;
    std::string body;
    int status;
    const char* error;
    const char* message;
  } cases[] = {
      {"unknown role", &owner, "adam", R"({"label":"L","role":"boss"})", 400, "bad_request",
       "role must be owner, admin, user or auditor"},
      {"the owner account keeps its role (owner)", &owner, "olga", R"({"role":"admin"})", 409,
       "conflict", "the organisation's owner keeps the owner role"},
      {"the owner account keeps its role (admin)", &admin, "olga", R"({"role":"admin"})", 403,
       "forbidden", higher},
      {"an admin makes no owner", &admin, "adam", R"({"role":"owner"})", 403, "forbidden", higher},
      {"the owner cannot be disabled", &owner, "olga", R"({"label":"New","disabled":true})", 409,
       "conflict", "the owner cannot be disabled"},
      {"an admin leaves a co-owner alone", &admin, "co", R"({"disabled":true})", 403, "forbidden",
       higher},
      {"an unknown account", &owner, "NOBODY", R"({})", 404, "not_found",
       "no such member"},
  };
  for (const Case& c : cases) {
    const Org before = rig.orgCopy(kOrg);
    const Reply r = rig.org(*c.who, "PATCH", kOrg, "/members/" + c.account, c.body);
    EXPECT_EQ(r.status, c.status) << c.why << ": " << r.body;
    EXPECT_EQ(r.error(), c.error) << c.why;
    EXPECT_EQ(r.message(), c.message) << c.why;
    const Org after = rig.orgCopy(kOrg);
    // Members are compared by position, which assumes a refused PATCH keeps their order.
    for (size_t i = 0; i < before.members.size(); ++i) {
      EXPECT_EQ(after.members[i].role, before.members[i].role) << c.why;
      EXPECT_EQ(after.members[i].label, before.members[i].label) << c.why;
      EXPECT_EQ(after.members[i].disabled, before.members[i].disabled) << c.why;
    }
  }
  EXPECT_TRUE(rig.events(kOrg, "member.updated").empty());
  // The owner may demote a co-owner: the owner account is the fixed one.
  EXPECT_EQ(rig.org(owner, "PATCH", kOrg, "/members/CO", R"({"role":"admin"})").status, 200);
}

// The steps change adam cumulatively. Only the disabled flag and the label count as manifest
// changes, and a label counts even when it is unchanged.
TEST_F(Members, ChangesThatReachManifestsStartARevision) {
  struct Step {
    const char* why;
    std::string body;
    int64_t revisions;  // new revisions the change starts
  } steps[] = {
      {"a role alone is not in manifests", R"({"role":"auditor"})", 0},
      {"disabled as it already is", R"({"disabled":false})", 0},
      {"disabled changes", R"({"disabled":true})", 1},
      {"a label, even the same one", R"({"label":""})", 1},
      {"enabled again, with a label", R"({"disabled":0,"label":"Adam A"})", 1},
  };
  for (const Step& s : steps) {
    const int64_t before = rig.revision(kOrg);
    const Reply r = rig.org(owner, "PATCH", kOrg, "/members/adam", s.body);
    ASSERT_EQ(r.status, 200) << s.why << ": " << r.body;
    EXPECT_EQ(rig.revision(kOrg) - before, s.revisions) << s.why;
    const auto updated = rig.events(kOrg, "member.updated");
    ASSERT_FALSE(updated.empty());
    // The newest member.updated event holds the raw body of this step.
    EXPECT_EQ(updated[0].get("detail").asString(), s.body) << s.why;
    EXPECT_EQ(updated[0].get("member").asString(), "adam") << s.why;
  }
  const Member m = *rig.orgCopy(kOrg).findMember("adam");
  EXPECT_EQ(m.role, "auditor");
  EXPECT_FALSE(m.disabled);
  EXPECT_EQ(m.label, "Adam A");
}

// ria has a gate rule and a group rule, and tom has a gate rule. Removing ria must remove exactly
// her two rules.
TEST_F(Members, RemoveTakesTheRulesAlong) {
  const testing::GateRecord gate = rig.addGate(kOrg, 1);
  rig.addMember(kOrg, "ria", "user");
  rig.addMember(kOrg, "tom", "user");
  rig.addRule(kOrg, "ria", gate.id);
  rig.addRule(kOrg, "ria", "group:ops");
  rig.addRule(kOrg, "tom", gate.id);

  int64_t before = rig.revision(kOrg);
  Reply r = rig.org(admin, "DELETE", kOrg, "/members/ria");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");
  const Org org = rig.orgCopy(kOrg);
  EXPECT_EQ(org.findMember("ria"), nullptr);
  ASSERT_EQ(org.access.size(), 1u);
  EXPECT_EQ(org.access[0].memberAccount, "tom");
  // Dropping ria's rules starts one revision.
  EXPECT_EQ(rig.revision(kOrg), before + 1);
  const auto removed = rig.events(kOrg, "member.removed");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].get("member").asString(), "ria");
  EXPECT_EQ(removed[0].get("detail").asString(), "");

  before = rig.revision(kOrg);
  EXPECT_EQ(rig.org(admin, "DELETE", kOrg, "/members/adam").status, 200);
  EXPECT_EQ(rig.revision(kOrg), before);  // no rules, no revision

  r = rig.org(owner, "DELETE", kOrg, "/members/olga");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.message(), "the owner cannot be removed; delete the organisation instead");
  // adam was removed just above, so he is added back for the admin session to act again.
  rig.addMember(kOrg, "adam", "admin");
  r = rig.org(admin, "DELETE", kOrg, "/members/co");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.message(), "this needs a higher role");
  // There is no GET route for a single member, so the answer is 404.
  EXPECT_EQ(rig.org(admin, "GET", kOrg, "/members/co").status, 404);  // no such route
}

TEST_F(Members, RemovingAKeyRebuildsEveryOrganisationOfTheAccount) {
  rig.makeOrg(kOther, "fay");
  rig.addMember(kOrg, "kim", "user");
  // kim's membership in kOther is disabled but still counts for the revision below.
  rig.addMember(kOther, "kim", "user", /*disabled=*/true);
  rig.addCredential("kim", "key-1");
  rig.addCredential("kim", "key-2");
  const int64_t here = rig.revision(kOrg);
  const int64_t there = rig.revision(kOther);

  Reply r = rig.org(admin, "DELETE", kOrg, "/members/kim/credentials/key-1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(rig.revision(kOrg), here + 1);
  // Both organisations get a revision, but only kOrg, where the key was removed, journals the
  // removal.
  EXPECT_EQ(rig.revision(kOther), there + 1);
  const auto removed = rig.events(kOrg, "credential.removed");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].get("detail").asString(), "key-1");
  EXPECT_EQ(removed[0].get("member").asString(), "kim");
  EXPECT_TRUE(rig.events(kOther, "credential.removed").empty());
  r = rig.org(admin, "GET", kOrg, "/members");
  // Index 3 is kim, after olga, adam and co. The label "key", the 32-zero aaguid and addedAt 1 are
  // what addCredential stored for key-2.
  EXPECT_EQ(r.json.get("members").at(3).get("credentials").dump(),
            R"([{"id":"key-2","label":"key","aaguid":")" + std::string(32, '0') +
                R"(","addedAt":1}])");

  r = rig.org(admin, "DELETE", kOrg, "/members/kim/credentials/key-1");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.message(), "no such key");
  // key-2 belongs to kim, so looking it up under adam finds no key.
  r = rig.org(admin, "DELETE", kOrg, "/members/adam/credentials/key-2");
  EXPECT_EQ(r.status, 404);  // another account's key
  EXPECT_EQ(r.message(), "no such key");
}

// Adds a gate of kOrg, a gate of another organisation, an active user "ria", and a disabled user
// "off".
class Rules : public Members {
 protected:
  void SetUp() override {
    Members::SetUp();
    gate = rig.addGate(kOrg, 7);
    rig.makeOrg(kOther, "fay");
    foreign = rig.addGate(kOther, 8);
    rig.addMember(kOrg, "ria", "user");
    rig.addMember(kOrg, "off", "user", /*disabled=*/true);
  }
  // Every grant is made by the admin session against kOrg.
  Reply grant(const std::string& body) { return rig.org(admin, "POST", kOrg, "/access", body); }

  testing::GateRecord gate, foreign;
};

TEST_F(Rules, GrantTwiceKeepsOneRule) {
  // " RIA " is trimmed and lowercased to ria. The role defaults to watch, and the rule id is 16
  // characters.
  Reply r = grant(Body({{"memberAccount", " RIA "}, {"target", gate.id}}));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.json.get("id").asString();
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(r.json.get("role").asString(), "watch");
  EXPECT_EQ(r.json.get("grantedBy").asString(), "adam");
  EXPECT_EQ(r.json.get("grantedAt").asInt(), 1700000000);

  r = grant(Body({{"memberAccount", "ria"}, {"target", gate.id}, {"role", "lead"},
                  {"conditions", kx::json::ParseOrThrow(R"({"days":[1,2]})")}}));
  ASSERT_EQ(r.status, 200) << r.body;
  // Granting the same member and target again updates the existing rule in place, keeping its id,
  // role change and new conditions included.
  EXPECT_EQ(r.json.get("id").asString(), id);
  EXPECT_EQ(r.json.get("role").asString(), "lead");
  const Org org = rig.orgCopy(kOrg);
  ASSERT_EQ(org.access.size(), 1u);
  EXPECT_EQ(org.access[0].id, id);
  EXPECT_EQ(org.access[0].conditions.days, (std::vector<int32_t>{1, 2}));

  // Newest first: access.updated with detail "<role> <target>", then the first access.granted.
  const auto events = rig.events(kOrg);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].get("type").asString(), "access.updated");
  EXPECT_EQ(events[0].get("detail").asString(), "lead " + gate.id);
  EXPECT_EQ(events[0].get("gateId").asString(), gate.id);
  EXPECT_EQ(events[0].get("member").asString(), "ria");
  EXPECT_EQ(events[1].get("type").asString(), "access.granted");

  r = rig.org(admin, "GET", kOrg, "/access");
  ASSERT_EQ(r.json.get("access").size(), 1u);
  EXPECT_EQ(r.json.get("access").at(0).get("id").asString(), id);
}

TEST_F(Rules, GrantRefusals) {
  const char* badTarget = "target must be a gate of this organisation or group:<name>";
  std::string upper = gate.id;
  // An upper-cased copy of the gate id tests whether gate ids match case-sensitively.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* why;
    std::string body;
    int status;
    const char* message;
  } cases[] = {
      {"not a member", Body({{"memberAccount", "nobody"}, {"target", gate.id}}), 404,
       "no such member"},
      {"role outside lead and watch", Body({{"memberAccount", "ria"}, {"target", gate.id}, {"role", "user"}}),
       400, "role must be lead or watch"},
      {"gate id in upper case", Body({{"memberAccount", "ria"}, {"target", upper}}), 400, badTarget},
      {"another organisation's gate", Body({{"memberAccount", "ria"}, {"target", foreign.id}}), 400,
       badTarget},
      {"a gate id no gate has", Body({{"memberAccount", "ria"}, {"target", std::string(32, 'f')}}), 400,
       badTarget},
      {"a group name of 33 bytes",
       Body({{"memberAccount", "ria"}, {"target", "group:" + std::string(33, 'g')}}), 400, badTarget},
      {"an empty group name", Body({{"memberAccount", "ria"}, {"target", "group:"}}), 400, badTarget},
      {"no target", Body({{"memberAccount", "ria"}}), 400, badTarget},
      {"an end time in the past",
       Body({{"memberAccount", "ria"}, {"target", "group:ops"},
             {"conditions", kx::json::ParseOrThrow(R"({"until":1600000000})")}}),
       400, nullptr},
  };
  for (const Case& c : cases) {
    const Reply r = grant(c.body);
    EXPECT_EQ(r.status, c.status) << c.why << ": " << r.body;
    if (c.message != nullptr) {
      EXPECT_EQ(r.message(), c.message) << c.why;
    }
    EXPECT_FALSE(r.message().empty()) << c.why;
  }
  // No refused grant stored a rule or started a revision.
  EXPECT_TRUE(rig.orgCopy(kOrg).access.empty());
  EXPECT_EQ(rig.revision(kOrg), 0);
}

TEST_F(Rules, GroupTargetsDisabledMembersAndRevocation) {
  // A disabled member may still be granted a rule, and a group target is accepted without any
  // existing gate.
  Reply r = grant(Body({{"memberAccount", "off"}, {"target", "group:night-shift"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.json.get("id").asString();
  auto granted = rig.events(kOrg, "access.granted");
  ASSERT_EQ(granted.size(), 1u);
  // A group rule names no gate, so its event has no gateId field.
  EXPECT_FALSE(granted[0].has("gateId"));
  EXPECT_EQ(granted[0].get("detail").asString(), "watch group:night-shift");

  r = rig.org(admin, "DELETE", kOrg, "/access/nope");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.message(), "no such rule");
  const int64_t before = rig.revision(kOrg);
  r = rig.org(admin, "DELETE", kOrg, "/access/" + id);
  ASSERT_EQ(r.status, 200) << r.body;
  // Revoking the rule starts one revision, and the revocation journals the same detail as the
  // grant.
  EXPECT_EQ(rig.revision(kOrg), before + 1);
  const auto revoked = rig.events(kOrg, "access.revoked");
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].get("member").asString(), "off");
  EXPECT_EQ(revoked[0].get("detail").asString(), "watch group:night-shift");
  EXPECT_EQ(rig.org(admin, "GET", kOrg, "/access").json.get("access").size(), 0u);
  // No PATCH route exists for rules, so the answer is 404.
  EXPECT_EQ(rig.org(admin, "PATCH", kOrg, "/access/" + id).status, 404);
}

// Every change that affects a gate reaches the linked gate as a new
// manifest, signed with the organisation's key.
TEST_F(Rules, PolicyChangesReachTheLinkedGate) {
  // ria's key exists before the gate is linked, so her first grant already puts a key in the
  // manifest.
  rig.addCredential("ria", "ria-key", "Yubi");
  testing::LinkPeer& peer = rig.link(gate);
  const std::string publicKey = rig.orgCopy(kOrg).signingKey.publicKey;
  // Each change must produce the next version in turn. The signature must verify over the
  // manifest's dump with the organisation's public key, and it must carry the current key id.
  auto nextManifest = [&](int64_t version) {
    const Value message = peer.expectControl("manifest");
    EXPECT_EQ(message.get("manifest").get("version").asInt(), version) << message.dump();
    EXPECT_TRUE(VerifyEs256(message.get("manifest").dump(), publicKey,
                            message.get("signature").asString()));
    EXPECT_EQ(message.get("kid").asString(), rig.orgCopy(kOrg).signingKey.kid);
    return message.get("manifest");
  };

  ASSERT_EQ(grant(Body({{"memberAccount", "ria"}, {"target", gate.id}, {"role", "lead"}})).status,
            200);
  Value manifest = nextManifest(1);
  ASSERT_EQ(manifest.get("credentials").size(), 1u);
  EXPECT_EQ(manifest.get("credentials").at(0).get("id").asString(), "ria-key");
  // The manifest lists the member's key with the role of the rule that grants it.
  EXPECT_EQ(manifest.get("credentials").at(0).get("role").asString(), "lead");

  // Disabled: the key leaves the manifest.
  ASSERT_EQ(rig.org(admin, "PATCH", kOrg, "/members/ria", R"({"disabled":true})").status, 200);
  EXPECT_EQ(nextManifest(2).get("credentials").size(), 0u);
  ASSERT_EQ(rig.org(admin, "PATCH", kOrg, "/members/ria", R"({"disabled":false})").status, 200);
  EXPECT_EQ(nextManifest(3).get("credentials").size(), 1u);

  // The organisation's policy travels in the manifest.
  ASSERT_EQ(rig.org(owner, "PATCH", kOrg, "", R"({"policy":{"leaderLeft":"next"}})").status, 200);
  EXPECT_EQ(nextManifest(4).get("policy").get("leaderLeft").asString(), "next");

  // The key is removed by a manager.
  ASSERT_EQ(rig.org(admin, "DELETE", kOrg, "/members/ria/credentials/ria-key").status, 200);
  EXPECT_EQ(nextManifest(5).get("credentials").size(), 0u);

  // Five changes produced five revisions, and the last one stays stored on the gate with its
  // signature.
  const Gate stored = rig.gateCopy(gate.id);
  EXPECT_EQ(stored.manifestVersion, 5);
  EXPECT_FALSE(stored.manifestSignature.empty());
}

}  // namespace
}  // namespace kx::cloud
