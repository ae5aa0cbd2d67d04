/*
 * Maps plan names to fixed quota rows and role names to ranks, and tests whether a plan's gate or
 * member quota leaves room for one more. Plan and role names are compared exactly against
 * literals; an unknown plan falls back to the free row, while an unknown role gets rank 0.
 */
#include "cloud/state/plans.h"

namespace kx::cloud {

namespace {

// The plan table; anything not listed is treated as "free".
constexpr PlanLimits kFreeLimits{1, 3, false, 0};
constexpr PlanLimits kProLimits{20, 50, true, 100};
constexpr PlanLimits kSelfLimits{0, 0, true, 0};

constexpr int kRankOwner = 4;
constexpr int kRankAdmin = 3;
constexpr int kRankAuditor = 2;
constexpr int kRankUser = 1;

}  // namespace

PlanLimits PlanLimitsFor(std::string_view plan) {
  if (plan == "pro") return kProLimits;
  if (plan == "self") return kSelfLimits;
  return kFreeLimits;
}

bool IsValidPlan(std::string_view plan) {
  return plan == "free" || plan == "self" || plan == "pro";
}

int RoleRank(std::string_view role) {
  if (role == "owner") return kRankOwner;
  if (role == "admin") return kRankAdmin;
  if (role == "auditor") return kRankAuditor;
  if (role == "user") return kRankUser;
  return 0;
}

bool IsValidRole(std::string_view role) { return RoleRank(role) > 0; }

// Example: free has gates 1, so 0 held gives true and 1 held gives false; self has gates 0, which
// is below 1, so any count passes.
bool GateQuotaAllows(const PlanLimits& limits, int64_t gatesHeld) {
  return limits.gates < 1 || gatesHeld < limits.gates;
}

bool MemberQuotaAllows(const PlanLimits& limits, int64_t membersHeld) {
  return limits.members == 0 || membersHeld < limits.members;
}

}  // namespace kx::cloud
