#include "cloud/state/plans.h"

#include <gtest/gtest.h>

#include <string>

namespace kx::cloud {
namespace {

TEST(PlansTest, PlanTableAndValidity) {
  struct Case {
    std::string plan;
    bool valid;
    PlanLimits limits;
  };
  const Case cases[] = {
      {"free", true, {1, 3, false, 0}},
      {"pro", true, {20, 50, true, 100}},
      {"self", true, {0, 0, true, 0}},
      // Names are exact: other spellings are refused and fall back to "free".
      {"Pro", false, {1, 3, false, 0}},
      {"SELF", false, {1, 3, false, 0}},
      {"enterprise", false, {1, 3, false, 0}},
      {"", false, {1, 3, false, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan);
    EXPECT_EQ(IsValidPlan(c.plan), c.valid);
    const PlanLimits got = PlanLimitsFor(c.plan);
    EXPECT_EQ(got.gates, c.limits.gates);
    EXPECT_EQ(got.members, c.limits.members);
    EXPECT_EQ(got.relays, c.limits.relays);
    EXPECT_EQ(got.relayGbPerMonth, c.limits.relayGbPerMonth);
  }
}

TEST(PlansTest, RoleRanks) {
  const std::pair<std::string, int> cases[] = {
      {"owner", 4}, {"admin", 3}, {"auditor", 2}, {"user", 1},
      {"Owner", 0}, {"ADMIN", 0}, {"member", 0}, {"", 0},
  };
  for (const auto& [role, rank] : cases) {
    SCOPED_TRACE(role);
    EXPECT_EQ(RoleRank(role), rank);
    EXPECT_EQ(IsValidRole(role), rank > 0);
  }
}

TEST(PlansTest, Quotas) {
  const PlanLimits free = PlanLimitsFor("free");
  EXPECT_TRUE(GateQuotaAllows(free, 0));
  EXPECT_FALSE(GateQuotaAllows(free, 1));  // a second gate on "free" is over the limit
  EXPECT_TRUE(MemberQuotaAllows(free, 2));
  EXPECT_FALSE(MemberQuotaAllows(free, 3));

  const PlanLimits pro = PlanLimitsFor("pro");
  EXPECT_TRUE(GateQuotaAllows(pro, 19));
  EXPECT_FALSE(GateQuotaAllows(pro, 20));

  // "self" has no limits at all.
  const PlanLimits self = PlanLimitsFor("self");
  EXPECT_TRUE(GateQuotaAllows(self, 1000000));
  EXPECT_TRUE(MemberQuotaAllows(self, 1000000));
}

}  // namespace
}  // namespace kx::cloud
