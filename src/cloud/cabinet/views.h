// The JSON views of the stored records the cabinet shows: a FIDO
// credential, an access rule, an organisation and a member. Every route that
// shows such a record builds it here, so the keys and their order are the
// same everywhere, and no view carries a secret (no credential public key,
// no private key, no gate link secret). The reply envelope ("ok") is added
// later by Cabinet::Ctx::ok.
//
// The views change nothing and take no lock. OrgJson and MemberJson read
// the store, so their callers hold Hub::lock; CredentialJson and
// AccessRuleJson read only their argument.
#pragma once

#include <string_view>

#include "base/json.h"

namespace kx::cloud {

class StateStore;
struct AccessRule;
struct Credential;
struct Member;
struct Org;
struct SigningKey;

// {"id", "label", "aaguid", "addedAt"}.
kx::json::Value CredentialJson(const Credential& credential);

// {"id", "memberAccount", "target", "role", "conditions", "grantedBy",
// "grantedAt"}; the conditions as ConditionsToJson writes them.
kx::json::Value AccessRuleJson(const AccessRule& rule);

// {"kid", "holder", "publicKey", "publicKeyPem"}: the public half of the
// signing key only.
kx::json::Value SigningKeyJson(const SigningKey& key);

// {"id", "name", "owner", "createdAt", "plan", "limits", "gates", "members",
// "role", "signingKey", "policy", "manifestVersion"}: the plan's limits, the
// gates counted in the store now, every member (disabled ones too), the
// caller's role as given, and the public half of the signing key.
kx::json::Value OrgJson(const StateStore& store, const Org& org, std::string_view role);

// {"account", "role", "label", "addedAt", "disabled", "credentials"}: the
// keys stored for exactly this account, [] when it has none.
kx::json::Value MemberJson(const StateStore& store, const Member& member);

}  // namespace kx::cloud
