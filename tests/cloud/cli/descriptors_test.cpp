// The descriptor budget of serve: the wanted caps where the limit allows
// them, lowered caps that never overrun the limit where it does not.
#include "cloud/cli/descriptors.h"

#include <gtest/gtest.h>

namespace kx::cloud {
namespace {

constexpr ConnectionCaps kWanted{4096, 16, 1024};
constexpr ConnectionCaps kNoCabinet{4096, 16, 0};

uint64_t Total(const DescriptorPlan& plan, uint64_t inUse) {
  return FixedDescriptors(inUse, plan.caps.cabinetConns > 0) + plan.caps.publicConns +
         plan.caps.controlConns + plan.caps.cabinetConns * kDescriptorsPerCabinetConn;
}

TEST(DescriptorPlan, CapsFitTheLimit) {
  const uint64_t needed = FixedDescriptors(3, true) + 4096 + 16 + 1024 * kDescriptorsPerCabinetConn;
  struct Case {
    const char* name;  // and the fault it would catch
    uint64_t limit;
    uint64_t inUse;
    ConnectionCaps wanted;
    bool fits;
    ConnectionCaps caps;
  } cases[] = {
      // A large hard limit: the soft one is raised only as far as needed.
      {"ample limit", 1048576, 3, kWanted, true, kWanted},
      {"no limit at all", UINT64_MAX, 3, kWanted, true, kWanted},
      {"limit exactly what is needed", needed, 3, kWanted, true, kWanted},
      // One short: the caps are cut, not left to overrun the limit by one.
      {"one descriptor short", needed - 1, 3, kWanted, false, {4095, 16, 1024}},
      // The common hard limit: shares in the wanted proportion, control kept.
      {"limit 1024", 1024, 3, kWanted, false, {649, 16, 162}},
      {"limit 1024, more already open", 1024, 40, kWanted, false, {624, 16, 156}},
      {"limit 1024 without a cabinet", 1024, 3, kNoCabinet, false, {977, 16, 0}},
      {"limit 128", 128, 3, kWanted, false, {52, 16, 13}},
      // Control gets at most a quarter when little is left.
      {"limit 50", 50, 3, kWanted, false, {8, 4, 2}},
      // Nothing left: every cap stays 1 rather than 0 or a wrapped count.
      {"limit below the fixed needs", 20, 3, kWanted, false, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DescriptorPlan plan = PlanDescriptors(c.limit, c.inUse, c.wanted);
    EXPECT_EQ(plan.fits, c.fits);
    EXPECT_EQ(plan.caps.publicConns, c.caps.publicConns);
    EXPECT_EQ(plan.caps.controlConns, c.caps.controlConns);
    EXPECT_EQ(plan.caps.cabinetConns, c.caps.cabinetConns);
    EXPECT_EQ(plan.needed, FixedDescriptors(c.inUse, c.wanted.cabinetConns > 0) + c.wanted.publicConns +
                               c.wanted.controlConns + c.wanted.cabinetConns * kDescriptorsPerCabinetConn);
    EXPECT_LE(plan.softLimit, c.limit);
    if (c.fits) {
      EXPECT_EQ(plan.softLimit, plan.needed) << "the soft limit is raised no further than needed";
    } else {
      EXPECT_EQ(plan.softLimit, c.limit);
    }
    // The point of it all: the caps are reached before the table is full.
    if (c.limit >= FixedDescriptors(c.inUse, true) + 3 * kDescriptorsPerCabinetConn) {
      EXPECT_LE(Total(plan, c.inUse), c.limit);
    }
  }
}

}  // namespace
}  // namespace kx::cloud
