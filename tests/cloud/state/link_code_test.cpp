/*
 * Tests link codes and how StateStore keeps them. NewLinkCode draws 14-character codes: three
 * groups of four alphabet characters joined by dashes. NormaliseCode removes dashes and spaces and
 * upper-cases ASCII, so CodeId, ClaimSecret, SameCode and lookups accept any of these typing
 * variants. The store keeps codes in a vector. mintCode first purges expired entries, draws until
 * the normalised text matches no stored code, then appends the new one valid for 900 seconds.
 * findCodeById matches by id before expiry, and takeCode removes the first match whatever its
 * expiry.
 */
#include "cloud/state/link_code.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/codec.h"
#include "cloud/state/store.h"

namespace kx::cloud {
namespace {

TEST(LinkCode, NewCodesUseTheAlphabetInThreeDashedGroups) {
  std::set<std::string> seen;
  // Over 500 draws, the set's size shows every code was different.
  for (int i = 0; i < 500; ++i) {
    const std::string code = NewLinkCode();
    ASSERT_EQ(code.size(), 14u) << code;
    for (size_t p = 0; p < code.size(); ++p) {
      if (p == 4 || p == 9) {
        ASSERT_EQ(code[p], '-') << code;
      } else {
        ASSERT_NE(kLinkCodeAlphabet.find(code[p]), std::string_view::npos) << code;
      }
    }
    // The easily confused characters I, O, 0 and 1 never appear.
    ASSERT_EQ(code.find_first_of("IO01"), std::string::npos) << code;
    seen.insert(code);
  }
  EXPECT_EQ(seen.size(), 500u);  // drawn, not constant
}

TEST(LinkCode, NormaliseDropsOnlyDashesAndSpacesAndUpperCasesAscii) {
  struct Case {
    const char* in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"ABCD-EFGH-JKMN", "ABCDEFGHJKMN"},
      {"abcd efgh jkmn", "ABCDEFGHJKMN"},
      {" a-b-c ", "ABC"},
      {"abcd\tefgh", "ABCD\tEFGH"},          // a tab is kept
      {"x.y_z", "X.Y_Z"},                    // other punctuation kept
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9T\xc3\xa9"},  // non-ASCII bytes kept as they are
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NormaliseCode(c.in), c.out) << c.in;
  EXPECT_TRUE(SameCode("abcd-efgh-jkmn", "ABCD EFGH JKMN"));
  EXPECT_FALSE(SameCode("ABCD-EFGH-JKMN", "ABCD-EFGH-JKMP"));
  EXPECT_TRUE(MatchesCode("abcd-efgh-jkmn", "ABCDEFGHJKMN"));
  // MatchesCode normalises only its first argument and compares the second as given.
  EXPECT_FALSE(MatchesCode("abcd-efgh-jkmn", "abcdefghjkmn"));  // the given text is taken as normalised
}

TEST(LinkCode, CodeIdIsTheLabelledDigestOfTheNormalisedCode) {
  // SHA-256("kestrix-cloud code id" || "ABCDEFGHJKMN"), first 16 bytes.
  EXPECT_EQ(HexEncode(CodeId("ABCD-EFGH-JKMN"), false), "cec3707bf319ae248e1f7b978ba1effd");
  // Two typing variants of one code give the same id.
  EXPECT_EQ(CodeId("abcd efgh jkmn"), CodeId("ABCD-EFGH-JKMN"));
}

TEST(LinkCode, ClaimSecretIsTheWholeLabelledDigestOfTheNormalisedCode) {
  // SHA-256("kestrix-cloud claim" || "ABCDEFGHJKMN"): gate and hub must agree.
  EXPECT_EQ(HexEncode(ClaimSecret("abcd efgh-jkmn"), false),
            "4bd25b63d4f4ea6c43f891c02df2c68fa98d4641b836db1aaebd3ce20ef95ced");
}

constexpr int64_t kT = 1700000000;

TEST(StoreLinkCodes, MintAppendsAFreshCodeValidFor900Seconds) {
  // The directory does not exist; these tests work on s.codes in memory.
  StateStore s("/nonexistent");
  // This entry has not expired at kT, so minting keeps it in front of the new codes.
  s.codes.push_back({"AAAA-BBBB-CCCC", "old", kT - 100, kT + 800, ""});
  const LinkCode a = s.mintCode("desk", kT, "org1");
  const LinkCode b = s.mintCode("", kT, "");
  EXPECT_EQ(a.label, "desk");
  EXPECT_EQ(a.orgId, "org1");
  EXPECT_EQ(a.createdAt, kT);
  EXPECT_EQ(a.expiresAt, kT + 900);
  EXPECT_EQ(a.code.size(), 14u);
  EXPECT_FALSE(SameCode(a.code, b.code));  // same second, different codes
  ASSERT_EQ(s.codes.size(), 3u);
  EXPECT_EQ(s.codes[0].code, "AAAA-BBBB-CCCC");
  EXPECT_EQ(s.codes[1].code, a.code);
  EXPECT_EQ(s.codes[2].code, b.code);
}

TEST(StoreLinkCodes, MintDrawsAgainWhileTheCodeCollidesAfterNormalising) {
  StateStore s("/nonexistent");
  s.codes.push_back({"ABCD-EFGH-JKMN", "", kT, kT + 900, ""});
  const std::vector<std::string> draws = {"abcd efgh jkmn", "ABCDEFGHJKMN", "ZZZZ-YYYY-XXXX"};
  size_t next = 0;
  // Draws are taken in order. The first two normalise to the stored code, so only the third is
  // accepted.
  const LinkCode c = s.mintCode("x", kT, "", [&] { return draws.at(next++); });
  EXPECT_EQ(next, 3u);
  EXPECT_EQ(c.code, "ZZZZ-YYYY-XXXX");
}

TEST(StoreLinkCodes, MintPurgesExpiredCodesFirst) {
  StateStore s("/nonexistent");
  // An entry whose expiresAt equals now counts as expired and is purged.
  s.codes.push_back({"AAAA-AAAA-AAAA", "", 0, kT, ""});      // expires exactly now
  s.codes.push_back({"BBBB-BBBB-BBBB", "", 0, kT + 1, ""});
  // An expired code no longer blocks its text.
  const LinkCode c = s.mintCode("x", kT, "", [] { return std::string("aaaa-aaaa-aaaa"); });
  // The drawn text is stored exactly as given, without normalising it.
  EXPECT_EQ(c.code, "aaaa-aaaa-aaaa");
  ASSERT_EQ(s.codes.size(), 2u);
  EXPECT_EQ(s.codes[0].code, "BBBB-BBBB-BBBB");
}

TEST(StoreLinkCodes, FindByIdHonoursExpiryAndTypingVariants) {
  StateStore s("/nonexistent");
  s.codes.push_back({"AAAA-BBBB-CCCC", "other", kT, kT + 900, ""});
  s.codes.push_back({"ABCD-EFGH-JKMN", "wanted", kT, kT + 900, ""});
  for (const char* typed : {"ABCD-EFGH-JKMN", "abcd-efgh-jkmn", "abcd efgh jkmn", "ABCDEFGHJKMN"}) {
    // kT + 899 is the last second before expiry, so every variant still finds the code.
    LinkCode* c = s.findCodeById(CodeId(typed), kT + 899);
    ASSERT_NE(c, nullptr) << typed;
    EXPECT_EQ(c->label, "wanted") << typed;
  }
  // Normalising keeps tabs, so this id differs from the stored code's.
  EXPECT_EQ(s.findCodeById(CodeId("ABCD\tEFGH\tJKMN"), kT), nullptr);
  EXPECT_EQ(s.findCodeById(CodeId("ABCD-EFGH-JKMN"), kT + 900), nullptr);  // at expiresAt: gone

  std::vector<uint8_t> id = CodeId("ABCD-EFGH-JKMN");
  // An id one byte short or one byte long does not match, nor does a null pointer with length 0.
  std::vector<uint8_t> shorter(id.begin(), id.end() - 1);
  std::vector<uint8_t> longer = id;
  longer.push_back(0);
  EXPECT_EQ(s.findCodeById(shorter, kT), nullptr);
  EXPECT_EQ(s.findCodeById(longer, kT), nullptr);
  EXPECT_EQ(s.findCodeById(nullptr, 0, kT), nullptr);
}

TEST(StoreLinkCodes, TakeRemovesTheFirstMatchKeepingOrder) {
  StateStore s("/nonexistent");
  s.codes.push_back({"AAAA-BBBB-CCCC", "1", kT, kT + 900, ""});
  s.codes.push_back({"ABCD-EFGH-JKMN", "2", kT - 2000, kT - 1100, ""});  // expired, still listed
  s.codes.push_back({"ZZZZ-YYYY-XXXX", "3", kT, kT + 900, ""});
  EXPECT_FALSE(s.takeCode("ABCD\tEFGH\tJKMN"));
  // The code matches after normalising even though it has expired. Its neighbours keep their
  // order.
  EXPECT_TRUE(s.takeCode("abcd efghjkmn"));  // expiry is not tested when taking
  EXPECT_FALSE(s.takeCode("ABCD-EFGH-JKMN"));  // used once
  ASSERT_EQ(s.codes.size(), 2u);
  EXPECT_EQ(s.codes[0].label, "1");
  EXPECT_EQ(s.codes[1].label, "3");
}

TEST(StoreLinkCodes, PurgeRemovesCodesAtOrPastExpiryKeepingOrder) {
  StateStore s("/nonexistent");
  s.codes.push_back({"AAAA-AAAA-AAA1", "a", 0, kT + 1, ""});
  s.codes.push_back({"AAAA-AAAA-AAA2", "b", 0, kT, ""});
  s.codes.push_back({"AAAA-AAAA-AAA3", "c", 0, kT + 5, ""});
  s.codes.push_back({"AAAA-AAAA-AAA4", "d", 0, kT - 5, ""});
  // b, expiring exactly at kT, and d, already past, are removed; a and c keep their order.
  s.purgeExpiredCodes(kT);
  ASSERT_EQ(s.codes.size(), 2u);
  EXPECT_EQ(s.codes[0].label, "a");
  EXPECT_EQ(s.codes[1].label, "c");
}

}  // namespace
}  // namespace kx::cloud
