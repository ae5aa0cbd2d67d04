#include "cloud/trust/manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/state/store.h"
#include "cloud/trust/org_key.h"

namespace kx::cloud {
namespace {

using Value = kx::json::Value;

constexpr int64_t kNow = 1700000000;
constexpr char kGateId[] = "00112233445566778899aabbccddeeff";
constexpr char kOtherGateId[] = "ffeeddccbbaa99887766554433221100";
constexpr char kOrgId[] = "0123456789abcdef";
constexpr char kAnn[] = "ann@example.com";
constexpr char kAaguid[] = "000102030405060708090a0b0c0d0e0f";
// A well-formed COSE key text (the manifest reader checks form, not the
// point).
constexpr char kKey[] =
    R"({"alg":-7,"kty":"EC2","crv":1,"x":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA","y":"ISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0-P0A"})";

Value J(std::string_view text) {
  Value v;
  EXPECT_TRUE(kx::json::Parse(text, v)) << text;
  return v;
}

Value& MemberOf(Value& object, std::string_view key) {
  for (size_t i = 0; i < object.keys.size(); ++i) {
    if (object.keys[i] == key) return object.items[i];
  }
  ADD_FAILURE() << "no member " << key;
  static Value none;
  return none;
}

Credential Cred(std::string id, std::string label) {
  Credential c;
  c.id = std::move(id);
  c.publicKey = kKey;
  c.aaguid = kAaguid;
  c.label = std::move(label);
  return c;
}

AccessRule Rule(std::string account, std::string target, std::string role, int64_t until = 0) {
  AccessRule r;
  r.id = "r-" + target;
  r.memberAccount = std::move(account);
  r.target = std::move(target);
  r.role = std::move(role);
  r.conditions.until = until;
  return r;
}

// One organisation with policy and a gate in the groups "office" and
// "kiosk"; tests add members, rules and credentials.
struct Fixture {
  StateStore store{"/nonexistent"};
  Gate gate;
  Org* org = nullptr;

  Fixture() {
    gate.id = kGateId;
    gate.orgId = kOrgId;
    gate.groups = {"office", "kiosk"};
    Org o;
    o.id = kOrgId;
    o.ownerAccount = kAnn;
    o.manifestVersion = 7;
    o.managedOnly = true;
    o.leaderLeft = "next";
    org = &store.orgs.emplace(kOrgId, std::move(o)).first->second;
  }

  void AddMember(const std::string& account, const std::string& label, bool disabled = false) {
    Member m;
    m.account = account;
    m.role = "user";
    m.label = label;
    m.disabled = disabled;
    org->members.push_back(m);
  }

  Manifest Build() {
    Manifest m;
    EXPECT_TRUE(BuildManifest(store, gate, kNow, m));
    return m;
  }
};

TEST(ManifestBuild, GateWithoutOrganisationLeavesManifestUntouched) {
  for (const char* orgId : {"", "fedcba9876543210"}) {
    SCOPED_TRACE(orgId);
    Fixture f;
    // An organisation stored under the empty id must not adopt gates that
    // belong to none.
    f.store.orgs.emplace("", Org());
    f.gate.orgId = orgId;
    Manifest m;
    m.gateId = "sentinel";
    m.credentials.push_back(ManifestCredential());
    EXPECT_FALSE(BuildManifest(f.store, f.gate, kNow, m));
    EXPECT_EQ(m.gateId, "sentinel");
    EXPECT_EQ(m.credentials.size(), 1u);
  }
}

TEST(ManifestBuild, WithoutGrantsTheTextHasPolicyAndAnEmptyList) {
  Fixture f;
  f.AddMember(kAnn, "Ops");
  f.store.credentials[kAnn] = {Cred("AQID", "Key 1")};  // no rule grants anything
  EXPECT_EQ(ManifestText(f.Build()),
            R"({"v":1,"gateId":"00112233445566778899aabbccddeeff","orgId":"0123456789abcdef",)"
            R"("version":7,"issuedAt":1700000000,"policy":{"managedOnly":true,"leaderLeft":"next"},)"
            R"("credentials":[]})");
}

TEST(ManifestBuild, ExactText) {
  Fixture f;
  f.AddMember(kAnn, "Ops \"A\"");
  AccessRule rule = Rule(kAnn, kGateId, "lead");
  rule.conditions.days = {1, 5};
  rule.conditions.from = "08:00";
  rule.conditions.to = "18:00";
  rule.conditions.tz = "Europe/Berlin";
  rule.conditions.countries = {"DE"};
  rule.conditions.stream = false;
  f.org->access.push_back(rule);
  f.store.credentials[kAnn] = {Cred("AQID", "Key 1"), Cred("BAUG", "")};

  const std::string conditions =
      R"({"days":[1,5],"from":"08:00","to":"18:00","tz":"Europe/Berlin","countries":["DE"],)"
      R"("until":0,"rdp":true,"stream":false,"files":true})";
  const std::string key =
      R"({\"alg\":-7,\"kty\":\"EC2\",\"crv\":1,\"x\":\"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA\",)"
      R"(\"y\":\"ISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0-P0A\"})";
  const std::string want =
      R"({"v":1,"gateId":"00112233445566778899aabbccddeeff","orgId":"0123456789abcdef",)"
      R"("version":7,"issuedAt":1700000000,"policy":{"managedOnly":true,"leaderLeft":"next"},)"
      R"("credentials":[{"id":"AQID","publicKey":")" + key +
      R"x(","aaguid":"000102030405060708090a0b0c0d0e0f","label":"Ops \"A\" (Key 1)","role":"lead",)x"
      R"("conditions":)" + conditions +
      R"(},{"id":"BAUG","publicKey":")" + key +
      R"(","aaguid":"000102030405060708090a0b0c0d0e0f","label":"Ops \"A\"","role":"lead",)"
      R"("conditions":)" + conditions + "}]}";
  EXPECT_EQ(ManifestText(f.Build()), want);
}

TEST(ManifestBuild, RuleChoice) {
  struct Case {
    const char* fault;
    std::vector<AccessRule> rules;
    int chosen;  // index into rules, -1 for no entry
  };
  const std::string a = kAnn;
  const Case cases[] = {
      {"member without rules gets entries", {}, -1},
      {"exact rule ignored", {Rule(a, kGateId, "lead")}, 0},
      {"earlier group rule beats exact rule",
       {Rule(a, "group:office", "watch"), Rule(a, kGateId, "lead")}, 1},
      {"later group rule replaces the first",
       {Rule(a, "group:kiosk", "lead"), Rule(a, "group:office", "watch")}, 0},
      {"until equal to now not expired", {Rule(a, kGateId, "lead", kNow)}, -1},
      {"future until treated as expired", {Rule(a, kGateId, "lead", kNow + 1)}, 0},
      {"expired exact rule hides group rule",
       {Rule(a, kGateId, "lead", kNow - 5), Rule(a, "group:office", "watch")}, 1},
      {"expired group rule blocks a later one",
       {Rule(a, "group:office", "lead", kNow), Rule(a, "group:kiosk", "watch")}, 1},
      {"other gate's rule applies", {Rule(a, kOtherGateId, "lead")}, -1},
      {"other member's rule applies", {Rule("bob@example.com", kGateId, "lead")}, -1},
      {"target compared without case", {Rule(a, "00112233445566778899AABBCCDDEEFF", "lead")}, -1},
      {"group name compared loosely",
       {Rule(a, "group:Office", "lead"), Rule(a, "group:offic", "lead"), Rule(a, "group:", "lead"),
        Rule(a, "office", "lead")},
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Fixture f;
    f.AddMember(kAnn, "");
    f.org->access = c.rules;
    // Distinct conditions show which rule was copied.
    for (size_t i = 0; i < f.org->access.size(); ++i) f.org->access[i].conditions.days = {int32_t(i + 1)};
    f.store.credentials[kAnn] = {Cred("AQID", "")};
    const Manifest m = f.Build();
    if (c.chosen < 0) {
      EXPECT_TRUE(m.credentials.empty());
      continue;
    }
    ASSERT_EQ(m.credentials.size(), 1u);
    const AccessRule& want = f.org->access[c.chosen];
    EXPECT_EQ(m.credentials[0].role, want.role);
    EXPECT_EQ(ConditionsToJson(m.credentials[0].conditions).dump(), ConditionsToJson(want.conditions).dump());
  }
}

TEST(ManifestBuild, MembersAndCredentials) {
  Fixture f;
  f.AddMember("bob@x", "", /*disabled=*/true);
  f.AddMember("cat@x", "");   // rule, but no credentials entry
  f.AddMember("dan@x", "");   // rule, empty credentials list
  f.AddMember(kAnn, "");      // rule and three credentials
  f.AddMember("eve@x", "");   // credentials, but no rule
  for (const char* account : {"bob@x", "cat@x", "dan@x", kAnn}) {
    f.org->access.push_back(Rule(account, "group:kiosk", "lead", kNow + 60));
  }
  f.store.credentials["bob@x"] = {Cred("Ym9i", "")};
  f.store.credentials["dan@x"] = {};
  f.store.credentials[kAnn] = {Cred("AAAC", "c"), Cred("AAAA", "a"), Cred("AAAB", "b")};
  f.store.credentials["eve@x"] = {Cred("ZXZl", "")};
  // Organisation roles play no part; a credential of a non-member neither.
  f.org->members[3].role = "auditor";
  f.store.credentials["zed@x"] = {Cred("emVk", "")};

  const Manifest m = f.Build();
  ASSERT_EQ(m.credentials.size(), 3u);
  const char* ids[] = {"AAAC", "AAAA", "AAAB"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(m.credentials[i].id, ids[i]);
    EXPECT_EQ(m.credentials[i].role, "lead");
    EXPECT_EQ(m.credentials[i].conditions.until, kNow + 60);
  }
}

TEST(ManifestBuild, Labels) {
  struct Case {
    const char* member;
    const char* credential;
    const char* want;
  } cases[] = {
      {"Ops", "Key 1", "Ops (Key 1)"},
      {"", "Key 1", "ann@example.com (Key 1)"},
      {"Ops", "", "Ops"},
      {"", "", "ann@example.com"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.AddMember(kAnn, c.member);
    f.org->access.push_back(Rule(kAnn, kGateId, "watch"));
    f.store.credentials[kAnn] = {Cred("AQID", c.credential)};
    const Manifest m = f.Build();
    ASSERT_EQ(m.credentials.size(), 1u);
    EXPECT_EQ(m.credentials[0].label, c.want);
  }
}

// A built manifest with the awkward bytes labels and conditions can hold.
std::string AwkwardText(int64_t until) {
  Fixture f;
  f.AddMember(kAnn, "Q\"uote\\ /slash\n\t\x01\x1f\x7f Zo\xc3\xab \xff");
  AccessRule rule = Rule(kAnn, "group:office", "lead", until);
  rule.conditions.days = {2, 3, 7};
  rule.conditions.from = "22:00";
  rule.conditions.to = "06:00";
  rule.conditions.tz = "UTC";
  rule.conditions.countries = {"FR", "DE"};
  rule.conditions.files = false;
  f.org->access.push_back(rule);
  f.store.credentials[kAnn] = {Cred("AQID-_w", "\b\f\r"), Cred("BAUG", "")};
  return ManifestText(f.Build());
}

TEST(ManifestParse, ParseThenWriteReproducesTheText) {
  const std::string text = AwkwardText(kNow + 10);
  Value doc = J(text);
  // The hub ships the stored text parsed into an object and written compact.
  EXPECT_EQ(doc.dump(-1), text);

  Manifest m;
  std::string err;
  ASSERT_TRUE(ParseManifest(doc, m, err, 0)) << err;
  EXPECT_EQ(ManifestText(m), text);
  // Reading into a used manifest starts afresh rather than adding to it.
  ASSERT_TRUE(ParseManifest(doc, m, err, 0)) << err;
  EXPECT_EQ(ManifestText(m), text);
  ASSERT_EQ(m.credentials.size(), 2u);
  const std::string label = m.credentials[0].label;
  EXPECT_EQ(label, "Q\"uote\\ /slash\n\t\x01\x1f\x7f Zo\xc3\xab \xff (\b\f\r)");

  // A rule that has expired since the build fails only when now is given.
  EXPECT_FALSE(ParseManifest(doc, m, err, kNow + 10));
  EXPECT_EQ(err, "credential '" + label + "': until must be 0 or a unix time in the future");
}

TEST(ManifestParse, WritesTheFixedFormWhateverTheInputOrder) {
  const char* input = R"({
    "note": "ignored",
    "credentials": [ { "role": "watch", "label": "L", "conditions": { "countries": ["de"], "days": [3, 1] },
                       "aaguid": 5, "publicKey": )"
                      R"("{\"kty\":\"EC2\",\"x\":\"AQ\",\"y\":\"Ag\"}", "id": "AQID", "extra": 1 } ],
    "issuedAt": 12, "version": 3, "orgId": "o", "gateId": "ffeeddccbbaa99887766554433221100",
    "v": 1
  })";
  Manifest m;
  std::string err;
  ASSERT_TRUE(ParseManifest(J(input), m, err, 0)) << err;
  EXPECT_EQ(ManifestText(m),
            R"({"v":1,"gateId":"ffeeddccbbaa99887766554433221100","orgId":"o","version":3,"issuedAt":12,)"
            R"("policy":{"managedOnly":false,"leaderLeft":"host"},"credentials":[{"id":"AQID",)"
            R"("publicKey":"{\"kty\":\"EC2\",\"x\":\"AQ\",\"y\":\"Ag\"}","aaguid":"5","label":"L","role":"watch",)"
            R"("conditions":{"days":[1,3],"from":"","to":"","tz":"","countries":["DE"],"until":0,)"
            R"("rdp":true,"stream":true,"files":true}}]})");
}

TEST(ManifestParse, Refusals) {
  const std::string valid = AwkwardText(0);
  auto prefix = [&](size_t i) {
    return "credential '" + J(valid).get("credentials").at(i).get("label").asString() + "': ";
  };
  const std::string label0 = prefix(0), label1 = prefix(1);
  auto cred = [](Value& doc, size_t i) -> Value& { return MemberOf(doc, "credentials").items[i]; };
  struct Case {
    std::function<void(Value&)> change;
    std::string message;
  };
  const Case cases[] = {
      {[](Value& d) { d = Value(Value::Type::Array); }, "manifest is not an object"},
      {[](Value& d) { d.set("v", 2); }, "unsupported manifest format v2"},
      {[](Value& d) { d.erase("v"); }, "unsupported manifest format v0"},
      {[](Value& d) { d.set("v", int64_t(4294967297)); }, "unsupported manifest format v4294967297"},
      {[](Value& d) { d.set("gateId", std::string(31, 'a')); }, "manifest without gateId, orgId or version"},
      {[](Value& d) { d.set("orgId", ""); }, "manifest without gateId, orgId or version"},
      {[](Value& d) { d.set("version", 0); }, "manifest without gateId, orgId or version"},
      {[](Value& d) { d.erase("version"); }, "manifest without gateId, orgId or version"},
      {[](Value& d) { MemberOf(d, "policy").set("leaderLeft", "Host"); }, "policy.leaderLeft must be host or next"},
      {[](Value& d) { MemberOf(d, "policy").set("leaderLeft", ""); }, "policy.leaderLeft must be host or next"},
      {[](Value& d) { d.erase("credentials"); }, "credentials must be an array"},
      {[](Value& d) { d.set("credentials", Value(Value::Type::Object)); }, "credentials must be an array"},
      {[&](Value& d) { cred(d, 0).set("id", ""); }, label0 + "malformed id or public key"},
      {[&](Value& d) { cred(d, 0).set("id", "A*B"); }, label0 + "malformed id or public key"},
      {[&](Value& d) { cred(d, 0).set("publicKey", "{}"); }, label0 + "malformed id or public key"},
      {[&](Value& d) { cred(d, 0).erase("publicKey"); }, label0 + "malformed id or public key"},
      {[&](Value& d) { cred(d, 0).set("role", "owner"); }, label0 + "role must be lead or watch"},
      {[&](Value& d) { cred(d, 0).erase("role"); }, label0 + "role must be lead or watch"},
      {[&](Value& d) { MemberOf(cred(d, 0), "conditions").set("days", Value(8)); },
       label0 + "days must be an array of 1..7"},
      {[&](Value& d) { cred(d, 1).set("role", "admin"); }, label1 + "role must be lead or watch"},
      {[&](Value& d) { cred(d, 1).set("conditions", 5); },
       label1 + "conditions must be an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Value doc = J(valid);
    c.change(doc);
    Manifest m;
    std::string err;
    EXPECT_FALSE(ParseManifest(doc, m, err, 0));
    EXPECT_EQ(err, c.message);
  }
}

TEST(ManifestParse, LenientWhereTheFormatIsSilent) {
  struct Case {
    const char* name;
    std::function<void(Value&)> change;
  };
  const Case cases[] = {
      {"no policy reads as defaults", [](Value& d) { d.erase("policy"); }},
      {"a policy that is not an object too", [](Value& d) { d.set("policy", "next"); }},
      {"no credentials", [](Value& d) { d.set("credentials", Value(Value::Type::Array)); }},
      {"credential without conditions", [](Value& d) { MemberOf(d, "credentials").items[0].erase("conditions"); }},
      {"issuedAt unchecked", [](Value& d) { d.set("issuedAt", -5); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value doc = J(AwkwardText(0));
    c.change(doc);
    Manifest m;
    std::string err;
    EXPECT_TRUE(ParseManifest(doc, m, err, kNow)) << err;
  }
  Manifest m;
  std::string err;
  Value doc = J(AwkwardText(0));
  doc.erase("policy");
  ASSERT_TRUE(ParseManifest(doc, m, err, 0));
  EXPECT_FALSE(m.managedOnly);
  EXPECT_EQ(m.leaderLeft, "host");
}

TEST(ManifestParse, FailureKeepsWhatWasReadAndNonObjectTouchesNothing) {
  Value doc = J(AwkwardText(0));
  MemberOf(doc, "credentials").items[1].set("role", "owner");
  Manifest m;
  std::string err;
  ASSERT_FALSE(ParseManifest(doc, m, err, 0));
  EXPECT_EQ(m.gateId, kGateId);
  EXPECT_EQ(m.credentials.size(), 1u);

  m.orgId = "kept";
  ASSERT_FALSE(ParseManifest(Value("text"), m, err, 0));
  EXPECT_EQ(m.orgId, "kept");
}

// The owner signs the text rewritten from the shipped document; the hub
// checks that signature against the text it stored.
TEST(ManifestParse, OfflineSignatureVerifiesAgainstTheStoredText) {
  SigningKeyPem key;
  std::string err;
  ASSERT_TRUE(GenerateSigningKey(key, err)) << err;
  const std::string stored = AwkwardText(kNow + 10);

  Manifest m;
  ASSERT_TRUE(ParseManifest(J(stored), m, err, 0)) << err;
  std::string signature;
  ASSERT_TRUE(SignEs256(ManifestText(m), key.privateKeyPem, "", signature, err)) << err;
  EXPECT_TRUE(VerifyEs256(stored, key.publicKey, signature));
}

}  // namespace
}  // namespace kx::cloud
