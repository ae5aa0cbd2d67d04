// The records of the hub's persistent state: gates, pending link codes,
// organisations with their signing key, members and access rules, and FIDO
// credentials. They are plain values; the state store holds them and its
// readers check what the files hold, while writers in memory (hub, cabinet)
// keep the invariants noted here. Times are Unix seconds, 0 meaning none;
// all texts are UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/state/conditions.h"

namespace kx::cloud {

// A linked gate. `id` equals its key in StateStore::gates.
struct Gate {
  std::string id;                     // 32 lower-case hex digits (16 bytes)
  std::string linkSecret;             // 64 lower-case hex digits (32 bytes) the gate proves on link
  std::string machine;                // as the gate reported
  std::string platform;               // as the gate reported
  std::string version;                // gate program version, as reported
  std::string label;                  // given in the cabinet
  int64_t linkedAt = 0;               // when the gate claimed its link code
  int64_t lastSeen = 0;               // last time the hub saw its link
  std::string orgId;                  // owning organisation; empty when none
  std::vector<std::string> groups;    // non-empty names, matched by "group:<name>" targets
  std::string thumbprint;             // as the gate reported
  std::string manifestJson;           // current manifest text (the signed text)
  int64_t manifestVersion = 0;        // version of that manifest
  std::string manifestSignature;      // empty while unsigned
  std::string manifestKid;            // key id of the signing key
  int64_t manifestAckedVersion = 0;   // last version the gate acknowledged
};

// A pending link code.
struct LinkCode {
  std::string code;       // as drawn: three groups of four characters joined by "-"
  std::string label;
  int64_t createdAt = 0;
  int64_t expiresAt = 0;  // createdAt + 900 when minted; valid while now < expiresAt
  std::string orgId;      // empty when bound to no organisation
};

// The stored form of an organisation's manifest signing key.
struct SigningKey {
  std::string kid;            // key id
  std::string publicKey;      // COSE key JSON text
  std::string publicKeyPem;   // SubjectPublicKeyInfo PEM
  std::string privateKeyPem;  // PKCS#8 PEM; empty once handed to the owner
  std::string holder = "cloud";  // "cloud" when the hub signs, "owner" when the owner signs offline
};

struct Member {
  std::string account;  // lower case
  std::string role;     // "owner", "admin", "auditor" or "user"
  std::string label;
  int64_t addedAt = 0;
  bool disabled = false;
};

// The start of an access-rule target that names a gate group rather than
// one gate; the group name follows it.
inline constexpr std::string_view kGroupTargetPrefix = "group:";

struct AccessRule {
  std::string id;
  std::string memberAccount;  // lower case
  std::string target;         // a gate id, or "group:" + a group name
  std::string role;           // "lead" or "watch"
  Conditions conditions;
  std::string grantedBy;      // an account, or "admin" for the operator token
  int64_t grantedAt = 0;
};

// An organisation. `id` equals its key in StateStore::orgs.
struct Org {
  std::string id;             // 16 lower-case hex digits when made by the cabinet
  std::string name;
  std::string ownerAccount;
  int64_t createdAt = 0;
  std::string plan = "free";  // "free", "pro" or "self"
  SigningKey signingKey;
  int64_t manifestVersion = 0;  // raised by the hub on every policy change
  bool managedOnly = false;
  std::string leaderLeft = "host";  // "host" or "next"
  std::vector<Member> members;      // in the order added
  std::vector<AccessRule> access;   // in the order granted

  // The first member whose account equals `account` byte for byte, or null.
  // Callers pass lower-case accounts. The pointer is valid until `members`
  // changes.
  Member* findMember(std::string_view account);
  const Member* findMember(std::string_view account) const;
};

// An enrolled FIDO key, listed under its lower-case account.
struct Credential {
  std::string id;         // credential id in base64url
  std::string publicKey;  // COSE key JSON text
  std::string aaguid;     // 32 lower-case hex digits of the authenticator model
  std::string label;
  int64_t addedAt = 0;
};

}  // namespace kx::cloud
