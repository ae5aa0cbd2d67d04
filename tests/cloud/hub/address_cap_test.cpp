// The per-address cap on connections waiting to be routed or linked, with
// "now" moved by hand.
#include "cloud/hub/address_cap.h"

#include <gtest/gtest.h>

#include <string>

namespace kx::cloud {
namespace {

using V = AddressCap::Verdict;

TEST(AddressCap, AdmitsUpToTheLimitPerAddressAndLogsOnceAMinute) {
  AddressCap cap(2, 60000);
  struct Step {
    const char* what;
    std::string ip;
    int64_t now;
    V verdict;
  } steps[] = {
      {"first", "10.0.0.1", 0, V::Admit},
      {"second", "10.0.0.1", 1, V::Admit},
      {"over the limit: logged", "10.0.0.1", 2, V::RefuseAndLog},
      {"again within the minute: quiet", "10.0.0.1", 59999, V::Refuse},
      {"another address has its own count", "10.0.0.2", 59999, V::Admit},
      {"a minute after the last line: logged again", "10.0.0.1", 60002, V::RefuseAndLog},
      {"and quiet after that", "10.0.0.1", 60003, V::Refuse},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(cap.admit(s.ip, s.now), s.verdict) << s.what;
  }
}

TEST(AddressCap, ReleasingFreesSlotsButKeepsTheLogTimes) {
  AddressCap cap(2, 60000);
  cap.admit("10.0.0.1", 0);
  cap.admit("10.0.0.1", 0);
  EXPECT_EQ(cap.admit("10.0.0.1", 100), V::RefuseAndLog);
  // One of the held connections was routed.
  cap.release("10.0.0.1");
  EXPECT_EQ(cap.admit("10.0.0.1", 200), V::Admit);
  EXPECT_EQ(cap.admit("10.0.0.1", 300), V::Refuse) << "logged less than a minute ago";
  // Pruning forgets only lines older than a minute.
  cap.prune(60099);
  EXPECT_EQ(cap.admit("10.0.0.1", 60099), V::Refuse);
  cap.prune(60100);
  EXPECT_EQ(cap.admit("10.0.0.1", 60100), V::RefuseAndLog);
}

TEST(AddressCap, ReleasedSlotsAreFreeAgainAndOthersUntouched) {
  AddressCap cap(2, 60000);
  EXPECT_EQ(cap.admit("10.0.0.1", 0), V::Admit);
  EXPECT_EQ(cap.admit("10.0.0.1", 0), V::Admit);
  EXPECT_EQ(cap.admit("10.0.0.2", 0), V::Admit);
  EXPECT_EQ(cap.admit("10.0.0.1", 0), V::RefuseAndLog);
  cap.release("10.0.0.1");
  cap.release("10.0.0.9");  // never counted: nothing to free
  EXPECT_EQ(cap.admit("10.0.0.1", 1), V::Admit);
  EXPECT_EQ(cap.admit("10.0.0.1", 2), V::Refuse);
  cap.release("10.0.0.2");
  cap.release("10.0.0.2");  // more releases than admits do not make room
  EXPECT_EQ(cap.admit("10.0.0.2", 3), V::Admit);
  EXPECT_EQ(cap.admit("10.0.0.2", 3), V::Admit);
  EXPECT_EQ(cap.admit("10.0.0.2", 3), V::RefuseAndLog);
}

}  // namespace
}  // namespace kx::cloud
