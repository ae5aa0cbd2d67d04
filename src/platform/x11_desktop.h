// Finds the X11 desktop a user is logged in to, from /proc alone: the users'
// process environments name the displays, the command lines of all
// processes name each display's X server (ordinary or virtual).
//
// Only processes whose files the caller may read are seen; files that
// vanish while scanning make their process invisible, never an error.
// Thread safety: no state; callable from any thread; blocks for the scans.
#pragma once

#include <cstdint>
#include <string>

#include "platform/user_db.h"

namespace kx {

struct X11Session {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string user;
  std::string home;
  std::string display;  // ":N", no screen part
  std::string xauthority;
  std::string xdgRuntimeDir;
  std::string dbusSessionBusAddress;
  bool virtualServer = false;
};

// Chooses the desktop: the one named by `wanted` exactly (":0", never
// ":0.0"), or with `wanted` empty the first display (byte-wise order) whose
// X server is not virtual, else the first display. On success fills session
// and returns true; on failure sets error (replacing it) and leaves session
// untouched.
bool FindX11Desktop(const std::string& wanted, X11Session& session, std::string& error);

// The same over the /proc tree at procRoot with the given user look-up.
bool FindX11DesktopIn(const std::string& procRoot, const UserLookup& lookup,
                      const std::string& wanted, X11Session& session, std::string& error);

}  // namespace kx
