/*
 * Builds per-gate manifests from the state store, writes them as JSON with a fixed member order,
 * and reads them back with checks. BuildManifest walks the organisation's members, asks
 * GrantingRule for each member's rule, and turns every credential of that member into an entry
 * that carries the rule's role and conditions. ManifestToJson and ManifestText give the same bytes
 * for the same manifest, which signing depends on. ParseManifest goes the other way: it checks the
 * format, the identity fields and the policy, then reads each credential through ReadCredential
 * and stops at the first bad one.
 */
#include "cloud/trust/manifest.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "base/codec.h"
#include "cloud/state/store.h"
#include "cloud/trust/cose_key.h"

namespace kx::cloud {

namespace {

using Value = kx::json::Value;

// ParseManifest checks only this length, not that the characters are hex digits.
constexpr size_t kGateIdLen = 32;

// Sets the message and returns false, so a failed check can report and return in one statement.
bool Fail(std::string& err, std::string message) {
  err = std::move(message);
  return false;
}

// An "until" of 0 means the rule has no end. The bound is inclusive: with until 100 and now 100
// the rule has expired.
bool Expired(const AccessRule& rule, int64_t now) {
  return rule.conditions.until != 0 && rule.conditions.until <= now;
}

// A group rule's target is the prefix followed by a group name. A target without the prefix never
// matches a group, even if the rest happens to equal a group name.
bool NamesGroupOf(const AccessRule& rule, const Gate& gate) {
  std::string_view target = rule.target;
  if (!target.starts_with(kGroupTargetPrefix)) return false;
  target.remove_prefix(kGroupTargetPrefix.size());
  return std::find(gate.groups.begin(), gate.groups.end(), target) != gate.groups.end();
}

// Example: with an empty member label, account "ann" and credential label "key", this gives "ann
// (key)".
std::string EntryLabel(const Member& member, const Credential& credential) {
  std::string label = member.label.empty() ? member.account : member.label;
  if (!credential.label.empty()) label += " (" + credential.label + ")";
  return label;
}

// Missing members read as empty strings, so they fail the checks below instead of being skipped.
// The prefix uses the label, so each message names the entry that failed.
bool ReadCredential(const Value& item, int64_t now, ManifestCredential& entry, std::string& err) {
  entry.id = item.get("id").asString("");
  entry.publicKey = item.get("publicKey").asString("");
  entry.aaguid = item.get("aaguid").asString("");
  entry.label = item.get("label").asString("");
  entry.role = item.get("role").asString("");
  const std::string prefix = "credential '" + entry.label + "': ";

  // Only the form of the id is checked; the gate compares it as text.
  std::vector<uint8_t> idBytes;
  // The decoded id bytes and the parsed key are thrown away. Only a successful decode and parse
  // counts.
  kx::webauthn::CoseKey key;
  if (entry.id.empty() || !kx::Base64Decode(entry.id, idBytes) ||
      !kx::webauthn::CoseKeyFromJson(entry.publicKey, key)) {
    return Fail(err, prefix + "malformed id or public key");
  }
  if (!IsCredentialRole(entry.role)) return Fail(err, prefix + "role must be lead or watch");
  std::string why;
  // The conditions reader's own message follows the prefix. A nonzero `now` also rejects an
  // "until" that has already passed.
  if (!ParseConditions(entry.conditions, item.get("conditions"), now, why)) return Fail(err, prefix + why);
  return true;
}

}  // namespace

// Works in a single pass. It returns at the first rule that names the gate, and only remembers the
// first matching group rule. Example: with rules [group of G, G itself] it returns the second
// rule.
const AccessRule* GrantingRule(const Org& org, const std::string& account, const Gate& gate,
                               int64_t now) {
  const AccessRule* groupRule = nullptr;
  for (const AccessRule& rule : org.access) {
    // Rules for other accounts and expired rules are dropped before either target test.
    if (rule.memberAccount != account || Expired(rule, now)) continue;
    if (rule.target == gate.id) return &rule;
    if (groupRule == nullptr && NamesGroupOf(rule, gate)) groupRule = &rule;
  }
  return groupRule;
}

// Both failures return before anything is built. The manifest is assembled locally and moved into
// `out` only at the end.
bool BuildManifest(const StateStore& store, const Gate& gate, int64_t now, Manifest& out) {
  if (gate.orgId.empty()) return false;
  const Org* org = store.findOrg(gate.orgId);
  if (org == nullptr) return false;

  Manifest manifest;
  manifest.gateId = gate.id;
  manifest.orgId = org->id;
  // The version is copied from the organisation and is never raised here.
  manifest.version = org->manifestVersion;
  manifest.issuedAt = now;
  manifest.managedOnly = org->managedOnly;
  manifest.leaderLeft = org->leaderLeft;

  for (const Member& member : org->members) {
    // A disabled member, a member with no granting rule, or a member with no stored credentials
    // adds no entries.
    if (member.disabled) continue;
    const AccessRule* rule = GrantingRule(*org, member.account, gate, now);
    if (rule == nullptr) continue;
    auto found = store.credentials.find(member.account);
    if (found == store.credentials.end()) continue;
    // All of a member's credentials share the role and conditions of that one rule.
    for (const Credential& credential : found->second) {
      ManifestCredential entry;
      entry.id = credential.id;
      entry.publicKey = credential.publicKey;
      entry.aaguid = credential.aaguid;
      entry.label = EntryLabel(member, credential);
      entry.role = rule->role;
      entry.conditions = rule->conditions;
      manifest.credentials.push_back(std::move(entry));
    }
  }
  out = std::move(manifest);
  return true;
}

// The order of the set calls is the member order in the output. Reordering them changes the signed
// bytes.
Value ManifestToJson(const Manifest& manifest) {
  Value policy(Value::Type::Object);
  policy.set("managedOnly", Value(manifest.managedOnly));
  policy.set("leaderLeft", Value(manifest.leaderLeft));

  Value credentials(Value::Type::Array);
  for (const ManifestCredential& entry : manifest.credentials) {
    Value item(Value::Type::Object);
    item.set("id", Value(entry.id));
    item.set("publicKey", Value(entry.publicKey));
    item.set("aaguid", Value(entry.aaguid));
    item.set("label", Value(entry.label));
    item.set("role", Value(entry.role));
    item.set("conditions", ConditionsToJson(entry.conditions));
    credentials.push(std::move(item));
  }

  Value out(Value::Type::Object);
  out.set("v", Value(manifest.v));
  out.set("gateId", Value(manifest.gateId));
  out.set("orgId", Value(manifest.orgId));
  out.set("version", Value(manifest.version));
  out.set("issuedAt", Value(manifest.issuedAt));
  out.set("policy", std::move(policy));
  out.set("credentials", std::move(credentials));
  return out;
}

// Writes with an indent of -1, which is the compact form.
std::string ManifestText(const Manifest& manifest) { return ManifestToJson(manifest).dump(-1); }

bool ParseManifest(const Value& value, Manifest& out, std::string& err, int64_t now) {
  if (value.type != Value::Type::Object) return Fail(err, "manifest is not an object");

  // The reset comes after the object check, so a non-object leaves `out` untouched.
  out = Manifest();
  // The format is read as 64 bits and clamped only for storage. The comparison and the message use
  // the unclamped value. Example: 5000000000 is stored as INT32_MAX and rejected as "v5000000000".
  const int64_t v = value.get("v").asInt(0);
  out.v = static_cast<int32_t>(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  if (v != kManifestFormat) return Fail(err, "unsupported manifest format v" + std::to_string(v));

  out.gateId = value.get("gateId").asString("");
  out.orgId = value.get("orgId").asString("");
  out.version = value.get("version").asInt(0);
  out.issuedAt = value.get("issuedAt").asInt(0);
  // The version must be at least 1, which matches what BuildManifest copies from a valid
  // organisation.
  if (out.gateId.size() != kGateIdLen || out.orgId.empty() || out.version <= 0) {
    return Fail(err, "manifest without gateId, orgId or version");
  }

  // A policy that is missing or not an object reads as all defaults.
  const Value& policy = value.get("policy");
  out.managedOnly = policy.get("managedOnly").asBool(false);
  // A missing value takes the default policy, which then passes the same check as a value that was
  // given.
  out.leaderLeft = policy.get("leaderLeft").asString(kDefaultLeaderLeftPolicy);
  if (!IsLeaderLeftPolicy(out.leaderLeft)) return Fail(err, "policy.leaderLeft must be host or next");

  const Value& credentials = value.get("credentials");
  if (credentials.type != Value::Type::Array) return Fail(err, "credentials must be an array");
  // On the first bad entry `err` holds its message, and the entries read before it stay in `out`.
  for (const Value& item : credentials.items) {
    ManifestCredential entry;
    if (!ReadCredential(item, now, entry, err)) return false;
    out.credentials.push_back(std::move(entry));
  }
  return true;
}

}  // namespace kx::cloud
