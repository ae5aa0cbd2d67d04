/*
 * Checks how a peer's offered file name becomes a local one and how free local paths are picked.
 * SanitizeOfferedName returns a relative '/'-separated name, or an empty result when it refuses
 * the name. PathText joins path elements with '/', LogText escapes control bytes for log lines,
 * and UniquePath with NumberedPath finds the first free ' (n)' variant of a path. Table cases
 * print their reason when they fail.
 */
#include "stream/files/names.h"

#include <gtest/gtest.h>

#include "file_transfer_harness.h"

namespace kx::stream {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Length limits apply in two stages: a 1025-byte name is refused, while a 1024-byte name passes
// and its single element is then cut to 200 bytes. Drive letters, two leading separators, ':' as
// the second byte and elements of two or more dots are refused, while '.' and empty elements are
// just dropped.
TEST(SanitizeOfferedName, Table) {
  const std::string longElement(300, 'x');
  const struct {
    std::string offered;
    std::string result;  // empty: refused
    const char* why;
  } cases[] = {
      {"a/b\\c.txt", "a/b/c.txt", "both separators split"},
      {"/etc/passwd", "etc/passwd", "a leading separator is dropped, never absolute"},
      {"C:\\x", "", "drive letter"},
      {"\\\\server\\share", "", "two leading separators"},
      {"//server/share", "", "two leading slashes"},
      {"a:b", "", "second byte ':'"},
      {"x/../y", "", "an element of dots only"},
      {"..", "", "parent alone"},
      {"x/.../y", "", "three dots"},
      {"x/./y", "x/y", "'.' dropped"},
      {"x//y/", "x/y", "empty elements dropped"},
      {"con.txt", "_con.txt", "reserved name before the first dot"},
      {"Com1", "_Com1", "reserved name in any case"},
      {"COM10", "COM10", "not reserved"},
      {"dir/lpt9.tar.gz", "dir/_lpt9.tar.gz", "reserved in a later element"},
      {"report. ", "report", "trailing dot and blank cut"},
      {"x/. ./y", "x/y", "an element that trims to nothing is dropped"},
      {"a?b", "a_b", "reserved characters replaced"},
      {"a\"*<>|b", "a_____b", "each reserved character"},
      {std::string("a\x01\x1f\x7f" "b", 5), "a___b", "control bytes replaced"},
      {std::string("a\0b", 3), "a_b", "NUL replaced"},
      {"\xc3\xa9t\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9.txt", "bytes from 128 kept"},
      {std::string(1025, 'a'), "", "longer than 1024 bytes"},
      {std::string(1024, 'a'), std::string(200, 'a'), "1024 bytes accepted, element cut"},
      {longElement, std::string(200, 'x'), "element cut to 200 bytes"},
      {"", "", "empty"},
      {"/", "", "nothing left"},
      {" . ", "", "nothing left after trimming"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeOfferedName(c.offered), c.result) << c.why;
}

TEST(PathText, JoinsElementsWithSlash) {
  EXPECT_EQ(PathText("/"), "/");
  EXPECT_EQ(PathText("/home/u/a.txt"), "/home/u/a.txt");
  EXPECT_EQ(PathText("Photos/2020/a.jpg"), "Photos/2020/a.jpg");
  EXPECT_EQ(PathText("a//b"), "a/b");
  EXPECT_EQ(PathText(""), "");
}

// A newline becomes \x0A and 0x7F becomes \x7F in upper-case hex, while the UTF-8 bytes and the
// backslash pass through unchanged.
TEST(LogText, EscapesControlBytesOnly) {
  EXPECT_EQ(LogText(std::string_view("a\nb\x7f\xc3\xa9\\")), "a\\x0Ab\\x7F\xc3\xa9\\");
}

// The number goes before the last extension only, so 'archive.tar.gz' gives 'archive.tar (2).gz',
// and a name starting with a dot, like '.profile', counts as having none. With '(2)' also taken,
// the next call gives '(3)'.
TEST(UniquePath, NumbersBeforeTheLastExtension) {
  TempDir dir;
  const struct {
    const char* name;
    const char* second;
  } cases[] = {
      {"report.txt", "report (2).txt"},
      {"archive.tar.gz", "archive.tar (2).gz"},
      {".profile", ".profile (2)"},
      {"noext", "noext (2)"},
  };
  for (const auto& c : cases) {
    const fs::path p = dir / c.name;
    EXPECT_EQ(UniquePath(p), p) << "free name kept";
    testing::WriteBytes(p, "x");
    EXPECT_EQ(UniquePath(p), dir / c.second);
  }
  testing::WriteBytes(dir / "report (2).txt", "x");
  EXPECT_EQ(UniquePath(dir / "report.txt"), dir / "report (3).txt");
}

// A link takes its name whatever it points at: a rename onto it would fail
// and a copy would go through it.
TEST(UniquePath, ALinkTakesItsNameEvenWhenItDangles) {
  TempDir dir, elsewhere;
  testing::WriteBytes(elsewhere / "there.txt", "x");
  const struct {
    const char* why;
    fs::path target;
  } cases[] = {
      {"dangling", elsewhere / "missing.txt"},
      {"to a file", elsewhere / "there.txt"},
      {"to itself", dir / "loop.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const fs::path p = dir / "loop.txt";
    fs::create_symlink(c.target, p);
    EXPECT_EQ(UniquePath(p), dir / "loop (2).txt");
    // Removing the link lets the next case reuse the same name.
    fs::remove(p);
  }
}

TEST(UniquePath, AllNumbersTakenGivesThePathItself) {
  TempDir dir;
  const fs::path p = dir / "a.txt";
  testing::WriteBytes(p, "");
  for (int n = 2; n <= 999; ++n) testing::WriteBytes(NumberedPath(p, n), "");
  // With the path and the numbers 2 to 999 all taken, the existing path itself comes back; freeing
  // '(999)' shows that 999 is the last number tried.
  EXPECT_EQ(UniquePath(p), p);
  fs::remove(NumberedPath(p, 999));
  EXPECT_EQ(UniquePath(p), dir / "a (999).txt");
}

}  // namespace
}  // namespace kx::stream
