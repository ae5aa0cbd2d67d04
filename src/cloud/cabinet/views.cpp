// The record views of the cabinet's replies.
#include "cloud/cabinet/views.h"

#include <string>

#include "cloud/state/conditions.h"
#include "cloud/state/plans.h"
#include "cloud/state/store.h"

namespace kx::cloud {

using kx::json::Value;

// Each call builds a new object. MemberJson calls this once for every key stored for the account,
// in the order the store keeps them.
Value CredentialJson(const Credential& credential) {
  Value view(Value::Type::Object);
  view.set("id", credential.id);
  view.set("label", credential.label);
  view.set("aaguid", credential.aaguid);
  view.set("addedAt", credential.addedAt);
  return view;
}

// Grant in rules.cpp replaces the rule for the same member and target on a repeat grant, so
// grantedBy and grantedAt show the latest grant while id keeps the first one.
Value AccessRuleJson(const AccessRule& rule) {
  Value view(Value::Type::Object);
  view.set("id", rule.id);
  view.set("memberAccount", rule.memberAccount);
  view.set("target", rule.target);
  view.set("role", rule.role);
  view.set("conditions", ConditionsToJson(rule.conditions));
  view.set("grantedBy", rule.grantedBy);
  view.set("grantedAt", rule.grantedAt);
  return view;
}

Value SigningKeyJson(const SigningKey& key) {
  // The private key is never shown, neither while the hub holds it nor after.
  Value view(Value::Type::Object);
  view.set("kid", key.kid);
  view.set("holder", key.holder);
  view.set("publicKey", key.publicKey);
  view.set("publicKeyPem", key.publicKeyPem);
  return view;
}

Value OrgJson(const StateStore& store, const Org& org, std::string_view role) {
  // The limits are looked up from the plan name on every call and are not stored with the org.
  // After applyPlan moves an org from "free" to "pro", the next view shows the pro limits.
  const PlanLimits plan = PlanLimitsFor(org.plan);
  Value limits(Value::Type::Object);
  limits.set("gates", plan.gates);
  limits.set("members", plan.members);
  limits.set("relays", plan.relays);
  limits.set("relayGbPerMonth", plan.relayGbPerMonth);

  Value policy(Value::Type::Object);
  policy.set("managedOnly", org.managedOnly);
  policy.set("leaderLeft", org.leaderLeft);

  Value view(Value::Type::Object);
  view.set("id", org.id);
  view.set("name", org.name);
  view.set("owner", org.ownerAccount);
  view.set("createdAt", org.createdAt);
  view.set("plan", org.plan);
  view.set("limits", std::move(limits));
  // Unlike "members", which is the size of the org's own list, the gate count is taken from the
  // store at the moment the view is built.
  view.set("gates", store.countGatesOfOrg(org.id));
  view.set("members", org.members.size());
  view.set("role", std::string(role));
  // The whole signing key is passed, but SigningKeyJson copies only its four public fields into
  // the view.
  view.set("signingKey", SigningKeyJson(org.signingKey));
  view.set("policy", std::move(policy));
  view.set("manifestVersion", org.manifestVersion);
  return view;
}

Value MemberJson(const StateStore& store, const Member& member) {
  // Keys belong to the account, not to a membership; accounts are stored
  // lower-cased on both sides, so the lookup is exact.
  Value credentials(Value::Type::Array);
  // A member with no entry in store.credentials still gets an empty "credentials" array, so every
  // member view has the same keys.
  auto it = store.credentials.find(member.account);
  if (it != store.credentials.end()) {
    for (const Credential& credential : it->second) credentials.push(CredentialJson(credential));
  }
  Value view(Value::Type::Object);
  view.set("account", member.account);
  view.set("role", member.role);
  view.set("label", member.label);
  view.set("addedAt", member.addedAt);
  view.set("disabled", member.disabled);
  view.set("credentials", std::move(credentials));
  return view;
}

}  // namespace kx::cloud
