// The hub's side of manifests: rebuilding a gate's manifest after a policy
// change, signing it with the organisation's key or leaving it for the
// owner's signature, shipping each signed version once per link, and
// accepting a signature the owner made offline. A manifest without
// signature is never shipped.

#include <string>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "cloud/hub/hub.h"
#include "cloud/state/store.h"
#include "cloud/trust/manifest.h"
#include "cloud/trust/org_key.h"

namespace kx::cloud {

namespace {

constexpr char kHubHoldsKey[] = "cloud";

}  // namespace

void Hub::rebuildManifest(Gate& gate) {
  const int64_t now = NowUnix();
  Org* org = store->findOrg(gate.orgId);
  if (!org) return;
  if (org->manifestVersion == 0) org->manifestVersion = 1;
  Manifest manifest;
  if (!BuildManifest(*store, gate, now, manifest)) return;

  gate.manifestJson = ManifestText(manifest);
  gate.manifestVersion = manifest.version;
  gate.manifestKid = org->signingKey.kid;
  gate.manifestSignature.clear();
  const SigningKey& key = org->signingKey;
  if (key.holder == kHubHoldsKey && !key.privateKeyPem.empty()) {
    std::string signature, err;
    if (SignEs256(gate.manifestJson, key.privateKeyPem, "", signature, err)) {
      gate.manifestSignature = std::move(signature);
    } else {
      Log(LogLevel::Error, "gate %s: manifest v%lld not signed: %s", gate.id.c_str(),
          (long long)gate.manifestVersion, err.c_str());
    }
  }
  dirty = true;
  Log(LogLevel::Info, "gate %s: manifest v%lld built, %zu credentials, %s", gate.id.c_str(),
      (long long)gate.manifestVersion, manifest.credentials.size(),
      gate.manifestSignature.empty() ? "awaiting the owner's signature" : "signed");
}

void Hub::shipManifest(Conn* conn) {
  if (!conn || conn->closed || conn->draining || !conn->link || !conn->link->hello) return;
  Link* link = conn->link.get();
  auto found = store->gates.find(link->gateId);
  if (found == store->gates.end()) return;
  const Gate& gate = found->second;
  if (gate.manifestJson.empty() || gate.manifestSignature.empty() ||
      gate.manifestVersion == link->manifestSent) {
    return;
  }
  kx::json::Value manifest;
  if (!kx::json::Parse(gate.manifestJson, manifest)) {
    Log(LogLevel::Error, "gate %s: the stored manifest is not JSON", gate.id.c_str());
    return;
  }
  kx::json::Value message;
  message.set("t", "manifest");
  message.set("manifest", std::move(manifest));
  message.set("signature", gate.manifestSignature);
  message.set("kid", gate.manifestKid);
  const std::string text = message.dump();

  // This link has had its chance at this version either way; only a new
  // version or a new link tries again.
  link->manifestSent = gate.manifestVersion;
  if (!ControlFits(text.size())) {
    // Sending it would close the link, and the gate would come back to the
    // same failure on every reconnect.
    Log(LogLevel::Error, "gate %s: manifest v%lld not shipped: %zu bytes do not fit one record",
        gate.id.c_str(), (long long)gate.manifestVersion, text.size());
    auto journaled = oversizeJournaled_.find(gate.id);
    if (!gate.orgId.empty() &&
        (journaled == oversizeJournaled_.end() || journaled->second != gate.manifestVersion)) {
      oversizeJournaled_[gate.id] = gate.manifestVersion;
      store->logEvent(gate.orgId, "system", "manifest.too_large", gate.id, "",
                      "v" + std::to_string(gate.manifestVersion) + ", " +
                          std::to_string(text.size()) + " bytes");
    }
    return;
  }
  sendControlText(conn, text);
  flushIfOpen(conn);
  Log(LogLevel::Info, "gate %s: manifest v%lld shipped (%zu bytes)", gate.id.c_str(),
      (long long)gate.manifestVersion, gate.manifestJson.size());
}

void Hub::policyChanged(const std::string& orgId, const std::string& gateId) {
  Org* org = store->findOrg(orgId);
  if (!org) return;
  ++org->manifestVersion;
  for (auto& [id, gate] : store->gates) {
    if (gate.orgId != orgId || (!gateId.empty() && id != gateId)) continue;
    rebuildManifest(gate);
  }
  dirty = true;
}

void Hub::shipNewManifests() {
  // Shipping may close a link, which takes it out of `links`: walk a copy
  // (a closed Conn stays valid until the loop reaps it). shipManifest skips
  // a link that already has its gate's version.
  std::vector<Conn*> live;
  live.reserve(links.size());
  for (const auto& [id, conn] : links) live.push_back(conn);
  for (Conn* conn : live) shipManifest(conn);
}

bool Hub::acceptSignature(const std::string& gateId, int64_t version, const std::string& signature,
                          std::string& err) {
  auto found = store->gates.find(gateId);
  if (found == store->gates.end()) {
    err = "not_found";
    return false;
  }
  Gate& gate = found->second;
  const Org* org = store->findOrg(gate.orgId);
  if (!org || gate.manifestJson.empty()) {
    err = "no_manifest";
    return false;
  }
  if (version != gate.manifestVersion) {
    err = "old_version";
    return false;
  }
  if (!VerifyEs256(gate.manifestJson, org->signingKey.publicKey, signature)) {
    err = "bad_signature";
    return false;
  }
  gate.manifestSignature = signature;
  gate.manifestKid = org->signingKey.kid;
  dirty = true;
  return true;
}

}  // namespace kx::cloud
