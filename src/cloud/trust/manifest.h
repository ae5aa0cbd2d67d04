// Per-gate manifests: which FIDO credentials may use a gate, with which
// access role and under which conditions, plus the organisation's session
// policy. The hub builds one from the state store (BuildManifest), writes
// it as one compact JSON text and signs those bytes; the offline signer
// parses the document, writes it again and signs the result. Both sides depend on the writer producing the same bytes
// for the same manifest, so member order and number form are fixed here.
//
// Plain value types and pure functions; no locking.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "cloud/state/conditions.h"
#include "cloud/state/records.h"

namespace kx::cloud {

class StateStore;  // cloud/state/store.h

// The only manifest format there is.
inline constexpr int32_t kManifestFormat = 1;

// One permitted credential. Entries are copied by value.
struct ManifestCredential {
  std::string id;         // FIDO credential id, base64url without fill, as stored
  std::string publicKey;  // COSE key JSON text
  std::string aaguid;     // authenticator model, 32 lower-case hex digits
  std::string label;      // member label (or account), then " (credential label)"
  std::string role;       // access role of the granting rule: "lead" or "watch"
  Conditions conditions;  // conditions of the granting rule
};

// A default-constructed manifest is the new manifest: format 1, empty texts,
// version and issuedAt 0, managedOnly false, leaderLeft "host", no entries.
struct Manifest {
  int32_t v = kManifestFormat;
  std::string gateId;      // 32 lower-case hex digits
  std::string orgId;
  int64_t version = 0;     // the organisation's manifest version; at least 1 when valid
  int64_t issuedAt = 0;    // Unix seconds of the build
  bool managedOnly = false;
  std::string leaderLeft{kDefaultLeaderLeftPolicy};  // "host" or "next"
  std::vector<ManifestCredential> credentials;       // in build order
};

// The manifest object: "v", "gateId", "orgId", "version", "issuedAt",
// "policy" {"managedOnly", "leaderLeft"}, "credentials" (one object per
// entry: "id", "publicKey", "aaguid", "label", "role", "conditions"), in
// exactly that order. Never fails.
kx::json::Value ManifestToJson(const Manifest& manifest);

// ManifestToJson written compact: no white space, no final newline. These
// UTF-8 bytes are what is signed, stored and shipped. Never fails.
std::string ManifestText(const Manifest& manifest);

// Reads a parsed manifest document into `out` and checks it. `now` goes to
// the conditions reader for its test that "until" lies in the future; 0
// turns that test off (the offline signer passes 0 so a manifest whose
// rules have expired since it was built still parses). Members not named
// are ignored. On failure returns false, replaces `err` with one message
// and leaves in `out` what was read before the failing check (`out` is not
// touched when `value` is not an object).
bool ParseManifest(const kx::json::Value& value, Manifest& out, std::string& err, int64_t now);

// The rule that grants `account` access to `gate` in `org`, or null. Rules
// past their end time ("until" at or before `now`) are ignored; their other
// conditions are the gate's to judge. A rule naming the gate itself wins
// over any group rule, even one granted earlier, so an owner can narrow one
// gate of a group; among group rules the first counts. The result points
// into `org.access`.
const AccessRule* GrantingRule(const Org& org, const std::string& account, const Gate& gate,
                               int64_t now);

// Builds the manifest of `gate` from its organisation's policy, members,
// access rules and the members' credentials in `store` at time `now` into
// `out` (which is reset first). Returns false, leaving `out` untouched, when
// the gate has no organisation or its organisation does not exist. Reads
// `store` only; the caller holds whatever guards it (the hub's lock).
bool BuildManifest(const StateStore& store, const Gate& gate, int64_t now, Manifest& out);

}  // namespace kx::cloud
