// Organisations come into being here: the personal organisation a sign-in
// makes for an account that owns none, and POST "/api/v1/orgs". Both get a
// fresh manifest signing key held by the hub and their owner as the only
// member, are journaled and saved at once.
#include <string>

#include "base/crypto.h"
#include "base/log.h"
#include "base/text.h"
#include "cloud/cabinet/cabinet.h"
#include "cloud/hub/change.h"
#include "cloud/hub/hub.h"
#include "cloud/state/config.h"
#include "cloud/state/store.h"
#include "cloud/trust/org_key.h"

namespace kx::cloud {

namespace {

constexpr size_t kOrgIdBytes = 8;

// A new organisation owned by `owner`, with the owner as its only member.
Org NewOrg(const std::string& id, const std::string& name, const std::string& owner,
           const std::string& ownerLabel, const std::string& plan, const SigningKeyPem& key,
           int64_t createdAt) {
  Org org;
  org.id = id;
  org.name = name;
  org.ownerAccount = owner;
  org.createdAt = createdAt;
  org.plan = plan;
  org.signingKey.kid = key.kid;
  org.signingKey.publicKey = key.publicKey;
  org.signingKey.publicKeyPem = key.publicKeyPem;
  org.signingKey.privateKeyPem = key.privateKeyPem;
  org.signingKey.holder = "cloud";
  Member member;
  member.account = owner;
  member.role = "owner";
  member.label = ownerLabel;
  member.addedAt = createdAt;
  org.members.push_back(std::move(member));
  return org;
}

// A fresh id that names no stored organisation, so a new one never
// replaces another. Caller holds Hub::lock.
std::string FreshOrgId(const StateStore& store) {
  std::string id;
  do {
    id = RandomHex(kOrgIdBytes);
  } while (store.findOrg(id) != nullptr);
  return id;
}

}  // namespace

void Cabinet::ensurePersonalOrganisation(const std::string& account, const std::string& name,
                                         const std::string& plan) {
  // Held from the ownership test to the save, key generation included, so
  // two first sign-ins at the same moment make one organisation.
  std::lock_guard<std::mutex> guard(hub->lock);
  StateStore& store = *hub->store;
  if (store.findOrgByOwner(account) != nullptr) return;

  const std::string orgName = name.empty() ? account : name;
  // An unknown plan (the account server could not be asked) never makes an
  // organisation without one.
  const std::string orgPlan = plan.empty() ? "free" : plan;
  SigningKeyPem key;
  std::string err;
  if (!GenerateSigningKey(key, err)) {
    Log(LogLevel::Error, "cabinet: cannot generate a signing key for %s: %s",
        LogSafe(account).c_str(), err.c_str());
    return;
  }
  const std::string id = FreshOrgId(store);
  StoreChange change(*hub);
  store.orgs[id] = NewOrg(id, orgName, account, orgName, orgPlan, key, now());
  SecureClear(key.privateKeyPem);
  change.logEvent(id, account, "org.created", "", account, "personal organisation, plan " + orgPlan);
  // Unsaved, it is undone: the sign-in goes on without it and the next one
  // tries again.
  if (!change.commit(err)) {
    Log(LogLevel::Error, "cabinet: personal organisation for %s not made: state not saved",
        account.c_str());
    return;
  }
  Log(LogLevel::Info, "cabinet: personal organisation %s created for %s (plan %s, key %s)",
      id.c_str(), LogSafe(account).c_str(), LogSafe(orgPlan).c_str(), key.kid.c_str());
}

void Cabinet::createOrganisation(Ctx& ctx) {
  const std::string name = ClipText(ctx.body.get("name").asString(""), kMaxOrgNameBytes);
  const std::string owner =
      ctx.admin ? LowerCopy(Trim(ctx.body.get("ownerAccount").asString(""))) : ctx.account;
  if (name.empty() || !ValidAccount(owner)) {
    ctx.error(400, "bad_request", "name is required (and ownerAccount for the admin token)");
    return;
  }

  SigningKeyPem key;  // generated with no lock held
  std::string err;
  if (!GenerateSigningKey(key, err)) {
    ctx.error(500, "internal_error", err);
    return;
  }
  const bool cloud = cloudMode();
  std::string plan = cloud ? "free" : "self";
  const std::string label = !ctx.admin && !ctx.name.empty() ? ctx.name : owner;
  const std::string actor = ctx.admin ? "admin" : ctx.account;
  const int64_t createdAt = now();

  std::string id;
  bool saved = false;
  {
    std::lock_guard<std::mutex> guard(hub->lock);
    StateStore& store = *hub->store;
    // A user on "pro" makes further "pro" organisations; the plan of the
    // first one they own stands for their subscription.
    if (cloud && !ctx.admin) {
      if (const Org* first = store.findOrgByOwner(owner)) plan = first->plan;
    }
    id = FreshOrgId(store);
    StoreChange change(*hub);
    store.orgs[id] = NewOrg(id, name, owner, label, plan, key, createdAt);
    change.logEvent(id, actor, "org.created", "", owner, name);
    saved = CommitChange(change, ctx);
  }
  SecureClear(key.privateKeyPem);
  if (!saved) return;

  kx::json::Value reply(kx::json::Value::Type::Object);
  reply.set("id", id);
  reply.set("name", name);
  reply.set("plan", plan);
  reply.set("kid", key.kid);
  reply.set("keyHolder", "cloud");
  ctx.ok(std::move(reply));
}

}  // namespace kx::cloud
