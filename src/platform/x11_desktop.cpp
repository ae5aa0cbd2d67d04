/*
 * Finds the logged-in X11 desktop by scanning /proc twice. The first pass groups processes of
 * ordinary users by their DISPLAY into a table of sessions, filling in XAUTHORITY, XDG_RUNTIME_DIR
 * and the session bus address from their environments. The second pass checks, for each display,
 * whether its server process looks virtual. The caller's wanted display is then picked by exact
 * name; otherwise the first display in name order is taken, replaced by the first non-virtual one
 * when it is virtual.
 */
#include "platform/x11_desktop.h"

#include <dirent.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/proc_files.h"

namespace kx {

namespace {

// Desktop users: ordinary accounts, without the overflow id "nobody".
constexpr uint32_t kFirstUserUid = 1000;
constexpr uint32_t kNobodyUid = 65534;

constexpr char kErrNoProc[] = "cannot list /proc";
constexpr char kErrWayland[] =
    "the desktop runs on Wayland; Velo Stream on Linux captures X11 - log in with an "
    "\"Xorg\" session, or set streamDisplay";
constexpr char kErrNobody[] = "nobody is logged in to a graphical (X11) desktop on this machine";

// Program names that mark an X server; "/X" catches a plain /usr/bin/X.
constexpr std::string_view kServerMarks[] = {"Xorg", "Xvnc", "Xvfb", "/X"};

using SessionTable = std::map<std::string, X11Session>;
using DirHandle = std::unique_ptr<DIR, int (*)(DIR*)>;

DirHandle OpenDir(const std::string& path) { return DirHandle(opendir(path.c_str()), closedir); }

bool IsProcessEntry(const char* name) {
  if (*name == '\0') return false;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

const std::string* Find(const std::map<std::string, std::string>& env, const char* name) {
  auto it = env.find(name);
  return it == env.end() ? nullptr : &it->second;
}

void TakeIfEmpty(std::string& field, const std::map<std::string, std::string>& env,
                 const char* name) {
  if (!field.empty()) return;
  if (const std::string* v = Find(env, name)) field = *v;
}

// Pass 1: one process's environment adds to or fills in the session of its
// display.
void AddProcess(const std::string& procRoot, const std::string& pid, const UserLookup& lookup,
                SessionTable& table, bool& sawWayland) {
  struct stat st {};
  // The owner of the /proc entry is taken as the process's user; an entry gone since the listing
  // is skipped.
  if (stat((procRoot + "/" + pid).c_str(), &st) != 0) return;
  const uint32_t uid = static_cast<uint32_t>(st.st_uid);
  if (uid < kFirstUserUid || uid == kNobodyUid) return;

  const auto env = ReadProcEnviron(pid, procRoot);
  const std::string* type = Find(env, "XDG_SESSION_TYPE");
  // A Wayland process only sets the flag used for the error text; it adds no session.
  if (type && *type == "wayland") {
    sawWayland = true;
    return;
  }
  const std::string* display = Find(env, "DISPLAY");
  if (!display || display->empty() || (*display)[0] != ':') return;
  // The screen part is cut off, so ":0.1" and ":0" share one session named ":0".
  const std::string name = display->substr(0, display->find('.'));

  X11Session& session = table[name];
  if (session.display.empty()) {
    // The first process seen with a display decides whose desktop it is.
    UserEntry entry;
    if (!lookup || !lookup(uid, entry)) {
      // table[name] inserted an empty session; erasing it means a failed look-up leaves no entry.
      table.erase(name);
      return;
    }
    session.display = name;
    session.uid = uid;
    session.user = entry.user;
    session.gid = entry.gid;
    session.home = entry.home;
  }
  // Processes of another user on the same display add nothing.
  if (uid != session.uid) return;
  TakeIfEmpty(session.xauthority, env, "XAUTHORITY");
  TakeIfEmpty(session.xdgRuntimeDir, env, "XDG_RUNTIME_DIR");
  TakeIfEmpty(session.dbusSessionBusAddress, env, "DBUS_SESSION_BUS_ADDRESS");
}

bool LooksLikeServerOf(const std::vector<std::string>& args, const std::string& display) {
  if (args.empty()) return false;
  bool namesDisplay = false;
  // Some argument must equal the display exactly, such as ":1" in "Xvnc :1".
  for (const std::string& a : args) namesDisplay = namesDisplay || a == display;
  if (!namesDisplay) return false;
  for (std::string_view mark : kServerMarks) {
    if (Contains(args[0], mark)) return true;
  }
  return false;
}

// Pass 2: the first process that looks like the display's X server tells
// whether it is virtual (a VNC server or one started for a remote login).
bool ServerIsVirtual(const std::string& procRoot, const std::string& display) {
  DirHandle dir = OpenDir(procRoot);
  if (!dir) return false;
  while (const dirent* e = readdir(dir.get())) {
    if (!IsProcessEntry(e->d_name)) continue;
    const auto args = ReadNulSeparated(procRoot + "/" + e->d_name + "/cmdline");
    if (!LooksLikeServerOf(args, display)) continue;
    if (Contains(args[0], "Xvnc")) return true;
    for (const std::string& a : args) {
      if (Contains(a, "xrdp")) return true;
    }
    return false;
  }
  return false;
}

}  // namespace

bool FindX11DesktopIn(const std::string& procRoot, const UserLookup& lookup,
                      const std::string& wanted, X11Session& session, std::string& error) {
  SessionTable table;
  bool sawWayland = false;
  {
    // The scope closes the listing before pass 2 opens /proc again for each display.
    DirHandle dir = OpenDir(procRoot);
    if (!dir) {
      error = kErrNoProc;
      return false;
    }
    while (const dirent* e = readdir(dir.get())) {
      if (IsProcessEntry(e->d_name)) AddProcess(procRoot, e->d_name, lookup, table, sawWayland);
    }
  }

  const std::string wantedError =
      "nobody is logged in to display " + wanted + " (streamDisplay in gate.json)";
  if (table.empty()) {
    if (!wanted.empty()) error = wantedError;
    else error = sawWayland ? kErrWayland : kErrNobody;
    return false;
  }

  for (auto& [name, s] : table) {
    s.virtualServer = ServerIsVirtual(procRoot, name);
    // Defaults fill only what no process of the user supplied.
    if (s.xauthority.empty()) s.xauthority = s.home + "/.Xauthority";
    if (s.xdgRuntimeDir.empty()) s.xdgRuntimeDir = "/run/user/" + std::to_string(s.uid);
  }

  if (!wanted.empty()) {
    // The wanted name must match the trimmed key, so ":0.0" is not found.
    auto it = table.find(wanted);
    if (it == table.end()) {
      error = wantedError;
      return false;
    }
    session = it->second;
    return true;
  }
  // The map is ordered by name, so with {":0" virtual, ":1" real}, ":1" is chosen. When the first
  // is real, or all are virtual, the first stays.
  const X11Session* chosen = &table.begin()->second;
  for (const auto& [name, s] : table) {
    if (chosen->virtualServer && !s.virtualServer) {
      chosen = &s;
      break;
    }
  }
  session = *chosen;
  return true;
}

// Runs the same search over the real /proc with the system user look-up.
bool FindX11Desktop(const std::string& wanted, X11Session& session, std::string& error) {
  return FindX11DesktopIn(kProcRoot, LookupUser, wanted, session, error);
}

}  // namespace kx
