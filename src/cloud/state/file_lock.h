// An exclusive lock file of the state directory ("state.lock" guards
// state.json and orgs.json, "users.lock" guards users.json), held for the
// object's lifetime. The lock is a non-blocking flock, so it is never
// waited for and takes no part in the program's lock order.
//
// Each object opens the file anew, so two objects on one file exclude each
// other even inside one process. Lock files are empty, mode 0600, created
// on first use and never removed. One object is used by one thread.
#pragma once

#include <string>
#include <string_view>

namespace kx::cloud {

// The lock file names; every taker of one lock must use the same name.
inline constexpr const char* kStateLockName = "state.lock";
inline constexpr const char* kUsersLockName = "users.lock";

class FileLock {
 public:
  // dir joined with name (UTF-8). Read-only for callers.
  std::string path;
  // The open, locked descriptor; -1 while no lock is held. Owned.
  int fd = -1;

  // Names the lock file; nothing is opened. The directory must exist by the
  // time acquire() is called.
  FileLock(std::string_view dir, std::string_view name);
  // Releases the lock (closes fd) when held.
  ~FileLock();

  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Takes the lock without waiting; call once. False with
  // "cannot open <path>: <strerror>" when the file cannot be opened, or
  // "the state is locked by another process (<path>)" when another holder
  // has it (or flock fails otherwise); the object then stays unlocked.
  bool acquire(std::string& err);
};

}  // namespace kx::cloud
