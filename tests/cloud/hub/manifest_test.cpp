// Manifests on a running hub: rebuilt on a policy change, signed by the hub
// or awaited from the owner, shipped once per version and link, and never
// shipped when they cannot be.

#include "cloud/hub/change.h"
#include "cloud/hub/test_util.h"
#include "cloud/trust/manifest.h"

namespace kx::cloud {
namespace {

using namespace testing;

// Each gate whose orgId is set to this value belongs to the one organisation that startWithOrg
// puts into the store, and the fixture's policyChanged always names it.
const std::string kOrg = "00ab00ab00ab00ab";

// Builds a control message that carries only its type under "t"; callers add any other fields
// before sending it.
kx::json::Value Msg(const char* type) {
  kx::json::Value m;
  m.set("t", type);
  return m;
}

// The next control messages' types up to and including the pong that
// answers a ping sent now: whatever the hub queued before the ping.
std::vector<std::string> TypesUntilPong(LinkPeer& g) {
  g.sendControl(Msg("ping"));
  std::vector<std::string> types;
  // Frames that are not control frames are skipped without being recorded; if no frame comes
  // before a pong, the list ends without "pong" and the caller's comparison fails.
  while (auto f = g.nextFrame()) {
    if (f->type != FrameType::Control) continue;
    types.push_back(f->control().get("t").asString());
    if (types.back() == "pong") break;
  }
  return types;
}

using Types = std::vector<std::string>;

// The gate record is written to disk before the hub starts, but its organisation exists only once
// startWithOrg adds it to the running hub's store.
class HubManifest : public ::testing::Test {
 protected:
  void SetUp() override {
    gate = MakeGate(40);
    gate.orgId = kOrg;
    WriteGates(t.dir, {gate});
  }
  // The log capture is created before start so it sees every line the hub writes; the holder
  // decides who signs: "cloud" where the hub signs itself, "owner" where a signature must be
  // handed in through acceptSignature.
  void startWithOrg(const std::string& holder) {
    log = std::make_unique<LogCapture>(t.dir);
    t.start();
    std::lock_guard<std::mutex> lock(t.hub.lock);
    // MakeOrg fills the fixture's key through the pointer, and expectSigned and the tests' signing
    // use that key later.
    t.hub.store->orgs[kOrg] = MakeOrg(kOrg, "pro", holder, &key);
  }
  // A policy change as the cabinet makes one: saved, then shipped.
  void policyChanged(const std::string& gateId = "") {
    // The StoreChange is opened before the change and committed after it, so the save and the
    // shipping happen on commit; a failed ASSERT leaves only this helper, not the test.
    std::lock_guard<std::mutex> lock(t.hub.lock);
    StoreChange change(t.hub);
    t.hub.policyChanged(kOrg, gateId);
    std::string err;
    ASSERT_TRUE(change.commit(err)) << err;
  }
  // Returns a copy taken under the lock, so callers can read it after the lock is released.
  Gate stored(const std::string& id) {
    std::lock_guard<std::mutex> lock(t.hub.lock);
    return t.hub.store->gates.at(id);
  }
  // A manifest message as the gate checks it: the object written compact is
  // the signed text, and the signature verifies with the organisation key.
  void expectSigned(const kx::json::Value& msg, int64_t version) {
    // This is an ASSERT, so the remaining checks never run on a message that is not a manifest.
    ASSERT_EQ(msg.get("t").asString(), "manifest");
    EXPECT_EQ(msg.get("manifest").get("version").asInt(), version);
    EXPECT_EQ(msg.get("kid").asString(), key.kid);
    EXPECT_TRUE(VerifyEs256(msg.get("manifest").dump(), key.publicKey,
                            msg.get("signature").asString()));
  }

  TestHub t;
  GateRecord gate;
  SigningKeyPem key;
  std::unique_ptr<LogCapture> log;
};

TEST_F(HubManifest, HubSignedVersionsShipOncePerLinkAndAgainAfterReconnect) {
  startWithOrg("cloud");
  policyChanged();
  // has rather than waitFor: policyChanged ran under the hub's lock, so the build line is already
  // written when it returns.
  EXPECT_TRUE(log->has("gate " + gate.id + ": manifest v1 built, 0 credentials, signed"));
  {
    LinkPeer g(t.port());
    ASSERT_EQ(g.linkAndHello(gate).get("t").asString(), "welcome");
    // v1 existed before the link came up, so the manifest follows the welcome without further
    // action.
    kx::json::Value first = g.expectControl("manifest");
    expectSigned(first, 1);
    // The byte count in the shipped line equals the length of the stored manifest text.
    EXPECT_TRUE(log->waitFor("gate " + gate.id + ": manifest v1 shipped (" +
                             std::to_string(stored(gate.id).manifestJson.size()) + " bytes)"));

    // A repeated hello is welcomed again, but v1 is not sent twice.
    kx::json::Value hello = Msg("hello");
    hello.set("gateId", gate.id);
    g.sendControl(hello);
    EXPECT_EQ(TypesUntilPong(g), (Types{"welcome", "pong"}));

    // Two changes in a row: both versions reach the gate, in order.
    policyChanged();
    // Two versions queued back to back must both reach the gate; the hub does not keep only the
    // newest.
    policyChanged();
    expectSigned(g.expectControl("manifest"), 2);
    expectSigned(g.expectControl("manifest"), 3);
    std::lock_guard<std::mutex> lock(t.hub.lock);
    // manifestSent records the last version shipped on this link, here 3 after 1, 2 and 3.
    EXPECT_EQ(t.hub.gateLinkJson(gate.id).get("manifestSent").asInt(), 3);
  }
  // A new link starts from nothing sent and gets the current version.
  ASSERT_TRUE(WaitFor([&] { return t.hub.snapshot().links == 0; }));
  LinkPeer again(t.port());
  ASSERT_EQ(again.linkAndHello(gate).get("t").asString(), "welcome");
  expectSigned(again.expectControl("manifest"), 3);

  // Saved with the change.
  StateStore disk(t.dir);
  std::string err;
  ASSERT_TRUE(disk.load(err)) << err;
  EXPECT_EQ(disk.gates.at(gate.id).manifestVersion, 3);
  EXPECT_EQ(disk.orgs.at(kOrg).manifestVersion, 3);
}

TEST_F(HubManifest, OwnerHeldKeyShipsOnlyAfterAValidSignatureForTheCurrentVersion) {
  startWithOrg("owner");
  // The link is up before any change, so anything shipped would reach this peer and show in
  // TypesUntilPong.
  LinkPeer g(t.port());
  ASSERT_EQ(g.linkAndHello(gate).get("t").asString(), "welcome");
  policyChanged();
  EXPECT_TRUE(log->has("gate " + gate.id + ": manifest v1 built, 0 credentials, awaiting the "
                       "owner's signature"));
  // The v1 text is kept so it can be signed later for the old_version refusal.
  const std::string v1 = stored(gate.id).manifestJson;
  policyChanged();
  const Gate before = stored(gate.id);
  ASSERT_EQ(before.manifestVersion, 2);
  // Both versions wait for the owner's signature, so nothing but the pong is queued for the gate.
  EXPECT_EQ(TypesUntilPong(g), (Types{"pong"}));

  auto sign = [](const std::string& text, const std::string& pem) {
    std::string sig, err;
    EXPECT_TRUE(SignEs256(text, pem, "", sig, err)) << err;
    return sig;
  };
  SigningKeyPem stranger;
  std::string err;
  ASSERT_TRUE(GenerateSigningKey(stranger, err)) << err;

  // Each refusal differs from the valid signature in one thing only: unknown gate with a correct
  // signature, the right key over v1's text, a valid ES256 signature from another key, or text
  // that is not a signature.
  struct Case {
    const char* name;
    std::string gateId;
    int64_t version;
    std::string signature;
    std::string want;
  } refusals[] = {
      {"unknown gate", MakeGate(41).id, 2, sign(before.manifestJson, key.privateKeyPem), "not_found"},
      {"signature of the first version", gate.id, 1, sign(v1, key.privateKeyPem), "old_version"},
      {"another key", gate.id, 2, sign(before.manifestJson, stranger.privateKeyPem), "bad_signature"},
      {"not a signature", gate.id, 2, "bm90IGEgc2lnbmF0dXJl", "bad_signature"},
  };
  for (const Case& c : refusals) {
    // No StoreChange here, because a refusal must change nothing; the empty manifestSignature
    // afterwards confirms this.
    std::lock_guard<std::mutex> lock(t.hub.lock);
    std::string why;
    EXPECT_FALSE(t.hub.acceptSignature(c.gateId, c.version, c.signature, why)) << c.name;
    EXPECT_EQ(why, c.want) << c.name;
    EXPECT_TRUE(t.hub.store->gates.at(gate.id).manifestSignature.empty()) << c.name;
  }
  // None of the refusals shipped anything to the gate.
  EXPECT_EQ(TypesUntilPong(g), (Types{"pong"}));

  {
    std::lock_guard<std::mutex> lock(t.hub.lock);
    // Inside a StoreChange, so the accepted signature is saved and shipped when the change
    // commits.
    StoreChange change(t.hub);
    std::string why;
    EXPECT_TRUE(t.hub.acceptSignature(gate.id, 2, sign(before.manifestJson, key.privateKeyPem), why))
        << why;
    EXPECT_TRUE(change.commit(why)) << why;
  }
  expectSigned(g.expectControl("manifest"), 2);
  StateStore disk(t.dir);
  ASSERT_TRUE(disk.load(err)) << err;
  EXPECT_FALSE(disk.gates.at(gate.id).manifestSignature.empty());
  EXPECT_EQ(disk.gates.at(gate.id).manifestKid, key.kid);
}

TEST_F(HubManifest, PolicyChangesTouchOnlyWhatTheyName) {
  // second shares the organisation and loner has none; this WriteGates replaces the single gate
  // written in SetUp.
  GateRecord second = MakeGate(42), loner = MakeGate(43);
  second.orgId = kOrg;
  WriteGates(t.dir, {gate, second, loner});
  startWithOrg("cloud");
  LinkPeer g(t.port());
  ASSERT_EQ(g.linkAndHello(loner).get("t").asString(), "welcome");
  {
    std::lock_guard<std::mutex> lock(t.hub.lock);
    // An unknown organisation: nothing at all, not even a save.
    t.hub.dirty = true;
    t.hub.policyChanged("ffffffffffffffff", "");
    EXPECT_TRUE(t.hub.dirty);
    std::string why;
    // loner has no manifest, so the refusal is no_manifest before the placeholder signature is
    // looked at.
    EXPECT_FALSE(t.hub.acceptSignature(loner.id, 1, "x", why));
    EXPECT_EQ(why, "no_manifest");
  }
  // The first change covers both gates of the organisation (gate v1, second v1); the second names
  // only second (v2), so gate stays at 1 while the organisation reaches 2.
  policyChanged();
  policyChanged(second.id);
  EXPECT_EQ(stored(gate.id).manifestVersion, 1);
  EXPECT_EQ(stored(second.id).manifestVersion, 2);
  // A gate without organisation never gets a manifest.
  EXPECT_TRUE(stored(loner.id).manifestJson.empty());
  EXPECT_EQ(TypesUntilPong(g), (Types{"pong"}));
  std::lock_guard<std::mutex> lock(t.hub.lock);
  EXPECT_EQ(t.hub.store->orgs.at(kOrg).manifestVersion, 2);
  EXPECT_FALSE(t.hub.dirty);
}

// Enough credentials that the manifest message exceeds one record.
void GrantManyCredentials(StateStore& store, const std::string& gateId) {
  Org& org = store.orgs.at(kOrg);
  Member m;
  m.account = "many@example.net";
  m.role = "user";
  org.members.push_back(m);
  AccessRule rule;
  rule.id = "r1";
  rule.memberAccount = m.account;
  rule.target = gateId;
  rule.role = "lead";
  org.access.push_back(rule);
  // 120 credentials of well over 100 bytes each push the built manifest past 16384 bytes, which
  // the test checks with an assertion.
  for (int i = 0; i < 120; ++i) {
    Credential c;
    c.id = "cred" + std::to_string(i);
    c.publicKey = std::string(100, 'k');
    c.aaguid = std::string(32, '0');
    c.label = "key " + std::to_string(i);
    store.credentials[m.account].push_back(c);
  }
}

TEST_F(HubManifest, TooLargeToShipKeepsTheLinkAndIsJournaledOncePerVersion) {
  startWithOrg("cloud");
  {
    std::lock_guard<std::mutex> lock(t.hub.lock);
    GrantManyCredentials(*t.hub.store, gate.id);
    // Called directly, not through the fixture's StoreChange helper, after the credentials were
    // added under the same lock.
    t.hub.policyChanged(kOrg, "");
    ASSERT_GT(t.hub.store->gates.at(gate.id).manifestJson.size(), 16384u);
  }
  const std::string notShipped = "gate " + gate.id + ": manifest v1 not shipped: ";
  // Queries at most 10 manifest.too_large events of the organisation.
  auto journaled = [&] {
    std::lock_guard<std::mutex> lock(t.hub.lock);
    return t.hub.store->queryEvents(kOrg, 0, 0, "manifest.too_large", 10);
  };
  // Two links in turn: each is refused the manifest but stays open, yet only one event must be
  // recorded for v1.
  for (int link = 0; link < 2; ++link) {
    LinkPeer g(t.port());
    ASSERT_EQ(g.linkAndHello(gate).get("t").asString(), "welcome");
    EXPECT_EQ(TypesUntilPong(g), (Types{"pong"}));
    EXPECT_FALSE(g.tcp.closed);
    g.tcp.closeNow();
    ASSERT_TRUE(WaitFor([&] { return t.hub.snapshot().links == 0; }));
  }
  EXPECT_TRUE(log->has(notShipped));
  auto events = journaled();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].get("actor").asString(), "system");
  EXPECT_EQ(events[0].get("gateId").asString(), gate.id);
  // rfind with position 0 is a prefix test: the detail must start with "v1, ".
  EXPECT_EQ(events[0].get("detail").asString().rfind("v1, ", 0), 0u);

  // The next version is journaled again.
  LinkPeer g(t.port());
  ASSERT_EQ(g.linkAndHello(gate).get("t").asString(), "welcome");
  // v2 is just as large, so it is not shipped either and records a second event.
  policyChanged();
  EXPECT_EQ(TypesUntilPong(g), (Types{"pong"}));
  EXPECT_EQ(journaled().size(), 2u);
}

}  // namespace
}  // namespace kx::cloud
