// The user-database look-up shared by the platform helpers and the X11
// discovery (which takes it as a parameter, so tests can stand in for it).
//
// Thread safety: reentrant (getpwuid_r); no state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kx {

struct UserEntry {
  uint32_t gid = 0;
  std::string user;
  std::string home;
};

// Finds the user database entry of uid. False when there is none or the
// look-up fails; out is then unspecified.
using UserLookup = std::function<bool(uint32_t uid, UserEntry& out)>;

// The system's look-up (getpwuid_r).
bool LookupUser(uint32_t uid, UserEntry& out);

}  // namespace kx
