#include "cloud/state/relay_lists.h"

#include <gtest/gtest.h>

#include <vector>

namespace kx::stream {
namespace {

TEST(MergeRelayLists, FirstOccurrenceWinsAndEveryEntryCarriesTheToken) {
  const std::string token = "00112233445566778899aabbccddeeff";
  const std::vector<kx::cloud::Relay> first = {
      {"r1.example:3478", "one"}, {"", "no address"}, {"r2.example:3478", ""},
      {"r1.example:3478", "repeat in first"}};
  const std::vector<kx::cloud::Relay> second = {
      {"r2.example:3478", "from second"}, {"R1.example:3478", "other case"},
      {"r3.example:3478", "three"}, {"", ""}};
  const std::vector<RelayParam> expected = {
      {"r1.example:3478", token, "one"},
      {"r2.example:3478", token, ""},
      {"R1.example:3478", token, "other case"},  // addresses compare byte for byte
      {"r3.example:3478", token, "three"},
  };
  EXPECT_EQ(MergeRelayLists(first, second, token), expected);
  EXPECT_TRUE(MergeRelayLists({}, {}, token).empty());
  EXPECT_EQ(MergeRelayLists({}, {{"a:1", "n"}}, ""),
            (std::vector<RelayParam>{{"a:1", "", "n"}}));
}

}  // namespace
}  // namespace kx::stream
