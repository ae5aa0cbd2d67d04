/*
 * Tests the StateStore event journal. logEventAt appends each event as one JSON line to
 * events/<UTC date>.jsonl, with its members in a fixed order. queryEvents reads those files back
 * newest first, filtered by org, inclusive time bounds and type, up to a limit. WriteJournalLine
 * is also driven directly with injected write functions, so short and failed writes can be
 * produced. Pruning of dated files runs at most once per UTC day, tracked in lastPruneDay. Folder,
 * open and write errors go to stderr as warnings and cost only the event being logged.
 */
#include "cloud/state/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "base/text.h"
#include "cloud/state/store.h"
#include "cloud/state/test_dir.h"

namespace kx::cloud {
namespace {

namespace fs = std::filesystem;
using kx::json::Value;
using testing::StateDirTest;

// kMidnight is one second after kLastSecond and begins the next UTC day, so events at the two
// stamps land in different files.
constexpr int64_t kDay = 86400;
constexpr int64_t kLastSecond = 1710115199;  // 2024-03-10 23:59:59 UTC
constexpr int64_t kMidnight = kLastSecond + 1;

class JournalTest : public StateDirTest {
 protected:
  // With an empty name this gives the events folder itself.
  std::string Events(const std::string& name = "") const { return P("events") + (name.empty() ? "" : "/" + name); }
  // Returns each event's detail in the order the query gave them, so whole results can be compared
  // at once.
  static std::vector<std::string> Details(const std::vector<Value>& events) {
    std::vector<std::string> out;
    for (const Value& v : events) out.push_back(v.get("detail").asString());
    return out;
  }
};

TEST_F(JournalTest, LinesGoToTheFileOfTheirUtcDayWithMembersInOrder) {
  StateStore s(dir_);
  s.logEventAt(kLastSecond, "o1", "admin", "org.updated", "", "", "");
  // Here gateId and member are written between type and detail. In the line above, where they are
  // empty, both are left out, and the quotes in the detail are escaped.
  s.logEventAt(kMidnight, "o1", "gate", "gate.connected", "00ff", "bob@x", "m \"q\" from 1.2.3.4");
  EXPECT_EQ(Get(Events("2024-03-10.jsonl")),
            "{\"ts\":1710115199,\"orgId\":\"o1\",\"actor\":\"admin\",\"type\":\"org.updated\",\"detail\":\"\"}\n");
  EXPECT_EQ(Get(Events("2024-03-11.jsonl")),
            "{\"ts\":1710115200,\"orgId\":\"o1\",\"actor\":\"gate\",\"type\":\"gate.connected\","
            "\"gateId\":\"00ff\",\"member\":\"bob@x\",\"detail\":\"m \\\"q\\\" from 1.2.3.4\"}\n");
  EXPECT_EQ(Mode(Events("2024-03-11.jsonl")), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(JournalTest, LinesAreAppendedInOrder) {
  StateStore s(dir_);
  for (int i = 0; i < 3; ++i) s.logEventAt(kMidnight + i, "o1", "a", "t", "", "", std::to_string(i));
  const std::string text = Get(Events("2024-03-11.jsonl"));
  EXPECT_LT(text.find("\"detail\":\"0\""), text.find("\"detail\":\"1\""));
  EXPECT_LT(text.find("\"detail\":\"1\""), text.find("\"detail\":\"2\""));
}

TEST_F(JournalTest, LogEventStampsTheCurrentTime) {
  StateStore s(dir_);
  // The stamp must fall between two reads of the clock taken around the call.
  const int64_t before = NowUnix();
  s.logEvent("o1", "system", "org.plan", "", "", "free -> pro");
  const int64_t after = NowUnix();
  const std::vector<Value> got = s.queryEvents("o1", 0, 0, "", 10);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_GE(got[0].get("ts").asInt(), before);
  EXPECT_LE(got[0].get("ts").asInt(), after);
  // The file name comes from FormatDate of the stamp, so the event went to its own UTC day.
  EXPECT_TRUE(fs::exists(Events(FormatDate(got[0].get("ts").asInt()) + ".jsonl")));
}

TEST_F(JournalTest, FolderOrFileErrorsAreLoggedAndLoseOnlyTheEvent) {
  Put(P("file"), "x");
  // A regular file stands where the store's directory should be, so creating the events folder
  // beneath it fails.
  StateStore blocked(P("file/state"));
  ::testing::internal::CaptureStderr();
  blocked.logEventAt(kMidnight, "o1", "a", "t", "", "", "");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[WARN ] event journal: cannot create " + P("file/state/events") + "\n"), std::string::npos)
      << log;

  // A directory at the day's file path makes the open fail with "Is a directory".
  fs::create_directories(Events("2024-03-11.jsonl"));
  StateStore s(dir_);
  ::testing::internal::CaptureStderr();
  s.logEventAt(kMidnight, "o1", "a", "t", "", "", "");
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("event journal: cannot open " + Events("2024-03-11.jsonl") + ": Is a directory"),
            std::string::npos)
      << log;
}

TEST_F(JournalTest, FailedWriteIsLogged) {
  fs::create_directories(Events());
  // Opening /dev/full succeeds but every write to it fails with "No space left on device", so only
  // the write step fails.
  fs::create_symlink("/dev/full", Events("2024-03-11.jsonl"));
  StateStore s(dir_);
  ::testing::internal::CaptureStderr();
  s.logEventAt(kMidnight, "o1", "a", "t", "", "", "");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("event journal: cannot write " + Events("2024-03-11.jsonl") + ": No space left on device"),
            std::string::npos)
      << log;
}

// Writes only the first half of the first call it sees; later calls pass.
int shortWriteCalls = 0;
ssize_t HalfFirstWrite(int fd, const void* data, size_t length) {
  if (shortWriteCalls++ == 0) return ::write(fd, data, length / 2);
  return ::write(fd, data, length);
}
// Writes nothing and sets errno to EIO, so the warning carries the text "Input/output error".
ssize_t FailingWrite(int, const void*, size_t) {
  errno = EIO;
  return -1;
}

TEST_F(JournalTest, ShortWriteEndsTheFragmentSoTheNextEventSurvives) {
  StateStore s(dir_);
  s.logEventAt(kMidnight, "o1", "a", "t", "", "", "before");
  const std::string path = Events("2024-03-11.jsonl");
  const std::string line = "{\"ts\":1710115201,\"orgId\":\"o1\",\"actor\":\"a\",\"type\":\"t\",\"detail\":\"torn\"}\n";

  // The fd is opened on the day's real file, so the torn fragment ends up between two logged
  // events.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  shortWriteCalls = 0;
  ::testing::internal::CaptureStderr();
  // After the half write, a newline is appended to end the fragment. The check on the text below
  // shows the next line starts on a fresh line and still parses.
  EXPECT_FALSE(WriteJournalLine(fd, line, path, HalfFirstWrite));
  EXPECT_FALSE(WriteJournalLine(fd, line, path, FailingWrite));  // nothing written: nothing to end
  const std::string log = ::testing::internal::GetCapturedStderr();
  ::close(fd);
  EXPECT_NE(log.find("[WARN ] event journal: short write to " + path), std::string::npos) << log;
  EXPECT_NE(log.find("[WARN ] event journal: cannot write " + path + ": Input/output error"), std::string::npos)
      << log;

  s.logEventAt(kMidnight + 2, "o1", "a", "t", "", "", "after");
  const std::string text = Get(path);
  EXPECT_NE(text.find(line.substr(0, line.size() / 2) + "\n{"), std::string::npos) << text;
  // The torn fragment does not parse and is skipped, leaving only the two whole events, newest
  // first.
  EXPECT_EQ(Details(s.queryEvents("o1", 0, 0, "", 10)), (std::vector<std::string>{"after", "before"}));
}

TEST_F(JournalTest, WholeLineWriteSucceeds) {
  fs::create_directories(Events());
  const std::string path = Events("x");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(WriteJournalLine(fd, "{}\n", path));
  ::close(fd);
  EXPECT_EQ(Get(path), "{}\n");
}

TEST_F(JournalTest, PruningRemovesFilesOlderThanNinetyDaysOncePerDay) {
  fs::create_directories(Events());
  // old is 91 days before kMidnight and is deleted; kept is exactly 90 days before and survives.
  // The cut-off therefore lies between them.
  const std::string old = FormatDate(kMidnight - 91 * kDay) + ".jsonl";
  const std::string kept = FormatDate(kMidnight - 90 * kDay) + ".jsonl";
  // Names that are not a date followed by exactly ".jsonl" are never deleted, even when they look
  // dated.
  const std::vector<std::string> foreign = {"notes.txt", "2020-01-01.jsonx", "2020-01-01.jsonl.1", "old.jsonl"};
  for (const std::string& name : foreign) Put(Events(name), "x");
  Put(Events(old), "x");
  Put(Events(kept), "x");

  StateStore s(dir_);
  s.logEventAt(kMidnight, "o1", "a", "t", "", "", "");
  // lastPruneDay stores the UTC day number, kMidnight / kDay. A later event on the same day number
  // skips pruning.
  EXPECT_EQ(s.lastPruneDay, kMidnight / kDay);
  EXPECT_FALSE(fs::exists(Events(old)));
  EXPECT_TRUE(fs::exists(Events(kept)));
  for (const std::string& name : foreign) EXPECT_TRUE(fs::exists(Events(name))) << name;

  Put(Events(old), "x");
  s.logEventAt(kMidnight + kDay - 1, "o1", "a", "t", "", "", "");  // same UTC day: no second pass
  EXPECT_TRUE(fs::exists(Events(old)));
  s.logEventAt(kMidnight + kDay, "o1", "a", "t", "", "", "");  // next day prunes again
  EXPECT_FALSE(fs::exists(Events(old)));
  EXPECT_FALSE(fs::exists(Events(kept)));  // 91 days old by then
}

// Each minute logs one event for o1, one for o2 and one with no org, over two days. o1's type is
// "odd" for odd i.
TEST_F(JournalTest, QueryReturnsNewestFirstAcrossDaysUpToTheLimit) {
  StateStore s(dir_);
  for (int day = 0; day < 2; ++day) {
    for (int i = 0; i < 5; ++i) {
      const int64_t t = kMidnight + day * kDay + i * 60;
      s.logEventAt(t, "o1", "a", i % 2 ? "odd" : "even", "", "", std::to_string(day) + ":" + std::to_string(i));
      s.logEventAt(t, "o2", "a", "even", "", "", "other org");
      s.logEventAt(t, "", "a", "even", "", "", "no org");
    }
  }
  // A limit of 3 takes the newest three, all from the second day.
  EXPECT_EQ(Details(s.queryEvents("o1", 0, 0, "", 3)), (std::vector<std::string>{"1:4", "1:3", "1:2"}));
  EXPECT_EQ(Details(s.queryEvents("o1", 0, 0, "", 7)),
            (std::vector<std::string>{"1:4", "1:3", "1:2", "1:1", "1:0", "0:4", "0:3"}));
  EXPECT_EQ(Details(s.queryEvents("o1", 0, 0, "odd", 10)), (std::vector<std::string>{"1:3", "1:1", "0:3", "0:1"}));
  EXPECT_EQ(s.queryEvents("o1", 0, 0, "", 0).size(), 0u);
  EXPECT_EQ(s.queryEvents("o3", 0, 0, "", 100).size(), 0u);
  // An empty org id matches only events logged without an org, not every org's events: 2 days
  // times 5 gives 10.
  const std::vector<Value> unowned = s.queryEvents("", 0, 0, "", 100);
  EXPECT_EQ(unowned.size(), 10u);
  for (const Value& v : unowned) EXPECT_EQ(v.get("detail").asString(), "no org");

  // Bounds are inclusive and cut inside a day as well as across days.
  EXPECT_EQ(Details(s.queryEvents("o1", kMidnight + 120, kMidnight + kDay + 60, "", 100)),
            (std::vector<std::string>{"1:1", "1:0", "0:4", "0:3", "0:2"}));
  // A bound of 0 leaves that side open. A from of kMidnight + kDay keeps the second day's five
  // events.
  EXPECT_EQ(Details(s.queryEvents("o1", kMidnight + kDay, 0, "", 100)),
            (std::vector<std::string>{"1:4", "1:3", "1:2", "1:1", "1:0"}));
  // 0:1 is stamped exactly kMidnight + 60, so the inclusive upper bound keeps it.
  EXPECT_EQ(Details(s.queryEvents("o1", 0, kMidnight + 60, "", 100)), (std::vector<std::string>{"0:1", "0:0"}));
}

TEST_F(JournalTest, QuerySkipsFilesOutsideTheDatesButReadsTheDayBeforeFrom) {
  fs::create_directories(Events());
  // Lines whose stamp does not match their file's date show which files
  // were opened.
  auto line = [](const char* detail) {
    // Every line is stamped kMidnight whatever file it sits in, so any file that is opened
    // contributes a match.
    return std::string("{\"ts\":") + std::to_string(kMidnight) + ",\"orgId\":\"o1\",\"actor\":\"a\",\"type\":\"t\",\"detail\":\"" +
           detail + "\"}\n";
  };
  Put(Events(FormatDate(kMidnight - 2 * kDay) + ".jsonl"), line("two days before"));
  Put(Events(FormatDate(kMidnight - kDay) + ".jsonl"), line("day before"));
  Put(Events(FormatDate(kMidnight + kDay) + ".jsonl"), line("day after"));
  StateStore s(dir_);
  // Only the day-before file was read. The day-after file also holds a kMidnight line, but it was
  // not opened.
  EXPECT_EQ(Details(s.queryEvents("o1", kMidnight, kMidnight, "", 10)), std::vector<std::string>{"day before"});
}

TEST_F(JournalTest, QuerySkipsBadAndOverlongLinesAndTreatsNegativeStampsAsZero) {
  fs::create_directories(Events());
  const std::string head = "{\"ts\":5,\"orgId\":\"o1\",\"actor\":\"a\",\"type\":\"t\",\"detail\":\"";
  const std::string tail = "\"}";
  // fits is exactly 16384 bytes and tooLong is one byte more, which puts the per-line read limit
  // at 16384 bytes.
  const std::string fits = head + std::string(16384 - head.size() - tail.size(), 'x') + tail;
  const std::string tooLong = head + std::string(16385 - head.size() - tail.size(), 'y') + tail;
  ASSERT_EQ(fits.size(), 16384u);
  ASSERT_EQ(tooLong.size(), 16385u);
  Put(Events("2024-03-11.jsonl"),
      "\n"
      "not json\n"
      "[1,2]\n" +
          tooLong + "\n" + fits + "\n" +
          "{\"ts\":-7,\"orgId\":\"o1\",\"actor\":\"a\",\"type\":\"t\",\"detail\":\"negative\"}\n"
          "{\"orgId\":\"o1\",\"detail\":\"no stamp\"}\n"
          "{\"ts\":9,\"orgId\":\"o1\",\"detail\":\"no newline at end\"}");
  StateStore s(dir_);
  const std::vector<Value> got = s.queryEvents("o1", 0, 0, "", 10);
  // The empty line, "not json", the array and the overlong line are skipped. The rest come back in
  // reverse file order, and the last line is read even without its newline. The missing stamp
  // counts as 0 too, since from 1 leaves only the two positive stamps.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].get("detail").asString(), "no newline at end");
  EXPECT_EQ(got[1].get("detail").asString(), "no stamp");
  EXPECT_EQ(got[2].get("detail").asString(), "negative");
  EXPECT_EQ(got[3].get("detail").asString().size(), 16384 - head.size() - tail.size());
  // from 0 takes the negative stamp, any from above 0 excludes it
  EXPECT_EQ(s.queryEvents("o1", 1, 0, "", 10).size(), 2u);
}

// A large detail must not hide its event from the audit view: the line is
// kept within the query's limit, cut at a character boundary, and says how
// long the detail really was.
TEST_F(JournalTest, AnOverlongDetailIsCutSoTheEventStaysVisible) {
  struct Case {
    const char* name;
    std::string detail;
    bool cut;
  };
  const std::string quotes(9000, '"');  // each written as two bytes
  std::string euro;                     // three bytes a character
  for (int i = 0; i < 6000; ++i) euro += "\xE2\x82\xAC";
  // The cases are a short detail that fits, 1 MiB of plain bytes, 9000 quotes that become 18000
  // bytes once escaped, and 6000 three-byte characters.
  const Case cases[] = {
      {"short", "{\"label\":\"x\"}", false},
      {"a 1 MiB body", std::string(1 << 20, 'p'), true},
      {"escapes double its length", quotes, true},
      {"multi-byte characters", euro, true},
  };
  StateStore s(dir_);
  int64_t t = kMidnight;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the folder first leaves only this case's line in the day's file.
    fs::remove_all(Events());
    s.logEventAt(++t, "o1", "admin", "org.updated", "", "", c.detail);
    const std::string text = Get(Events("2024-03-11.jsonl"));
    ASSERT_FALSE(text.empty());
    // The line without its trailing newline must not exceed kMaxJournalLineBytes.
    EXPECT_LE(text.size() - 1, kMaxJournalLineBytes);
    const std::vector<Value> got = s.queryEvents("o1", 0, 0, "org.updated", 10);
    ASSERT_EQ(got.size(), 1u);
    const std::string detail = got[0].get("detail").asString();
    if (!c.cut) {
      EXPECT_EQ(detail, c.detail);
      EXPECT_FALSE(got[0].has("detailCut"));
      continue;
    }
    // detailCut records the detail's original length in bytes, before the cut.
    EXPECT_EQ(got[0].get("detailCut").asInt(-1), static_cast<int64_t>(c.detail.size()));
    EXPECT_LT(detail.size(), c.detail.size());
    // A detail more than twice the limit must still keep over half the limit. The smaller ones
    // must keep over 1000 bytes.
    EXPECT_GT(detail.size(), c.detail.size() > 2 * kMaxJournalLineBytes ? kMaxJournalLineBytes / 2 : 1000);
    EXPECT_EQ(c.detail.compare(0, detail.size(), detail), 0) << "not a prefix of the detail";
    // Nearly all of the room is used.
    EXPECT_GT(text.size(), kMaxJournalLineBytes - 16);
  }
}

// Bounds far in the future (or past the date conversion) must still find
// the files they cover instead of none.
TEST_F(JournalTest, QueryBoundsBeyondTheDateRangeAreClamped) {
  StateStore s(dir_);
  s.logEventAt(kMidnight, "o1", "a", "t", "", "", "x");
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    int64_t from, to;
    size_t found;
  } cases[] = {
      {0, kMax, 1},                  // any time up to the end
      {0, 253402300800LL * 4, 1},    // a year with more than four digits
      {kMidnight, kMax, 1},
      {kMax, 0, 0},                  // everything lies before such a from
      {kMax, kMax, 0},
  };
  // A from of kMax lies after every event, so it finds none even with an open or maximal to.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to));
    EXPECT_EQ(s.queryEvents("o1", c.from, c.to, "", 10).size(), c.found);
  }
}

TEST_F(JournalTest, QueryWithoutFolderIsEmpty) {
  StateStore s(dir_);
  // With no events folder at all, a query is empty rather than an error.
  EXPECT_TRUE(s.queryEvents("o1", 0, 0, "", 10).empty());
}

}  // namespace
}  // namespace kx::cloud
