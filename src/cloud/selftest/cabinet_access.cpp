// The cabinet checks of a second user as member, FIDO key enrolment with an
// attestation-less registration, an access rule with conditions and the
// manifests the hub ships to the gate for it: content, signature,
// acknowledgement, the member's gate tile, a control message, revocation.
#include <string>
#include <vector>

#include "base/codec.h"
#include "base/json.h"
#include "cloud/cabinet/cabinet.h"
#include "cloud/selftest/cabinet.h"
#include "cloud/selftest/fake_gate.h"
#include "cloud/selftest/selftest.h"
#include "cloud/selftest/util.h"
#include "cloud/trust/manifest.h"
#include "cloud/trust/org_key.h"

namespace kx::cloud {
namespace {

using kx::json::Value;

// Posted as the member's email with a capital letter; check 17 expects the account to come back as
// kMemberLogin and signs in with that spelling.
constexpr char kMemberPosted[] = "Tarn";  // the cabinet lower-cases it
constexpr char kMemberLogin[] = "tarn";
constexpr char kMemberPassword[] = "kelp-dune-78";
// Check 25 accepts any manifest label that starts with this text, through rfind(kMemberLabel, 0)
// == 0.
constexpr char kMemberLabel[] = "Tarn";
constexpr char kMemberRole[] = "user";
constexpr char kKeyLabel[] = "tarn's key";
// Posted in the grant's conditions; check 25 expects the manifest's conditions to carry it
// unchanged.
constexpr char kGrantTz[] = "Europe/Moscow";
// The participant id posted to the control endpoint; the fake gate's last control message must
// carry it as "id".
constexpr int64_t kControlParticipant = 7;
// The publicPort that check 29 expects on tarn's gate tile.
constexpr uint16_t kDefaultPublicPort = 443;
// The finish reply is cut to this many bytes when it is shown as the detail of check 20.
constexpr size_t kFinishDetailBytes = 160;

// Builds a JSON array of the ints in order; NumberList({1, 2, 3, 4, 5}) gives [1,2,3,4,5], the
// weekday set of the grant, and NumberList({8}) gives the out-of-range day of check 23.
Value NumberList(std::initializer_list<int> numbers) {
  Value list(Value::Type::Array);
  for (int n : numbers) list.push(n);
  return list;
}

// Same as NumberList for strings; TextList({"ru", "KZ"}) gives ["ru","KZ"], in mixed case on
// purpose.
Value TextList(std::initializer_list<const char*> texts) {
  Value list(Value::Type::Array);
  for (const char* text : texts) list.push(text);
  return list;
}

}  // namespace

// Checks 17 to 22: the owner adds tarn, tarn signs in on member_, enrols one FIDO key and retries
// its challenge. challenge_, registration_ and credentialId_ are left set for accessAndManifests,
// which looks for this credential in the manifests.
void CabinetScript::membersAndKeys() {
  // One status is shared by every call, so each check reads it right after its own call and before
  // the next call overwrites it.
  int status = 0;
  {
    const Value added = ApiPost(owner_, orgPath("/members"),
                                JsonObject({{"email", kMemberPosted},
                                            {"role", kMemberRole},
                                            {"label", kMemberLabel},
                                            {"password", kMemberPassword}}),
                                status);
    // Judged before ApiLogin and ApiGet reuse status.
    const bool addedOk = status == 200 && added.get("account").asString() == kMemberLogin;
    const bool loggedIn = ApiLogin(member_, kMemberLogin, kMemberPassword);
    const Value me = ApiGet(member_, "/api/v1/me", status);
    // Its own personal organisation, made at the first sign-in, and heron's.
    check("cabinet: POST members with a password creates the self-hosted login; tarn signs in",
          addedOk && loggedIn && status == 200 && me.get("orgs").size() == 2,
          me.dump().substr(0, kCabinetDetailBytes));
  }
  {
    // member_ has role "user", so minting a gate code must fail with 403 "forbidden".
    const Value reply =
        ApiPost(member_, orgPath("/gates/code"), JsonObject({{"label", "x"}}), status);
    check("cabinet: a member with role user cannot mint codes (forbidden)",
          IsApiError(reply, status, 403, "forbidden"), "");
  }
  {
    const Value begin = ApiPost(member_, "/api/v1/me/credentials/begin",
                                Value(Value::Type::Object), status);
    // On a failed decode challenge_ is cleared, and the registration below is then built over an
    // empty challenge.
    const bool decoded =
        status == 200 && Base64Decode(begin.get("challenge").asString(), challenge_);
    if (!decoded) challenge_.clear();
    check("cabinet: credentials/begin -> challenge with the product rpId/origin",
          decoded && begin.get("rpId").asString() == kRelyingPartyId &&
              begin.get("origin").asString() == "https://" + std::string(kRelyingPartyId),
          "");
  }

  // Built whatever the begin gave: a registration over a wrong challenge
  // must then fail at the cabinet, not here.
  std::string keyError;
  (void)MakeTestRegistration(challenge_, kRelyingPartyId, registration_, keyError);
  // All three registration parts go over the wire as base64url; clientDataJson is text, so it is
  // copied into bytes before encoding.
  const std::string idText = Base64UrlEncode(registration_.credentialId);
  const std::string attestationText = Base64UrlEncode(registration_.attestationObject);
  const std::string& clientData = registration_.clientDataJson;
  const std::string clientDataText =
      Base64UrlEncode(std::vector<uint8_t>(clientData.begin(), clientData.end()));
  {
    // The first finish uses the challenge from begin: the reply must echo the credential id and
    // report keys == 1, tarn's only key.
    const Value reply = ApiPost(member_, "/api/v1/me/credentials/finish",
                                JsonObject({{"credentialId", idText},
                                            {"attestationObject", attestationText},
                                            {"clientDataJSON", clientDataText},
                                            {"label", kKeyLabel}}),
                                status);
    // Kept even when the check fails; check 25 compares the manifest entry's id with it.
    credentialId_ = reply.get("credentialId").asString();
    check("cabinet: credentials/finish accepts an attestation-less registration like the gate "
          "does",
          status == 200 && credentialId_ == idText && reply.get("keys").asInt(0) == 1,
          reply.dump().substr(0, kFinishDetailBytes));
  }
  {
    // The same registration again, this time without a label: begin's challenge was used up by the
    // first finish, so the cabinet must answer 403 "challenge_expired".
    const Value reply = ApiPost(member_, "/api/v1/me/credentials/finish",
                                JsonObject({{"credentialId", idText},
                                            {"attestationObject", attestationText},
                                            {"clientDataJSON", clientDataText}}),
                                status);
    check("cabinet: the challenge is one use", IsApiError(reply, status, 403, "challenge_expired"),
          "");
  }
  {
    // The owner's members list must show tarn with exactly one credential, so the refused second
    // finish added nothing.
    const Value reply = ApiGet(owner_, orgPath("/members"), status);
    const Value& members = reply.get("members");
    bool shown = false;
    // Every entry is scanned, and shown becomes true if any entry is tarn's with a one-element
    // credentials array.
    for (size_t i = 0; i < members.size(); ++i) {
      const Value& entry = members.at(i);
      if (entry.get("account").asString() == kMemberLogin &&
          entry.get("credentials").type == Value::Type::Array &&
          entry.get("credentials").size() == 1) {
        shown = true;
      }
    }
    check("cabinet: the key shows under tarn in the members list", shown, "");
  }
}

// Checks 23 to 31. They need gateId_, kid_ and orgPublicKey_ from earlier steps and credentialId_
// from membersAndKeys. Before each change that ships a manifest, manifestsBefore_ is taken through
// settledManifestCount, and the change counts as shipped once manifestCount rises above it.
void CabinetScript::accessAndManifests() {
  int status = 0;
  {
    // A rule whose only day is 8 must be refused with 400 "bad_request"; no manifest is expected
    // from it, so the count is taken only afterwards.
    const Value reply =
        ApiPost(owner_, orgPath("/access"),
                JsonObject({{"memberAccount", kMemberLogin},
                            {"target", gateId_},
                            {"role", "lead"},
                            {"conditions", JsonObject({{"days", NumberList({8})}})}}),
                status);
    check("cabinet: conditions are validated (day 8 -> bad_request)",
          IsApiError(reply, status, 400, "bad_request"), "");
  }
  {
    // Taken after the hub's last shipped version has reached the gate, so a late manifest from an
    // earlier step is not taken for this grant's.
    manifestsBefore_ = settledManifestCount();
    // Weekdays 1 to 5, 09:00 to 18:00 in kGrantTz, two countries, until 0, no files. Check 25
    // expects the first country back as "RU" and rdp set, though rdp is never posted.
    const Value conditions = JsonObject({{"days", NumberList({1, 2, 3, 4, 5})},
                                         {"from", "09:00"},
                                         {"to", "18:00"},
                                         {"tz", kGrantTz},
                                         {"countries", TextList({"ru", "KZ"})},
                                         {"until", 0},
                                         {"files", false}});
    const Value reply = ApiPost(owner_, orgPath("/access"),
                                JsonObject({{"memberAccount", kMemberLogin},
                                            {"target", gateId_},
                                            {"role", "lead"},
                                            {"conditions", conditions}}),
                                status);
    // Kept for the DELETE of check 30.
    ruleId_ = reply.get("id").asString();
    check("cabinet: POST access lead with conditions",
          status == 200 && !ruleId_.empty() && reply.get("role").asString() == "lead",
          reply.dump().substr(0, kCabinetDetailBytes));
  }

  // Check 26 judges the very manifest and message of check 25.
  bool grantShipped = false;
  // Declared outside the block so that check 26 verifies the signature on the same message that
  // check 25 judged.
  Manifest granted;
  Value grantMessage;
  {
    const size_t before = manifestsBefore_;
    // With before == 2, for example, this waits until the fake gate holds a third manifest, or
    // kCabinetWaitMs runs out.
    const bool arrived = WaitUntil([&] { return manifestCount() > before; }, kCabinetWaitMs);
    std::string detail = "no manifest";
    if (arrived) {
      grantMessage = lastManifest();
      // On a parse failure the version stays 0, and check 27 then waits for an ack of version 0.
      const bool parsed = ParseManifest(grantMessage.get("manifest"), granted, err_, 0);
      manifestVersion_ = parsed ? granted.version : 0;
      bool entryOk = false;
      if (parsed && granted.credentials.size() == 1) {
        const ManifestCredential& entry = granted.credentials.front();
        const Conditions& c = entry.conditions;
        // The single entry must be tarn's credential with role lead, five days, the posted
        // timezone, two countries, files off and rdp on.
        entryOk = entry.id == credentialId_ && entry.label.rfind(kMemberLabel, 0) == 0 &&
                  entry.role == "lead" && c.days.size() == 5 && c.tz == kGrantTz &&
                  c.countries.size() == 2 && c.countries.front() == "RU" && !c.files && c.rdp;
      }
      // The message must also name the organisation's key id that was learnt when the gate was
      // linked.
      grantShipped = entryOk && grantMessage.get("kid").asString() == kid_;
      detail = "v" + std::to_string(parsed ? granted.version : 0) + ", " +
               std::to_string(parsed ? granted.credentials.size() : 0) + " credential(s)";
    }
    check("cabinet: the gate receives {\"t\":\"manifest\"} with tarn's credential, role and "
          "conditions",
          grantShipped, detail);
  }
  {
    bool ok = false;
    if (grantShipped) {
      // The signature covers the text that ManifestText renders; adding one space to that text
      // must make verification fail, so a check that accepts any input would not pass.
      const std::string text = ManifestText(granted);
      const std::string signature = grantMessage.get("signature").asString();
      ok = VerifyEs256(text, orgPublicKey_, signature) &&
           !VerifyEs256(text + " ", orgPublicKey_, signature);
    }
    check("cabinet: the signature verifies with orgKey (and fails on a tampered manifest)", ok,
          "");
  }
  {
    // Polls the gates list until its one gate reports manifestAckedVersion equal to the version
    // parsed in check 25.
    const bool acked = WaitUntil(
        [&] {
          int s = 0;
          const Value reply = ApiGet(owner_, orgPath("/gates"), s);
          const Value& gates = reply.get("gates");
          return gates.size() == 1 &&
                 gates.at(0).get("manifestAckedVersion").asInt(0) == manifestVersion_;
        },
        kCabinetWaitMs);
    check("cabinet: manifestAck from the gate is recorded", acked,
          "v" + std::to_string(manifestVersion_));
  }
  {
    // Tarn's only tile must name the linked gate, the fake gate's thumbprint, the role lead, the
    // host gateId + "." + kSelfTestDomainSuffix and port 443.
    const Value reply = ApiGet(member_, "/api/v1/me/gates", status);
    const Value& tiles = reply.get("gates");
    const Value& tile = tiles.at(0);
    const bool ok = status == 200 && tiles.size() == 1 &&
                    tile.get("gateId").asString() == gateId_ &&
                    tile.get("thumbprint").asString() == kFakeGateThumbprint &&
                    tile.get("role").asString() == "lead" &&
                    tile.get("publicHost").asString() ==
                        gateId_ + "." + std::string(kSelfTestDomainSuffix) &&
                    tile.get("publicPort").asInt(0) == kDefaultPublicPort;
    check("cabinet: GET /me/gates returns the tile for tarn (host, port, thumbprint, role, org)",
          ok, reply.dump().substr(0, kCabinetDetailBytes));
  }
  {
    // The reply body is not used. After a 200, the check waits for the fake gate's control list,
    // read through a copy, to be non-empty, and then reads the id of its last message.
    ApiPost(owner_, orgPath("/gates/" + gateId_ + "/control"),
            JsonObject({{"participantId", kControlParticipant}}), status);
    bool ok = false;
    if (status == 200 &&
        WaitUntil([this] { return !gate_->controlSnapshot().empty(); }, kCabinetWaitMs)) {
      ok = gate_->controlSnapshot().back().get("id").asInt(0) == kControlParticipant;
    }
    check("cabinet: POST gates/{id}/control -> {\"t\":\"control\",\"id\":7} at the gate", ok, "");
  }
  {
    // Settled before the DELETE; the status of the DELETE is only judged after the wait for the
    // new manifest.
    manifestsBefore_ = settledManifestCount();
    ApiCall(owner_, "DELETE", orgPath("/access/" + ruleId_), Value(), status);
    const size_t before = manifestsBefore_;
    bool ok = false;
    if (WaitUntil([&] { return manifestCount() > before; }, kCabinetWaitMs)) {
      Manifest revoked;
      // The revoking manifest must list no credentials and carry a version higher than the
      // grant's.
      ok = ParseManifest(lastManifest().get("manifest"), revoked, err_, 0) &&
           revoked.credentials.empty() && revoked.version > manifestVersion_ && status == 200;
    }
    check("cabinet: DELETE access -> a new manifest without the credential", ok, "");
  }
  {
    // With the rule gone, tarn's gates list must be empty.
    const Value reply = ApiGet(member_, "/api/v1/me/gates", status);
    check("cabinet: tarn's tile is gone", status == 200 && reply.get("gates").size() == 0, "");
  }
}

}  // namespace kx::cloud
