// Link-code claims over the link protocol: a new gate gets its identity and
// link secret once, every refusal keeps the code, and a claim connection
// carries one claim only.

#include "cloud/hub/test_util.h"

namespace kx::cloud {
namespace {

using namespace testing;

// The 32-digit lower-case id the claimer asks for; refusal cases derive bad ids from it, such as
// the last 31 digits, or a g in place of the first digit.
const std::string kNewGate = "0123456789abcdef0123456789abcdef";

// The code as a user might type it: lower case, blanks and dashes moved.
std::string Sloppy(const std::string& code) {
  // Normalises the code, then splits it at 3 and 10 with blanks and dashes and lowers it. For a
  // normalised ABCDEFGHJKLM this gives "abc -defghjk- lm", which the hub must still accept.
  std::string n = NormaliseCode(code);
  return kx::ToLower(n.substr(0, 3) + " -" + n.substr(3, 7) + "- " + n.substr(10));
}

// Builds one control frame on stream 0 and seals it with the peer's session. The raw bytes are
// returned so that two records can be joined and sent in a single write.
Bytes ControlRecord(LinkPeer& peer, const kx::json::Value& msg) {
  const Bytes payload = EncodeControlPayload(msg.dump());
  Bytes frame;
  AppendFrame(frame, 0, FrameType::Control, payload.data(), payload.size());
  return peer.seal(frame);
}

// The member names in the order the reply gives them.
std::vector<std::string> Keys(const kx::json::Value& v) { return v.keys; }

TEST(HubClaims, ClaimIntoAnOrganisationThenLinkWithTheSecret) {
  TestHub t;
  LogCapture log(t.dir);
  t.start();
  std::string code;
  Org org = MakeOrg("00aa00aa00aa00aa", "pro", "cloud");
  {
    std::lock_guard<std::mutex> lock(t.hub.lock);
    t.hub.store->orgs[org.id] = org;
    code = t.hub.store->mintCode("front desk", kx::NowUnix(), org.id).code;
  }

  LinkPeer claimer(t.port());
  // The gate id has its middle digits in upper case, yet publicHost and the saved record use the
  // lower-case kNewGate, so the hub lowers the id.
  kx::json::Value reply = ClaimCode(claimer, Sloppy(code), "0123456789ABCDEF0123456789abcdef");
  ASSERT_EQ(reply.get("t").asString(), "claimed") << reply.dump();
  EXPECT_EQ(Keys(reply), (std::vector<std::string>{"t", "linkSecret", "publicHost", "publicPort",
                                                   "hub", "orgKey", "orgId", "orgName"}));
  const std::string secret = reply.get("linkSecret").asString();
  Bytes secretBytes;
  ASSERT_TRUE(kx::HexDecode(secret, secretBytes));
  EXPECT_EQ(secretBytes.size(), 32u);
  // 32 bytes as 64 hex digits, all lower case.
  EXPECT_EQ(secret, kx::ToLower(secret));
  EXPECT_EQ(reply.get("publicHost").asString(), kNewGate + ".gw.example.net");
  EXPECT_EQ(reply.get("publicPort").asInt(), 8443);
  EXPECT_EQ(reply.get("hub").asString(), "Kestrix Cloud");
  // The organisation key is given as exactly kid and then publicKey.
  EXPECT_EQ(reply.get("orgKey").dump(), "{\"kid\":\"" + org.signingKey.kid +
                                            "\",\"publicKey\":" + kx::json::Quote(org.signingKey.publicKey) + "}");
  EXPECT_EQ(reply.get("orgId").asString(), org.id);
  EXPECT_EQ(reply.get("orgName").asString(), org.name);
  // The answer is the last thing on the connection.
  EXPECT_TRUE(claimer.tcp.waitClosed());

  EXPECT_TRUE(log.has("claim from " + claimer.tcp.peer() + ": gate " + kNewGate +
                      " 'new-box' (windows 1.22.0) linked with code " + code +
                      " into organisation " + org.id));
  EXPECT_EQ(t.counters().claims, 1u);

  // Saved at once: the record is on disk before anything else happens.
  StateStore disk(t.dir);
  std::string err;
  ASSERT_TRUE(disk.load(err)) << err;
  // Loaded from a fresh store, so the record is on disk and not only in memory.
  ASSERT_TRUE(disk.gates.count(kNewGate));
  const Gate& saved = disk.gates.at(kNewGate);
  EXPECT_EQ(saved.linkSecret, secret);
  EXPECT_EQ(saved.label, "front desk");
  EXPECT_EQ(saved.machine, "new-box");
  EXPECT_EQ(saved.thumbprint, "ab:cd");
  EXPECT_EQ(saved.orgId, org.id);
  EXPECT_GT(saved.linkedAt, 0);
  EXPECT_EQ(saved.manifestVersion, 1);  // built at the claim, signed by the hub
  EXPECT_FALSE(saved.manifestSignature.empty());
  // The claimed code is removed once used.
  EXPECT_TRUE(disk.codes.empty());
  auto events = disk.queryEvents(org.id, 0, 0, "gate.linked", 10);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].get("detail").asString(),
            "new-box windows 1.22.0 from " + claimer.tcp.peer());

  // The new gate links with what it was given and gets its manifest.
  LinkPeer gate(t.port());
  // Links with only the id, the secret it was given and the organisation.
  GateRecord rec{kNewGate, secret, org.id};
  EXPECT_EQ(gate.linkAndHello(rec).get("t").asString(), "welcome");
  // After the welcome, the hub sends the manifest built at the claim.
  EXPECT_EQ(gate.expectControl("manifest").get("manifest").get("gateId").asString(), kNewGate);

  // The code was used up.
  LinkPeer again(t.port());
  // The same code again fails at the handshake: no reply comes, and the hub logs the code id in
  // hex.
  EXPECT_TRUE(ClaimCode(again, code, "ffffffffffffffffffffffffffffffff").type ==
              kx::json::Value::Type::Null);
  EXPECT_TRUE(log.waitFor("for " + kx::HexEncode(CodeId(code), false) +
                          ": unknown or expired link code"));
}

TEST(HubClaims, ClaimWithoutOrganisation) {
  TestHub t;
  LogCapture log(t.dir);
  t.start();
  std::string code;
  {
    std::lock_guard<std::mutex> lock(t.hub.lock);
    code = t.hub.store->mintCode("", kx::NowUnix(), "").code;
  }
  LinkPeer claimer(t.port());
  kx::json::Value reply = ClaimCode(claimer, code, kNewGate);
  EXPECT_EQ(Keys(reply), (std::vector<std::string>{"t", "linkSecret", "publicHost", "publicPort", "hub"}));
  EXPECT_TRUE(log.waitFor("linked with code " + code + "\n"));
  std::lock_guard<std::mutex> lock(t.hub.lock);
  EXPECT_TRUE(t.hub.store->gates.at(kNewGate).manifestJson.empty());
}

// Every refusal answers {"t":"error","code":...}, counts, and leaves the
// code in place for a corrected claim.
TEST(HubClaims, RefusalsKeepTheCode) {
  const std::string freeOrg = "00bb00bb00bb00bb";
  struct Case {
    const char* name;
    std::function<void(TestHub&)> before;  // before start
    std::function<void(StateStore&)> setup;  // under lock, once running
    std::string orgId;                     // the code's organisation
    // The code sent inside the claim message; the handshake always uses the minted one, so a
    // different code here is refused as bad_code.
    std::string typedCode;                 // empty: the code itself
    std::string gateId;
    std::string want;
  } cases[] = {
      {"another code in the message", nullptr, nullptr, "", "ABCD-EFGH-JKLM", kNewGate, "bad_code"},
      {"gate id of 31 digits", nullptr, nullptr, "", "", kNewGate.substr(1), "bad_code"},
      {"gate id not hex", nullptr, nullptr, "", "", "g" + kNewGate.substr(1), "bad_code"},
      {"gate id taken",
       nullptr,
       [](StateStore& s) { s.gates[kNewGate].id = kNewGate; },
       "", "", kNewGate, "gate_exists"},
      // Checked before the plan: a free organisation with one gate would
      // otherwise give plan_limit.
      {"store full",
       [](TestHub& t) { t.config.maxGates = 1; },
       [&](StateStore& s) {
         s.orgs[freeOrg] = MakeOrg(freeOrg, "free", "cloud");
         s.gates["11111111111111111111111111111111"].orgId = freeOrg;
       },
       freeOrg, "", kNewGate, "full"},
      {"plan limit",
       nullptr,
       [&](StateStore& s) {
         s.orgs[freeOrg] = MakeOrg(freeOrg, "free", "cloud");
         s.gates["11111111111111111111111111111111"].orgId = freeOrg;
       },
       freeOrg, "", kNewGate, "plan_limit"},
      {"organisation deleted", nullptr, nullptr, "00cc00cc00cc00cc", "", kNewGate, "bad_code"},
  };
  // Each case gets a fresh hub. before runs ahead of start, so a config change such as maxGates is
  // in force from the first request.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHub t;
    if (c.before) c.before(t);
    LogCapture log(t.dir);
    t.start();
    std::string code;
    size_t gatesBefore = 0;
    {
      std::lock_guard<std::mutex> lock(t.hub.lock);
      if (c.setup) c.setup(*t.hub.store);
      gatesBefore = t.hub.store->gates.size();
      code = t.hub.store->mintCode("lab", kx::NowUnix(), c.orgId).code;
    }
    LinkPeer claimer(t.port());
    // The claim handshake uses the code id and a secret hashed from a fixed label and the
    // normalised code. It succeeds, so each refusal comes from the claim message alone.
    Bytes secret = kx::Sha256(std::string("kestrix-cloud claim") + NormaliseCode(code));
    ASSERT_TRUE(claimer.handshake(HandshakeKind::Claim, CodeId(code), secret));
    kx::json::Value claim;
    claim.set("t", "claim");
    claim.set("gateId", c.gateId);
    claim.set("code", c.typedCode.empty() ? code : c.typedCode);
    claimer.sendControl(claim);
    auto f = claimer.nextFrame();
    ASSERT_TRUE(f);
    // The whole error reply is compared, so no other member may appear.
    EXPECT_EQ(f->control().dump(), "{\"t\":\"error\",\"code\":\"" + c.want + "\"}");
    EXPECT_TRUE(claimer.tcp.waitClosed());
    EXPECT_TRUE(log.waitFor("claim from " + claimer.tcp.peer() + " refused: " + c.want));
    HubCounters k = t.counters();
    EXPECT_EQ(k.claimsFailed, 1u);
    EXPECT_EQ(k.claims, 0u);
    std::lock_guard<std::mutex> lock(t.hub.lock);
    // The code is still stored, and no gate was added.
    ASSERT_EQ(t.hub.store->codes.size(), 1u);
    EXPECT_EQ(t.hub.store->codes[0].code, code);
    EXPECT_EQ(t.hub.store->gates.size(), gatesBefore);
  }
}

TEST(HubClaims, ExpiredOrVanishedCodes) {
  TestHub t;
  LogCapture log(t.dir);
  t.start();
  std::string stale, vanishing;
  {
    std::lock_guard<std::mutex> lock(t.hub.lock);
    // Minted 900 s ago: its last valid second has passed.
    stale = t.hub.store->mintCode("old", kx::NowUnix() - 900, "").code;
    vanishing = t.hub.store->mintCode("", kx::NowUnix(), "").code;
  }
  LinkPeer late(t.port());
  // An expired code fails already at the handshake: there is no reply, only a log line.
  EXPECT_EQ(ClaimCode(late, stale, kNewGate).type, kx::json::Value::Type::Null);
  EXPECT_TRUE(log.waitFor("for " + kx::HexEncode(CodeId(stale), false) +
                          ": unknown or expired link code"));

  // Taken away between the handshake and the claim (the cabinet deleted it).
  LinkPeer claimer(t.port());
  Bytes secret = kx::Sha256(std::string("kestrix-cloud claim") + NormaliseCode(vanishing));
  ASSERT_TRUE(claimer.handshake(HandshakeKind::Claim, CodeId(vanishing), secret));
  // Waits until the hub has accepted the handshake, so the code is removed after it and before the
  // claim.
  ASSERT_TRUE(log.waitFor("claim from " + claimer.tcp.peer() + " (code id"));
  {
    std::lock_guard<std::mutex> lock(t.hub.lock);
    // Removes the code directly, as the cabinet would; the claim that follows then finds no code
    // and gets bad_code.
    ASSERT_TRUE(t.hub.store->takeCode(vanishing));
  }
  kx::json::Value claim;
  claim.set("t", "claim");
  claim.set("gateId", kNewGate);
  claim.set("code", vanishing);
  claimer.sendControl(claim);
  EXPECT_EQ(claimer.expectControl("error").get("code").asString(), "bad_code");
}

TEST(HubClaims, OneConnectionCarriesOneClaim) {
  TestHub t;
  LogCapture log(t.dir);
  t.start();
  std::string code;
  {
    std::lock_guard<std::mutex> lock(t.hub.lock);
    code = t.hub.store->mintCode("", kx::NowUnix(), "").code;
  }
  LinkPeer claimer(t.port());
  Bytes secret = kx::Sha256(std::string("kestrix-cloud claim") + NormaliseCode(code));
  ASSERT_TRUE(claimer.handshake(HandshakeKind::Claim, CodeId(code), secret));
  // Two claims in one write: the second must not be read, not even to be
  // refused.
  kx::json::Value first;
  first.set("t", "claim");
  first.set("gateId", kNewGate);
  first.set("code", code);
  kx::json::Value second = first;
  second.set("gateId", "fedcba9876543210fedcba9876543210");
  // Both records are sealed in order and sent in one write, so the second is already buffered when
  // the first is answered.
  Bytes both = ControlRecord(claimer, first);
  Bytes more = ControlRecord(claimer, second);
  both.insert(both.end(), more.begin(), more.end());
  claimer.tcp.write(both);

  auto reply = claimer.nextFrame();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->control().get("t").asString(), "claimed");
  // Nothing follows the claimed reply. With one gate stored and one claim counted, this shows the
  // buffered second claim was neither applied nor refused.
  EXPECT_FALSE(claimer.nextFrame());
  EXPECT_TRUE(claimer.tcp.closed);
  HubCounters k = t.counters();
  EXPECT_EQ(k.claims, 1u);
  EXPECT_EQ(k.claimsFailed, 0u);
  std::lock_guard<std::mutex> lock(t.hub.lock);
  EXPECT_EQ(t.hub.store->gates.size(), 1u);
}

TEST(HubClaims, AnythingButAClaimClosesWithoutAnswer) {
  TestHub t;
  LogCapture log(t.dir);
  t.start();
  std::string code;
  {
    std::lock_guard<std::mutex> lock(t.hub.lock);
    code = t.hub.store->mintCode("", kx::NowUnix(), "").code;
  }
  LinkPeer claimer(t.port());
  Bytes secret = kx::Sha256(std::string("kestrix-cloud claim") + NormaliseCode(code));
  ASSERT_TRUE(claimer.handshake(HandshakeKind::Claim, CodeId(code), secret));
  kx::json::Value hello;
  hello.set("t", "hello");
  // A hello on a claim connection gets no answer. It is not counted as a failed claim, and the
  // code is kept.
  claimer.sendControl(hello);
  EXPECT_FALSE(claimer.nextFrame());
  EXPECT_TRUE(claimer.tcp.closed);
  EXPECT_TRUE(log.waitFor("claim from " + claimer.tcp.peer() + " closed: expected a claim"));
  EXPECT_EQ(t.counters().claimsFailed, 0u);
  std::lock_guard<std::mutex> lock(t.hub.lock);
  EXPECT_EQ(t.hub.store->codes.size(), 1u);
}

}  // namespace
}  // namespace kx::cloud
