/*
 * Tests where DefaultIncomingDir points: the download entry in the user-dirs file under
 * $HOME/.config, with "$HOME" replaced, if that folder exists; otherwise Downloads if it exists;
 * otherwise home itself; in each case with a fixed subfolder added. DefaultOutboxDir is always
 * that result plus Outbox. ScopedEnv sets HOME and XDG_CONFIG_HOME for each test and restores them
 * afterwards. A second test clears HOME to check that the user database's home directory is used
 * instead.
 */
#include "stream/files/download_dirs.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "file_transfer_harness.h"

namespace kx::stream {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteBytes;

// Sets an environment variable for the test's lifetime.
class ScopedEnv {
 public:
  // The old value is saved before the change so the destructor can put it back, or unset the
  // variable if it was not set; a nullopt value unsets the variable.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Holds the caller's pointer, not a copy, so the name must outlive the object; the tests pass
  // string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Before each case every folder that any case creates is removed, along with the user-dirs file,
// so one case cannot leak into the next. The commented-line case shows that the first line
// mentioning the variable wins even when it starts with "#".
TEST(DefaultIncomingDir, Table) {
  TempDir home;
  const fs::path userDirs = home / ".config/user-dirs.dirs";
  // A real folder, named relative to the current one: it resolves, so only
  // the rule against relative values keeps it out.
  const std::string relative = fs::relative(home / "rel").string();
  const struct {
    const char* why;
    std::string userDirsText;  // empty: no file
    std::vector<std::string> folders;
    fs::path expect;
  } cases[] = {
      {"$HOME prefix replaced", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n", {"Fetched", "Downloads"},
       home / "Fetched/Kestrix"},
      {"absolute value", "XDG_DOWNLOAD_DIR=\"" + (home / "abs").string() + "\"\n", {"abs"}, home / "abs/Kestrix"},
      {"named folder missing: Downloads", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n", {"Downloads"},
       home / "Downloads/Kestrix"},
      {"missing and no Downloads: home", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n", {}, home / "Kestrix"},
      {"relative value ignored", "XDG_DOWNLOAD_DIR=\"" + relative + "\"\n", {"rel"}, home / "Kestrix"},
      {"a commented line is not told apart", "# XDG_DOWNLOAD_DIR=\"$HOME/Old\"\nXDG_DOWNLOAD_DIR=\"$HOME/New\"\n",
       {"Old", "New"}, home / "Old/Kestrix"},
      {"no file: Downloads", "", {"Downloads"}, home / "Downloads/Kestrix"},
      {"XDG_CONFIG_HOME ignored", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n", {"Fetched"}, home / "Fetched/Kestrix"},
  };
  // XDG_CONFIG_HOME points to a file naming /tmp, and every expected path stays under home, so the
  // variable is not consulted.
  ScopedEnv homeEnv("HOME", home.path().string());
  TempDir otherConfig;
  WriteBytes(otherConfig / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/tmp\"\n");
  ScopedEnv configEnv("XDG_CONFIG_HOME", otherConfig.path().string());
  for (const auto& c : cases) {
    for (const char* f : {"Fetched", "Downloads", "abs", "rel", "Old", "New"}) fs::remove_all(home / f);
    fs::remove(userDirs);
    if (!c.userDirsText.empty()) WriteBytes(userDirs, c.userDirsText);
    for (const std::string& f : c.folders) fs::create_directories(home / f);
    EXPECT_EQ(DefaultIncomingDir(), c.expect) << c.why;
    EXPECT_EQ(DefaultOutboxDir(), c.expect / "Outbox") << c.why;
  }
  // Neither function creates the folder it names.
  EXPECT_FALSE(fs::exists(home / "Kestrix")) << "nothing is created";
}

// Skipped when the user database has no home directory for this user; otherwise both an empty HOME
// and an unset HOME must give a path under that home.
TEST(DefaultIncomingDir, EmptyHomeUsesTheUserDatabase) {
  struct passwd* pw = getpwuid(getuid());
  if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] == '\0') GTEST_SKIP() << "no user database entry";
  const fs::path home = pw->pw_dir;
  for (std::optional<std::string> value : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv env("HOME", value);
    const fs::path got = DefaultIncomingDir();
    EXPECT_EQ(got.filename(), "Kestrix");
    // rfind with position 0 is a starts-with test.
    EXPECT_EQ(got.string().rfind(home.string(), 0), 0u) << got;
  }
}

}  // namespace
}  // namespace kx::stream
