/*
 * Tests FileLock in a scratch directory supplied by StateDirTest. acquire either holds the named
 * lock file and sets fd, or fails, writes a message to err and leaves fd at -1. The cases cover a
 * second holder in the same process, a holder in a forked child, a directory that does not exist,
 * and the path, size and mode of the lock file.
 */
#include "cloud/state/file_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "cloud/state/test_dir.h"

namespace kx::cloud {
namespace {

namespace fs = std::filesystem;
using testing::StateDirTest;

class FileLockTest : public StateDirTest {};

// Each of the two names is checked in turn, because the refusal message carries the lock's own
// path. Calling reset destroys the first holder and ends its hold, so a third lock on the same
// name then succeeds.
TEST_F(FileLockTest, SecondHolderInTheSameProcessIsRefusedUntilTheFirstEnds) {
  for (const char* name : {"state.lock", "users.lock"}) {
    std::string err;
    auto first = std::make_unique<FileLock>(dir_, name);
    ASSERT_TRUE(first->acquire(err)) << err;
    EXPECT_GE(first->fd, 0);

    FileLock second(dir_, name);
    EXPECT_FALSE(second.acquire(err));
    EXPECT_EQ(err, "the state is locked by another process (" + P(name) + ")");
    EXPECT_EQ(second.fd, -1);

    first.reset();
    FileLock third(dir_, name);
    EXPECT_TRUE(third.acquire(err)) << err;
  }
}

TEST_F(FileLockTest, LockHeldByAnotherProcessIsRefused) {
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  // The child takes the lock and reports 'y' or 'n' over toParent, then blocks on toChild. This
  // keeps the lock held until the parent has made its refused attempt.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string err;
    FileLock held(dir_, "state.lock");
    const char ok = held.acquire(err) ? 'y' : 'n';
    (void)!write(toParent[1], &ok, 1);
    char go;
    (void)!read(toChild[0], &go, 1);  // hold until the parent has tried
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(toParent[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  std::string err;
  FileLock mine(dir_, "state.lock");
  EXPECT_FALSE(mine.acquire(err));
  EXPECT_EQ(err, "the state is locked by another process (" + P("state.lock") + ")");

  (void)!write(toChild[1], "g", 1);
  int status = 0;
  // Waiting for the child to exit ensures its hold has ended before after tries to acquire.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  FileLock after(dir_, "state.lock");
  EXPECT_TRUE(after.acquire(err)) << err;
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);
}

TEST_F(FileLockTest, MissingDirectoryFailsToOpen) {
  FileLock lock(P("absent"), "state.lock");
  std::string err;
  EXPECT_FALSE(lock.acquire(err));
  EXPECT_EQ(err, "cannot open " + P("absent/state.lock") + ": No such file or directory");
  EXPECT_EQ(lock.fd, -1);
}

TEST_F(FileLockTest, LockFileIsPrivateEmptyAndStaysAfterRelease) {
  {
    FileLock lock(dir_ + "/", "/state.lock");  // one slash between the parts
    EXPECT_EQ(lock.path, P("state.lock"));
    std::string err;
    ASSERT_TRUE(lock.acquire(err)) << err;
  }
  // The file is checked after the lock's scope has closed: it remains, it is empty, and only its
  // owner can read or write it.
  ASSERT_TRUE(fs::exists(P("state.lock")));
  EXPECT_EQ(fs::file_size(P("state.lock")), 0u);
  EXPECT_EQ(Mode(P("state.lock")), fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace kx::cloud
