// FIDO key registration: a WebAuthn registration ceremony in two requests.
// Begin issues a one-use challenge and the creation options; finish checks
// what the authenticator produced against that challenge and the fixed
// relying party, stores the key for the caller's account and has every
// organisation the caller belongs to ship new manifests, so that its gates
// accept the key. The attestation statement itself is not verified.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"
#include "cloud/cabinet/cabinet.h"
#include "cloud/hub/change.h"
#include "cloud/hub/hub.h"
#include "cloud/state/store.h"
#include "cloud/trust/cose_key.h"
#include "cloud/trust/webauthn.h"

namespace kx::cloud {

namespace {

using Bytes = std::vector<uint8_t>;
using kx::json::Value;

constexpr size_t kChallengeBytes = 32;
constexpr int64_t kChallengeLifetime = 120;  // seconds
constexpr int64_t kCeremonyTimeoutMs = 120000;
constexpr const char* kDefaultKeyLabel = "FIDO key";
constexpr const char* kUserHandlePrefix = "kestrix-cloud user ";

// Decodes one base64 member of the finish body (either alphabet, fill
// optional); false when it is missing, not base64 or empty.
bool DecodeMember(const Value& body, const char* name, Bytes& out) {
  return Base64Decode(body.get(name).asString(""), out) && !out.empty();
}

}  // namespace

void Cabinet::registrationBegin(Ctx& ctx) {
  if (ctx.admin) {
    ctx.error(403, "forbidden", "the admin token has no keys");
    return;
  }
  const Bytes challenge = RandomBytes(kChallengeBytes);
  const int64_t t = now();
  {
    std::lock_guard<std::mutex> guard(sessionsMutex);
    std::erase_if(challenges, [t](const auto& entry) { return entry.second.expiresAt <= t; });
    challenges[HexEncode(challenge, false)] = PendingChallenge{ctx.account, t + kChallengeLifetime};
  }
  Value options(Value::Type::Object);
  options.set("challenge", Base64UrlEncode(challenge));
  options.set("rpId", std::string(kRelyingPartyId));
  options.set("rpName", std::string(kRelyingPartyName));
  options.set("origin", std::string(kRelyingPartyOrigin));
  // A stable handle per account that does not show the account itself.
  options.set("userId", Base64UrlEncode(Sha256(kUserHandlePrefix + ctx.account)));
  options.set("userName", ctx.account);
  options.set("userDisplayName", ctx.name.empty() ? ctx.account : ctx.name);
  options.set("requireUserVerification", false);
  options.set("timeoutMs", kCeremonyTimeoutMs);
  options.set("excludeCredentials", Value(Value::Type::Array));
  ctx.ok(std::move(options));
}

void Cabinet::registrationFinish(Ctx& ctx) {
  if (ctx.admin) {
    ctx.error(403, "forbidden", "the admin token has no keys");
    return;
  }
  const int64_t t = now();
  Bytes credentialId, attestation, clientData;
  if (!DecodeMember(ctx.body, "credentialId", credentialId) ||
      !DecodeMember(ctx.body, "attestationObject", attestation) ||
      !DecodeMember(ctx.body, "clientDataJSON", clientData)) {
    ctx.error(400, "bad_request", "malformed registration payload");
    return;
  }
  Value client;
  Bytes challenge;
  if (!kx::json::Parse(std::string(clientData.begin(), clientData.end()), client) ||
      client.type != Value::Type::Object ||
      !Base64Decode(client.get("challenge").asString(""), challenge) || challenge.empty()) {
    ctx.error(400, "bad_request", "clientDataJSON has no usable challenge");
    return;
  }
  {
    // Looked up and spent under one hold, so two finishes racing with one
    // challenge cannot both pass. Someone else's challenge stays theirs.
    std::lock_guard<std::mutex> guard(sessionsMutex);
    auto it = challenges.find(HexEncode(challenge, false));
    if (it == challenges.end() || it->second.account != ctx.account || it->second.expiresAt <= t) {
      ctx.error(403, "challenge_expired", "this challenge is unknown, already used or expired");
      return;
    }
    challenges.erase(it);
  }

  std::string message;
  if (!webauthn::VerifyClientData(clientData, "webauthn.create", challenge, kRelyingPartyOrigin,
                                  &message)) {
    ctx.error(403, "bad_request", message);
    return;
  }
  Bytes authDataBytes;
  std::string format;
  webauthn::AuthenticatorData authData;
  if (!webauthn::ParseAttestationObject(attestation, authDataBytes, &format) ||
      !webauthn::ParseAuthenticatorData(authDataBytes, authData)) {
    ctx.error(400, "bad_request", "the attestation object could not be decoded");
    return;
  }
  if (!ConstantTimeEqual(authData.rpIdHash, Sha256(kRelyingPartyId))) {
    ctx.error(403, "bad_request", "the relying party id does not match");
    return;
  }
  if ((authData.flags & webauthn::kFlagUserPresent) == 0) {
    ctx.error(403, "user_presence_required", "the key did not report user presence");
    return;
  }
  if (!authData.hasAttestedCredential || authData.credentialId.empty() ||
      !ConstantTimeEqual(authData.credentialId, credentialId)) {
    ctx.error(400, "bad_request", "the credential id does not match the attested one");
    return;
  }
  Credential credential;
  credential.id = Base64UrlEncode(authData.credentialId);
  credential.publicKey = webauthn::CoseKeyToJson(authData.credentialPublicKey);
  webauthn::CoseKey readBack;
  if (!webauthn::CoseKeyFromJson(credential.publicKey, readBack)) {
    ctx.error(400, "bad_request", "unsupported public key");
    return;
  }
  credential.aaguid = HexEncode(authData.aaguid, false);
  credential.label = ClipText(ctx.body.get("label").asString(""), kMaxLabelBytes);
  if (credential.label.empty()) credential.label = kDefaultKeyLabel;
  credential.addedAt = t;

  size_t keys = 0;
  {
    std::lock_guard<std::mutex> guard(hub->lock);
    StateStore& store = *hub->store;
    StoreChange change(*hub);
    std::vector<Credential>& list = store.credentials[ctx.account];
    // Registering a key again replaces it: never a duplicate, never refused.
    bool replaced = false;
    for (Credential& stored : list) {
      if (stored.id != credential.id) continue;
      stored = credential;
      replaced = true;
    }
    if (!replaced) list.push_back(credential);
    keys = list.size();
    for (const auto& [id, org] : store.orgs) {
      if (org.findMember(ctx.account) == nullptr) continue;
      change.logEvent(id, ctx.account, "credential.added", "", ctx.account,
                      credential.label + " (" + format + ")");
      hub->policyChanged(id, "");
    }
    if (!CommitChange(change, ctx)) return;
  }
  Log(LogLevel::Info, "cabinet: %s registered key '%s' (%s, attestation '%s')",
      LogSafe(ctx.account).c_str(), LogSafe(credential.label).c_str(),
      LogSafe(credential.aaguid).c_str(), LogSafe(format).c_str());

  Value reply(Value::Type::Object);
  reply.set("credentialId", credential.id);
  reply.set("label", credential.label);
  reply.set("keys", keys);
  ctx.ok(std::move(reply));
}

}  // namespace kx::cloud
