// The JSON forms of state.json and orgs.json. Writers emit every member in
// a fixed order; readers fold case where the format says so, fill defaults
// for absent members, ignore unknown ones and stop at the first malformed
// entry.
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/codec.h"
#include "base/json.h"
#include "base/text.h"
#include "cloud/state/conditions.h"
#include "cloud/state/link_code.h"
#include "cloud/state/plans.h"
#include "cloud/state/store.h"

namespace kx::cloud {

namespace {

using kx::json::Value;

// Gate ids and link secrets are checked as lower-case hex of these lengths once read. A member
// with no role in the file gets kDefaultMemberRole.
constexpr size_t kGateIdDigits = 32;
constexpr size_t kLinkSecretDigits = 64;
constexpr std::string_view kDefaultMemberRole = "user";

// Reads member `key` as a string through get and asString, with `def` as the fallback. Every text
// field uses it, so absent members take their default.
std::string Text(const Value& v, std::string_view key, std::string_view def = {}) {
  return v.get(key).asString(def);
}

// Same for integers, with 0 as the fallback, so absent timestamps and versions read as 0.
int64_t Int(const Value& v, std::string_view key) { return v.get(key).asInt(0); }

// Calls fn(key, value) for each member of an Object; nothing for any other
// kind (the file readers refuse a mistyped section before they get here).
template <typename Fn>
bool ForEachMember(const Value& v, Fn fn) {
  if (v.type != Value::Type::Object) return true;
  // keys and items are parallel, so index i pairs each name with its value. The walk stops at the
  // first false from fn and returns false, leaving err as fn wrote it.
  for (size_t i = 0; i < v.keys.size(); ++i) {
    if (!fn(v.keys[i], v.items[i])) return false;
  }
  return true;
}

// Calls fn(element) for each element of an Array; nothing for any other kind.
template <typename Fn>
bool ForEachElement(const Value& v, Fn fn) {
  if (v.type != Value::Type::Array) return true;
  // Stops at the first element for which fn returns false.
  for (const Value& item : v.items) {
    if (!fn(item)) return false;
  }
  return true;
}

// A section present with another kind is refused, not read as empty: the
// next save would otherwise replace whatever it holds with nothing.
bool SectionsAreObjects(const Value& file, std::initializer_list<const char*> sections,
                        std::string& err) {
  for (const char* section : sections) {
    // An absent section passes; for example "gates": [] fails with "gates must be a JSON object".
    if (file.has(section) && file.get(section).type != Value::Type::Object) {
      err = std::string(section) + " must be a JSON object";
      return false;
    }
  }
  return true;
}

// The gate id is not written here: stateToJson uses it as the member name, and stateFromJson takes
// it back from that key.
Value GateToJson(const Gate& g) {
  Value groups(Value::Type::Array);
  for (const std::string& name : g.groups) groups.push(name);
  Value o(Value::Type::Object);
  o.set("linkSecret", g.linkSecret);
  o.set("machine", g.machine);
  o.set("platform", g.platform);
  o.set("version", g.version);
  o.set("label", g.label);
  o.set("linkedAt", g.linkedAt);
  o.set("lastSeen", g.lastSeen);
  o.set("orgId", g.orgId);
  o.set("groups", std::move(groups));
  o.set("thumbprint", g.thumbprint);
  o.set("manifestVersion", g.manifestVersion);
  o.set("manifestJson", g.manifestJson);
  o.set("manifestSignature", g.manifestSignature);
  o.set("manifestKid", g.manifestKid);
  o.set("manifestAckedVersion", g.manifestAckedVersion);
  return o;
}

// The code itself is likewise the member name in stateToJson, not a field.
Value CodeToJson(const LinkCode& c) {
  Value o(Value::Type::Object);
  o.set("label", c.label);
  o.set("createdAt", c.createdAt);
  o.set("expiresAt", c.expiresAt);
  o.set("orgId", c.orgId);
  return o;
}

Value SigningKeyToJson(const SigningKey& k) {
  Value o(Value::Type::Object);
  o.set("kid", k.kid);
  o.set("publicKey", k.publicKey);
  o.set("publicKeyPem", k.publicKeyPem);
  // null, not "", marks a key whose private half was handed to the owner.
  o.set("privateKeyPem", k.privateKeyPem.empty() ? Value() : Value(k.privateKeyPem));
  o.set("holder", k.holder);
  return o;
}

Value MemberToJson(const Member& m) {
  Value o(Value::Type::Object);
  o.set("account", m.account);
  o.set("role", m.role);
  o.set("label", m.label);
  o.set("addedAt", m.addedAt);
  o.set("disabled", m.disabled);
  return o;
}

// conditions are written by ConditionsToJson and read back by ParseConditions in ReadAccessRule.
Value AccessRuleToJson(const AccessRule& r) {
  Value o(Value::Type::Object);
  o.set("id", r.id);
  o.set("memberAccount", r.memberAccount);
  o.set("target", r.target);
  o.set("role", r.role);
  o.set("conditions", ConditionsToJson(r.conditions));
  o.set("grantedBy", r.grantedBy);
  o.set("grantedAt", r.grantedAt);
  return o;
}

// policy groups managedOnly and leaderLeft under one member. The org id is the member name in
// orgsToJson and is not repeated inside.
Value OrgToJson(const Org& org) {
  Value policy(Value::Type::Object);
  policy.set("managedOnly", org.managedOnly);
  policy.set("leaderLeft", org.leaderLeft);
  Value members(Value::Type::Array);
  for (const Member& m : org.members) members.push(MemberToJson(m));
  Value access(Value::Type::Array);
  for (const AccessRule& r : org.access) access.push(AccessRuleToJson(r));
  Value o(Value::Type::Object);
  o.set("name", org.name);
  o.set("ownerAccount", org.ownerAccount);
  o.set("createdAt", org.createdAt);
  o.set("plan", org.plan);
  o.set("signingKey", SigningKeyToJson(org.signingKey));
  o.set("manifestVersion", org.manifestVersion);
  o.set("policy", std::move(policy));
  o.set("members", std::move(members));
  o.set("access", std::move(access));
  return o;
}

Value CredentialToJson(const Credential& c) {
  Value o(Value::Type::Object);
  o.set("id", c.id);
  o.set("publicKey", c.publicKey);
  o.set("aaguid", c.aaguid);
  o.set("label", c.label);
  o.set("addedAt", c.addedAt);
  return o;
}

bool ReadMember(const Value& v, const std::string& orgId, Member& m, std::string& err) {
  m.account = ToLower(Text(v, "account"));
  m.role = Text(v, "role", kDefaultMemberRole);
  m.label = Text(v, "label");
  m.addedAt = Int(v, "addedAt");
  m.disabled = v.get("disabled").asBool(false);
  // An empty account, or a role for which RoleRank returns 0, refuses the member; that also stops
  // reading the whole organisation.
  if (m.account.empty() || RoleRank(m.role) == 0) {
    err = "organisation " + orgId + ": malformed member";
    return false;
  }
  return true;
}

bool ReadAccessRule(const Value& v, const std::string& orgId, AccessRule& r, std::string& err) {
  r.id = Text(v, "id");
  r.memberAccount = ToLower(Text(v, "memberAccount"));
  r.target = Text(v, "target");
  // An absent role takes kDefaultCredentialRole; the final check still refuses any role
  // IsCredentialRole rejects.
  r.role = Text(v, "role", kDefaultCredentialRole);
  // Time 0: a rule that has ended since it was granted must still load.
  std::string why;
  if (!ParseConditions(r.conditions, v.get("conditions"), 0, why)) {
    err = "organisation " + orgId + ": access " + r.id + ": " + why;
    return false;
  }
  r.grantedBy = Text(v, "grantedBy");
  r.grantedAt = Int(v, "grantedAt");
  // Conditions are parsed before these checks, so a rule with both bad conditions and an empty id
  // reports the conditions error.
  if (r.id.empty() || r.memberAccount.empty() || r.target.empty() || !IsCredentialRole(r.role)) {
    err = "organisation " + orgId + ": malformed access rule";
    return false;
  }
  return true;
}

bool ReadOrg(const std::string& id, const Value& v, Org& org, std::string& err) {
  // The id comes from the member name in orgs.json, as written by orgsToJson.
  org.id = id;
  org.name = Text(v, "name");
  org.ownerAccount = Text(v, "ownerAccount");
  org.createdAt = Int(v, "createdAt");
  // A missing plan reads as "free", which must then pass IsValidPlan like any other.
  org.plan = Text(v, "plan", "free");
  // An empty ownerAccount, or a plan IsValidPlan rejects, refuses the organisation before any
  // member is read.
  if (org.id.empty() || org.ownerAccount.empty() || !IsValidPlan(org.plan)) {
    err = "organisation " + id + ": malformed";
    return false;
  }
  // The key fields are read without checks; a missing holder reads as "cloud".
  const Value& key = v.get("signingKey");
  org.signingKey.kid = Text(key, "kid");
  org.signingKey.publicKey = Text(key, "publicKey");
  org.signingKey.publicKeyPem = Text(key, "publicKeyPem");
  org.signingKey.privateKeyPem = Text(key, "privateKeyPem");
  org.signingKey.holder = Text(key, "holder", "cloud");
  org.manifestVersion = Int(v, "manifestVersion");
  const Value& policy = v.get("policy");
  org.managedOnly = policy.get("managedOnly").asBool(false);
  org.leaderLeft = Text(policy, "leaderLeft", kDefaultLeaderLeftPolicy);
  // Members are read before access rules. The first malformed member ends the read with err set by
  // ReadMember, and orgsFromJson then stores nothing for this org.
  const bool membersOk = ForEachElement(v.get("members"), [&](const Value& item) {
    Member m;
    if (!ReadMember(item, id, m, err)) return false;
    org.members.push_back(std::move(m));
    return true;
  });
  if (!membersOk) return false;
  return ForEachElement(v.get("access"), [&](const Value& item) {
    AccessRule r;
    if (!ReadAccessRule(item, id, r, err)) return false;
    org.access.push_back(std::move(r));
    return true;
  });
}

}  // namespace

Value StateStore::stateToJson() const {
  // Each gate becomes a member named by its id and each code a member named by its code, matching
  // what stateFromJson reads back.
  Value gatesJson(Value::Type::Object);
  for (const auto& [id, gate] : gates) gatesJson.set(id, GateToJson(gate));
  Value codesJson(Value::Type::Object);
  for (const LinkCode& c : codes) codesJson.set(c.code, CodeToJson(c));
  Value o(Value::Type::Object);
  o.set("gates", std::move(gatesJson));
  o.set("codes", std::move(codesJson));
  return o;
}

Value StateStore::orgsToJson() const {
  Value orgsJson(Value::Type::Object);
  for (const auto& [id, org] : orgs) orgsJson.set(id, OrgToJson(org));
  Value credsJson(Value::Type::Object);
  // Credentials are grouped per account as an array under the account's name.
  for (const auto& [account, list] : credentials) {
    Value arr(Value::Type::Array);
    for (const Credential& c : list) arr.push(CredentialToJson(c));
    credsJson.set(account, std::move(arr));
  }
  Value o(Value::Type::Object);
  o.set("orgs", std::move(orgsJson));
  o.set("credentials", std::move(credsJson));
  return o;
}

// Records are added to the gates and codes the store already holds; nothing is cleared first. A
// failure part way leaves the entries read before it in place.
bool StateStore::stateFromJson(const Value& value, std::string& err) {
  if (value.type != Value::Type::Object) {
    err = "the state must be a JSON object";
    return false;
  }
  if (!SectionsAreObjects(value, {"gates", "codes"}, err)) return false;
  const bool gatesOk = ForEachMember(value.get("gates"), [&](const std::string& key, const Value& v) {
    // Case is folded before the hex checks, so an id or secret written in upper case still loads
    // and is stored in lower case.
    const std::string id = ToLower(key);
    const std::string secret = ToLower(Text(v, "linkSecret"));
    if (!IsLowerHex(id, kGateIdDigits) || !IsLowerHex(secret, kLinkSecretDigits)) {
      err = "gate " + key + ": malformed id or link secret";
      return false;
    }
    // Keys that differ only in case land on one record; the later wins.
    Gate& g = gates[id];
    g.id = id;
    g.linkSecret = secret;
    g.machine = Text(v, "machine");
    g.platform = Text(v, "platform");
    g.version = Text(v, "version");
    g.label = Text(v, "label");
    g.linkedAt = Int(v, "linkedAt");
    g.lastSeen = Int(v, "lastSeen");
    g.orgId = Text(v, "orgId");
    // The record may already exist from an earlier key differing only in case, so its groups are
    // cleared before they are refilled.
    g.groups.clear();
    // Group entries that read as empty strings are dropped instead of refusing the gate.
    ForEachElement(v.get("groups"), [&](const Value& item) {
      std::string name = item.asString();
      if (!name.empty()) g.groups.push_back(std::move(name));
      return true;
    });
    g.thumbprint = Text(v, "thumbprint");
    g.manifestJson = Text(v, "manifestJson");
    g.manifestVersion = Int(v, "manifestVersion");
    g.manifestSignature = Text(v, "manifestSignature");
    g.manifestKid = Text(v, "manifestKid");
    g.manifestAckedVersion = Int(v, "manifestAckedVersion");
    return true;
  });
  if (!gatesOk) return false;
  return ForEachMember(value.get("codes"), [&](const std::string& key, const Value& v) {
    // Only the normalised length is checked; the code is stored with the key exactly as written.
    if (NormaliseCode(key).size() != kLinkCodeChars) {
      err = "code " + key + ": malformed";
      return false;
    }
    // Expired codes are kept; the hub purges them after loading.
    LinkCode c;
    c.code = key;
    c.label = Text(v, "label");
    c.createdAt = Int(v, "createdAt");
    c.expiresAt = Int(v, "expiresAt");
    c.orgId = Text(v, "orgId");
    codes.push_back(std::move(c));
    return true;
  });
}

bool StateStore::orgsFromJson(const Value& value, std::string& err) {
  if (value.type != Value::Type::Object) {
    err = "orgs.json must be a JSON object";
    return false;
  }
  if (!SectionsAreObjects(value, {"orgs", "credentials"}, err)) return false;
  // Org keys are used as written, without case folding; insert_or_assign replaces an org already
  // held under the same id.
  const bool orgsOk = ForEachMember(value.get("orgs"), [&](const std::string& key, const Value& v) {
    Org org;
    if (!ReadOrg(key, v, org, err)) return false;
    orgs.insert_or_assign(key, std::move(org));
    return true;
  });
  if (!orgsOk) return false;
  return ForEachMember(value.get("credentials"), [&](const std::string& key, const Value& v) {
    std::vector<Credential> list;
    // A credentials value that is not an array yields an empty list, which is still stored for the
    // account.
    const bool ok = ForEachElement(v, [&](const Value& item) {
      Credential c;
      c.id = Text(item, "id");
      c.publicKey = Text(item, "publicKey");
      c.aaguid = Text(item, "aaguid");
      c.label = Text(item, "label");
      c.addedAt = Int(item, "addedAt");
      // id and publicKey are required; aaguid, label and addedAt may be absent.
      if (c.id.empty() || c.publicKey.empty()) {
        err = "credentials of " + key + ": malformed";
        return false;
      }
      list.push_back(std::move(c));
      return true;
    });
    if (!ok) return false;
    // The account is folded to lower case, so keys differing only in case end up under one
    // account, the later replacing the earlier.
    credentials.insert_or_assign(ToLower(key), std::move(list));
    return true;
  });
}

}  // namespace kx::cloud
