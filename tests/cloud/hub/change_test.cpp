// Changes a caller is told about are saved before the answer: with a state
// directory that cannot be written, every such path answers the failure,
// leaves the store as it was, journals nothing and tells no gate anything;
// the same request succeeds once the disk is fit again.

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/codec.h"
#include "cloud/cabinet/org_fixture.h"
#include "cloud/hub/test_util.h"
#include "cloud/selftest/api_client.h"
#include "cloud/trust/org_key.h"

namespace kx::cloud {
namespace {

using org_testing::AdminSession;
using org_testing::Body;
using org_testing::OrgRig;
using org_testing::Session;
using kx::json::Value;
namespace fs = std::filesystem;

const std::string kOrg = "00aa00aa00aa00aa";
const std::string kOwner = "owner@example.net";
const std::string kMember = "m@example.net";
const std::string kKeyId = "key1";
constexpr uint8_t kGateSeed = 50;

// How a caller heard of its change.
constexpr char kNotSaved[] = "not saved";
constexpr char kDone[] = "done";

std::string Outcome(const cabinet_testing::Reply& r) {
  if (r.status == 500 && r.error() == "state_not_saved") return kNotSaved;
  if (r.status == 200) return kDone;
  return "status " + std::to_string(r.status) + ": " + r.body;
}

std::string Outcome(const std::string& controlReply) {
  Value v;
  if (!kx::json::Parse(controlReply, v)) return "not JSON: " + controlReply;
  if (v.get("ok").asBool(false)) return kDone;
  if (v.get("error").asString().rfind("state not saved: cannot write ", 0) == 0) return kNotSaved;
  return controlReply;
}

// Everything the journal holds, file by file.
std::string Journal(const std::string& stateDir) {
  std::string all;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(stateDir + "/events", ec)) {
    all += entry.path().filename().string() + ":" + testing::ReadText(entry.path().string());
  }
  return all;
}

// The control messages a gate got before the pong to a ping sent now.
std::vector<std::string> Received(testing::LinkPeer& g) {
  Value ping;
  ping.set("t", "ping");
  g.sendControl(ping);
  std::vector<std::string> types;
  while (auto f = g.nextFrame()) {
    if (f->type != FrameType::Control) continue;
    const std::string t = f->control().get("t").asString();
    if (t == "pong") break;
    types.push_back(t);
  }
  return types;
}

class Rig : public OrgRig {
 public:
  void setUp() {
    start();
    makeOrg(kOrg, kOwner);
    addMember(kOrg, kMember, "user");
    addCredential(kMember, kKeyId);
    gate = addGate(kOrg, kGateSeed, "front desk");
    ruleId = addRule(kOrg, kMember, gate.id, "lead");
    code = withStore([](StateStore& s) { return s.mintCode("new box", kx::NowUnix(), kOrg).code; });
    peer = &link(gate);
  }
  // The store in memory, as its two files would hold it.
  std::string memory() {
    return withStore([](StateStore& s) { return s.stateToJson().dump() + s.orgsToJson().dump(); });
  }
  std::string disk() {
    StateStore s(stateDir);
    std::string err;
    EXPECT_TRUE(s.load(err)) << err;
    return s.stateToJson().dump() + s.orgsToJson().dump();
  }
  // The self-hosted logins, one per line.
  std::string logins() {
    UserMap users;
    std::string err, all;
    withStore([&](StateStore& s) { return s.loadUsers(users, err); });
    for (const auto& [login, user] : users) all += login + "\n";
    return all;
  }

  testing::GateRecord gate;
  std::string ruleId;
  std::string code;
  testing::LinkPeer* peer = nullptr;
  std::string ownerKey;  // the organisation's private key, once its owner holds it
};

TEST(UnsavedChanges, AreAnsweredAsFailuresAndUndone) {
  struct Case {
    const char* name;
    std::function<std::string(Rig&)> act;
    // Sets the rig up for the act, saving and shipping nothing.
    std::function<void(Rig&)> prepare = nullptr;
  };
  auto admin = [](const char* method, std::string rest, std::string body = "") {
    return [=](Rig& r) { return Outcome(r.org(AdminSession(), method, kOrg, rest, body)); };
  };
  const std::string gatePath = "/gates/" + testing::MakeGate(kGateSeed).id;
  const Case cases[] = {
      {"create an organisation",
       [](Rig& r) {
         return Outcome(r.callAdmin("POST", "/api/v1/orgs",
                                    Body({{"name", Value("New")}, {"ownerAccount", Value("n@example.net")}})));
       }},
      {"rename the organisation", admin("PATCH", "", Body({{"name", Value("Renamed")}}))},
      {"change its policy (ships manifests)", admin("PATCH", "", R"({"policy":{"managedOnly":true}})")},
      {"delete the organisation (tells its gates)", admin("DELETE", "")},
      {"export its key", admin("POST", "/key/export", Body({{"password", Value("long enough")}}))},
      {"add a member", admin("POST", "/members", Body({{"email", Value("a@example.net")}, {"role", Value("user")}}))},
      {"add a member with a first login",
       admin("POST", "/members",
             Body({{"email", Value("b@example.net")}, {"role", Value("user")}, {"password", Value("pw-123456")}}))},
      {"relabel a member", admin("PATCH", "/members/" + kMember, Body({{"label", Value("M")}}))},
      {"remove a member", admin("DELETE", "/members/" + kMember)},
      {"remove a member's key", admin("DELETE", "/members/" + kMember + "/credentials/" + kKeyId)},
      {"remove one's own key",
       [](Rig& r) {
         return Outcome(r.callBearer(r.sessionFor(kMember), "DELETE", "/api/v1/me/credentials/" + kKeyId));
       }},
      {"register a security key (ships manifests)",
       [](Rig& r) {
         // A fresh ceremony each time: a finish spends its challenge even
         // when the key is then not saved.
         const Session who = r.sessionFor(kMember);
         const cabinet_testing::Reply begun = r.callBearer(who, "POST", "/api/v1/me/credentials/begin");
         std::vector<uint8_t> challenge;
         TestRegistration key;
         std::string err;
         if (!kx::Base64Decode(begun.json.get("challenge").asString(), challenge) ||
             !MakeTestRegistration(challenge, kRelyingPartyId, key, err)) {
           return "no registration: " + begun.body + err;
         }
         const std::vector<uint8_t> client(key.clientDataJson.begin(), key.clientDataJson.end());
         return Outcome(r.callBearer(who, "POST", "/api/v1/me/credentials/finish",
                                     Body({{"credentialId", Value(kx::Base64UrlEncode(key.credentialId))},
                                           {"attestationObject", Value(kx::Base64UrlEncode(key.attestationObject))},
                                           {"clientDataJSON", Value(kx::Base64UrlEncode(client))}})));
       }},
      {"grant access",
       [](Rig& r) {
         return Outcome(r.org(AdminSession(), "POST", kOrg, "/access",
                              Body({{"memberAccount", Value(kOwner)}, {"target", Value(r.gate.id)}})));
       }},
      {"revoke access", [](Rig& r) { return Outcome(r.org(AdminSession(), "DELETE", kOrg, "/access/" + r.ruleId)); }},
      {"mint a link code", admin("POST", "/gates/code", Body({{"label", Value("x")}}))},
      {"group a gate", admin("PATCH", gatePath, R"({"groups":["g1"]})")},
      {"unlink a gate", admin("DELETE", gatePath)},
      {"upload the owner's signature (ships the manifest)",
       [gatePath](Rig& r) {
         const Gate g = r.gateCopy(r.gate.id);
         std::string signature, err;
         if (!SignEs256(g.manifestJson, r.ownerKey, "", signature, err)) return "not signed: " + err;
         return Outcome(r.org(AdminSession(), "POST", kOrg, gatePath + "/manifest/signature",
                              Body({{"version", Value(g.manifestVersion)}, {"signature", Value(signature)}})));
       },
       // The key handed to the owner, as an export leaves it, and the
       // gate's manifest built to await their signature.
       [](Rig& r) {
         r.withStore([&](StateStore& s) {
           SigningKey& key = s.orgs.at(kOrg).signingKey;
           r.ownerKey = std::exchange(key.privateKeyPem, "");
           key.holder = "owner";
           r.hub.rebuildManifest(s.gates.at(r.gate.id));
           return 0;
         });
       }},
      {"control socket: code",
       [](Rig& r) { return Outcome(testing::AskControl(r.stateDir, "{\"cmd\":\"code\",\"label\":\"y\"}\n")); }},
      {"control socket: unlink",
       [](Rig& r) {
         return Outcome(testing::AskControl(r.stateDir, "{\"cmd\":\"unlink\",\"gateId\":\"" + r.gate.id + "\"}\n"));
       }},
      {"a claim",
       [](Rig& r) {
         testing::LinkPeer claimer(r.hub.boundPort);
         Value reply = testing::ClaimCode(claimer, r.code, "0123456789abcdef0123456789abcdef");
         if (reply.get("t").asString() == "claimed") return std::string(kDone);
         if (reply.get("code").asString() == "state_not_saved") return std::string(kNotSaved);
         return reply.dump();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.setUp();
    if (::testing::Test::HasFatalFailure()) return;
    if (c.prepare) c.prepare(r);
    const std::string before = r.memory();
    const std::string journal = Journal(r.stateDir);
    const std::string logins = r.logins();
    // Where the store writes its temporary file: every save fails, even for
    // root, as on a full disk.
    const std::string blocker = r.stateDir + "/state.json.tmp";
    ASSERT_TRUE(fs::create_directory(blocker));

    EXPECT_EQ(c.act(r), kNotSaved);
    EXPECT_EQ(r.memory(), before) << "the change stayed in memory";
    EXPECT_EQ(Journal(r.stateDir), journal) << "an event of a change not made";
    EXPECT_EQ(r.logins(), logins) << "a login for a membership not made";
    EXPECT_EQ(Received(*r.peer), std::vector<std::string>{}) << "the gate was told of it";

    fs::remove(blocker);
    EXPECT_EQ(c.act(r), kDone) << "the request itself is sound";
    const std::string after = r.memory();
    EXPECT_NE(after, before);
    EXPECT_EQ(r.disk(), after);
    // The control socket's codes are the one change here that is not
    // journaled.
    if (std::string(c.name) != "control socket: code") {
      EXPECT_NE(Journal(r.stateDir), journal);
    }
  }
}

}  // namespace
}  // namespace kx::cloud
