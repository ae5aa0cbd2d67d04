// The record views: their exact keys and order, and that no secret of a
// stored record ever appears in one.
#include "cloud/cabinet/views.h"

#include <gtest/gtest.h>

#include <string>

#include "cloud/state/conditions.h"
#include "cloud/state/store.h"

namespace kx::cloud {
namespace {

using kx::json::Value;

class CabinetViews : public ::testing::Test {
 protected:
  CabinetViews() : store("/nonexistent") {
    Credential key;
    key.id = "Y3JlZC0x";
    key.publicKey = R"({"alg":-7,"secret-ish":"cose key"})";
    key.aaguid = "00112233445566778899aabbccddeeff";
    key.label = "Desk key";
    key.addedAt = 1700000001;
    store.credentials["ann"].push_back(key);

    org.id = "00000000000000a1";
    org.name = "Team";
    org.ownerAccount = "ann";
    org.createdAt = 1700000000;
    org.plan = "pro";
    org.signingKey = {"kid0123456789abc", "{\"kty\":\"EC2\"}", "-----BEGIN PUBLIC KEY-----",
                      "-----BEGIN PRIVATE KEY-----secret", "cloud"};
    org.manifestVersion = 7;
    org.managedOnly = true;
    org.leaderLeft = "next";
    org.members.push_back({"ann", "owner", "Ann", 1700000000, false});
    org.members.push_back({"bob", "user", "Bob", 1700000100, true});
    store.orgs[org.id] = org;

    Gate gate;
    gate.id = std::string(32, 'a');
    gate.linkSecret = std::string(64, 'b');
    gate.orgId = org.id;
    store.gates[gate.id] = gate;
    Gate other = gate;
    other.id = std::string(32, 'c');
    other.orgId = "elsewhere";
    store.gates[other.id] = other;
  }

  StateStore store;
  Org org;
};

TEST_F(CabinetViews, CredentialLeavesOutThePublicKey) {
  EXPECT_EQ(CredentialJson(store.credentials["ann"][0]).dump(),
            R"({"id":"Y3JlZC0x","label":"Desk key","aaguid":"00112233445566778899aabbccddeeff","addedAt":1700000001})");
}

TEST_F(CabinetViews, Organisation) {
  const std::string text = OrgJson(store, org, "admin").dump();
  EXPECT_EQ(text,
            R"({"id":"00000000000000a1","name":"Team","owner":"ann","createdAt":1700000000,"plan":"pro",)"
            R"("limits":{"gates":20,"members":50,"relays":true,"relayGbPerMonth":100},"gates":1,"members":2,)"
            R"("role":"admin","signingKey":{"kid":"kid0123456789abc","holder":"cloud",)"
            R"("publicKey":"{\"kty\":\"EC2\"}","publicKeyPem":"-----BEGIN PUBLIC KEY-----"},)"
            R"("policy":{"managedOnly":true,"leaderLeft":"next"},"manifestVersion":7})");
  EXPECT_EQ(text.find("PRIVATE"), std::string::npos);

  // A key handed to the owner shows the same public half.
  Org handed = org;
  handed.plan = "self";
  handed.signingKey.privateKeyPem.clear();
  handed.signingKey.holder = "owner";
  const Value view = OrgJson(store, handed, "owner");
  EXPECT_EQ(view.get("limits").dump(),
            R"({"gates":0,"members":0,"relays":true,"relayGbPerMonth":0})");
  EXPECT_EQ(view.get("signingKey").dump(),
            R"({"kid":"kid0123456789abc","holder":"owner","publicKey":"{\"kty\":\"EC2\"}","publicKeyPem":"-----BEGIN PUBLIC KEY-----"})");
}

TEST_F(CabinetViews, MembersShowTheirAccountsKeys) {
  const Value ann = MemberJson(store, org.members[0]);
  EXPECT_EQ(ann.keys, (std::vector<std::string>{"account", "role", "label", "addedAt", "disabled",
                                                 "credentials"}));
  ASSERT_EQ(ann.get("credentials").size(), 1u);
  EXPECT_EQ(ann.get("credentials").at(0).dump(), CredentialJson(store.credentials["ann"][0]).dump());
  EXPECT_EQ(ann.dump().find("cose key"), std::string::npos);

  const Value bob = MemberJson(store, org.members[1]);
  EXPECT_EQ(bob.dump(),
            R"({"account":"bob","role":"user","label":"Bob","addedAt":1700000100,"disabled":true,"credentials":[]})");

  // Keys belong to the account: a membership elsewhere shows the same list.
  const Member elsewhere{"ann", "admin", "Other label", 5, false};
  EXPECT_EQ(MemberJson(store, elsewhere).get("credentials").dump(), ann.get("credentials").dump());
}

TEST_F(CabinetViews, AccessRule) {
  AccessRule rule{"r1", "bob", "group:ops", "lead", Conditions(), "ann", 1700000200};
  const Value view = AccessRuleJson(rule);
  EXPECT_EQ(view.keys, (std::vector<std::string>{"id", "memberAccount", "target", "role",
                                                  "conditions", "grantedBy", "grantedAt"}));
  EXPECT_EQ(view.get("conditions").dump(), ConditionsToJson(Conditions()).dump());
  EXPECT_EQ(view.get("target").asString(), "group:ops");
  EXPECT_EQ(view.get("grantedAt").asInt(), 1700000200);
}

}  // namespace
}  // namespace kx::cloud
