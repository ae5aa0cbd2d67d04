// serve as a process: banner with the bound port, stats lines, orderly stop
// on SIGTERM and SIGINT, the state lock, option and start-up errors.
#include <netinet/in.h>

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

}  // namespace
}  // namespace kx::cloud::testing
