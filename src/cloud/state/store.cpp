/*
 * Resolves the state file paths, loads and saves state.json and orgs.json through the store's own
 * converters, and answers lookups by map finds or linear scans. load clears the in-memory gates,
 * codes, orgs and credentials, then feeds each file through LoadOne with the matching fromJson
 * member; save creates the directory and writes the files in the same order. Users are not touched
 * here; they live in their own file with their own functions.
 */
#include "cloud/state/store.h"

#include "base/files.h"
#include "base/text.h"
#include "cloud/state/files.h"

namespace kx::cloud {

namespace {

// These are wide because JoinPath takes a wide directory and name; pathOf converts the joined path
// back to UTF-8.
constexpr std::wstring_view kStateFile = L"state.json";
constexpr std::wstring_view kOrgsFile = L"orgs.json";
constexpr std::wstring_view kUsersFile = L"users.json";

using FromJson = bool (StateStore::*)(const kx::json::Value&, std::string&);

// Reads and parses one state file into the store; a missing file adds
// nothing. Every error carries the path in front.
bool LoadOne(StateStore& store, const std::string& path, FromJson fromJson, std::string& err) {
  kx::json::Value value;
  bool found = false;
  if (!ReadStateJson(path, value, found, err)) return false;
  if (!found) return true;
  std::string why;
  // The converter's message carries no path, so the path is prefixed here; records the converter
  // added before failing stay in the store.
  if (!(store.*fromJson)(value, why)) {
    err = path + ": " + why;
    return false;
  }
  return true;
}

}  // namespace

Member* Org::findMember(std::string_view account) {
  for (Member& m : members) {
    if (m.account == account) return &m;
  }
  return nullptr;
}

const Member* Org::findMember(std::string_view account) const {
  for (const Member& m : members) {
    if (m.account == account) return &m;
  }
  return nullptr;
}

StateStore::StateStore(std::string dir) : stateDir(std::move(dir)) {}

std::string StateStore::pathOf(std::wstring_view name) const {
  return WideToUtf8(JoinPath(Utf8ToWide(stateDir), name));
}

std::string StateStore::statePath() const { return pathOf(kStateFile); }
std::string StateStore::orgsPath() const { return pathOf(kOrgsFile); }
std::string StateStore::usersPath() const { return pathOf(kUsersFile); }

// lastPruneDay is not reset, so a reload does not make the journal prune a second time on the same
// day.
bool StateStore::load(std::string& err) {
  gates.clear();
  codes.clear();
  orgs.clear();
  credentials.clear();
  if (!LoadOne(*this, statePath(), &StateStore::stateFromJson, err)) return false;
  return LoadOne(*this, orgsPath(), &StateStore::orgsFromJson, err);
}

bool StateStore::save(std::string& err) {
  if (!EnsureStateDir(stateDir, err)) return false;
  if (!WriteJsonFile(statePath(), stateToJson(), err)) return false;
  return WriteJsonFile(orgsPath(), orgsToJson(), err);
}

// The map uses std::string keys with the default comparator, which does not compare against
// string_view, so the id is copied into a string for the lookup.
Org* StateStore::findOrg(std::string_view id) {
  auto it = orgs.find(std::string(id));
  return it == orgs.end() ? nullptr : &it->second;
}

const Org* StateStore::findOrg(std::string_view id) const {
  auto it = orgs.find(std::string(id));
  return it == orgs.end() ? nullptr : &it->second;
}

Org* StateStore::findOrgByOwner(std::string_view account) {
  for (auto& [id, org] : orgs) {
    if (org.ownerAccount == account) return &org;
  }
  return nullptr;
}

size_t StateStore::countGatesOfOrg(std::string_view orgId) const {
  size_t n = 0;
  for (const auto& [id, gate] : gates) {
    if (gate.orgId == orgId) ++n;
  }
  return n;
}

std::vector<std::string> StateStore::gatesOfOrg(std::string_view orgId) const {
  std::vector<std::string> ids;
  for (const auto& [id, gate] : gates) {
    if (gate.orgId == orgId) ids.push_back(id);
  }
  return ids;
}

}  // namespace kx::cloud
