// Accepting under hostile load: the control socket's own budget, the cap on
// connections one address may hold before they are routed or linked, and
// running out of descriptors.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <functional>
#include <memory>

#include "cloud/hub/test_util.h"
#include "cloud/link/tls_hello.h"

namespace kx::cloud {
namespace {

using namespace testing;

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool StatusOk(const std::string& dir) {
  return AskControl(dir, "{\"cmd\":\"status\"}\n").rfind("{\"ok\":true,", 0) == 0;
}

TEST(HubAccept, ControlSocketAnswersWhileThePublicTableIsFull) {
  TestHub t;
  t.hub.maxConns = 4;
  t.start();
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<Client>(t.port()));
  ASSERT_TRUE(WaitFor([&] { return t.counters().accepted == 4; }));
  // A fifth public connection waits in the backlog; the operator gets in.
  Client waiting(t.port());
  EXPECT_TRUE(StatusOk(t.dir));
  EXPECT_EQ(t.counters().accepted, 4u);
  EXPECT_FALSE(waiting.closed);
  // Once a slot is free the waiting one is taken.
  held.front()->closeNow();
  EXPECT_TRUE(WaitFor([&] { return t.counters().accepted == 5; }));
}

// A silent connection on the control socket, held until destroyed.
struct ControlHold {
  explicit ControlHold(const std::string& dir) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/control.sock", dir.c_str());
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~ControlHold() { ::close(fd); }
  int fd = -1;
  bool connected = false;
};

// Past a full table a newcomer no longer waits in the listen queue for as
// long as the table stays full: after fullWaitMs it is accepted and closed,
// and one line a minute says why. The same holds for the control socket's
// own budget.
TEST(HubAccept, PastAFullTableConnectionsAreClosedNotLeftWaiting) {
  TestHub t;
  t.hub.maxConns = 2;
  t.hub.maxControlConns = 1;
  t.hub.controlLimitMs = 60000;  // the held control connection stays
  t.hub.fullWaitMs = 200;
  LogCapture log(t.dir);
  t.start();
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 2; ++i) held.push_back(std::make_unique<Client>(t.port()));
  ASSERT_TRUE(WaitFor([&] { return t.counters().accepted == 2; }));

  for (int i = 0; i < 3; ++i) {
    Client over(t.port());
    const int64_t start = NowMs();
    EXPECT_TRUE(over.waitClosed()) << "connection " << i + 3;
    EXPECT_LT(NowMs() - start, kDeadlineMs / 2) << "answered, not left until the deadline";
  }
  EXPECT_EQ(t.counters().accepted, 2u);
  EXPECT_EQ(Count(log.text(), "connection from 127.0.0.1 refused: the connection table is full (2)"), 1u)
      << log.text();

  {
    ControlHold control(t.dir);
    ASSERT_TRUE(control.connected);
    ASSERT_TRUE(WaitFor([&] { return t.hub.snapshot().connections == 3; }));
    const int64_t start = NowMs();
    EXPECT_EQ(AskControl(t.dir, "{\"cmd\":\"status\"}\n"), "");
    EXPECT_LT(NowMs() - start, kDeadlineMs / 2);
    EXPECT_EQ(Count(log.text(), "control connection refused: the control table is full (1)"), 1u);
  }
  EXPECT_TRUE(WaitFor([&] { return StatusOk(t.dir); }));

  // A slot freed is taken by the next newcomer, which stays.
  held.front()->closeNow();
  ASSERT_TRUE(WaitFor([&] { return t.hub.snapshot().connections == 1; }));
  Client again(t.port());
  ASSERT_TRUE(WaitFor([&] { return t.counters().accepted == 3; }));
  again.readSome(1, 300);
  EXPECT_FALSE(again.closed);
}

TEST(HubAccept, OneAddressHoldsOnlySoManyConnectionsNotYetRoutedOrLinked) {
  TestHub t;
  GateRecord gate = MakeGate(7);
  WriteGates(t.dir, {gate});
  t.hub.maxUnroutedPerAddress = 3;
  t.hub.handshakeLimitMs = 60000;  // nothing is closed for slowness here
  LogCapture log(t.dir);
  t.start();
  // A linked gate does not count against its address.
  LinkPeer linked(t.port(), "127.0.0.2");
  ASSERT_EQ(linked.linkAndHello(gate).get("t").asString(), "welcome");

  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<Client>(t.port(), "127.0.0.2"));
  ASSERT_TRUE(WaitFor([&] { return t.counters().accepted == 4; }));
  for (int i = 0; i < 2; ++i) {
    Client over(t.port(), "127.0.0.2");
    EXPECT_TRUE(over.waitClosed()) << "connection " << i + 4 << " from the address";
  }
  const std::string refused =
      "connection from 127.0.0.2 refused: 3 connections from this address wait to be routed or linked";
  EXPECT_EQ(Count(log.text(), refused), 1u) << "logged once a minute per address";
  // Another address is not affected, and the refused ones are not counted.
  Client other(t.port(), "127.0.0.3");
  EXPECT_TRUE(WaitFor([&] { return t.counters().accepted == 5; }));
  EXPECT_FALSE(other.closed);
  for (auto& c : held) EXPECT_FALSE(c->closed);

  // A slot freed is a slot for the address again.
  held.front()->closeNow();
  ASSERT_TRUE(WaitFor([&] { return t.hub.snapshot().connections == 4; }));
  Client again(t.port(), "127.0.0.2");
  EXPECT_TRUE(WaitFor([&] { return t.counters().accepted == 6; }));
  EXPECT_FALSE(again.closed);
}

// The count of waiting connections is kept as they change kind: one routed
// by server name frees its slot at once, one closed while waiting too.
TEST(HubAccept, RoutedOrClosedConnectionsFreeTheirSlots) {
  TestHub t;
  GateRecord gate = MakeGate(8);
  WriteGates(t.dir, {gate});
  t.hub.maxUnroutedPerAddress = 2;
  t.hub.handshakeLimitMs = 60000;
  t.start();
  LinkPeer linked(t.port(), "127.0.0.5");
  ASSERT_EQ(linked.linkAndHello(gate).get("t").asString(), "welcome");

  Client routed(t.port(), "127.0.0.4");
  Client waiting(t.port(), "127.0.0.4");
  ASSERT_TRUE(WaitFor([&] { return t.counters().accepted == 3; }));
  routed.write(ClientHello(gate.id + "." + kSuffix));
  ASSERT_TRUE(WaitFor([&] { return t.counters().tlsRouted == 1; }));
  Client third(t.port(), "127.0.0.4");
  ASSERT_TRUE(WaitFor([&] { return t.counters().accepted == 4; }));
  Client fourth(t.port(), "127.0.0.4");
  EXPECT_TRUE(fourth.waitClosed()) << "two wait already";

  waiting.closeNow();
  ASSERT_TRUE(WaitFor([&] { return t.hub.snapshot().connections == 3; }));
  Client fifth(t.port(), "127.0.0.4");
  ASSERT_TRUE(WaitFor([&] { return t.counters().accepted == 5; }));
  EXPECT_FALSE(fifth.closed);
  EXPECT_FALSE(routed.closed);
}

// A hub in a child process with a descriptor limit set there before any
// thread exists, its standard error optionally piped back; stopped and
// reaped when this goes.
struct LimitedHub {
  pid_t pid = -1;
  uint16_t port = 0;
  int errFd = -1;  // the child's standard error, when asked for
  int stopFd = -1;

  bool start(const std::string& dir, rlim_t limit, bool readErrors, const std::function<void(Hub&)>& configure) {
    int portPipe[2], errPipe[2] = {-1, -1}, stopPipe[2];
    if (pipe2(portPipe, O_CLOEXEC) != 0 || pipe2(stopPipe, O_CLOEXEC) != 0) return false;
    if (readErrors && pipe2(errPipe, O_CLOEXEC) != 0) return false;
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      // Only this process's own ends stay, so that the stop pipe ends when
      // the test's end closes.
      close(portPipe[0]);
      close(stopPipe[1]);
      if (readErrors) {
        close(errPipe[0]);
        dup2(errPipe[1], 2);
      } else {
        dup2(open("/dev/null", O_WRONLY), 2);
      }
      signal(SIGPIPE, SIG_IGN);
      rlimit rl{limit, limit};
      if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(3);
      {
        Hub hub;
        configure(hub);
        HubConfig config;
        config.port = 0;
        config.bind = "127.0.0.1";
        config.domainSuffix = kSuffix;
        config.stateDir = dir;
        std::string err;
        if (!hub.start(config, err)) _exit(2);
        const uint16_t bound = hub.boundPort;
        if (write(portPipe[1], &bound, sizeof bound) != sizeof bound) _exit(4);
        std::thread loop([&] { hub.run(); });
        char byte;
        while (read(stopPipe[0], &byte, 1) < 0 && errno == EINTR) {
        }
        hub.stop();
        loop.join();
      }
      _exit(0);
    }
    close(portPipe[1]);
    close(stopPipe[0]);
    stopFd = stopPipe[1];
    if (readErrors) {
      close(errPipe[1]);
      errFd = errPipe[0];
    }
    pollfd p{portPipe[0], POLLIN, 0};
    const bool told =
        poll(&p, 1, kDeadlineMs) == 1 && read(portPipe[0], &port, sizeof port) == ssize_t(sizeof port);
    close(portPipe[0]);
    return told;
  }

  ~LimitedHub() {
    if (stopFd >= 0) close(stopFd);
    if (pid > 0) {
      bool reaped = false;
      for (int i = 0; i < 500 && !reaped; ++i) {
        reaped = waitpid(pid, nullptr, WNOHANG) == pid;
        if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!reaped) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
    if (errFd >= 0) close(errFd);
  }
};

// The hub runs in a child process with a low descriptor limit (set there,
// before any thread exists) and is flooded from this process with silent
// connections. Out of descriptors, it must rest its listeners rather than
// spin on them writing a warning per attempt, and recover once the
// connections go.
TEST(HubAccept, OutOfDescriptorsRestsTheListenersAndRecovers) {
  constexpr int kBackoffMs = 100;
  const std::string dir = MakeTempDir();
  LimitedHub child;
  ASSERT_TRUE(child.start(dir, 40, true, [](Hub& hub) {
    hub.acceptBackoffMs = kBackoffMs;
    hub.handshakeLimitMs = 1500;
  }));
  const pid_t pid = child.pid;
  const uint16_t port = child.port;
  const int errFd = child.errFd;

  std::string log;
  const auto readLog = [&](int ms) {
    const int64_t end = NowMs() + ms;
    for (int64_t left = ms; left > 0; left = end - NowMs()) {
      pollfd e{errFd, POLLIN, 0};
      if (poll(&e, 1, int(left)) != 1) continue;
      char buf[65536];
      const ssize_t n = read(errFd, buf, sizeof buf);
      if (n <= 0) break;
      log.append(buf, size_t(n));
    }
  };
  const auto cpuMs = [pid] {
    std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i >= 14) ticks += std::stoll(field);  // utime, stime
    }
    return ticks * 1000 / sysconf(_SC_CLK_TCK);
  };

  const int64_t start = NowMs();
  const long long cpuBefore = cpuMs();
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < 80; ++i) flood.push_back(std::make_unique<Client>(port));
  readLog(1500);
  const int64_t elapsed = NowMs() - start;
  const long long cpu = cpuMs() - cpuBefore;
  const size_t warnings = Count(log, "accept: out of descriptors");
  EXPECT_GE(warnings, 1u) << "the child never ran out of descriptors";
  EXPECT_LE(warnings, size_t(elapsed / kBackoffMs + 1)) << "one warning per back-off";
  EXPECT_LT(cpu, elapsed / 2) << "the loop must not spin";

  // The flood goes; the hub serves its operator again.
  flood.clear();
  bool answered = false;
  const int64_t end = NowMs() + 3 * kDeadlineMs;
  while (!answered && NowMs() < end) {
    answered = StatusOk(dir);
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(answered);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Out of descriptors, a hub whose connections never time out would leave
// every further client waiting with no reply for as long as they stay: its
// spare descriptor lets it accept and close them instead. The hub runs in a
// child with a low limit, set before any thread exists.
TEST(HubAccept, OutOfDescriptorsTheWaitingAreClosedNotLeftWaiting) {
  constexpr int kLimit = 40;
  constexpr int kFlood = 80;
  const std::string dir = MakeTempDir();
  LimitedHub child;
  ASSERT_TRUE(child.start(dir, kLimit, false, [](Hub& hub) { hub.handshakeLimitMs = 600000; }));
  const uint16_t port = child.port;

  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < kFlood; ++i) flood.push_back(std::make_unique<Client>(port));
  // At most kLimit of them can be held; every other one hears back.
  size_t closed = 0;
  const int64_t end = NowMs() + kDeadlineMs;
  while (closed < size_t(kFlood - kLimit) && NowMs() < end) {
    closed = 0;
    for (auto& c : flood) {
      if (!c->closed) c->readSome(1, 0);
      if (c->closed) ++closed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(closed, size_t(kFlood - kLimit));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace kx::cloud
