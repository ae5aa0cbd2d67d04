// Link-code claims arriving on a claim connection: a new gate presents a
// one-use code (already proved by the handshake) and the id it chose, and
// gets its link secret, or one refusal code.

#include <algorithm>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/text.h"
#include "cloud/hub/change.h"
#include "cloud/hub/hub.h"
#include "cloud/state/link_code.h"
#include "cloud/state/plans.h"
#include "cloud/state/store.h"

namespace kx::cloud {

namespace {

constexpr size_t kGateIdDigits = 32;
constexpr size_t kLinkSecretBytes = 32;
// The refusal of a claim the hub could not save.
constexpr char kClaimNotSaved[] = "state_not_saved";

}  // namespace

void Hub::onClaim(Conn* claim, const std::string& text) {
  kx::json::Value msg;
  if (!kx::json::Parse(text, msg) || msg.type != kx::json::Value::Type::Object ||
      msg.get("t").asString() != "claim") {
    closeConn(claim, "expected a claim");
    return;
  }
  const int64_t now = NowUnix();
  const LinkCode* found = store->findCodeById(claim->handshakeId, now);
  const std::string gateId = ToLower(msg.get("gateId").asString());

  // The code may have expired or been taken since the handshake.
  if (!found || !SameCode(msg.get("code").asString(), found->code) || !IsLowerHex(gateId, kGateIdDigits)) {
    refuseClaim(claim, "bad_code");
    return;
  }
  // Copied: taking the code below invalidates the pointer.
  const LinkCode code = *found;
  if (store->gates.count(gateId)) {
    refuseClaim(claim, "gate_exists");
    return;
  }
  if (store->gates.size() >= size_t(std::max(config.maxGates, 0))) {
    refuseClaim(claim, "full");
    return;
  }
  const Org* org = nullptr;
  if (!code.orgId.empty()) {
    org = store->findOrg(code.orgId);
    if (!org) {
      refuseClaim(claim, "bad_code");
      return;
    }
    if (!GateQuotaAllows(PlanLimitsFor(org->plan), int64_t(store->countGatesOfOrg(org->id)))) {
      refuseClaim(claim, "plan_limit");
      return;
    }
  }

  // The gate keeps the secret it is sent for good: the claim is saved
  // before it is answered, and a claim that cannot be saved is undone and
  // refused, its code left in place.
  StoreChange change(*this);
  Gate& gate = store->gates[gateId];
  gate.id = gateId;
  gate.linkSecret = RandomHex(kLinkSecretBytes);
  gate.machine = msg.get("machine").asString();
  gate.platform = msg.get("platform").asString();
  gate.version = msg.get("version").asString();
  gate.thumbprint = msg.get("thumbprint").asString();
  gate.label = code.label;
  gate.linkedAt = gate.lastSeen = now;
  gate.orgId = org ? org->id : "";

  store->takeCode(code.code);
  if (org) rebuildManifest(gate);
  const std::string detail =
      gate.machine + " " + gate.platform + " " + gate.version + " from " + claim->peer;
  if (org) change.logEvent(org->id, "gate", "gate.linked", gateId, "", detail);
  std::string err;
  if (!change.commit(err)) {
    refuseClaim(claim, kClaimNotSaved);
    return;
  }
  ++counters.claims;
  Log(LogLevel::Info, "claim from %s: gate %s '%s' (%s %s) linked with code %s%s",
      claim->peer.c_str(), gateId.c_str(), LogSafe(gate.machine).c_str(),
      LogSafe(gate.platform).c_str(), LogSafe(gate.version).c_str(), code.code.c_str(),
      org ? (" into organisation " + org->id).c_str() : "");

  kx::json::Value reply;
  reply.set("t", "claimed");
  reply.set("linkSecret", gate.linkSecret);
  reply.set("publicHost", gateId + "." + config.domainSuffix);
  reply.set("publicPort", config.publicPort);
  reply.set("hub", config.hub);
  if (org) {
    kx::json::Value key;
    key.set("kid", org->signingKey.kid);
    key.set("publicKey", org->signingKey.publicKey);
    reply.set("orgKey", std::move(key));
    reply.set("orgId", org->id);
    reply.set("orgName", org->name);
  }
  sendControl(claim, reply);
  for (size_t i = 0; i < reply.keys.size(); ++i) {
    if (reply.keys[i] == "linkSecret") SecureClear(reply.items[i].text);
  }
  // One claim per connection: nothing the claimer sends after this is read.
  drain(claim);
  flushIfOpen(claim);
}

void Hub::refuseClaim(Conn* claim, const char* code) {
  ++counters.claimsFailed;
  Log(LogLevel::Warn, "claim from %s refused: %s", claim->peer.c_str(), code);
  kx::json::Value reply;
  reply.set("t", "error");
  reply.set("code", code);
  sendControl(claim, reply);
  drain(claim);
  flushIfOpen(claim);
}

}  // namespace kx::cloud
