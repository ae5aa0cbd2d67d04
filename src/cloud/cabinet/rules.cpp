// The access-rule routes of the organisation API: list, grant and revoke
// the rules that put a member's keys into the manifests of a gate or of a
// group of gates. They run inside the organisation API's frame with
// Hub::lock held; every grant and revocation starts a new manifest revision
// for the organisation's gates.
#include <string>
#include <string_view>
#include <utility>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "cloud/cabinet/cabinet.h"
#include "cloud/cabinet/views.h"
#include "cloud/hub/change.h"
#include "cloud/hub/hub.h"
#include "cloud/state/conditions.h"
#include "cloud/state/store.h"

namespace kx::cloud {

namespace {

using kx::json::Value;

constexpr size_t kGateIdChars = 32;
constexpr size_t kRuleIdBytes = 8;

bool IsGroupTarget(std::string_view target) { return target.starts_with(kGroupTargetPrefix); }

// The journal's gate field for a rule's target.
std::string GateOfTarget(const std::string& target) {
  return IsGroupTarget(target) ? std::string() : target;
}

bool ValidTarget(const StateStore& store, const Org& org, const std::string& target) {
  if (IsGroupTarget(target)) {
    return ValidGroupName(std::string_view(target).substr(kGroupTargetPrefix.size()));
  }
  // The stored form of gate ids: an upper-case spelling never names a gate.
  if (!IsLowerHex(target, kGateIdChars)) return false;
  auto it = store.gates.find(target);
  return it != store.gates.end() && it->second.orgId == org.id;
}

void ListRules(Cabinet& cab, Cabinet::Ctx& ctx, Cabinet::OrgCall& call) {
  if (!cab.requireRole(call.level, ctx, kLevelMember)) return;
  Value rules(Value::Type::Array);
  for (const AccessRule& rule : call.org->access) rules.push(AccessRuleJson(rule));
  Value reply(Value::Type::Object);
  reply.set("access", std::move(rules));
  ctx.ok(std::move(reply));
}

// A member has at most one rule per target: granting again replaces the
// role and conditions of the existing rule and keeps its id.
void Grant(Cabinet& cab, Cabinet::Ctx& ctx, Cabinet::OrgCall& call) {
  if (!cab.requireRole(call.level, ctx, kLevelAdmin)) return;
  const Value& body = ctx.body;
  Org& org = *call.org;
  StateStore& store = *cab.hub->store;

  AccessRule rule;
  rule.memberAccount = LowerCopy(Trim(body.get("memberAccount").asString("")));
  rule.target = Trim(body.get("target").asString(""));
  rule.role = body.get("role").asString("watch");
  // Disabled members count: their rules wait until they are enabled again.
  if (org.findMember(rule.memberAccount) == nullptr) {
    ctx.error(404, "not_found", "no such member");
    return;
  }
  if (!IsCredentialRole(rule.role)) {
    ctx.error(400, "bad_request", "role must be lead or watch");
    return;
  }
  if (!ValidTarget(store, org, rule.target)) {
    ctx.error(400, "bad_request", "target must be a gate of this organisation or group:<name>");
    return;
  }
  std::string err;
  if (!ParseConditions(rule.conditions, body.get("conditions"), call.now, err)) {
    ctx.error(400, "bad_request", err);
    return;
  }
  rule.grantedBy = call.actor;
  rule.grantedAt = call.now;
  rule.id = RandomHex(kRuleIdBytes);

  StoreChange change(*cab.hub);
  bool replaced = false;
  for (AccessRule& existing : org.access) {
    if (existing.memberAccount != rule.memberAccount || existing.target != rule.target) continue;
    const std::string keptId = existing.id;
    existing = rule;
    existing.id = keptId;
    if (!replaced) rule.id = keptId;
    replaced = true;
  }
  if (!replaced) org.access.push_back(rule);

  change.logEvent(org.id, call.actor, replaced ? "access.updated" : "access.granted",
                  GateOfTarget(rule.target), rule.memberAccount, rule.role + " " + rule.target);
  cab.hub->policyChanged(org.id, "");
  if (!CommitChange(change, ctx)) return;
  ctx.ok(AccessRuleJson(rule));
}

void Revoke(Cabinet& cab, Cabinet::Ctx& ctx, Cabinet::OrgCall& call) {
  if (!cab.requireRole(call.level, ctx, kLevelAdmin)) return;
  Org& org = *call.org;
  auto it = org.access.begin();
  while (it != org.access.end() && it->id != call.item) ++it;
  if (it == org.access.end()) {
    ctx.error(404, "not_found", "no such rule");
    return;
  }
  StoreChange change(*cab.hub);
  change.logEvent(org.id, call.actor, "access.revoked", GateOfTarget(it->target), it->memberAccount,
                  it->role + " " + it->target);
  org.access.erase(it);
  cab.hub->policyChanged(org.id, "");
  if (!CommitChange(change, ctx)) return;
  ctx.ok(Value(Value::Type::Object));
}

}  // namespace

void Cabinet::orgAccess(Ctx& ctx, OrgCall& call) {
  if (call.item.empty() && ctx.method == "GET") {
    ListRules(*this, ctx, call);
  } else if (call.item.empty() && ctx.method == "POST") {
    Grant(*this, ctx, call);
  } else if (!call.item.empty() && ctx.method == "DELETE") {
    Revoke(*this, ctx, call);
  } else {
    ctx.error(404, "not_found");
  }
}

}  // namespace kx::cloud
