/*
 * Looks up a uid with getpwuid_r, growing the buffer as needed, and copies the gid, name and home
 * into a UserEntry.
 */
#include "platform/user_db.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kx {

namespace {

constexpr size_t kPasswdBufferStart = 1024;
// An entry longer than this is not a real one; stop growing the buffer.
constexpr size_t kPasswdBufferMax = 1 << 20;

}  // namespace

bool LookupUser(uint32_t uid, UserEntry& out) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = hint > 0 ? static_cast<size_t>(hint) : kPasswdBufferStart;
  std::vector<char> buffer(size);
  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    int rc = getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE doubles the buffer. From the 1024-byte start, ten doublings reach the 1 MiB cap,
    // after which ERANGE makes the look-up fail.
    if (rc == ERANGE && buffer.size() < kPasswdBufferMax) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return false;
    break;
  }
  out.gid = static_cast<uint32_t>(entry.pw_gid);
  out.user = entry.pw_name ? entry.pw_name : "";
  out.home = entry.pw_dir ? entry.pw_dir : "";
  return true;
}

}  // namespace kx
