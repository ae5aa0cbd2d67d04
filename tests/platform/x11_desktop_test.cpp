#include "platform/x11_desktop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/child_support.h"
#include "platform/proc_files.h"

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

namespace {

// A child process killed and reaped when the test ends, however it ends.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

std::vector<char*> Pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (std::string& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts program with argv and env (prepared before fork, so the child only
// calls async-signal-safe functions), optionally as uid with stdin from fd.
pid_t Spawn(const char* program, std::vector<std::string> argv, std::vector<std::string> env,
            uid_t uid, int stdinFd) {
  std::vector<char*> a = Pointers(argv), e = Pointers(env);
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (stdinFd >= 0) dup2(stdinFd, STDIN_FILENO);
  if (uid != 0 && !kx::test::DropTo(uid, uid)) _exit(126);
  execve(program, a.data(), e.data());
  _exit(127);
}

TEST(X11DesktopSmokeTest, FindsADesktopOnTheRealProc) {
  constexpr uid_t kUid = 47999;
  constexpr char kDisplay[] = ":97";
  const std::string sleepPath = "/bin/sleep", catPath = "/bin/cat";
  ASSERT_EQ(access(sleepPath.c_str(), X_OK), 0);
  ASSERT_EQ(access(catPath.c_str(), X_OK), 0);

  // The stand-in server: cat under an X server's name, reading a pipe this
  // test holds open, with the display among its arguments.
  int hold[2];
  ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
  Child server(Spawn(catPath.c_str(), {"/usr/bin/Xvnc", "-", kDisplay}, {}, 0, hold[0]));
  close(hold[0]);
  Child user(Spawn(sleepPath.c_str(), {"sleep", "600"},
                   {std::string("DISPLAY=") + kDisplay + ".0", "XAUTHORITY=/tmp/kx-smoke/xauth",
                    "XDG_SESSION_TYPE=x11"},
                   kUid, -1));
  ASSERT_GT(server.pid(), 0);
  ASSERT_GT(user.pid(), 0);

  const kx::UserLookup lookup = [&](uint32_t uid, kx::UserEntry& out) {
    if (uid != kUid) return false;
    out = {kUid, "kxsmoke", "/home/kxsmoke"};
    return true;
  };
  kx::X11Session s;
  std::string error;
  bool found = false;
  // Both children must have reached execve before /proc shows them.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    found = kx::FindX11DesktopIn("/proc", lookup, kDisplay, s, error) && s.virtualServer;
    if (found) break;
    usleep(20000);
  }
  close(hold[1]);
  if (!found && kx::ReadProcEnviron(std::to_string(user.pid())).empty()) {
    GTEST_SKIP() << "this process may not read another user's /proc environ";
  }
  ASSERT_TRUE(found) << error;
  EXPECT_EQ(s.uid, kUid);
  EXPECT_EQ(s.gid, kUid);
  EXPECT_EQ(s.user, "kxsmoke");
  EXPECT_EQ(s.display, kDisplay);
  EXPECT_EQ(s.xauthority, "/tmp/kx-smoke/xauth");
  EXPECT_EQ(s.xdgRuntimeDir, "/run/user/47999");
  EXPECT_EQ(s.dbusSessionBusAddress, "");
}

}  // namespace
