// The hub's persistent state: linked gates, pending link codes,
// organisations and FIDO credentials, held in memory and saved as state.json
// (gates and codes) and orgs.json (organisations and credentials) in the
// state directory. The same object names users.json and carries the event
// journal of the events folder.
//
// Thread safety: the store has no lock of its own. Inside the hub every call
// (loads, saves, lookups, link codes, users, journal) is made while holding
// kx::cloud::Hub::lock, and pointers returned by lookups are used only while
// it is held. Between processes the files are guarded by state.lock and
// users.lock (FileLock), which callers take before they load and save.
//
// Nothing is written implicitly: changes stay in memory until save().
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "cloud/state/files.h"
#include "cloud/state/link_code.h"
#include "cloud/state/records.h"
#include "cloud/state/users.h"

namespace kx::cloud {

// Seconds a minted link code stays valid.
inline constexpr int64_t kLinkCodeLifetime = 900;

class StateStore {
 public:
  // Keyed by gate id (32 lower-case hex digits), byte-wise order.
  std::map<std::string, Gate> gates;
  // Pending codes in the order they were minted or read.
  std::vector<LinkCode> codes;
  // Keyed by organisation id, byte-wise order.
  std::map<std::string, Org> orgs;
  // FIDO credentials per lower-case account, byte-wise order.
  std::map<std::string, std::vector<Credential>> credentials;
  // The state directory (UTF-8), fixed at construction.
  std::string stateDir;
  // UTC day number (Unix seconds / 86400) of the last journal pruning; -1
  // until the first.
  int64_t lastPruneDay = -1;

  // Empty records; nothing is read.
  explicit StateStore(std::string stateDir);

  // --- Files -------------------------------------------------------------

  // Replaces the records with the content of state.json and orgs.json. A
  // missing file is an empty state. Returns false with `err` = the file's
  // path + ": " + the reason when a file exists but cannot be read, is not
  // JSON ("not valid JSON") or holds a malformed entry; the records read
  // before the failure stay.
  bool load(std::string& err);

  // Writes state.json, then orgs.json (each atomically, indented by 2, mode
  // 0600), creating stateDir when missing. On failure returns false with
  // "cannot create <dir>" or "cannot write <path>: <strerror>"; when
  // state.json fails, orgs.json is not touched.
  bool save(std::string& err);

  // The two file objects, members in their fixed order.
  kx::json::Value stateToJson() const;
  kx::json::Value orgsToJson() const;

  // Add the records of a parsed file to the store (nothing is cleared). On
  // the first malformed entry return false with its message (without the
  // path); records added before it stay.
  bool stateFromJson(const kx::json::Value& value, std::string& err);
  bool orgsFromJson(const kx::json::Value& value, std::string& err);

  // stateDir joined with the file name, as UTF-8.
  std::string statePath() const;
  std::string orgsPath() const;
  std::string usersPath() const;

  // --- Lookups (pointers valid until the map changes) --------------------

  // The organisation stored under exactly `id`, or null.
  Org* findOrg(std::string_view id);
  const Org* findOrg(std::string_view id) const;
  // The first organisation in id order whose owner equals `account` byte
  // for byte, or null.
  Org* findOrgByOwner(std::string_view account);
  // Gates whose orgId equals `orgId` exactly (empty: gates of no
  // organisation).
  size_t countGatesOfOrg(std::string_view orgId) const;
  // Their ids, in id order.
  std::vector<std::string> gatesOfOrg(std::string_view orgId) const;

  // --- Link codes --------------------------------------------------------

  // The first pending code, in list order, with now < expiresAt whose code
  // id equals the given bytes (compared in constant time; an id of any
  // length but 16 never matches), or null. Valid until `codes` changes.
  LinkCode* findCodeById(const uint8_t* id, size_t length, int64_t now);
  LinkCode* findCodeById(const std::vector<uint8_t>& id, int64_t now);

  // Removes the first code, in list order, whose normalised form equals the
  // normalised `code`; no expiry test. True when one was removed.
  bool takeCode(std::string_view code);

  // Purges expired codes, draws a code that is not already pending, appends
  // it (createdAt now, expiresAt now + 900) and returns a copy. `draw`
  // supplies candidate texts; only tests pass anything but NewLinkCode.
  // Does not save. Throws kx::Error when random bytes cannot be drawn.
  LinkCode mintCode(std::string_view label, int64_t now, std::string_view orgId,
                    const std::function<std::string()>& draw = NewLinkCode);

  // Removes every code with expiresAt <= now; the rest keep their order.
  void purgeExpiredCodes(int64_t now);

  // --- Self-hosted users (users.json) -----------------------------------

  // Replaces the contents of `users` with users.json; logins are
  // lower-cased. A missing file gives an empty map and true. False with
  // `err` = the path + ": " + the reason when the file exists but cannot be
  // read, is not a JSON object ("not valid JSON"), or holds a user without
  // login or password hash ("user <login> malformed"); users read before
  // that stay in the map. Callers that change users hold users.lock.
  bool loadUsers(UserMap& users, std::string& err) const;

  // Writes `users` as users.json (atomically, mode 0600), creating stateDir
  // when missing. False with "cannot create <dir>" or
  // "cannot write <path>: <strerror>".
  bool saveUsers(const UserMap& users, std::string& err) const;

  // --- Event journal (events/<UTC date>.jsonl) -------------------------

  // Appends one event line stamped with the current wall-clock time. A
  // detail that would make the line longer than kMaxJournalLineBytes is cut
  // (never inside a UTF-8 character) and the line then also carries
  // "detailCut": the detail's full length in bytes.
  // Never fails towards the caller: folder, file and write errors are
  // logged at WARN and the event is lost.
  void logEvent(std::string_view orgId, std::string_view actor, std::string_view type,
                std::string_view gateId, std::string_view member, std::string_view detail);
  // The same with the time given: the line's "ts" and the day's file come
  // from `now`.
  void logEventAt(int64_t now, std::string_view orgId, std::string_view actor, std::string_view type,
                  std::string_view gateId, std::string_view member, std::string_view detail);

  // Removes journal files dated more than 90 days before `now`, at most
  // once per UTC day (lastPruneDay). Errors are ignored.
  void pruneJournal(int64_t now);

  // Events of organisation `orgId` (exact), newest first: "ts" at least
  // `from` and at most `to` (each bound off when 0 or less; a bound past the
  // year 9999 still finds every file it covers), of `type`
  // (empty: any), at most `limit` of them. Unreadable files and malformed
  // or over-long lines are skipped; never fails.
  std::vector<kx::json::Value> queryEvents(std::string_view orgId, int64_t from, int64_t to,
                                           std::string_view type, size_t limit) const;

 private:
  std::string pathOf(std::wstring_view name) const;
};

}  // namespace kx::cloud
