// Gates, link codes, control messages and manifests in the organisation
// API: listing, minting codes within the gate quota (and claiming them on
// the port the reply names), renaming and grouping, unlinking, control
// messages to a linked gate, and the owner's offline signature of a
// manifest.
#include <gtest/gtest.h>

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

// kOrg and kOther are two separate organisation ids; kOther is created only by the tests that need
// a second organisation, each time with its own owner.
constexpr char kOrg[] = "1a1a1a1a1a1a1a1a";
constexpr char kOther[] = "1b1b1b1b1b1b1b1b";

// Each test gets a freshly started rig holding one organisation owned by "olga", with "adam" as
// admin and "ria" as a plain user. Sessions for the owner and the admin are kept, and other
// sessions are made on demand with sessionFor.
class Gates : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.start();
    rig.makeOrg(kOrg, "olga");
    rig.addMember(kOrg, "adam", "admin");
    rig.addMember(kOrg, "ria", "user");
    owner = rig.sessionFor("olga");
    admin = rig.sessionFor("adam");
  }

  OrgRig rig;
  Session owner, admin;
};

TEST_F(Gates, CodesAreListedUntilTheyExpireAndClaimOnTheReportedPort) {
  Reply r = rig.org(admin, "GET", kOrg, "/gates");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"gates":[],"codes":[],"ok":true})");

  // Two leading blanks and 70 letters: the expected label is 64 letters, so the server trims the
  // blanks first and then cuts the rest to 64 bytes.
  const std::string label = "  " + std::string(70, 'L');
  r = rig.org(admin, "POST", kOrg, "/gates/code", Body({{"label", label}}));
  ASSERT_EQ(r.status, 200) << r.body;
  // Comparing the key vector checks the order of the reply's fields, not only which fields are
  // present.
  EXPECT_EQ(r.json.keys, (std::vector<std::string>{"code", "label", "expiresAt", "hubPort", "ok"}));
  const std::string code = r.json.get("code").asString();
  EXPECT_EQ(r.json.get("label").asString(), std::string(64, 'L'));
  // A code lives 900 seconds from the rig's clock, which starts at 1700000000, so expiresAt is
  // 1700000900.
  EXPECT_EQ(r.json.get("expiresAt").asInt(), 1700000000 + 900);
  // The port the hub really bound (the configuration says 0 here).
  EXPECT_EQ(r.json.get("hubPort").asInt(), rig.hub.boundPort);
  EXPECT_NE(rig.hub.boundPort, 0);
  // Minting journals exactly one gate.code event, and its detail is the already trimmed and cut
  // label.
  const auto minted = rig.events(kOrg, "gate.code");
  ASSERT_EQ(minted.size(), 1u);
  EXPECT_EQ(minted[0].get("detail").asString(), std::string(64, 'L'));

  // A plain user may list codes too. A listed code carries only code, label and expiresAt; the hub
  // port appears only in the minting reply.
  r = rig.org(rig.sessionFor("ria"), "GET", kOrg, "/gates");
  ASSERT_EQ(r.json.get("codes").size(), 1u);
  EXPECT_EQ(r.json.get("codes").at(0).dump(),
            R"({"code":")" + code + R"(","label":")" + std::string(64, 'L') +
                R"(","expiresAt":1700000900})");
  // Advancing exactly 900 seconds puts the clock on expiresAt, and the code is already gone, so a
  // code expires at that second itself.
  rig.clockNow += 900;
  EXPECT_EQ(rig.org(admin, "GET", kOrg, "/gates").json.get("codes").size(), 0u);

  // A code of the cabinet claims on the port its reply named; the new gate
  // belongs to the organisation and is listed with its live link. The hub
  // judges the code's expiry by the real clock.
  rig.clockNow = kx::NowUnix();
  // The rig's clock has jumped from 1700000900 to the real time, which ended the old admin
  // session, so a new session is needed.
  admin = rig.sessionFor("adam");  // the old one expired with the jump
  // An empty body is accepted and mints a code with an empty label.
  r = rig.org(admin, "POST", kOrg, "/gates/code", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json.get("label").asString(), "");
  // The claim goes to the port taken from the reply, narrowed to 16 bits for LinkPeer.
  testing::LinkPeer claimer(static_cast<uint16_t>(r.json.get("hubPort").asInt()));
  const std::string gateId = testing::MakeGate(40).id;
  const Value claimed = testing::ClaimCode(claimer, r.json.get("code").asString(), gateId);
  // The hub answers the claim with a message of type "claimed" that names the organisation owning
  // the code.
  ASSERT_EQ(claimed.get("t").asString(), "claimed") << claimed.dump();
  EXPECT_EQ(claimed.get("orgId").asString(), kOrg);
  r = rig.org(admin, "GET", kOrg, "/gates");
  ASSERT_EQ(r.json.get("gates").size(), 1u);
  const Value& entry = r.json.get("gates").at(0);
  // The key vector fixes both the fields of a listed gate and their order.
  EXPECT_EQ(entry.keys, (std::vector<std::string>{
                            "id", "label", "machine", "platform", "version", "linkedAt", "lastSeen",
                            "publicHost", "publicPort", "thumbprint", "groups", "manifestVersion",
                            "manifestSigned", "manifestAckedVersion", "live"}));
  EXPECT_EQ(entry.get("id").asString(), gateId);
  // This test never passes a machine name, so "new-box" arrives with the claim that
  // testing::ClaimCode makes.
  EXPECT_EQ(entry.get("machine").asString(), "new-box");
  // The public host is the gate id under gw.example.test, and the public port is 443.
  EXPECT_EQ(entry.get("publicHost").asString(), gateId + ".gw.example.test");
  EXPECT_EQ(entry.get("publicPort").asInt(), 443);
  // With the default set to true, a missing "connected" field fails the check. The claiming
  // connection does not leave the gate listed as connected.
  EXPECT_EQ(entry.get("live").get("connected").asBool(true), false);
}

// The organisation's owner "fay" is on the "free" plan, which allows one gate, as the refusal
// message below states.
TEST_F(Gates, GateQuotaCountsGatesNotCodes) {
  rig.makeOrg(kOther, "fay", "free");
  const Session fay = rig.sessionFor("fay");
  // No gate yet: several codes may wait for the one allowed gate.
  EXPECT_EQ(rig.org(fay, "POST", kOther, "/gates/code").status, 200);
  EXPECT_EQ(rig.org(fay, "POST", kOther, "/gates/code").status, 200);
  // After one gate exists, minting is refused even though no code has been claimed, and the codes
  // already minted stay listed.
  rig.addGate(kOther, 9);
  const Reply r = rig.org(fay, "POST", kOther, "/gates/code");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.error(), "plan_limit");
  EXPECT_EQ(r.message(), "the plan allows 1 gate(s)");
  EXPECT_EQ(rig.org(fay, "GET", kOther, "/gates").json.get("codes").size(), 2u);
}

// Every gate route answers 404 with the same message for a gate of another organisation, and for a
// path that names no gate.
TEST_F(Gates, GateRoutesOnlyReachGatesOfTheOrganisation) {
  rig.makeOrg(kOther, "fay");
  const testing::GateRecord foreign = rig.addGate(kOther, 10);
  struct Case {
    const char* why;
    std::string method, rest, body;
  } cases[] = {
      {"GET code looks for a gate named code", "GET", "/gates/code", ""},
      {"an empty item with another method", "DELETE", "/gates", ""},
      {"change", "PATCH", "/gates/" + foreign.id, R"({"label":"x"})"},
      {"unlink", "DELETE", "/gates/" + foreign.id, ""},
      {"control", "POST", "/gates/" + foreign.id + "/control", R"({"participantId":0})"},
      {"manifest", "GET", "/gates/" + foreign.id + "/manifest", ""},
      {"signature", "POST", "/gates/" + foreign.id + "/manifest/signature", R"({"version":1})"},
  };
  for (const Case& c : cases) {
    // The operator session is used, so each 404 comes from the gate lookup and not from the
    // caller's role.
    const Reply r = rig.org(AdminSession(), c.method, kOrg, c.rest, c.body);
    EXPECT_EQ(r.status, 404) << c.why;
    EXPECT_EQ(r.message(), "no such gate in this organisation") << c.why;
  }
  // The foreign gate's label is still empty, so the PATCH case did not change it.
  EXPECT_EQ(rig.gateCopy(foreign.id).label, "");
}

// The steps run in order against one gate, and each step starts from the state the previous step
// left.
TEST_F(Gates, PatchLabelAndGroups) {
  const testing::GateRecord gate = rig.addGate(kOrg, 11, "Old");
  // A second gate that is never patched shows that a revision belongs only to the patched gate.
  const testing::GateRecord other = rig.addGate(kOrg, 12);
  struct Step {
    const char* why;
    std::string body;
    int status;
    std::string label;
    std::vector<std::string> groups;
    // When true, the gate's manifestVersion must rise during the step.
    bool revision;
  } steps[] = {
      {"a label alone starts no revision", R"({"label":"  Front desk  "})", 200, "Front desk", {},
       false},
      {"a group named twice is stored once", R"({"groups":["ops","night","ops"]})", 200,
       "Front desk", {"ops", "night"}, true},
      {"a bad group name refuses the label too", R"({"label":"Changed","groups":["ok","bad name"]})",
       400, "Front desk", {"ops", "night"}, false},
      {"a 33-byte name", R"({"groups":[")" + std::string(33, 'g') + R"("]})", 400, "Front desk",
       {"ops", "night"}, false},
      {"an object gives its values", R"({"groups":{"a":"x","b":"y"}})", 200, "Front desk",
       {"x", "y"}, true},
      {"null gives no groups", R"({"groups":null})", 200, "Front desk", {}, true},
  };
  // Trace of the steps: "  Front desk  " is trimmed to "Front desk" with no revision.
  // ["ops","night","ops"] is stored as {"ops","night"}, keeping first-seen order. A bad name
  // refuses the whole body, label included. 33 bytes is over the 32-byte limit. An object
  // contributes its values in order. null clears the groups and still starts a revision.
  for (const Step& s : steps) {
    const int64_t before = rig.gateCopy(gate.id).manifestVersion;
    const int64_t otherBefore = rig.gateCopy(other.id).manifestVersion;
    const size_t journaled = rig.events(kOrg, "gate.updated").size();
    const Reply r = rig.org(admin, "PATCH", kOrg, "/gates/" + gate.id, s.body);
    EXPECT_EQ(r.status, s.status) << s.why << ": " << r.body;
    const Gate g = rig.gateCopy(gate.id);
    EXPECT_EQ(g.label, s.label) << s.why;
    EXPECT_EQ(g.groups, s.groups) << s.why;
    EXPECT_EQ(g.manifestVersion > before, s.revision) << s.why;
    // A revision for this gate only.
    EXPECT_EQ(rig.gateCopy(other.id).manifestVersion, otherBefore) << s.why;
    // Events are read newest first: after each accepted step, index 0 holds that step's
    // gate.updated, and its detail is the raw request body.
    const auto updated = rig.events(kOrg, "gate.updated");
    if (s.status == 200) {
      ASSERT_EQ(updated.size(), journaled + 1) << s.why;
      EXPECT_EQ(updated[0].get("gateId").asString(), gate.id) << s.why;
      EXPECT_EQ(updated[0].get("detail").asString(), s.body) << s.why;
    } else {
      EXPECT_EQ(r.message(), "group names: letters, digits, - and _ (up to 32)") << s.why;
      EXPECT_EQ(updated.size(), journaled) << s.why;
    }
  }
}

TEST_F(Gates, ControlReachesTheLinkedGate) {
  const testing::GateRecord gate = rig.addGate(kOrg, 13);
  // An empty body, a negative participantId, and a valid id for a gate that is not linked are each
  // refused: with 400, 400 and 409 gate_offline.
  Reply r = rig.org(admin, "POST", kOrg, "/gates/" + gate.id + "/control", "");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.message(), "participantId is required (0 = the host)");
  r = rig.org(admin, "POST", kOrg, "/gates/" + gate.id + "/control", R"({"participantId":-2})");
  EXPECT_EQ(r.status, 400);
  r = rig.org(admin, "POST", kOrg, "/gates/" + gate.id + "/control", R"({"participantId":0})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.error(), "gate_offline");
  EXPECT_EQ(r.message(), "the gate is not linked now");

  // Once the gate is linked, the same request is forwarded as {"t":"control","id":0} and journaled
  // as "participant 0" against the gate.
  testing::LinkPeer& peer = rig.link(gate);
  r = rig.org(admin, "POST", kOrg, "/gates/" + gate.id + "/control", R"({"participantId":0})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(peer.expectControl("control").dump(), R"({"t":"control","id":0})");
  const auto sent = rig.events(kOrg, "gate.control");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].get("detail").asString(), "participant 0");
  EXPECT_EQ(sent[0].get("gateId").asString(), gate.id);
}

TEST_F(Gates, OwnerSignsManifestsOffline) {
  const testing::GateRecord gate = rig.addGate(kOrg, 14);
  // Before any change, the manifest is null, its version is 0, it is unsigned, and the key is held
  // by the cloud.
  Reply r = rig.org(admin, "GET", kOrg, "/gates/" + gate.id + "/manifest");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json.dump(), R"({"manifest":null,"canonical":"","version":0,"signed":false,)"
                           R"("signature":"","kid":"","ackedVersion":0,"keyHolder":"cloud","ok":true})");

  const std::string password = "owner-password";
  // Exporting the organisation key with a password moves the key to the owner. From then on
  // keyHolder is "owner", and the hub leaves new revisions unsigned.
  r = rig.org(owner, "POST", kOrg, "/key/export", Body({{"password", password}}));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string pem = r.json.get("privateKeyPem").asString();
  testing::LinkPeer& peer = rig.link(gate);

  // Two revisions; the hub can no longer sign, so nothing is shipped.
  ASSERT_EQ(rig.org(owner, "PATCH", kOrg, "", R"({"policy":{"leaderLeft":"next"}})").status, 200);
  ASSERT_EQ(rig.org(owner, "PATCH", kOrg, "", R"({"policy":{"managedOnly":true}})").status, 200);
  r = rig.org(admin, "GET", kOrg, "/gates/" + gate.id + "/manifest");
  EXPECT_EQ(r.json.get("version").asInt(), 2);
  EXPECT_FALSE(r.json.get("signed").asBool());
  EXPECT_EQ(r.json.get("keyHolder").asString(), "owner");
  const std::string canonical = r.json.get("canonical").asString();
  // The manifest dumps to exactly the canonical string, so a signature over canonical covers the
  // bytes the gate receives.
  EXPECT_EQ(r.json.get("manifest").dump(), canonical);

  auto upload = [&](int64_t version, const std::string& signature) {
    return rig.org(admin, "POST", kOrg, "/gates/" + gate.id + "/manifest/signature",
                   Body({{"version", version}, {"signature", signature}}));
  };
  std::string signature, err;
  ASSERT_TRUE(SignEs256(canonical, pem, password, signature, err)) << err;
  // A newly generated key with no password yields a well-formed signature made by the wrong key.
  SigningKeyPem stranger;
  ASSERT_TRUE(GenerateSigningKey(stranger, err)) << err;
  std::string foreignSignature;
  ASSERT_TRUE(SignEs256(canonical, stranger.privateKeyPem, "", foreignSignature, err)) << err;
  struct Case {
    const char* why;
    int64_t version;
    std::string signature;
    const char* code;
  } refusals[] = {
      {"the previous version", 1, signature, "old_version"},
      {"another key's signature", 2, foreignSignature, "bad_signature"},
      {"no signature", 2, "", "bad_signature"},
  };
  // The right signature on version 1 is refused as old_version. A stranger's signature and an
  // empty one are both refused as bad_signature. Each refusal is a 409 whose message ends with the
  // code.
  for (const Case& c : refusals) {
    r = upload(c.version, c.signature);
    EXPECT_EQ(r.status, 409) << c.why;
    EXPECT_EQ(r.error(), c.code) << c.why;
    EXPECT_EQ(r.message(), std::string("the signature was not accepted: ") + c.code) << c.why;
  }
  // No refusal is journaled as a signed manifest.
  EXPECT_TRUE(rig.events(kOrg, "manifest.signed").empty());

  // The accepted upload ships the canonical manifest and its signature to the linked gate,
  // journals "v2" for the gate, and stores the signature on the gate.
  r = upload(2, signature);
  ASSERT_EQ(r.status, 200) << r.body;
  const Value shipped = peer.expectControl("manifest");
  EXPECT_EQ(shipped.get("manifest").dump(), canonical);
  EXPECT_EQ(shipped.get("signature").asString(), signature);
  const auto signedEvents = rig.events(kOrg, "manifest.signed");
  ASSERT_EQ(signedEvents.size(), 1u);
  EXPECT_EQ(signedEvents[0].get("detail").asString(), "v2");
  EXPECT_EQ(signedEvents[0].get("gateId").asString(), gate.id);
  EXPECT_TRUE(rig.gateCopy(gate.id).manifestSignature == signature);
  // The same upload again passes its checks again.
  EXPECT_EQ(upload(2, signature).status, 200);
}

// Unlinking tells the linked gate {"t":"unlinked"}, journals the acting admin, and drops the gate
// from the listing. A second unlink then finds no gate.
TEST_F(Gates, UnlinkRemovesTheGate) {
  const testing::GateRecord gate = rig.addGate(kOrg, 15);
  testing::LinkPeer& peer = rig.link(gate);
  Reply r = rig.org(admin, "DELETE", kOrg, "/gates/" + gate.id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(peer.expectControl("unlinked").dump(), R"({"t":"unlinked"})");
  const auto unlinked = rig.events(kOrg, "gate.unlinked");
  ASSERT_EQ(unlinked.size(), 1u);
  EXPECT_EQ(unlinked[0].get("actor").asString(), "adam");
  EXPECT_EQ(rig.org(admin, "GET", kOrg, "/gates").json.get("gates").size(), 0u);
  r = rig.org(admin, "DELETE", kOrg, "/gates/" + gate.id);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.message(), "no such gate in this organisation");
}

}  // namespace
}  // namespace kx::cloud
