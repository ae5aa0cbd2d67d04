/*
 * Checks the reader and writer of access conditions. ParseConditions takes a parsed JSON value,
 * the current unix time and an error text; it fills a Conditions record, or returns false with one
 * fixed message for the first check that fails. Each test turns JSON text into a value through J,
 * parses it into a fresh or prefilled record through ParseText, and compares fields or the
 * message. The writer test dumps ConditionsToJson and reads the result back. The last test covers
 * the separate validators for clock times, credential roles and leader-left policies.
 */
#include "cloud/state/conditions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kx::cloud {
namespace {

// The time the parser treats as now, unless a case overrides it: an until of 1000 or 999 is
// refused as not in the future, and 1001 is accepted.
constexpr int64_t kNow = 1000;

// A text that does not parse fails the current test with that text, yet the value is still
// returned to the caller.
kx::json::Value J(const std::string& text) {
  kx::json::Value v;
  EXPECT_TRUE(kx::json::Parse(text, v)) << text;
  return v;
}

// Parses `text` into a default record; on failure `err` holds the message.
bool ParseText(const std::string& text, Conditions& out, std::string& err, int64_t now = kNow) {
  // now defaults to kNow; cases pass 0 to switch off the future check on until.
  return ParseConditions(out, J(text), now, err);
}

// The state of a default-constructed Conditions: no day, window, zone, country or end restriction,
// and all three permission flags on. Tests use it to show that an input changed nothing.
void ExpectDefaults(const Conditions& c) {
  EXPECT_TRUE(c.days.empty());
  EXPECT_EQ(c.from, "");
  EXPECT_EQ(c.to, "");
  EXPECT_EQ(c.tz, "");
  EXPECT_TRUE(c.countries.empty());
  EXPECT_EQ(c.until, 0);
  EXPECT_TRUE(c.rdp);
  EXPECT_TRUE(c.stream);
  EXPECT_TRUE(c.files);
}

TEST(ConditionsTest, NullAndEmptyObjectMeanNoRestriction) {
  // Unknown keys are ignored rather than refused. On success err keeps its earlier text, so the
  // parser only writes it when it fails.
  for (const char* text : {"null", "{}", R"({"unknown": 5})"}) {
    SCOPED_TRACE(text);
    Conditions c;
    std::string err = "untouched";
    ASSERT_TRUE(ParseText(text, c, err));
    EXPECT_EQ(err, "untouched");
    ExpectDefaults(c);
  }
}

// null returns true without resetting anything, so the prefilled days {2} and rdp false survive. A
// present days key, by contrast, replaces the old list.
TEST(ConditionsTest, NullLeavesRecordUntouched) {
  Conditions c;
  c.days = {2};
  c.rdp = false;
  std::string err;
  ASSERT_TRUE(ParseText("null", c, err));
  EXPECT_EQ(c.days, std::vector<int32_t>{2});
  EXPECT_FALSE(c.rdp);
}

// Every case must return false and replace the stale err with exactly the listed message. now
// comes from the member initializer, and the cases that set 0 show that until -1, "soon" and ""
// are still refused with the future check off.
TEST(ConditionsTest, Refusals) {
  struct Case {
    const char* text;
    const char* message;
    int64_t now = kNow;
  };
  // Examples of the rules: from and to must come together as two-digit HH:MM within 00:00..23:59,
  // and a tz with an empty segment or a space is refused. Countries must be exactly two letters,
  // and a null day is out of range. The final case has two bad keys but reports only the days
  // message.
  const Case cases[] = {
      {"[]", "conditions must be an object"},
      {"\"x\"", "conditions must be an object"},
      {"true", "conditions must be an object"},
      {R"({"days": 3})", "days must be an array of 1..7"},
      {R"({"days": [0]})", "days must be 1 (Monday) .. 7 (Sunday)"},
      {R"({"days": [1, 8]})", "days must be 1 (Monday) .. 7 (Sunday)"},
      {R"({"days": [null]})", "days must be 1 (Monday) .. 7 (Sunday)"},
      {R"({"from": "08:00"})", "from/to must both be HH:MM"},
      {R"({"to": "08:00"})", "from/to must both be HH:MM"},
      {R"({"from": "7:30", "to": "08:00"})", "from/to must both be HH:MM"},
      {R"({"from": "08:00", "to": "24:00"})", "from/to must both be HH:MM"},
      {R"({"from": "08:00", "to": "12:60"})", "from/to must both be HH:MM"},
      {R"({"from": "08:00", "to": "12:00", "tz": "Europe/Be rlin"})",
       "tz must be an IANA zone name such as Europe/Moscow"},
      {R"({"tz": "/Europe"})", "tz must be an IANA zone name such as Europe/Moscow"},
      {R"({"tz": "Europe/"})", "tz must be an IANA zone name such as Europe/Moscow"},
      {R"({"tz": "Europe//Berlin"})", "tz must be an IANA zone name such as Europe/Moscow"},
      {R"({"tz": "Europe.Berlin"})", "tz must be an IANA zone name such as Europe/Moscow"},
      {R"({"countries": "DE"})", "countries must be an array of ISO codes"},
      {R"({"countries": ["DEU"]})", "countries must be two-letter ISO 3166-1 codes"},
      {R"({"countries": ["D1"]})", "countries must be two-letter ISO 3166-1 codes"},
      {R"({"countries": [12]})", "countries must be two-letter ISO 3166-1 codes"},
      {R"({"countries": [""]})", "countries must be two-letter ISO 3166-1 codes"},
      {R"({"until": 1000})", "until must be 0 or a unix time in the future"},
      {R"({"until": 999})", "until must be 0 or a unix time in the future"},
      {R"({"until": -1})", "until must be 0 or a unix time in the future", 0},
      // A text that is not a decimal integer must not be read as "no end".
      {R"({"until": "soon"})", "until must be 0 or a unix time in the future"},
      {R"({"until": "soon"})", "until must be 0 or a unix time in the future", 0},
      {R"({"until": "2000abc"})", "until must be 0 or a unix time in the future"},
      {R"({"until": ""})", "until must be 0 or a unix time in the future", 0},
      {R"({"until": " 2000"})", "until must be 0 or a unix time in the future"},
      // A flag that is neither boolean nor number must not mean "permitted".
      {R"({"rdp": "false"})", "rdp, stream and files must be true or false"},
      {R"({"stream": null})", "rdp, stream and files must be true or false"},
      {R"({"files": [false]})", "rdp, stream and files must be true or false"},
      {R"({"files": {}})", "rdp, stream and files must be true or false"},
      // The first failing check wins.
      {R"({"days": [9], "countries": "x"})", "days must be 1 (Monday) .. 7 (Sunday)"},
  };
  // err starts as "stale text", so matching the message proves the parser wrote it rather than
  // leaving something behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Conditions out;
    std::string err = "stale text";
    EXPECT_FALSE(ParseText(c.text, out, err, c.now));
    EXPECT_EQ(err, c.message);
  }
}

// Days are rounded half away from zero, then deduplicated and sorted ascending. So [7, 1, 1, 3]
// gives {1, 3, 7}, 2.6 gives 3, and [2.5, 1.4] gives {3, 1} and then {1, 3}. A numeric text such
// as "3" counts as a number.
TEST(ConditionsTest, DaysAreUniqueAndSorted) {
  struct Case {
    const char* text;
    std::vector<int32_t> days;
  };
  const Case cases[] = {
      {R"({"days": [7, 1, 1, 3]})", {1, 3, 7}},
      {R"({"days": []})", {}},
      {R"({"days": ["3"]})", {3}},  // a numeric text counts
      {R"({"days": [2.6]})", {3}},  // rounded half away from zero
      {R"({"days": [2.5, 1.4]})", {1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Conditions out;
    out.days = {5};  // a present "days" replaces what was there
    std::string err;
    ASSERT_TRUE(ParseText(c.text, out, err)) << err;
    EXPECT_EQ(out.days, c.days);
  }
}

// When from and to are given without a tz, the record gets tz "UTC". A window that wraps midnight
// or has equal ends is stored unchanged, a zone alone is kept without a window, and null or empty
// texts leave all three fields empty.
TEST(ConditionsTest, WindowAndZone) {
  struct Case {
    const char* text;
    const char* from;
    const char* to;
    const char* tz;
  };
  const Case cases[] = {
      {R"({"from": "00:00", "to": "23:59"})", "00:00", "23:59", "UTC"},
      {R"({"from": "22:00", "to": "06:00"})", "22:00", "06:00", "UTC"},  // over midnight, kept
      {R"({"from": "09:00", "to": "09:00"})", "09:00", "09:00", "UTC"},  // empty window, kept
      {R"({"from": "08:00", "to": "17:00", "tz": "Europe/Berlin"})", "08:00", "17:00", "Europe/Berlin"},
      {R"({"tz": "Etc/GMT+3"})", "", "", "Etc/GMT+3"},  // a zone without a window is kept
      {R"({"tz": "America/Argentina/Buenos_Aires"})", "", "", "America/Argentina/Buenos_Aires"},
      {R"({"from": null, "to": "", "tz": ""})", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Conditions out;
    std::string err;
    ASSERT_TRUE(ParseText(c.text, out, err)) << err;
    EXPECT_EQ(out.from, c.from);
    EXPECT_EQ(out.to, c.to);
    EXPECT_EQ(out.tz, c.tz);
  }
}

// The zone length limit sits at 64 characters: "A/" plus 62 b's makes 64 and is accepted, and one
// more character makes 65 and is refused.
TEST(ConditionsTest, ZoneLengthLimit) {
  const std::string ok = "A/" + std::string(62, 'b');
  const std::string tooLong = ok + "c";
  for (const auto& [tz, accepted] : {std::pair{ok, true}, std::pair{tooLong, false}}) {
    kx::json::Value v(kx::json::Value::Type::Object);
    v.set("tz", kx::json::Value(tz));
    Conditions out;
    std::string err;
    EXPECT_EQ(ParseConditions(out, v, kNow, err), accepted) << tz.size();
  }
}

// Codes are upper-cased before duplicates are dropped, so "de" and "Fr" merge into the earlier DE
// and FR. The first-seen order is kept rather than sorted.
TEST(ConditionsTest, CountriesUpperCasedUniqueInFirstOrder) {
  Conditions out;
  std::string err;
  ASSERT_TRUE(ParseText(R"({"countries": ["de", "FR", "de", "Fr"]})", out, err)) << err;
  EXPECT_EQ(out.countries, (std::vector<std::string>{"DE", "FR"}));
}

// until 0 and null both mean no end, and a decimal text such as "1700000000" is read as a number.
// With now 0 even until 5 is accepted, because the future check is off.
TEST(ConditionsTest, UntilAgainstNow) {
  struct Case {
    const char* text;
    int64_t now;
    int64_t until;
  };
  const Case cases[] = {
      {R"({"until": 0})", kNow, 0},
      {R"({"until": 1001})", kNow, 1001},
      {R"({"until": 5})", 0, 5},  // now 0 turns the future check off
      {R"({"until": "1700000000"})", kNow, 1700000000},
      {R"({"until": null})", kNow, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Conditions out;
    std::string err;
    ASSERT_TRUE(ParseText(c.text, out, err, c.now)) << err;
    EXPECT_EQ(out.until, c.until);
  }
}

// A flag accepts a boolean or a number. 0 and 0.0 deny, while any other number, including 2 and
// -1, permits. Flags that are not given stay true.
TEST(ConditionsTest, PermissionFlags) {
  struct Case {
    const char* text;
    bool rdp, stream, files;
  };
  const Case cases[] = {
      {R"({"rdp": false})", false, true, true},
      {R"({"rdp": 0})", false, true, true},
      {R"({"stream": false, "files": 0.0})", true, false, false},
      {R"({"rdp": true, "stream": 2, "files": -1})", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Conditions out;
    std::string err;
    ASSERT_TRUE(ParseText(c.text, out, err)) << err;
    EXPECT_EQ(out.rdp, c.rdp);
    EXPECT_EQ(out.stream, c.stream);
    EXPECT_EQ(out.files, c.files);
  }
}

// The writer emits all nine members in a fixed order, including empty arrays and texts. dump(-1)
// gives the compact form compared here.
TEST(ConditionsTest, WriterEmitsAllMembersInOrder) {
  EXPECT_EQ(ConditionsToJson(Conditions{}).dump(-1),
            R"({"days":[],"from":"","to":"","tz":"","countries":[],"until":0,)"
            R"("rdp":true,"stream":true,"files":true})");

  Conditions c;
  c.days = {1, 5};
  c.from = "22:00";
  c.to = "06:00";
  c.tz = "Europe/Berlin";
  c.countries = {"FR", "DE"};
  c.until = 1700000000;
  c.stream = false;
  const std::string text = ConditionsToJson(c).dump(-1);
  EXPECT_EQ(text,
            R"({"days":[1,5],"from":"22:00","to":"06:00","tz":"Europe/Berlin","countries":["FR","DE"],)"
            R"("until":1700000000,"rdp":true,"stream":false,"files":true})");

  // What the writer emits reads back to the same record.
  Conditions back;
  std::string err;
  // now 0 switches the future check off, so the round trip does not depend on the until value.
  // Dumping the reread record must match byte for byte, with countries still in the order FR, DE.
  ASSERT_TRUE(ParseText(text, back, err, 0)) << err;
  EXPECT_EQ(ConditionsToJson(back).dump(-1), text);
}

// A clock time must be exactly two digits, a colon and two digits within 00:00..23:59. Roles and
// policies match only their exact lower-case names, and both defaults must pass their own
// validator.
TEST(ConditionsTest, Validators) {
  for (const char* ok : {"00:00", "23:59", "09:05"}) EXPECT_TRUE(IsClockTime(ok)) << ok;
  for (const char* bad : {"", "7:30", "24:00", "12:60", "12-00", "12:0a", "012:00", "12:000", " 1:00"}) {
    EXPECT_FALSE(IsClockTime(bad)) << bad;
  }
  EXPECT_TRUE(IsCredentialRole("lead"));
  EXPECT_TRUE(IsCredentialRole("watch"));
  for (const char* bad : {"Lead", "WATCH", "admin", ""}) EXPECT_FALSE(IsCredentialRole(bad)) << bad;
  EXPECT_TRUE(IsLeaderLeftPolicy("host"));
  EXPECT_TRUE(IsLeaderLeftPolicy("next"));
  for (const char* bad : {"Host", "NEXT", "none", ""}) EXPECT_FALSE(IsLeaderLeftPolicy(bad)) << bad;
  EXPECT_TRUE(IsCredentialRole(kDefaultCredentialRole));
  EXPECT_TRUE(IsLeaderLeftPolicy(kDefaultLeaderLeftPolicy));
}

}  // namespace
}  // namespace kx::cloud
