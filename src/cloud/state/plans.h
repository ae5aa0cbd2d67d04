// Organisation plans and member roles: the quota table of each plan and the
// rank of each role. The hub enforces the gate and relay quotas, the cabinet
// compares role ranks; both consult these tables so they never disagree.
// Every function here is pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace kx::cloud {

// Quota of one plan.
struct PlanLimits {
  int32_t gates = 1;            // most gates of the organisation; below 1 = no limit
  int32_t members = 3;          // most members of the organisation; 0 = no limit
  bool relays = false;          // whether the organisation's gates are told the relays
  int32_t relayGbPerMonth = 0;  // relay volume per month shown in the cabinet; 0 = none stated
};

// The row of the plan table. Names are compared exactly (case-sensitive);
// an unknown name gets the limits of "free". Never fails.
PlanLimits PlanLimitsFor(std::string_view plan);

// True for exactly "free", "self" or "pro".
bool IsValidPlan(std::string_view plan);

// Rank of a member role: "owner" 4, "admin" 3, "auditor" 2, "user" 1, any
// other text (other case included) 0. A higher rank includes a lower one.
int RoleRank(std::string_view role);

// True when the role has a rank above 0.
bool IsValidRole(std::string_view role);

// True while an organisation holding `gatesHeld` gates may take one more
// under `limits` (a `gates` value below 1 means no limit).
bool GateQuotaAllows(const PlanLimits& limits, int64_t gatesHeld);

// True while an organisation with `membersHeld` members may add one more
// under `limits` (a `members` value of 0 means no limit).
bool MemberQuotaAllows(const PlanLimits& limits, int64_t membersHeld);

}  // namespace kx::cloud
