/*
 * Holds an exclusive flock on a lock file. The constructor only builds the path; acquire opens or
 * creates the file and locks it without waiting. Closing the kept descriptor in the destructor
 * drops the lock.
 */
#include "cloud/state/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/text.h"

namespace kx::cloud {

namespace {

constexpr mode_t kLockFileMode = 0600;

}  // namespace

FileLock::FileLock(std::string_view dir, std::string_view name)
    : path(WideToUtf8(JoinPath(Utf8ToWide(dir), Utf8ToWide(name)))) {}

FileLock::~FileLock() {
  if (fd >= 0) ::close(fd);
}

bool FileLock::acquire(std::string& err) {
  // O_CLOEXEC keeps the locked descriptor out of child processes started later.
  const int f = ::open(ToFsPath(Utf8ToWide(path)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kLockFileMode);
  if (f < 0) {
    err = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  if (::flock(f, LOCK_EX | LOCK_NB) != 0) {
    err = "the state is locked by another process (" + path + ")";
    ::close(f);
    return false;
  }
  fd = f;
  return true;
}

}  // namespace kx::cloud
