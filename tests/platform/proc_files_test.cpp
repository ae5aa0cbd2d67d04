/*
 * Tests the helpers that read /proc. ReadSmallFile must cap how much it keeps, ReadNulSeparated
 * must split on NUL bytes, and ReadProcEnviron must build a name-to-value map from an environ file
 * under a chosen root. Put writes the fixture files in binary mode, so NUL bytes arrive as given.
 */
#include "platform/proc_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/child_support.h"

namespace {

using Items = std::vector<std::string>;

void Put(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// ReadSmallFile reads chunk by chunk and stops once it holds more than kSmallFileKeep bytes. The
// result therefore never exceeds the cap plus one chunk, and the table expects exactly the cap
// plus one byte.
TEST(ProcFilesTest, ReadSmallFileKeepsAtMostTheCapPlusOneChunk) {
  kx::test::TempDir dir;
  struct Case {
    size_t size;
    size_t kept;
  };
  constexpr size_t kCap = kx::kSmallFileKeep;
  const Case cases[] = {
      {0, 0},
      {10, 10},
      {kCap + 1, kCap + 1},
      // Chunks of 4096 reach 1048576 = kCap + 1 after 256 reads; the next
      // chunk is refused.
      {kCap + 1 + 4096, kCap + 1},
      {3 * (kCap + 1), kCap + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Put(dir / "f", std::string(c.size, 'x'));
    // A successful read must replace the stale text; a missing file must return false and leave
    // the text empty.
    std::string text = "stale";
    ASSERT_TRUE(kx::ReadSmallFile(dir / "f", text));
    EXPECT_EQ(text.size(), c.kept);
    EXPECT_LE(text.size(), kCap + kx::kSmallFileChunk);
  }
  std::string text = "stale";
  EXPECT_FALSE(kx::ReadSmallFile(dir / "missing", text));
  EXPECT_EQ(text, "");
}

// The read must continue to end of file rather than trusting the reported size, or this file would
// come back empty.
TEST(ProcFilesTest, ReadSmallFileReadsProcFilesThatReportNoSize) {
  std::string text;
  ASSERT_TRUE(kx::ReadSmallFile("/proc/self/cmdline", text));
  EXPECT_FALSE(text.empty());
}

TEST(ProcFilesTest, ReadNulSeparatedCutsAtEveryNul) {
  kx::test::TempDir dir;
  struct Case {
    std::string content;
    Items items;
  };
  // A trailing NUL ends the last item without adding an empty one, while each extra NUL adds an
  // empty item. Text with no NUL is a single item.
  const Case cases[] = {
      {std::string("a\0\0b\0", 5), {"a", "", "b"}},
      {std::string("a\0b", 3), {"a", "b"}},
      {std::string("\0", 1), {""}},
      {std::string("\0\0", 2), {"", ""}},
      {"", {}},
      {"plain", {"plain"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.items));
    Put(dir / "f", c.content);
    EXPECT_EQ(kx::ReadNulSeparated(dir / "f"), c.items);
  }
  EXPECT_TRUE(kx::ReadNulSeparated(dir / "missing").empty());
}

TEST(ProcFilesTest, ReadProcEnvironParsesItems) {
  kx::test::TempDir root;
  ASSERT_EQ(mkdir((root / "42").c_str(), 0755), 0);
  // Items are split at their first '='. Items with no '=', and empty items, are skipped. A later
  // duplicate name overrides an earlier one, and an empty value is kept.
  Put(root / "42/environ", std::string("A=1\0B\0\0A=2=x\0EMPTY=\0", 21));
  const std::map<std::string, std::string> want = {{"A", "2=x"}, {"EMPTY", ""}};
  EXPECT_EQ(kx::ReadProcEnviron("42", root.path()), want);
  // A pid with no folder under the root gives an empty map rather than an error.
  EXPECT_TRUE(kx::ReadProcEnviron("43", root.path()).empty());
}

TEST(ProcFilesTest, ReadProcEnvironOfThisProcess) {
  // The test process itself: the default root is the real /proc.
  const auto env = kx::ReadProcEnviron(std::to_string(getpid()));
  EXPECT_FALSE(env.empty());
}

}  // namespace
