#include "platform/x11_desktop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/child_support.h"

namespace {

using Strings = std::vector<std::string>;

constexpr char kErrWayland[] =
    "the desktop runs on Wayland; Velo Stream on Linux captures X11 - log in with an "
    "\"Xorg\" session, or set streamDisplay";
constexpr char kErrNobody[] = "nobody is logged in to a graphical (X11) desktop on this machine";

std::string Joined(const Strings& items) {
  std::string out;
  for (const std::string& s : items) {
    out += s;
    out.push_back('\0');
  }
  return out;
}

// A fake /proc: one folder per process, owned by the process's uid, with
// its environ and cmdline.
class ProcTree {
 public:
  void add(int pid, uid_t uid, const Strings& env, const Strings& cmdline = {"bash"}) {
    const std::string dir = dir_ / std::to_string(pid);
    ASSERT_EQ(mkdir(dir.c_str(), 0555 | S_IWUSR), 0);
    std::ofstream(dir + "/environ", std::ios::binary) << Joined(env);
    std::ofstream(dir + "/cmdline", std::ios::binary) << Joined(cmdline);
    ASSERT_EQ(chown(dir.c_str(), uid, uid), 0);
  }
  // A process owned by root that is an X server with these arguments.
  void server(int pid, const Strings& cmdline) { add(pid, 0, {}, cmdline); }
  const std::string& root() const { return dir_.path(); }

 private:
  kx::test::TempDir dir_;
};

// Users known to the fake user database.
bool Lookup(uint32_t uid, kx::UserEntry& out) {
  static const std::map<uint32_t, kx::UserEntry> users = {
      {1000, {1000, "ann", "/home/ann"}},
      {1001, {1001, "bob", "/home/bob"}},
      {0, {0, "root", "/root"}},
      {999, {999, "svc", "/var/svc"}},
      {65534, {65534, "nobody", "/nonexistent"}},
  };
  auto it = users.find(uid);
  if (it == users.end()) return false;
  out = it->second;
  return true;
}

struct Found {
  bool ok = false;
  kx::X11Session session;
  std::string error;
};

Found Find(const ProcTree& tree, const std::string& wanted = "") {
  Found f;
  f.session.user = "untouched";
  f.error = "stale";
  f.ok = kx::FindX11DesktopIn(tree.root(), Lookup, wanted, f.session, f.error);
  return f;
}

TEST(X11DesktopTest, SessionTakesUserDatabaseFieldsAndEnvironment) {
  ProcTree t;
  t.add(100, 1000,
        {"DISPLAY=:0.0", "XAUTHORITY=/run/user/1000/gdm/Xauthority",
         "XDG_RUNTIME_DIR=/run/user/1000", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/bus"});
  t.server(10, {"/usr/lib/xorg/Xorg", "vt2", ":0", "-nolisten", "tcp"});
  Found f = Find(t);
  ASSERT_TRUE(f.ok) << f.error;
  EXPECT_EQ(f.session.display, ":0");
  EXPECT_EQ(f.session.uid, 1000u);
  EXPECT_EQ(f.session.gid, 1000u);
  EXPECT_EQ(f.session.user, "ann");
  EXPECT_EQ(f.session.home, "/home/ann");
  EXPECT_EQ(f.session.xauthority, "/run/user/1000/gdm/Xauthority");
  EXPECT_EQ(f.session.xdgRuntimeDir, "/run/user/1000");
  EXPECT_EQ(f.session.dbusSessionBusAddress, "unix:path=/run/bus");
  EXPECT_FALSE(f.session.virtualServer);
  EXPECT_EQ(f.error, "stale");
}

TEST(X11DesktopTest, MissingVariablesGetDefaultsAndAreFilledFromLaterProcesses) {
  ProcTree t;
  // Two processes of the same user on :0 and :0.0 make one session; the
  // bus address comes from whichever process carries it.
  t.add(100, 1001, {"DISPLAY=:0"});
  t.add(101, 1001, {"DISPLAY=:0.0", "DBUS_SESSION_BUS_ADDRESS=unix:abstract=x"});
  Found f = Find(t);
  ASSERT_TRUE(f.ok) << f.error;
  EXPECT_EQ(f.session.display, ":0");
  EXPECT_EQ(f.session.xauthority, "/home/bob/.Xauthority");
  EXPECT_EQ(f.session.xdgRuntimeDir, "/run/user/1001");
  EXPECT_EQ(f.session.dbusSessionBusAddress, "unix:abstract=x");
  // No X server process for the display: still offered, not virtual.
  EXPECT_FALSE(f.session.virtualServer);
}

TEST(X11DesktopTest, ProcessesThatMakeNoSession) {
  struct Case {
    const char* name;
    uid_t uid;
    Strings env;
  };
  const Case cases[] = {
      {"root", 0, {"DISPLAY=:0"}},
      {"system account", 999, {"DISPLAY=:0"}},
      {"nobody", 65534, {"DISPLAY=:0"}},
      {"no user database entry", 4242, {"DISPLAY=:0"}},
      {"forwarded display", 1000, {"DISPLAY=localhost:10.0"}},
      {"empty display", 1000, {"DISPLAY="}},
      {"no display", 1000, {"HOME=/home/ann"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcTree t;
    t.add(100, c.uid, c.env);
    Found f = Find(t);
    EXPECT_FALSE(f.ok);
    EXPECT_EQ(f.error, kErrNobody);
    EXPECT_EQ(f.session.user, "untouched");
  }
}

TEST(X11DesktopTest, WaylandLogins) {
  ProcTree t;
  // A Wayland process is skipped even though it carries DISPLAY (XWayland).
  t.add(100, 1000, {"XDG_SESSION_TYPE=wayland", "DISPLAY=:0"});
  Found f = Find(t);
  EXPECT_FALSE(f.ok);
  EXPECT_EQ(f.error, kErrWayland);
  EXPECT_EQ(std::string(kErrWayland).size(), 116u);

  f = Find(t, ":0");
  EXPECT_FALSE(f.ok);
  EXPECT_EQ(f.error, "nobody is logged in to display :0 (streamDisplay in gate.json)");

  // An X11 login beside it wins.
  t.add(200, 1001, {"XDG_SESSION_TYPE=x11", "DISPLAY=:1"});
  f = Find(t);
  ASSERT_TRUE(f.ok) << f.error;
  EXPECT_EQ(f.session.display, ":1");
}

TEST(X11DesktopTest, UserIsTheFirstKnownOwnerAndOthersChangeNothing) {
  ProcTree t;
  // uid 4242 has no user database entry, so it can neither own :0 nor
  // lend it variables, whatever order the folder lists them in.
  t.add(100, 4242, {"DISPLAY=:0", "XAUTHORITY=/tmp/stranger"});
  t.add(101, 1000, {"DISPLAY=:0"});
  Found f = Find(t);
  ASSERT_TRUE(f.ok) << f.error;
  EXPECT_EQ(f.session.user, "ann");
  EXPECT_EQ(f.session.xauthority, "/home/ann/.Xauthority");
}

TEST(X11DesktopTest, ServerKindAndChoice) {
  struct Server {
    int pid;
    Strings cmdline;
  };
  struct Case {
    const char* name;
    std::vector<Server> servers;
    std::string chosen;  // without a wanted display; :1 never has a virtual server
    bool zeroVirtual;
  };
  const Case cases[] = {
      {"Xvnc on :0, Xorg on :1", {{10, {"/usr/bin/Xvnc", ":0"}}, {11, {"/usr/lib/Xorg", ":1"}}},
       ":1", true},
      {"both virtual",
       {{10, {"/usr/bin/Xvnc", ":0"}}, {11, {"/usr/bin/Xorg", ":1", "-config", "xrdp/xorg.conf"}}},
       ":0", true},
      {"xrdp argument marks Xorg virtual",
       {{10, {"/usr/lib/xorg/Xorg", ":0", "-config", "/etc/xrdp/xorg.conf"}}}, ":1", true},
      {"plain /usr/bin/X is a server", {{10, {"/usr/bin/X", ":0", "-auth", "/var/xrdp"}}}, ":1",
       true},
      {"Xvfb is not virtual", {{10, {"/usr/bin/Xvfb", ":0"}}}, ":0", false},
      // Only an exact argument names the display, only the program marks a
      // server, and "/X" is case-sensitive.
      {"display with screen part is no match", {{10, {"/usr/bin/Xvnc", ":0.0"}}}, ":0", false},
      {"marker in an argument only", {{10, {"/usr/bin/vncwrap", "Xvnc", ":0"}}}, ":0", false},
      {"lower-case x", {{10, {"/usr/bin/xvnc", ":0"}}}, ":0", false},
      {"empty command line", {{10, {}}}, ":0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcTree t;
    t.add(100, 1000, {"DISPLAY=:0"});
    t.add(101, 1001, {"DISPLAY=:1"});
    for (const Server& s : c.servers) t.server(s.pid, s.cmdline);
    Found f = Find(t);
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.session.display, c.chosen);
    f = Find(t, ":0");
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.session.display, ":0");
    EXPECT_EQ(f.session.user, "ann");
    EXPECT_EQ(f.session.virtualServer, c.zeroVirtual);
  }
}

TEST(X11DesktopTest, TableOrderIsByteWise) {
  ProcTree t;
  t.add(100, 1000, {"DISPLAY=:2"});
  t.add(101, 1000, {"DISPLAY=:10"});
  Found f = Find(t);
  ASSERT_TRUE(f.ok) << f.error;
  EXPECT_EQ(f.session.display, ":10");
}

TEST(X11DesktopTest, WantedDisplayMustMatchExactly) {
  ProcTree t;
  t.add(100, 1000, {"DISPLAY=:0"});
  for (const char* wanted : {":0.0", ":1", "0"}) {
    SCOPED_TRACE(wanted);
    Found f = Find(t, wanted);
    EXPECT_FALSE(f.ok);
    EXPECT_EQ(f.error, std::string("nobody is logged in to display ") + wanted +
                           " (streamDisplay in gate.json)");
    EXPECT_EQ(f.session.user, "untouched");
  }
}

TEST(X11DesktopTest, UnlistableProcAndStrayEntries) {
  kx::X11Session s;
  std::string error;
  EXPECT_FALSE(kx::FindX11DesktopIn("/nonexistent/proc", Lookup, "", s, error));
  EXPECT_EQ(error, "cannot list /proc");

  ProcTree t;
  t.add(100, 1000, {"DISPLAY=:0"});
  // Entries that are not processes, and a process whose files are gone.
  ASSERT_EQ(mkdir((t.root() + "/self").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((t.root() + "/12a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((t.root() + "/300").c_str(), 0755), 0);
  ASSERT_EQ(chown((t.root() + "/300").c_str(), 1001, 1001), 0);
  Found f = Find(t);
  ASSERT_TRUE(f.ok) << f.error;
  EXPECT_EQ(f.session.user, "ann");
}

}  // namespace
