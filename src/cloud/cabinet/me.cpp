// What the signed-in caller sees of themselves, whatever organisation they
// belong to: their account and organisations, the gates an access rule
// grants them, and their own FIDO keys (listed and removed; registering one
// is fido.cpp).
#include <mutex>
#include <string>
#include <utility>

#include "base/json.h"
#include "cloud/cabinet/cabinet.h"
#include "cloud/cabinet/views.h"
#include "cloud/hub/change.h"
#include "cloud/hub/hub.h"
#include "cloud/state/conditions.h"
#include "cloud/state/config.h"
#include "cloud/state/store.h"
#include "cloud/trust/manifest.h"

namespace kx::cloud {

namespace {

using kx::json::Value;

// Index of the key id in DELETE "/api/v1/me/credentials/<id>".
constexpr size_t kKeyIdSegment = 4;

// The caller's enabled membership of the organisation, or null.
const Member* EnabledMember(const Org& org, const std::string& account) {
  // Exact account match; a disabled membership counts as none, the same as in the organisation
  // API's frame.
  const Member* member = org.findMember(account);
  return member != nullptr && !member->disabled ? member : nullptr;
}

}  // namespace

// The admin token is reported under the fixed account "admin". Organisations are read under
// Hub::lock, and the reply is sent after the lock is released.
void Cabinet::me(Ctx& ctx) {
  Value reply(Value::Type::Object);
  reply.set("account", ctx.admin ? std::string("admin") : ctx.account);
  reply.set("name", ctx.admin ? std::string("admin token") : ctx.name);
  reply.set("admin", ctx.admin);
  reply.set("mode", cloudMode() ? "cloud" : "self");
  Value orgs(Value::Type::Array);
  {
    std::lock_guard<std::mutex> guard(hub->lock);
    for (const auto& [id, org] : hub->store->orgs) {
      // The admin token is shown as owner of every stored organisation. Any other caller sees only
      // organisations where they have an enabled membership, with that membership's role.
      std::string role = "owner";
      if (!ctx.admin) {
        const Member* member = EnabledMember(org, ctx.account);
        if (member == nullptr) continue;
        role = member->role;
      }
      Value entry(Value::Type::Object);
      entry.set("id", org.id);
      entry.set("name", org.name);
      entry.set("role", role);
      entry.set("plan", org.plan);
      entry.set("owner", org.ownerAccount);
      entry.set("keyHolder", org.signingKey.holder);
      entry.set("kid", org.signingKey.kid);
      orgs.push(std::move(entry));
    }
  }
  reply.set("orgs", std::move(orgs));
  ctx.ok(std::move(reply));
}

void Cabinet::myGates(Ctx& ctx) {
  // Taken once before the loop, so every gate's rule is judged at the same instant.
  const int64_t t = now();
  Value tiles(Value::Type::Array);
  {
    std::lock_guard<std::mutex> guard(hub->lock);
    StateStore& store = *hub->store;
    const HubConfig& cfg = hub->config;
    for (const auto& [id, gate] : store.gates) {
      // A gate with no organisation id has no members or rules to grant it, so it gets no tile.
      if (gate.orgId.empty()) continue;
      const Org* org = store.findOrg(gate.orgId);
      if (org == nullptr || EnabledMember(*org, ctx.account) == nullptr) continue;
      // A null result means no rule of this organisation grants this account this gate at time t,
      // so the gate gets no tile.
      const AccessRule* rule = GrantingRule(*org, ctx.account, gate, t);
      if (rule == nullptr) continue;
      Value tile(Value::Type::Object);
      tile.set("gateId", gate.id);
      tile.set("label", gate.label.empty() ? gate.machine : gate.label);
      // The gate id is lowercased before the suffix is joined: id "Ab3" gives "ab3." followed by
      // domainSuffix.
      tile.set("publicHost", LowerCopy(gate.id) + "." + cfg.domainSuffix);
      tile.set("publicPort", cfg.publicPort);
      tile.set("thumbprint", gate.thumbprint);
      tile.set("role", rule->role);
      tile.set("orgName", org->name);
      tile.set("orgId", org->id);
      tile.set("machine", gate.machine);
      tile.set("platform", gate.platform);
      // True only while the hub holds a live link for this gate at the moment of the call.
      tile.set("connected", hub->liveLink(id) != nullptr);
      tile.set("conditions", ConditionsToJson(rule->conditions));
      tiles.push(std::move(tile));
    }
  }
  Value reply(Value::Type::Object);
  reply.set("gates", std::move(tiles));
  ctx.ok(std::move(reply));
}

// GET lists the caller's keys. Any other method removes the key whose id is path segment
// kKeyIdSegment.
void Cabinet::myCredentials(Ctx& ctx) {
  if (ctx.admin) {
    ctx.error(403, "forbidden", "the admin token has no keys");
    return;
  }
  // Held through the removal, the policy notices and the commit, so the key list and the manifests
  // change together.
  std::lock_guard<std::mutex> guard(hub->lock);
  StateStore& store = *hub->store;
  auto it = store.credentials.find(ctx.account);
  if (ctx.method == "GET") {
    Value keys(Value::Type::Array);
    if (it != store.credentials.end()) {
      for (const Credential& credential : it->second) keys.push(CredentialJson(credential));
    }
    Value reply(Value::Type::Object);
    reply.set("credentials", std::move(keys));
    ctx.ok(std::move(reply));
    return;
  }

  // A path too short to name a key leaves an empty id, which is matched like any other id.
  const std::string keyId = ctx.segments.size() > kKeyIdSegment ? ctx.segments[kKeyIdSegment] : "";
  StoreChange change(*hub);
  const size_t removed =
      it == store.credentials.end()
          ? 0
          : std::erase_if(it->second, [&](const Credential& c) { return c.id == keyId; });
  // Covers both an account with no keys and an id that matches none of them. The change is never
  // committed here.
  if (removed == 0) {
    ctx.error(404, "not_found");
    return;
  }
  // The key leaves the manifests of every organisation the account belongs
  // to, disabled memberships included.
  for (const auto& [id, org] : store.orgs) {
    if (org.findMember(ctx.account) == nullptr) continue;
    change.logEvent(id, ctx.account, "credential.removed", "", ctx.account, keyId);
    // Starts a new manifest revision for that organisation's gates, so the removed key leaves
    // them.
    hub->policyChanged(id, "");
  }
  // On failure CommitChange has already given the reply.
  if (!CommitChange(change, ctx)) return;
  ctx.ok(Value(Value::Type::Object));
}

}  // namespace kx::cloud
