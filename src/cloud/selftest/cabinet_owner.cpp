// The cabinet checks of the journal and its export, the admin token and a
// wrong bearer, a manifest the gate rejects, the organisation key handed to
// the owner with the owner's offline signature, the gate's unlinking and
// the logout.
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "cloud/http/client.h"
#include "cloud/selftest/cabinet.h"
#include "cloud/selftest/fake_gate.h"
#include "cloud/selftest/util.h"
#include "cloud/trust/manifest.h"
#include "cloud/trust/org_key.h"

namespace kx::cloud {
namespace {

using kx::json::Value;

// The member that the access checks added, signed in and gave a key.
constexpr char kMemberAccount[] = "tarn";
// Set through the admin bearer in check 36 and expected back in the PATCH reply.
constexpr char kNewOrgName[] = "Heron & Co";
// A bearer that matches no token, so /me must answer 401.
constexpr char kWrongBearer[] = "bad-guess-val";
// The reason the fake gate gives when it rejects; check 38 expects it as the detail of the only
// manifest.reject event.
constexpr char kRejectReason[] = "bad_key";
// A label change alone makes the hub ship a new manifest, which the rejecting gate then refuses.
constexpr char kNewMemberLabel[] = "Fellside";
// Protects the exported PEM and is needed again to sign with that PEM in check 40.
constexpr char kExportPassword[] = "harbor-lime-6";
// Appended to a valid signature so that the cabinet must refuse it with 409 "bad_signature".
constexpr char kSignatureSpoiler[] = "AA";
// The PEM must hold at least as many bytes as this label and contain it.
constexpr char kEncryptedKeyLabel[] = "ENCRYPTED PRIVATE KEY";
// The CSV export must begin with this header.
constexpr char kCsvHead[] = "ts,actor,type";
constexpr size_t kCsvMinBytes = 12;
// Time for the hub and the gate to show that nothing was shipped.
constexpr useconds_t kNoShipPauseUs = 300000;

// How many events of each type a journal reply lists.
std::map<std::string, int> CountByType(const Value& events) {
  // operator[] starts each new type at zero; the types [a, b, a] give {a: 2, b: 1}, and a type
  // that is looked up but absent reads as 0.
  std::map<std::string, int> counts;
  for (size_t i = 0; i < events.size(); ++i) ++counts[events.at(i).get("type").asString()];
  return counts;
}

}  // namespace

// Checks 32 to 37, run after the access checks: the journal then holds one link, one member, one
// grant, one revoke, one control and at least two manifest acks (grant and revoke).
void CabinetScript::journalAndTokens() {
  int status = 0;
  {
    const Value reply = ApiGet(owner_, orgPath("/events"), status);
    const Value& events = reply.get("events");
    std::map<std::string, int> n = CountByType(events);
    check("cabinet: GET events lists link, member, credential, access and manifest events",
          status == 200 && n["gate.linked"] == 1 && n["access.granted"] == 1 &&
              n["access.revoked"] == 1 && n["manifest.ack"] > 1 && n["member.added"] == 1 &&
              n["credential.added"] >= 1 && n["gate.control"] == 1,
          "events " + std::to_string(events.size()));
  }
  {
    // The day-8 rule was refused, so exactly one access.granted event must match.
    const Value reply = ApiPost(owner_, orgPath("/events/query"),
                                JsonObject({{"type", "access.granted"}}), status);
    check("cabinet: POST events/query filters by type",
          status == 200 && reply.get("events").size() == 1, "");
  }
  {
    HttpFetchResult csv;
    // Fetched raw because the reply is CSV, not JSON; the owner's session goes in the jvx_session
    // cookie.
    const bool fetched = HttpFetch(LoopbackUrl(adminPort_) + orgPath("/events.csv"), "GET",
                                   {{"Cookie", "jvx_session=" + owner_.session}}, "", csv,
                                   kApiTimeoutMs);
    check("cabinet: events.csv",
          fetched && csv.status == 200 && csv.body.size() > kCsvMinBytes &&
              csv.body.rfind(kCsvHead, 0) == 0 &&
              csv.body.find("access.granted") != std::string::npos,
          "");
  }
  {
    // Role "user" is below auditor, so reading the journal must give 403 "forbidden".
    const Value reply = ApiGet(member_, orgPath("/events"), status);
    check("cabinet: role user cannot read the journal (auditor+)",
          IsApiError(reply, status, 403, "forbidden"), "");
  }
  {
    // The admin bearer must see both organisations, tarn's personal one and heron's, and rename
    // heron's without a CSRF header.
    const Value me = ApiGet(admin_, "/api/v1/me", status);
    const bool meOk =
        status == 200 && me.get("admin").asBool(false) && me.get("orgs").size() == 2;
    const Value patched =
        ApiCall(admin_, "PATCH", orgPath(""), JsonObject({{"name", kNewOrgName}}), status);
    check("cabinet: adminToken bearer sees every organisation and mutates without CSRF",
          meOk && status == 200 && patched.get("name").asString() == kNewOrgName, "");
  }
  {
    // A fresh client with only the port, CSRF and the wrong bearer set, so no session can help it.
    ApiClient stranger;
    stranger.port = adminPort_;
    stranger.sendCsrf = true;
    stranger.token = kWrongBearer;
    ApiGet(stranger, "/api/v1/me", status);
    check("cabinet: a wrong bearer is 401", status == 401, "");
  }
}

// Checks 38 to 43, in this order: a rejected manifest, then export of the key (after which the hub
// no longer signs on its own), a grant signed by the owner, the unlink and the logout.
void CabinetScript::ownerKeyAndUnlink() {
  int status = 0;
  {
    // Cleared again after the check, whatever its result, so the later manifests are not rejected.
    gate_->setRejectReason(kRejectReason);
    manifestsBefore_ = settledManifestCount();
    // Both waits must pass: a manifest reaches the gate, then exactly one manifest.reject event
    // carries kRejectReason.
    ApiCall(owner_, "PATCH", orgPath("/members/" + std::string(kMemberAccount)),
            JsonObject({{"label", kNewMemberLabel}}), status);
    bool ok = false;
    if (status == 200) {
      const size_t before = manifestsBefore_;
      ok = WaitUntil([&] { return manifestCount() > before; }, kCabinetWaitMs) &&
           WaitUntil(
               [&] {
                 int s = 0;
                 const Value reply = ApiPost(owner_, orgPath("/events/query"),
                                             JsonObject({{"type", "manifest.reject"}}), s);
                 const Value& events = reply.get("events");
                 return s == 200 && events.size() == 1 &&
                        events.at(0).get("detail").asString() == kRejectReason;
               },
               kCabinetWaitMs);
    }
    gate_->setRejectReason("");
    check("cabinet: a member label change ships a new manifest; manifestReject is journaled", ok,
          "");
  }
  {
    const Value exported = ApiPost(owner_, orgPath("/key/export"),
                                   JsonObject({{"password", kExportPassword}}), status);
    // Saved before the GET overwrites status.
    const int exportStatus = status;
    exportedKeyPem_ = exported.get("privateKeyPem").asString();
    const Value org = ApiGet(owner_, orgPath(""), status);
    check("cabinet: POST key/export hands the owner an encrypted PEM once; holder becomes owner",
          exportStatus == 200 && exportedKeyPem_.size() >= sizeof kEncryptedKeyLabel - 1 &&
              exportedKeyPem_.find(kEncryptedKeyLabel) != std::string::npos &&
              exported.get("holder").asString() == "owner" &&
              org.get("signingKey").get("holder").asString() == "owner",
          "");
  }
  {
    // Taken before the grant; with an owner-held key the count must not move, and check 40 waits
    // on the same value.
    manifestsBefore_ = settledManifestCount();
    ApiPost(owner_, orgPath("/access"),
            JsonObject({{"memberAccount", kMemberAccount}, {"target", gateId_}, {"role", "watch"}}),
            status);
    // The unsigned manifest is kept in members so that check 40 signs exactly this one.
    unsignedReply_ = ApiGet(owner_, orgPath("/gates/" + gateId_ + "/manifest"), unsignedStatus_);
    // Gives the hub and the gate 0.3 s to show that nothing was shipped before the count is
    // compared.
    usleep(kNoShipPauseUs);
    const Value& manifest = unsignedReply_.get("manifest");
    check("cabinet: with an owner-held key a new grant leaves the manifest unsigned; the gate "
          "keeps the old one",
          unsignedStatus_ == 200 && unsignedReply_.get("signed").type == Value::Type::Bool &&
              !unsignedReply_.get("signed").asBool(true) &&
              manifest.type == Value::Type::Object && manifest.get("credentials").size() == 1 &&
              manifestCount() == manifestsBefore_,
          "");
  }
  {
    // Signed with the exported PEM and its password over ManifestText of the unsigned manifest;
    // the version posted with it is that manifest's.
    const std::string signaturePath = orgPath("/gates/" + gateId_ + "/manifest/signature");
    Manifest unsignedManifest;
    std::string signature;
    const bool signedOk =
        ParseManifest(unsignedReply_.get("manifest"), unsignedManifest, err_, 0) &&
        SignEs256(ManifestText(unsignedManifest), exportedKeyPem_, kExportPassword, signature,
                  err_);
    const int64_t version = unsignedManifest.version;

    // The spoilt signature goes first and must be refused with 409; the real one must then be
    // accepted with ok true.
    const Value spoilt = ApiPost(
        owner_, signaturePath,
        JsonObject({{"version", version}, {"signature", signature + kSignatureSpoiler}}), status);
    const bool refused = IsApiError(spoilt, status, 409, "bad_signature");
    const Value accepted = ApiPost(owner_, signaturePath,
                                   JsonObject({{"version", version}, {"signature", signature}}),
                                   status);
    const bool acceptedOk = status == 200 && accepted.get("ok").asBool(false);

    bool shipped = false;
    const size_t before = manifestsBefore_;
    // manifestsBefore_ is still the count from before the grant, so the first manifest to arrive
    // is the one the owner signed.
    if (WaitUntil([&] { return manifestCount() > before; }, kCabinetWaitMs)) {
      const Value message = lastManifest();
      Manifest got;
      // It must carry the signed version with the one watch entry and verify with orgPublicKey_,
      // so the exported key is the organisation's key.
      shipped = ParseManifest(message.get("manifest"), got, err_, 0) && got.version == version &&
                got.credentials.size() == 1 && got.credentials.front().role == "watch" &&
                VerifyEs256(ManifestText(got), orgPublicKey_, message.get("signature").asString());
    }
    check("cabinet: the owner's signature (sign with the exported key) is verified, a bad one "
          "refused, the manifest shipped",
          signedOk && refused && acceptedOk && shipped, err_);
  }
  {
    // After a 200, the check waits for the fake gate's unlinked flag; the owner's gates list must
    // then be empty.
    ApiCall(owner_, "DELETE", orgPath("/gates/" + gateId_), Value(), status);
    bool ok = false;
    if (status == 200) ok = WaitUntil([this] { return gate_->unlinked.load(); }, kCabinetWaitMs);
    const Value reply = ApiGet(owner_, orgPath("/gates"), status);
    check("cabinet: DELETE gates/{id} unlinks (the gate hears `unlinked`)",
          ok && reply.get("gates").size() == 0, "");
  }
  // The fake gate is dropped once it has been unlinked; nothing after this talks to it.
  gate_->disconnect();
  {
    // The same client's next /me must be 401 once its session has ended.
    ApiPost(owner_, "/api/v1/logout", Value(Value::Type::Object), status);
    ApiGet(owner_, "/api/v1/me", status);
    check("cabinet: logout ends the session", status == 401, "");
  }
}

}  // namespace kx::cloud
