/*
 * Tests the host information helpers on Linux: removing files, the host name, the executable path
 * and its folder, the OS pretty name, and the gate data and user config folders. Any test that
 * changes environment variables, drops root or needs a private mount namespace runs that part in
 * RunInChild and compares the text the child sends back. The child returns "drop" or text starting
 * with kSkip when it cannot set up its conditions. TempDir gives each test a scratch folder that
 * is removed afterwards.
 */
#include "platform/host_info.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/text.h"
#include "platform/child_support.h"

namespace {

using kx::test::RunInChild;
using kx::test::SetEnv;
using kx::test::TempDir;
using Env = std::optional<std::string>;

// Child output starting with this prefix marks a setup the machine cannot provide, and the parent
// turns it into a skipped test instead of a failure.
constexpr char kSkip[] = "SKIP: ";

// The data and config folders are expected to be directories with mode exactly 0700; any group or
// other permission bit makes this false.
bool IsPrivateDir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0700;
}

// This is the fallback expected when no usable PRETTY_NAME line is found: uname's system name and
// release joined by a space, for example "Linux 6.1.0".
std::string KernelName() {
  utsname u{};
  EXPECT_EQ(uname(&u), 0);
  return std::string(u.sysname) + " " + u.release;
}

// RemoveFile treats a file that does not exist, even one under missing folders, as already removed
// and returns true; a directory makes it return false.
TEST(HostInfoTest, RemoveFile) {
  TempDir t;
  std::ofstream(t / "f") << "x";
  EXPECT_TRUE(kx::RemoveFile(kx::Utf8ToWide(t / "f")));
  EXPECT_FALSE(std::filesystem::exists(t / "f"));
  EXPECT_TRUE(kx::RemoveFile(kx::Utf8ToWide(t / "f")));  // already gone
  EXPECT_TRUE(kx::RemoveFile(kx::Utf8ToWide(t / "no/such/folder/f")));
  ASSERT_EQ(mkdir((t / "d").c_str(), 0755), 0);
  EXPECT_FALSE(kx::RemoveFile(kx::Utf8ToWide(t / "d")));

  // A folder the caller may not write to (root may write anywhere, so the
  // attempt runs in a child that gives up root).
  std::ofstream(t / "d/kept") << "x";
  // mkdtemp made the scratch folder 0700. Opening it to 0755 lets the unprivileged child reach
  // d/kept, while d, owned by the parent's user and mode 0755, still forbids the child to unlink
  // anything in it.
  ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  auto removed = RunInChild([&] {
    if (!kx::test::DropTo(kx::test::kUnknownUid, kx::test::kUnknownUid)) {
      return std::string("drop");
    }
    return std::string(kx::RemoveFile(kx::Utf8ToWide(t / "d/kept")) ? "true" : "false");
  });
  // If DropTo is refused, the child returns "drop"; if the child dies, the result is nullopt. Both
  // fail this equality, so a refusal can never pass as a correct "false".
  EXPECT_EQ(removed, "false");
  EXPECT_TRUE(std::filesystem::exists(t / "d/kept"));
}

TEST(HostInfoTest, HostName) {
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_FALSE(kx::HostName().empty());
  EXPECT_EQ(kx::HostName(), u.nodename);
}

TEST(HostInfoTest, ExePathAndFolder) {
  const std::wstring exe = kx::ExePath();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe[0], L'/');
  EXPECT_TRUE(std::filesystem::equivalent(kx::WideToUtf8(exe), "/proc/self/exe"));
  const std::wstring dir = kx::ExeDir();
  // ExeDir must be a prefix of ExePath followed directly by a slash, so it carries no trailing
  // slash of its own.
  EXPECT_EQ(exe.substr(0, dir.size() + 1), dir + L"/");

  struct Case {
    const wchar_t* path;
    const wchar_t* dir;
  };
  // ExeDirOf removes the last path component. A file at the root folder, a bare name and empty
  // text all give empty text, never "/". Non-ASCII names must pass through unchanged.
  const Case cases[] = {
      {L"/usr/bin/tool", L"/usr/bin"},
      {L"/tool", L""},  // at the root folder
      {L"tool", L""},
      {L"", L""},
      {L"/opt/\u00e9t\u00e9/gate", L"/opt/\u00e9t\u00e9"},
  };
  for (const Case& c : cases) EXPECT_EQ(kx::ExeDirOf(c.path), c.dir) << kx::WideToUtf8(c.path);
}

TEST(HostInfoTest, OsPrettyNameFromOsRelease) {
  TempDir t;
  struct Case {
    const char* name;
    std::string content;
    std::string pretty;
  };
  // Only the first PRETTY_NAME line that starts at column 0 counts. A single matching pair of
  // double or single quotes is stripped, while a lone quote is kept as it is. A final line without
  // a newline is still read.
  const Case cases[] = {
      {"double quotes", "NAME=\"X\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"single quotes", "PRETTY_NAME='Alpine Linux v3.19'\n", "Alpine Linux v3.19"},
      {"unquoted", "PRETTY_NAME=Arch Linux\nID=arch\n", "Arch Linux"},
      {"nothing after =", "PRETTY_NAME=\n", ""},
      {"a lone quote", "PRETTY_NAME=\"\n", "\""},
      {"empty quotes", "PRETTY_NAME=\"\"\n", ""},
      {"first line wins", "PRETTY_NAME=one\nPRETTY_NAME=two\n", "one"},
      {"last line without newline", "ID=x\nPRETTY_NAME=\"Last\"", "Last"},
      {"key must start the line", " PRETTY_NAME=x\nXPRETTY_NAME=y\n", KernelName()},
      {"no such line", "NAME=Foo\n", KernelName()},
      {"empty file", "", KernelName()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Truncating the file on each case keeps a shorter content from leaving the tail of the
    // previous case behind.
    std::ofstream(t / "os-release", std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(kx::OsPrettyNameFrom(t / "os-release"), c.pretty);
  }
  EXPECT_EQ(kx::OsPrettyNameFrom(t / "missing"), KernelName());
  EXPECT_FALSE(kx::OsPrettyName().empty());
}

// When the environment variable holds a path, GateDataDir returns it and creates only its last
// level, with mode 0700. Empty or unset falls back to the fixed default path. Root is dropped in
// those two cases so the default folder is not created on the test machine.
TEST(HostInfoTest, GateDataDir) {
  TempDir t;
  auto inChild = [](Env value, bool dropRoot) {
    return RunInChild([=] {
      SetEnv("KESTRIX_GATE_DIR", value);
      // Without root the default folder is not made on this machine.
      if (dropRoot && !kx::test::DropTo(kx::test::kUnknownUid, kx::test::kUnknownUid)) {
        return std::string("drop");
      }
      return kx::WideToUtf8(kx::GateDataDir());
    });
  };
  // The first call creates the folder; the next call checks that an existing folder is accepted.
  EXPECT_EQ(inChild(t / "gate", false), t / "gate");
  EXPECT_TRUE(IsPrivateDir(t / "gate"));
  // An existing folder is fine.
  EXPECT_EQ(inChild(t / "gate", false), t / "gate");
  // Only one level is made, and the path is returned anyway.
  EXPECT_EQ(inChild(t / "a/b", false), t / "a/b");
  EXPECT_FALSE(std::filesystem::exists(t / "a"));
  EXPECT_EQ(inChild(std::string(""), true), "/var/lib/kestrix-gate");
  EXPECT_EQ(inChild(std::nullopt, true), "/var/lib/kestrix-gate");
}

TEST(HostInfoTest, ConfigDirFromEnvironment) {
  TempDir t;
  ASSERT_EQ(mkdir((t / "xdg").c_str(), 0755), 0);
  struct Case {
    const char* name;
    Env xdg;
    Env home;
    std::string dir;
    std::string mustNotExist;
  };
  // An absolute XDG_CONFIG_HOME gives that folder plus kestrix. A relative or empty one is ignored
  // in favour of HOME/.config/kestrix. mustNotExist names a folder that must stay uncreated:
  // either the HOME that went unused, or the missing XDG folder.
  const Case cases[] = {
      {"absolute XDG_CONFIG_HOME", t / "xdg", t / "home1", t / "xdg/kestrix", t / "home1"},
      // The XDG folder itself is never made.
      {"missing XDG_CONFIG_HOME folder", t / "none", std::nullopt, t / "none/kestrix", t / "none"},
      {"relative XDG_CONFIG_HOME ignored", std::string("rel/cfg"), t / "home2",
       t / "home2/.config/kestrix", ""},
      {"empty XDG_CONFIG_HOME ignored", std::string(""), t / "home3", t / "home3/.config/kestrix",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The home folder is created only when the expected result lies under it, so the XDG cases
    // keep theirs absent.
    if (c.home && c.dir.rfind(*c.home, 0) == 0) {
      ASSERT_EQ(mkdir(c.home->c_str(), 0755), 0);
    }
    auto got = RunInChild([&] {
      SetEnv("XDG_CONFIG_HOME", c.xdg);
      SetEnv("HOME", c.home);
      return kx::WideToUtf8(kx::ConfigDir());
    });
    EXPECT_EQ(got, c.dir);
    if (c.dir.find("/.config/") != std::string::npos) {
      // Cutting the last 8 characters ("/kestrix") leaves the .config folder, which must also have
      // been created private.
      EXPECT_TRUE(IsPrivateDir(c.dir.substr(0, c.dir.size() - 8)));
    }
    if (c.mustNotExist.empty()) {
      EXPECT_TRUE(IsPrivateDir(c.dir));
    } else {
      EXPECT_FALSE(std::filesystem::exists(c.mustNotExist));
    }
  }
}

TEST(HostInfoTest, ConfigDirFromUserDatabaseOrTmp) {
  // Without HOME the user database's home of the real user counts: nobody's
  // is /nonexistent, where nothing can be made.
  auto nobody = RunInChild([] {
    SetEnv("XDG_CONFIG_HOME", std::nullopt);
    SetEnv("HOME", std::string(""));
    // After the drop, HOME is empty and the real user is the one in the comment above, so the user
    // database supplies the home. The path is still returned even though it cannot be created.
    if (!kx::test::DropTo(65534, 65534)) return std::string("drop");
    return kx::WideToUtf8(kx::ConfigDir());
  });
  EXPECT_EQ(nobody, "/nonexistent/.config/kestrix");

  // With no entry either, /tmp: given a private /tmp so the machine's own
  // is left alone.
  auto unknown = RunInChild([] {
    // Making / recursively private keeps the tmpfs over /tmp from spreading outside this child.
    // Without the privilege to do so, the child reports a skip instead of touching the shared
    // /tmp.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("kx-test", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
      return std::string(kSkip) + "no private mount namespace";
    }
    SetEnv("XDG_CONFIG_HOME", std::nullopt);
    SetEnv("HOME", std::nullopt);
    if (!kx::test::DropTo(kx::test::kUnknownUid, kx::test::kUnknownUid)) return std::string("drop");
    std::string dir = kx::WideToUtf8(kx::ConfigDir());
    // The suffix lets a single string carry both the returned path and whether the folder was
    // actually created with mode 0700.
    return dir + (IsPrivateDir("/tmp/.config/kestrix") ? " made" : " missing");
  });
  // A child that died returns nullopt; asserting here stops the test before the dereference below.
  ASSERT_TRUE(unknown.has_value());
  if (unknown->rfind(kSkip, 0) == 0) GTEST_SKIP() << *unknown;
  EXPECT_EQ(unknown, "/tmp/.config/kestrix made");
}

}  // namespace
