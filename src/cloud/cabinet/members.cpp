// The member routes of the organisation API: list, add (self-hosted, with
// the account's first login when a password is given), change and remove
// members, and remove a member's FIDO key. Every route runs inside the
// organisation API's frame with Hub::lock held; a change that alters what a
// gate's manifest holds starts a new revision for the organisation's gates.
#include <algorithm>
#include <string>
#include <utility>

#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "cloud/cabinet/cabinet.h"
#include "cloud/cabinet/views.h"
#include "cloud/hub/change.h"
#include "cloud/hub/hub.h"
#include "cloud/state/file_lock.h"
#include "cloud/state/plans.h"
#include "cloud/state/store.h"
#include "cloud/state/users.h"

namespace kx::cloud {

namespace {

using kx::json::Value;

// Wipes a password copy however the route ends.
struct WipeOnExit {
  std::string& secret;
  ~WipeOnExit() { SecureClear(secret); }
};

// True when some organisation other than `except` has a member (disabled
// or not) with exactly this account.
bool MemberElsewhere(const StateStore& store, const std::string& account, const std::string& except) {
  for (const auto& [id, org] : store.orgs) {
    if (id != except && org.findMember(account) != nullptr) return true;
  }
  return false;
}

void ListMembers(Cabinet& cab, Cabinet::Ctx& ctx, Cabinet::OrgCall& call) {
  if (!cab.requireRole(call.level, ctx, kLevelMember)) return;
  Value members(Value::Type::Array);
  for (const Member& member : call.org->members) members.push(MemberJson(*cab.hub->store, member));
  Value reply(Value::Type::Object);
  reply.set("members", std::move(members));
  ctx.ok(std::move(reply));
}

// Creates the account's self-hosted login with the given password. A login
// is made only for an account that has none and belongs to no other
// organisation (the operator's admin token may make one for any account
// without a login): otherwise the owner of any organisation could set the
// password of an account that others rely on and take it over. False when
// the reply (409 or 500) has been given; nothing was created then.
// `usersLock` is taken here and stays held, so that the login can be taken
// back (DropLogin) when the membership it was made for is not saved.
bool CreateLogin(FileLock& usersLock, Cabinet& cab, Cabinet::Ctx& ctx, Cabinet::OrgCall& call,
                 const std::string& account, const std::string& password, const std::string& label) {
  StateStore& store = *cab.hub->store;
  std::string err;
  if (!usersLock.acquire(err)) {
    ctx.error(500, "internal_error", err);
    return false;
  }
  UserMap users;
  if (!store.loadUsers(users, err)) {
    ctx.error(500, "internal_error", err);
    return false;
  }
  if (users.count(account) != 0) {
    ctx.error(409, "conflict", "the account already has a login; its password is not changed here");
    return false;
  }
  if (!ctx.admin && MemberElsewhere(store, account, call.org->id)) {
    ctx.error(409, "conflict",
              "the account belongs to another organisation; only the operator can give it a "
              "password");
    return false;
  }
  User user;
  user.login = account;
  user.passwordHash = HashPassword(password);
  user.name = label;
  user.createdAt = call.now;
  users[account] = std::move(user);
  if (!store.saveUsers(users, err)) {
    ctx.error(500, "internal_error", err);
    return false;
  }
  return true;
}

// Removes the login CreateLogin made, under the lock it still holds. A
// failure is logged: the login then outlives the membership it was for.
void DropLogin(StateStore& store, const std::string& account) {
  UserMap users;
  std::string err;
  if (store.loadUsers(users, err) && users.erase(account) == 1 && store.saveUsers(users, err)) return;
  Log(LogLevel::Error, "cabinet: the login of %s, made for a membership not saved, stays: %s",
      account.c_str(), err.c_str());
}

void AddMember(Cabinet& cab, Cabinet::Ctx& ctx, Cabinet::OrgCall& call) {
  if (!cab.requireRole(call.level, ctx, kLevelAdmin)) return;
  const Value& body = ctx.body;
  const Value* accountValue = &body.get("email");
  const auto kind = accountValue->type;
  if (kind == Value::Type::Null || kind == Value::Type::Array || kind == Value::Type::Object) {
    accountValue = &body.get("account");
  }
  const std::string account = LowerCopy(Trim(accountValue->asString("")));
  const std::string role = body.get("role").asString("user");
  const std::string label = ClipText(body.get("label").asString(""), kMaxLabelBytes);
  std::string password = body.get("password").asString("");
  WipeOnExit wipe{password};
  WipeSecretMember(ctx.body, "password");

  if (!ValidAccount(account) || !IsValidRole(role)) {
    ctx.error(400, "bad_request", "email and a role (owner, admin, user, auditor) are required");
    return;
  }
  if (role == "owner" && !cab.requireRole(call.level, ctx, kLevelOwner)) return;
  Org& org = *call.org;
  if (org.findMember(account) != nullptr) {
    ctx.error(409, "exists", "already a member");
    return;
  }
  const PlanLimits limits = PlanLimitsFor(org.plan);
  if (!MemberQuotaAllows(limits, static_cast<int64_t>(org.members.size()))) {
    ctx.error(403, "plan_limit", "the plan allows " + std::to_string(limits.members) + " member(s)");
    return;
  }
  StateStore& store = *cab.hub->store;
  FileLock usersLock(store.stateDir, kUsersLockName);
  const bool makeLogin = !cab.cloudMode() && !password.empty();
  if (makeLogin && !CreateLogin(usersLock, cab, ctx, call, account, password, label)) return;

  StoreChange change(*cab.hub);
  Member member;
  member.account = account;
  member.role = role;
  member.label = label;
  member.addedAt = call.now;
  org.members.push_back(member);
  change.logEvent(org.id, call.actor, "member.added", "", account, role);
  if (!CommitChange(change, ctx)) {
    if (makeLogin) DropLogin(store, account);
    return;
  }
  ctx.ok(MemberJson(store, member));
}

// PATCH of a member. Every field is checked before any is applied, so a
// refused request changes nothing.
void ChangeMember(Cabinet& cab, Cabinet::Ctx& ctx, Cabinet::OrgCall& call, Member& member) {
  if (!cab.requireRole(call.level, ctx, kLevelAdmin)) return;
  const Value& body = ctx.body;
  Org& org = *call.org;
  const bool isOwnerAccount = member.account == org.ownerAccount;

  const bool hasRole = body.has("role");
  const std::string role = body.get("role").asString("");
  if (hasRole && !IsValidRole(role)) {
    ctx.error(400, "bad_request", "role must be owner, admin, user or auditor");
    return;
  }
  // An owner's membership is an owner's business, whatever field changes:
  // an admin must not disable or relabel a co-owner any more than remove
  // one.
  if ((member.role == "owner" || (hasRole && role == "owner")) &&
      !cab.requireRole(call.level, ctx, kLevelOwner)) {
    return;
  }
  if (hasRole && isOwnerAccount && role != "owner") {
    ctx.error(409, "conflict", "the organisation's owner keeps the owner role");
    return;
  }
  const bool hasDisabled = body.has("disabled");
  const bool disabled = body.get("disabled").asBool(false);
  if (hasDisabled && disabled && isOwnerAccount) {
    ctx.error(409, "conflict", "the owner cannot be disabled");
    return;
  }
  const bool hasLabel = body.has("label");

  StoreChange change(*cab.hub);
  if (hasRole) member.role = role;
  const bool disabledChanged = hasDisabled && member.disabled != disabled;
  if (hasDisabled) member.disabled = disabled;
  // A label names the member's keys in the manifests, so setting it counts
  // as a change even when it is the same text.
  if (hasLabel) member.label = ClipText(body.get("label").asString(""), kMaxLabelBytes);

  StateStore& store = *cab.hub->store;
  change.logEvent(org.id, call.actor, "member.updated", "", member.account, body.dump());
  // The role does not appear in manifests; being disabled and the label do.
  if (disabledChanged || hasLabel) cab.hub->policyChanged(org.id, "");
  if (!CommitChange(change, ctx)) return;
  ctx.ok(MemberJson(store, member));
}

void RemoveMember(Cabinet& cab, Cabinet::Ctx& ctx, Cabinet::OrgCall& call, const Member& member) {
  if (!cab.requireRole(call.level, ctx, kLevelAdmin)) return;
  if (member.role == "owner" && !cab.requireRole(call.level, ctx, kLevelOwner)) return;
  Org& org = *call.org;
  const std::string account = member.account;  // `member` goes with the erase below
  if (account == org.ownerAccount) {
    ctx.error(409, "conflict", "the owner cannot be removed; delete the organisation instead");
    return;
  }
  StoreChange change(*cab.hub);
  std::erase_if(org.members, [&](const Member& m) { return m.account == account; });
  const size_t rulesRemoved =
      std::erase_if(org.access, [&](const AccessRule& r) { return r.memberAccount == account; });
  change.logEvent(org.id, call.actor, "member.removed", "", account, "");
  if (rulesRemoved > 0) cab.hub->policyChanged(org.id, "");
  if (!CommitChange(change, ctx)) return;
  ctx.ok(Value(Value::Type::Object));
}

// The key belongs to the account, so it leaves the manifests of every
// organisation the account belongs to, although the path names one.
void RemoveMemberKey(Cabinet& cab, Cabinet::Ctx& ctx, Cabinet::OrgCall& call,
                     const std::string& account) {
  if (!cab.requireRole(call.level, ctx, kLevelAdmin)) return;
  StateStore& store = *cab.hub->store;
  StoreChange change(*cab.hub);
  auto it = store.credentials.find(account);
  const size_t removed =
      it == store.credentials.end()
          ? 0
          : std::erase_if(it->second, [&](const Credential& c) { return c.id == call.detail; });
  if (removed == 0) {
    ctx.error(404, "not_found", "no such key");
    return;
  }
  change.logEvent(call.org->id, call.actor, "credential.removed", "", account, call.detail);
  for (const auto& [id, org] : store.orgs) {
    if (org.findMember(account) != nullptr) cab.hub->policyChanged(id, "");
  }
  if (!CommitChange(change, ctx)) return;
  ctx.ok(Value(Value::Type::Object));
}

}  // namespace

void Cabinet::orgMembers(Ctx& ctx, OrgCall& call) {
  if (call.item.empty() && ctx.method == "GET") {
    ListMembers(*this, ctx, call);
    return;
  }
  if (call.item.empty() && ctx.method == "POST") {
    AddMember(*this, ctx, call);
    return;
  }
  // Any other method without an account names the empty account, which no
  // member has.
  Member* member = call.org->findMember(LowerCopy(call.item));
  if (member == nullptr) {
    ctx.error(404, "not_found", "no such member");
    return;
  }
  if (call.subItem.empty() && ctx.method == "PATCH") {
    ChangeMember(*this, ctx, call, *member);
  } else if (call.subItem.empty() && ctx.method == "DELETE") {
    RemoveMember(*this, ctx, call, *member);
  } else if (call.subItem == "credentials" && !call.detail.empty() && ctx.method == "DELETE") {
    RemoveMemberKey(*this, ctx, call, member->account);
  } else {
    ctx.error(404, "not_found");
  }
}

}  // namespace kx::cloud
