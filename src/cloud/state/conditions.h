// Restrictions of an access rule (days, daily window and zone, countries,
// end time, permitted uses), their JSON reader and writer, and the small
// validators that access rules, manifests and the cabinet share. The same
// JSON object is stored in orgs.json, accepted and returned by the cabinet
// and copied into each gate's manifest. Pure functions, no locking.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kx::cloud {

// The access role a rule read without one gets, and the organisation's
// leader-left policy when none is set.
inline constexpr std::string_view kDefaultCredentialRole = "watch";
inline constexpr std::string_view kDefaultLeaderLeftPolicy = "host";

// A default-constructed record means no restriction at all. After a
// successful ParseConditions: when `from` or `to` is non-empty, both are
// clock times and `tz` is non-empty. `from` is not compared with `to`
// (a window over midnight, or an empty one, is kept as given).
struct Conditions {
  std::vector<int32_t> days;           // 1 = Monday .. 7 = Sunday, unique, ascending; empty = every day
  std::string from;                    // "HH:MM" or empty
  std::string to;                      // "HH:MM" or empty
  std::string tz;                      // zone name (at most 64 bytes); "UTC" for a window given without one
  std::vector<std::string> countries;  // two upper-case letters each, unique, in first-given order; empty = any
  int64_t until = 0;                   // Unix seconds at which the rule ends; 0 = no end
  bool rdp = true;                     // remote-desktop connections permitted
  bool stream = true;                  // stream sessions permitted
  bool files = true;                   // file transfer permitted
};

// Validates `value` and fills `out`, which should hold the defaults on entry:
// members absent from `value` leave their fields as they are; a JSON null
// leaves `out` untouched and succeeds. `now` is the current Unix time for the
// check that `until` lies in the future; 0 turns that check off (the
// orgs.json loader passes 0 so an expired rule still loads).
// On failure returns false, replaces `err` with one message, and `out` may
// hold part of the input (callers discard it).
bool ParseConditions(Conditions& out, const kx::json::Value& value, int64_t now, std::string& err);

// The JSON object of the conditions: always all nine members in a fixed
// order ("days", "from", "to", "tz", "countries", "until", "rdp", "stream",
// "files"), empty lists as [] and empty texts as "". Never fails.
kx::json::Value ConditionsToJson(const Conditions& conditions);

// True for exactly five bytes "HH:MM" with HH 00..23 and MM 00..59.
bool IsClockTime(std::string_view text);

// True for the access roles "lead" or "watch" (exact, case-sensitive).
bool IsCredentialRole(std::string_view text);

// True for the leader-left policies "host" or "next" (exact, case-sensitive).
bool IsLeaderLeftPolicy(std::string_view text);

}  // namespace kx::cloud
