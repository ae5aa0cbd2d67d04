// FIDO key registration over HTTP with a software authenticator: a P-256
// key whose registration ("none" attestation) is built here byte by byte,
// checked against its challenge and the relying party, stored for the
// account and shipped to the gates of the account's organisations.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "base/codec.h"
#include "base/crypto.h"
#include "cloud/cabinet/org_fixture.h"
#include "cloud/trust/cose_key.h"
#include "cloud/trust/org_key.h"
#include "cloud/trust/webauthn.h"

namespace kx::cloud {
namespace {

using Bytes = std::vector<uint8_t>;
using org_testing::AdminSession;
using org_testing::Body;
using org_testing::OrgRig;
using org_testing::Reply;
using org_testing::Session;
using kx::json::Value;

// Ids of the two organisations the fixture creates; kim is an active member of the first and a
// disabled member of the second.
constexpr char kOrgA[] = "3a3a3a3a3a3a3a3a";
constexpr char kOrgB[] = "3b3b3b3b3b3b3b3b";

// Concatenates the parts in order; an empty list gives an empty vector.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A CBOR item head of the major type with a length below 65536.
Bytes CborHead(uint8_t major, size_t length) {
  // The major type fills the top three bits and the low five bits hold either the length itself or
  // a marker for how many big-endian length bytes follow. For byte strings (major 2) a 20-byte id
  // gives the single byte 0x54, 37 bytes give 0x58 then 37, and 300 bytes give 0x59, 0x01, 0x2c.
  // Only two length bytes are ever written, so callers must stay below 65536.
  const uint8_t m = static_cast<uint8_t>(major << 5);
  if (length < 24) return {static_cast<uint8_t>(m | length)};
  if (length < 256) return {static_cast<uint8_t>(m | 24), static_cast<uint8_t>(length)};
  return {static_cast<uint8_t>(m | 25), static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}
// Definite-length byte string: a head of major type 2, then the raw bytes.
Bytes CborBytes(const Bytes& b) { return Cat({CborHead(2, b.size()), b}); }
// Text string of major type 3; the std::string bytes go in unchanged, so the length counts bytes,
// not characters.
Bytes CborText(const std::string& s) { return Cat({CborHead(3, s.size()), Bytes(s.begin(), s.end())}); }
// Raw bytes of a string with no CBOR head, used for the base64 form of the client data.
Bytes TextBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A software authenticator: one P-256 credential.
struct Authenticator {
  // Filled by GenerateSigningKey; pair.publicKey is the JSON form the server later stores
  // verbatim, as the registration test compares the two.
  SigningKeyPem pair;
  // Parsed from pair.publicKey so that the raw x and y coordinates are available for the COSE
  // encoding.
  webauthn::CoseKey key;
  // A fresh random 20-byte id per instance, so two Authenticators are two distinct credentials,
  // while reusing one instance registers the same credential again.
  Bytes credentialId = kx::RandomBytes(20);
  // Fixed 16 bytes; the server keeps them as hex text in Credential::aaguid.
  Bytes aaguid = Bytes(16, 0x5a);

  // Failures are reported with EXPECT rather than ASSERT, so a broken key lets the test run on and
  // fail later at the server.
  Authenticator() {
    std::string err;
    EXPECT_TRUE(GenerateSigningKey(pair, err)) << err;
    EXPECT_TRUE(webauthn::CoseKeyFromJson(pair.publicKey, key));
  }
  // COSE_Key {1: 2, 3: -7, -1: 1, -2: x, -3: y}.
  Bytes coseKey() const {
    // The fixed prefix carries the map head and the integer labels and values named above; x and y
    // follow as CBOR byte strings behind their labels.
    return Cat({{0xa5, 0x01, 0x02, 0x03, 0x26, 0x20, 0x01, 0x21}, CborBytes(key.x), {0x22},
                CborBytes(key.y)});
  }
};

// What the browser and the authenticator produce; every knob starts valid.
struct Ceremony {
  Bytes challenge;
  std::string type = "webauthn.create";
  std::string origin = std::string(kRelyingPartyOrigin);
  std::string rpId = std::string(kRelyingPartyId);
  // User present plus attested credential data is the valid combination; the refusal cases each
  // clear one of these bits.
  uint8_t flags = webauthn::kFlagUserPresent | webauthn::kFlagAttestedCredential;
  const char* fmt = "none";  // null: no "fmt" member
  std::string label;

  Bytes authData(const Authenticator& a) const {
    // Authenticator-data layout: the SHA-256 of the relying-party id (32 bytes), the flag byte,
    // then a four-byte big-endian signature counter, here 7. Hashing this ceremony's rpId lets a
    // case claim a foreign relying party.
    Bytes data = Cat({kx::Sha256(rpId), {flags, 0, 0, 0, 7}});
    // Attested credential data is appended only when the flag says so, so clearing the flag yields
    // data with no credential, which the server reports as a credential id mismatch.
    if ((flags & webauthn::kFlagAttestedCredential) != 0) {
      const size_t n = a.credentialId.size();
      // AAGUID, the credential id length as two big-endian bytes (20 gives 0x00 0x14), the id,
      // then the COSE public key.
      data = Cat({data, a.aaguid, {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)},
                  a.credentialId, a.coseKey()});
    }
    return data;
  }
  Bytes attestationObject(const Authenticator& a) const {
    // attStmt is an empty map, which is what "none" attestation carries.
    Bytes members = Cat({CborText("attStmt"), {0xa0}, CborText("authData"), CborBytes(authData(a))});
    // Without fmt the outer map head announces two entries instead of three; the member order is
    // fmt, attStmt, authData.
    if (fmt == nullptr) return Cat({{0xa2}, members});
    return Cat({{0xa3}, CborText("fmt"), CborText(fmt), members});
  }
  std::string clientData() const {
    // The challenge placed here is how the server tells which issued challenge is being answered.
    return webauthn::MakeClientDataJson(type, challenge, origin, false);
  }
  // The finish body as the web page posts it (the attestation in the
  // standard alphabet with fill, the others in the URL alphabet).
  std::string body(const Authenticator& a) const {
    Value v(Value::Type::Object);
    v.set("credentialId", kx::Base64UrlEncode(a.credentialId));
    v.set("attestationObject", kx::Base64Encode(attestationObject(a)));
    v.set("clientDataJSON", kx::Base64UrlEncode(TextBytes(clientData())));
    // Only a non-empty label is sent, so a label of blanks still reaches the server, while an
    // empty one leaves the choice of label to it.
    if (!label.empty()) v.set("label", label);
    return v.dump();
  }
};

class Fido : public ::testing::Test {
 protected:
  // kim has a display name only in the first organisation and lou belongs to none; the second
  // argument of sessionFor becomes the display name that begin reports.
  void SetUp() override {
    rig.start();
    rig.makeOrg(kOrgA, "olga");
    rig.makeOrg(kOrgB, "bert");
    rig.addMember(kOrgA, "kim", "user", false, "Kim K");
    rig.addMember(kOrgB, "kim", "user", /*disabled=*/true);
    kim = rig.sessionFor("kim", "Kim Example");
    other = rig.sessionFor("lou");
  }

  Reply begin(const Session& who) { return rig.callBearer(who, "POST", "/api/v1/me/credentials/begin"); }
  // A ceremony on a fresh challenge of the session.
  Ceremony started(const Session& who) {
    Ceremony c;
    const Reply r = begin(who);
    EXPECT_EQ(r.status, 200) << r.body;
    // A decoding failure leaves c.challenge empty and is reported without stopping the test.
    EXPECT_TRUE(kx::Base64Decode(r.json.get("challenge").asString(), c.challenge));
    return c;
  }
  Reply finish(const Session& who, const std::string& body) {
    return rig.callBearer(who, "POST", "/api/v1/me/credentials/finish", body);
  }
  // Reads through withStore; an account that never registered a key counts as zero instead of
  // throwing.
  size_t storedKeys(const std::string& account) {
    return rig.withStore([&](StateStore& s) {
      auto it = s.credentials.find(account);
      return it == s.credentials.end() ? size_t{0} : it->second.size();
    });
  }

  OrgRig rig;
  Session kim, other;
};

TEST_F(Fido, BeginGivesCreationOptions) {
  rig.addCredential("kim", "existing");
  const Reply r = begin(kim);
  ASSERT_EQ(r.status, 200) << r.body;
  // The keys are compared in order, so a reordering of the reply members fails the test; "ok"
  // comes last.
  EXPECT_EQ(r.json.keys, (std::vector<std::string>{"challenge", "rpId", "rpName", "origin", "userId",
                                                   "userName", "userDisplayName",
                                                   "requireUserVerification", "timeoutMs",
                                                   "excludeCredentials", "ok"}));
  Bytes challenge;
  ASSERT_TRUE(kx::Base64Decode(r.json.get("challenge").asString(), challenge));
  // 32 random bytes, sent in the URL alphabet without fill, as the round trip through
  // Base64UrlEncode shows.
  EXPECT_EQ(challenge.size(), 32u);
  EXPECT_EQ(r.json.get("challenge").asString(), kx::Base64UrlEncode(challenge));
  EXPECT_EQ(r.json.get("rpId").asString(), kRelyingPartyId);
  EXPECT_EQ(r.json.get("rpName").asString(), "Kestrix Cloud");
  EXPECT_EQ(r.json.get("origin").asString(), "https://" + std::string(kRelyingPartyId));
  // The user handle is the base64url SHA-256 of a fixed prefix plus the account name, so it stays
  // the same across begins and differs between accounts, while the challenge changes every time.
  EXPECT_EQ(r.json.get("userId").asString(),
            kx::Base64UrlEncode(kx::Sha256(std::string("kestrix-cloud user kim"))));
  EXPECT_EQ(r.json.get("userName").asString(), "kim");
  EXPECT_EQ(r.json.get("userDisplayName").asString(), "Kim Example");
  EXPECT_FALSE(r.json.get("requireUserVerification").asBool(true));
  // 120 seconds; the expiry test steps the clock by 121 to pass it.
  EXPECT_EQ(r.json.get("timeoutMs").asInt(), 120000);
  EXPECT_EQ(r.json.get("excludeCredentials").dump(), "[]");
  // The rig's configuration view names the same relying party.
  EXPECT_EQ(rig.call("GET", "/api/v1/config").json.get("rpId").asString(), kRelyingPartyId);

  const Reply again = begin(kim);
  EXPECT_EQ(again.json.get("userId").asString(), r.json.get("userId").asString());
  EXPECT_NE(again.json.get("challenge").asString(), r.json.get("challenge").asString());
  const Reply lou = begin(other);
  EXPECT_NE(lou.json.get("userId").asString(), r.json.get("userId").asString());
  // lou has no display name, so the account name stands in.
  EXPECT_EQ(lou.json.get("userDisplayName").asString(), "lou");

  // The admin token has no account behind it, so both steps refuse it, whatever the body.
  for (const char* step : {"begin", "finish"}) {
    const Reply admin = rig.callAdmin("POST", std::string("/api/v1/me/credentials/") + step, "{}");
    EXPECT_EQ(admin.status, 403) << step;
    EXPECT_EQ(admin.message(), "the admin token has no keys") << step;
  }
}

TEST_F(Fido, RegistrationEnrolsTheKeyAndReachesTheGates) {
  // The gate is linked so its manifest pushes can be observed, and the rule gives kim the role
  // "lead" there; revB records organisation B's revision to detect its rebuild.
  const testing::GateRecord gate = rig.addGate(kOrgA, 1);
  rig.addRule(kOrgA, "kim", gate.id, "lead");
  testing::LinkPeer& peer = rig.link(gate);
  const int64_t revB = rig.revision(kOrgB);

  Authenticator key;
  Ceremony c = started(kim);
  // Surrounding blanks are trimmed before the label is stored and echoed.
  c.label = "  Desk key  ";
  Reply r = finish(kim, c.body(key));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = kx::Base64UrlEncode(key.credentialId);
  // Compared as whole text, so member order and the trimmed label are both fixed.
  EXPECT_EQ(r.json.dump(), R"({"credentialId":")" + id + R"(","label":"Desk key","keys":1,"ok":true})");

  const Credential stored = rig.withStore([&](StateStore& s) { return s.credentials.at("kim")[0]; });
  EXPECT_EQ(stored.id, id);
  EXPECT_EQ(stored.publicKey, key.pair.publicKey);  // the same COSE key JSON
  EXPECT_EQ(stored.aaguid, kx::HexEncode(key.aaguid, false));
  EXPECT_EQ(stored.label, "Desk key");
  // The rig's clock value in seconds at registration, as the later +10 step shows.
  EXPECT_EQ(stored.addedAt, 1700000000);

  // Journaled in both organisations (the disabled membership too), and
  // both rebuild their manifests.
  for (const char* org : {kOrgA, kOrgB}) {
    const auto added = rig.events(org, "credential.added");
    ASSERT_EQ(added.size(), 1u) << org;
    EXPECT_EQ(added[0].get("detail").asString(), "Desk key (none)");
    EXPECT_EQ(added[0].get("member").asString(), "kim");
  }
  // Only B's revision is checked here; A's rebuild shows in the manifest the linked gate receives.
  EXPECT_EQ(rig.revision(kOrgB), revB + 1);

  // The linked gate now accepts the key.
  const Value manifest = peer.expectControl("manifest").get("manifest");
  ASSERT_EQ(manifest.get("credentials").size(), 1u);
  const Value& entry = manifest.get("credentials").at(0);
  EXPECT_EQ(entry.get("id").asString(), id);
  EXPECT_EQ(entry.get("publicKey").asString(), key.pair.publicKey);
  EXPECT_EQ(entry.get("role").asString(), "lead");
  // The gate label joins the member's display name in that organisation with the key label.
  EXPECT_EQ(entry.get("label").asString(), "Kim K (Desk key)");

  // Registering the same credential again replaces it.
  rig.clockNow += 10;
  c = started(kim);
  c.label = "Renamed";
  r = finish(kim, c.body(key));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json.get("keys").asInt(), 1);
  EXPECT_EQ(storedKeys("kim"), 1u);
  const Credential renamed = rig.withStore([&](StateStore& s) { return s.credentials.at("kim")[0]; });
  EXPECT_EQ(renamed.label, "Renamed");
  EXPECT_EQ(renamed.addedAt, 1700000010);
  EXPECT_EQ(peer.expectControl("manifest").get("manifest").get("credentials").at(0).get("label").asString(),
            "Kim K (Renamed)");
}

TEST_F(Fido, RefusalsSpendTheChallengeAndStoreNothing) {
  Authenticator key;
  // Each case tampers with one part of an otherwise valid ceremony; spends says whether the server
  // used up the challenge before refusing.
  struct Case {
    const char* why;
    std::function<std::string(Ceremony&)> body;  // may change the ceremony
    int status;
    const char* error;
    const char* message;
    bool spends;  // the challenge is used up
  } cases[] = {
      {"no credential id",
       [&](Ceremony& c) {
         Value v = cabinet_testing::ParsedOrNull(c.body(key));
         v.erase("credentialId");
         return v.dump();
       },
       400, "bad_request", "malformed registration payload", false},
      {"attestation not base64",
       [&](Ceremony& c) {
         Value v = cabinet_testing::ParsedOrNull(c.body(key));
         v.set("attestationObject", "!!not base64!!");
         return v.dump();
       },
       400, "bad_request", "malformed registration payload", false},
      {"client data not JSON",
       [&](Ceremony& c) {
         Value v = cabinet_testing::ParsedOrNull(c.body(key));
         v.set("clientDataJSON", kx::Base64UrlEncode(TextBytes("type=webauthn.create")));
         return v.dump();
       },
       400, "bad_request", "clientDataJSON has no usable challenge", false},
      {"a challenge nobody issued",
       [&](Ceremony& c) {
         // The loop saved the issued challenge beforehand, so the retry still answers the real
         // one.
         c.challenge = kx::RandomBytes(32);
         return c.body(key);
       },
       403, "challenge_expired", "this challenge is unknown, already used or expired", false},
      {"wrong ceremony type",
       [&](Ceremony& c) {
         // From this case on the challenge is found and consumed before the failing check runs.
         c.type = "webauthn.get";
         return c.body(key);
       },
       403, "bad_request", "clientData type mismatch", true},
      {"another origin",
       [&](Ceremony& c) {
         c.origin = "https://evil.example";
         return c.body(key);
       },
       403, "bad_request", "clientData origin mismatch", true},
      {"attestation not CBOR",
       [&](Ceremony& c) {
         Value v = cabinet_testing::ParsedOrNull(c.body(key));
         // Not CBOR at all, and encoded in the URL alphabet instead of the standard one the page
         // uses.
         v.set("attestationObject", kx::Base64UrlEncode(TextBytes("not cbor")));
         return v.dump();
       },
       400, "bad_request", "the attestation object could not be decoded", true},
      {"another relying party",
       [&](Ceremony& c) {
         c.rpId = "evil.example";
         return c.body(key);
       },
       403, "bad_request", "the relying party id does not match", true},
      {"no user presence",
       [&](Ceremony& c) {
         // User verified without user present: verification does not stand in for presence.
         c.flags = webauthn::kFlagAttestedCredential | webauthn::kFlagUserVerified;
         return c.body(key);
       },
       403, "user_presence_required", "the key did not report user presence", true},
      {"no attested credential",
       [&](Ceremony& c) {
         c.flags = webauthn::kFlagUserPresent;
         return c.body(key);
       },
       400, "bad_request", "the credential id does not match the attested one", true},
      {"another credential id",
       [&](Ceremony& c) {
         Value v = cabinet_testing::ParsedOrNull(c.body(key));
         v.set("credentialId", kx::Base64UrlEncode(kx::RandomBytes(20)));
         return v.dump();
       },
       400, "bad_request", "the credential id does not match the attested one", true},
  };
  // Every case gets a new challenge, so a challenge spent in one case cannot affect the next.
  for (const Case& c : cases) {
    Ceremony ceremony = started(kim);
    const Bytes issued = ceremony.challenge;
    const Reply r = finish(kim, c.body(ceremony));
    EXPECT_EQ(r.status, c.status) << c.why << ": " << r.body;
    EXPECT_EQ(r.error(), c.error) << c.why;
    EXPECT_EQ(r.message(), c.message) << c.why;
    // Whether the issued challenge still works for a valid registration.
    Ceremony retry;
    retry.challenge = issued;
    const Reply again = finish(kim, retry.body(key));
    // 403 means the failed attempt consumed the challenge; 200 means it was left outstanding.
    EXPECT_EQ(again.status, c.spends ? 403 : 200) << c.why << ": " << again.body;
    if (!c.spends) {
      // Removes the key the valid retry stored, so the final count shows that no refusal stored
      // anything.
      rig.withStore([&](StateStore& s) { return s.credentials.erase("kim"); });
    }
  }
  EXPECT_EQ(storedKeys("kim"), 0u);
  // Only the valid retries were journaled.
  const auto valid = std::count_if(std::begin(cases), std::end(cases), [](const Case& c) { return !c.spends; });
  EXPECT_EQ(rig.events(kOrgA, "credential.added").size(), static_cast<size_t>(valid));
}

TEST_F(Fido, ChallengesBelongToOneAccountAndExpire) {
  Authenticator key;
  // Two challenges are outstanding at once for the same account, and using one leaves the other
  // intact.
  Ceremony first = started(kim);
  Ceremony second = started(kim);
  EXPECT_EQ(finish(kim, first.body(key)).status, 200);
  EXPECT_EQ(finish(kim, first.body(key)).status, 403);  // used

  // Another account cannot use it, and leaves it usable.
  Reply r = finish(other, second.body(key));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.error(), "challenge_expired");
  EXPECT_EQ(finish(kim, second.body(key)).status, 200);

  Ceremony late = started(kim);
  // One second past the 120-second timeout counted from begin.
  rig.clockNow += 121;
  r = finish(kim, late.body(key));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.error(), "challenge_expired");
  // A later begin sweeps the expired challenge.
  started(kim);
  // The challenge table is guarded by sessionsMutex, so it is read under that lock.
  std::lock_guard<std::mutex> g(rig.cabinet->sessionsMutex);
  EXPECT_EQ(rig.cabinet->challenges.count(kx::HexEncode(late.challenge, false)), 0u);
}

TEST_F(Fido, LabelsFormatsAndAccountsWithoutOrganisations) {
  struct Case {
    const char* why;
    std::string label;
    const char* fmt;
    std::string stored;
    std::string detail;
  } cases[] = {
      {"a long label is cut", std::string(100, 'x'), "packed", std::string(64, 'x'),
       std::string(64, 'x') + " (packed)"},
      {"blanks only", "   ", nullptr, "FIDO key", "FIDO key ()"},
  };
  for (const Case& c : cases) {
    // A new Authenticator per case means a new credential id, so the two registrations add up to
    // two keys instead of one replacing the other.
    Authenticator key;
    Ceremony ceremony = started(kim);
    ceremony.label = c.label;
    ceremony.fmt = c.fmt;
    const Reply r = finish(kim, ceremony.body(key));
    ASSERT_EQ(r.status, 200) << c.why << ": " << r.body;
    EXPECT_EQ(r.json.get("label").asString(), c.stored) << c.why;
    // Index 0 must be the newest event, since on the second pass the first organisation already
    // holds two.
    EXPECT_EQ(rig.events(kOrgA, "credential.added")[0].get("detail").asString(), c.detail) << c.why;
  }
  EXPECT_EQ(storedKeys("kim"), 2u);

  // An account of no organisation registers a key; nothing is journaled.
  Authenticator key;
  const Reply r = finish(other, started(other).body(key));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json.get("keys").asInt(), 1);
  EXPECT_EQ(storedKeys("lou"), 1u);
  // lou's key is stored like any other, but the event counts of both organisations stay at kim's
  // two.
  EXPECT_EQ(rig.events(kOrgA, "credential.added").size(), 2u);
  EXPECT_EQ(rig.events(kOrgB, "credential.added").size(), 2u);
}

}  // namespace
}  // namespace kx::cloud
