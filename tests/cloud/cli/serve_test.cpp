// serve as a process: banner with the bound port, stats lines, orderly stop
// on SIGTERM and SIGINT, the state lock, option and start-up errors.
#include <netinet/in.h>
#include <sys/resource.h>

#include <regex>
#include <string>

#include "cloud/cli/test_support.h"
#include "cloud/http/client.h"
#include "cloud/state/file_lock.h"

namespace kx::cloud::testing {
namespace {

constexpr int kWaitMs = 15000;
constexpr const char* kBannerEnd = ", cabinet on ";

// A TCP port that was free a moment ago on 127.0.0.1.
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return 0;
  }
  close(fd);
  return ntohs(a.sin_port);
}

// Connections that say nothing, made without waiting for each to be taken;
// closed when the flood is destroyed.
class Flood {
 public:
  Flood(uint16_t port, int count) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
      fds_.push_back(fd);
    }
  }
  ~Flood() {
    for (int fd : fds_) close(fd);
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // Waits until the server has closed at least n of them (nothing is ever
  // sent to a silent connection, so readable means closed); false when it
  // did not within ms.
  bool waitClosed(size_t n, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      std::vector<pollfd> polls;
      for (int fd : fds_) polls.push_back({fd, POLLIN, 0});
      poll(polls.data(), polls.size(), 0);
      size_t closed = 0;
      for (const pollfd& p : polls) closed += p.revents != 0 ? 1 : 0;
      if (closed >= n) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

 private:
  std::vector<int> fds_;
};

class CliServeTest : public CliTest {
 protected:
  std::unique_ptr<Child> StartServe(std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
    std::vector<std::string> args = {"--config", config_, "serve"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(args, env);
  }

  // Waits for the banner; the port the hub really bound, or 0.
  static int BannerPort(Child& serve) {
    if (!serve.waitOut(kBannerEnd, kWaitMs)) return 0;
    std::smatch m;
    const std::string out = serve.out();
    if (!std::regex_search(out, m, std::regex("listening on TCP ([0-9]+), gates \\*\\.gw\\.test"))) return 0;
    return std::stoi(m[1]);
  }

  // Waits until status counts n connections, its own included.
  bool WaitConnections(size_t n) {
    for (int i = 0; i < 100; ++i) {
      if (Cli({"status"}).out.find(", connections " + std::to_string(n) + ",") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // The open-file limits of a process, from /proc; both 0 when unreadable.
  static rlimit OpenFileLimit(pid_t pid) {
    const std::string limits = Get("/proc/" + std::to_string(pid) + "/limits");
    std::smatch m;
    if (!std::regex_search(limits, m, std::regex("Max open files +([0-9]+) +([0-9]+)"))) return {0, 0};
    return {rlim_t(std::stoull(m[1])), rlim_t(std::stoull(m[2]))};
  }

  bool LockIsFree() {
    FileLock lock(stateDir_, "state.lock");
    std::string err;
    return lock.acquire(err);
  }
};

TEST_F(CliServeTest, SigtermStopsInOrderAndFreesTheLock) {
  auto serve = StartServe();
  const int port = BannerPort(*serve);
  ASSERT_GT(port, 0) << serve->out() << serve->err();
  EXPECT_EQ(serve->out(), "kestrix-cloud: 'Kestrix Cloud' listening on TCP " + std::to_string(port) +
                              ", gates *.gw.test, cabinet on 127.0.0.1:0\n");
  EXPECT_FALSE(LockIsFree()) << "the hub holds state.lock for its whole run";

  serve->signal(SIGTERM);
  EXPECT_EQ(serve->finish(kWaitMs), 0);
  EXPECT_NE(serve->out().find("cabinet on 127.0.0.1:0\nkestrix-cloud: stopped\n"), std::string::npos)
      << serve->out();
  EXPECT_NE(serve->err().find("[INFO ] stopping\n"), std::string::npos) << serve->err();
  EXPECT_TRUE(LockIsFree());
  EXPECT_FALSE(std::filesystem::exists(stateDir_ + "/control.sock"));
  // The log went to logDir and starts with the version and the build.
  const std::string log = Get(dir_ + "/log/kestrix-cloud.log");
  EXPECT_TRUE(std::regex_search(log, std::regex("\\[INFO \\] kestrix-cloud 1\\.22\\.0 starting \\(build "
                                                "[A-Z][a-z]{2} [0-9]{1,2} [0-9]{4} [0-9:]{8}\\), log in " +
                                                dir_ + "/log\n")))
      << log;
}

TEST_F(CliServeTest, SigintStopsToo) {
  auto serve = StartServe();
  ASSERT_GT(BannerPort(*serve), 0);
  serve->signal(SIGINT);
  EXPECT_EQ(serve->finish(kWaitMs), 0);
  EXPECT_NE(serve->out().find("kestrix-cloud: stopped\n"), std::string::npos);
}

TEST_F(CliServeTest, SecondServeIsRefusedByTheLock) {
  auto first = StartServe();
  ASSERT_GT(BannerPort(*first), 0);
  const CliResult second = Cli({"serve"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_NE(second.err.find("kestrix-cloud: the state is locked by another process (" + stateDir_ +
                            "/state.lock)\n"),
            std::string::npos)
      << second.err;
  // Its start-up line was logged before it met the lock.
  const std::string log = Get(dir_ + "/log/kestrix-cloud.log");
  size_t starts = 0;
  for (size_t at = log.find(" starting (build "); at != std::string::npos; at = log.find(" starting (build ", at + 1)) {
    ++starts;
  }
  EXPECT_EQ(starts, 2u) << log;
  first->signal(SIGTERM);
  EXPECT_EQ(first->finish(kWaitMs), 0);
}

TEST_F(CliServeTest, StatsLinesComeAtTheInterval) {
  auto serve = StartServe({"--stats", "1"});
  ASSERT_GT(BannerPort(*serve), 0);
  // The hub's counter line is logged once a second; two of them prove the
  // timer repeats.
  const auto statsLines = [](const std::string&, const std::string& err) {
    size_t n = 0;
    for (size_t at = err.find("[INFO ] links "); at != std::string::npos; at = err.find("[INFO ] links ", at + 1)) {
      ++n;
    }
    return n >= 2;
  };
  EXPECT_TRUE(serve->readUntil(statsLines, kWaitMs)) << serve->err();
  serve->signal(SIGTERM);
  EXPECT_EQ(serve->finish(kWaitMs), 0);
}

TEST_F(CliServeTest, OptionErrorsAreUsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"--port", "70000"},          // never wrapped to 4464
      {"--port", "65536"},          // never wrapped to 0
      {"--port", "-1"},
      {"--stats", "99999999999"},   // beyond an int
      {"--port"},
      {"--stats"},
      {"--config", "x"},            // not an option of serve
      {"bogus"},
  };
  for (const auto& extra : cases) {
    std::vector<std::string> args = {"serve"};
    args.insert(args.end(), extra.begin(), extra.end());
    const CliResult r = Cli(args);
    EXPECT_EQ(r.status, 2) << extra[0];
    EXPECT_EQ(r.out.rfind("kestrix-cloud 1.22.0 - Kestrix Cloud hub\n", 0), 0u) << r.out;
  }
  EXPECT_FALSE(std::filesystem::exists(stateDir_)) << "nothing is started on a usage error";
}

TEST_F(CliServeTest, PortOptionAndLogFallback) {
  const uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  // logDir is a file: the log goes to stateDir.
  Put(dir_ + "/log", "not a directory");
  auto serve = StartServe({"--port", std::to_string(port), "--stats", "0", "-v"});
  EXPECT_EQ(BannerPort(*serve), port) << serve->err();
  serve->signal(SIGTERM);
  EXPECT_EQ(serve->finish(kWaitMs), 0);
  const std::string log = Get(stateDir_ + "/kestrix-cloud.log");
  EXPECT_NE(log.find("log in " + stateDir_ + "\n"), std::string::npos) << log;
}

TEST_F(CliServeTest, StartUpFailures) {
  struct Case {
    const char* name;
    std::string extra;  // configuration members
    std::string err;    // start of the error line
  } cases[] = {
      {"hub start", ",\"bind\":\"not-an-ip\"", "kestrix-cloud: bind is not an IP literal: not-an-ip"},
      {"state directory", ",\"stateDir\":\"" + dir_ + "/file/state\"", "kestrix-cloud: cannot create the state directory"},
  };
  Put(dir_ + "/file", "x");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig(c.extra);
    const CliResult r = Cli({"serve"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  writeConfig("");
  EXPECT_TRUE(std::filesystem::exists(stateDir_ + "/state.lock"));
  EXPECT_TRUE(LockIsFree());
}

TEST_F(CliServeTest, CabinetRunsBesideTheHub) {
  const uint16_t adminPort = FreePort();
  ASSERT_NE(adminPort, 0);
  writeConfig(",\"adminPort\":" + std::to_string(adminPort));
  auto serve = StartServe();
  ASSERT_GT(BannerPort(*serve), 0) << serve->err();
  EXPECT_NE(serve->out().find("cabinet on 127.0.0.1:" + std::to_string(adminPort) + "\n"), std::string::npos);
  HttpFetchResult res;
  ASSERT_TRUE(HttpFetch("http://127.0.0.1:" + std::to_string(adminPort) + "/api/v1/config", "GET", {}, "", res, 5000))
      << res.error;
  EXPECT_EQ(res.status, 200);

  // A second hub on other state but the same cabinet port fails on the
  // cabinet, after the hub started, and releases what it took.
  const std::string otherState = dir_ + "/other";
  Put(dir_ + "/other.json", "{\"stateDir\":\"" + otherState + "\",\"logDir\":\"" + dir_ +
                                "/log\",\"domainSuffix\":\"gw.test\",\"port\":0,\"adminPort\":" +
                                std::to_string(adminPort) + "}");
  const CliResult r = RunCli({"--config", dir_ + "/other.json", "serve"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("kestrix-cloud: cabinet: bind 127.0.0.1:" + std::to_string(adminPort) + ": "),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(otherState + "/control.sock"));

  serve->signal(SIGTERM);
  EXPECT_EQ(serve->finish(kWaitMs), 0);
  // After the stop the cabinet no longer answers.
  EXPECT_FALSE(HttpFetch("http://127.0.0.1:" + std::to_string(adminPort) + "/api/v1/config", "GET", {}, "", res,
                         2000));
}

// With an open-file limit far below what the default caps need, serve
// lowers its caps to fit and says so once. A flood of silent connections
// larger than the whole table, first on the public port, then on the
// cabinet's, is met by the caps (the surplus is closed, not left waiting)
// and leaves descriptors for the operator: status over the control socket
// and a cabinet request are answered during each flood, and everything
// serves again after it.
TEST_F(CliServeTest, FloodsBeyondALowDescriptorLimitLeaveTheOperatorIn) {
  constexpr rlim_t kLimit = 128;
  constexpr int kFlood = 200;
  const uint16_t adminPort = FreePort();
  ASSERT_NE(adminPort, 0);
  writeConfig(",\"adminPort\":" + std::to_string(adminPort));
  Child serve({"--config", config_, "serve", "--stats", "0"}, {}, -1, kLimit);
  const int port = BannerPort(serve);
  ASSERT_GT(port, 0) << serve.err();

  const std::string logPath = dir_ + "/log/kestrix-cloud.log";
  std::smatch m;
  const std::string startLog = Get(logPath);
  ASSERT_TRUE(std::regex_search(startLog, m,
                                std::regex("\\[WARN \\] open-file limit 128 is below the [0-9]+ descriptors the "
                                           "connection caps need: at most ([0-9]+) public, ([0-9]+) control "
                                           "and ([0-9]+) cabinet connections\n")))
      << startLog;
  const size_t publicCap = std::stoul(m[1]), controlCap = std::stoul(m[2]), cabinetCap = std::stoul(m[3]);
  EXPECT_LT(publicCap + controlCap + cabinetCap, kLimit);
  EXPECT_GE(controlCap, 1u);
  EXPECT_GE(cabinetCap, 1u);

  const std::string cabinetUrl = "http://127.0.0.1:" + std::to_string(adminPort) + "/api/v1/config";
  const auto operatorIsAnswered = [&](const char* when) {
    const CliResult status = Cli({"status"});
    EXPECT_EQ(status.status, 0) << when << ": " << status.err;
    EXPECT_NE(status.out.find("hub 'Kestrix Cloud' on TCP " + std::to_string(port)), std::string::npos)
        << when << ": " << status.out;
    HttpFetchResult res;
    EXPECT_TRUE(HttpFetch(cabinetUrl, "GET", {}, "", res, 5000)) << when << ": " << res.error;
    EXPECT_EQ(res.status, 200) << when;
  };

  {
    Flood flood(uint16_t(port), kFlood);
    EXPECT_TRUE(flood.waitClosed(kFlood - publicCap, kWaitMs)) << "past the cap: accepted and closed";
    operatorIsAnswered("public port flooded");
  }
  EXPECT_NE(Get(logPath).find("[WARN ] connection from 127.0.0.1 refused: the connection table is full (" +
                              std::to_string(publicCap) + ")\n"),
            std::string::npos);
  {
    Flood flood(adminPort, kFlood);
    EXPECT_TRUE(flood.waitClosed(kFlood - cabinetCap, kWaitMs)) << "past the cap: closed";
    operatorIsAnswered("cabinet port flooded");
  }

  // The flood is gone: the table empties, and a new public connection is
  // taken and kept.
  EXPECT_TRUE(WaitConnections(1)) << "only the status request itself";
  Flood one(uint16_t(port), 1);
  EXPECT_TRUE(WaitConnections(2));
  EXPECT_FALSE(one.waitClosed(1, 200));
  operatorIsAnswered("after the floods");
  EXPECT_EQ(Get(logPath).find("out of descriptors"), std::string::npos);

  serve.signal(SIGTERM);
  EXPECT_EQ(serve.finish(kWaitMs), 0);
}

// With a soft open-file limit below the hard one, serve raises the soft
// limit to fit its caps (never past the hard one) instead of cutting them:
// no warning, and a flood of silent connections beyond the old soft limit
// is taken whole without accept running out of descriptors.
TEST_F(CliServeTest, RaisesASoftDescriptorLimitBelowTheHardOneToFitTheCaps) {
  constexpr rlim_t kSoft = 128, kHard = 8192;
  // Beyond the old soft limit, and within the hub's cap on unrouted
  // connections from one address.
  constexpr size_t kFlood = kSoft + kSoft / 2;
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < kHard && geteuid() != 0) {
    GTEST_SKIP() << "the hard open-file limit " << own.rlim_max << " is below " << kHard
                 << " and only root may raise it";
  }
  Child serve({"--config", config_, "serve", "--stats", "0"}, {}, -1, kHard, kSoft);
  const int port = BannerPort(serve);
  ASSERT_GT(port, 0) << serve.err();

  // The raise comes before the banner.
  const rlimit raised = OpenFileLimit(serve.pid());
  EXPECT_GT(raised.rlim_cur, kSoft) << "soft limit not raised";
  EXPECT_LE(raised.rlim_cur, kHard);
  EXPECT_EQ(raised.rlim_max, kHard);
  const std::string logPath = dir_ + "/log/kestrix-cloud.log";
  EXPECT_EQ(Get(logPath).find("open-file limit"), std::string::npos) << "caps cut:\n" << Get(logPath);

  Flood flood(uint16_t(port), kFlood);
  EXPECT_TRUE(WaitConnections(kFlood + 1)) << "the whole flood held, beside the status request";
  EXPECT_EQ(Get(logPath).find("out of descriptors"), std::string::npos) << "accept ran out of descriptors";

  serve.signal(SIGTERM);
  EXPECT_EQ(serve.finish(kWaitMs), 0);
}

}  // namespace
}  // namespace kx::cloud::testing
