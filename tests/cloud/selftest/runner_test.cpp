#include "cloud/selftest/selftest.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "cloud/selftest/test_support.h"
#include "cloud/selftest/util.h"
#include "cloud/state/config.h"

namespace kx::cloud {
namespace {

// Far above a normal run (a few seconds), far below a hang.
constexpr int kRunLimitMs = 180000;
// A run that fails in its set-up ends within a second or two; this only
// tells an ending from a hang, even with sanitizers on a busy machine.
constexpr int kFailedSetUpLimitMs = 60000;

struct ChildRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `body` (a self test) in a child process, since the self test
// redirects standard error and starts threads, and collects both output
// streams; `body` returns the exit status. A child still running after
// `limitMs` is killed and reported with status -1.
ChildRun RunChild(const std::function<int()>& body, int limitMs = kRunLimitMs) {
  ChildRun run;
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return run;
  // Whatever this process still buffers must not reach the child's pipes.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(out[0]);
    close(err[0]);
    close(out[1]);
    close(err[1]);
    _exit(body());
  }
  close(out[1]);
  close(err[1]);
  const int64_t deadline = kx::MonotonicMs() + limitMs;
  pollfd entries[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  while (open > 0 && kx::MonotonicMs() < deadline) {
    if (poll(entries, 2, 1000) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (entries[i].fd < 0 || entries[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(entries[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(entries[i].fd);
        entries[i].fd = -1;
        --open;
      }
    }
  }
  if (open > 0) kill(pid, SIGKILL);
  for (const pollfd& entry : entries) {
    if (entry.fd >= 0) close(entry.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The whole run against the real hub: every hub check passes, in its order
// and with its exact name, nothing reaches standard error, and the summary
// is the last output.
// Both test hubs start from this configuration; the cabinet checks read
// the default tunnel and public ports through it, so it must leave them.
TEST(SelfTestHubConfigTest, LoopbackHubInTheDirectoryWithDefaultPortsElsewhere) {
  const HubConfig config = SelfTestHubConfig("named", "/tmp/some-dir");
  const HubConfig defaults;
  EXPECT_EQ(config.hub, "named");
  EXPECT_EQ(config.port, 0);
  EXPECT_EQ(config.bind, "127.0.0.1");
  EXPECT_EQ(config.tunnelHost, "127.0.0.1");
  EXPECT_EQ(config.domainSuffix, kSelfTestDomainSuffix);
  ASSERT_EQ(config.relays.size(), 1u);
  EXPECT_EQ(config.relays[0].address, "127.0.0.1:7443");
  EXPECT_EQ(config.relays[0].name, "self");
  EXPECT_EQ(config.stateDir, "/tmp/some-dir");
  EXPECT_EQ(config.logDir, "/tmp/some-dir");
  EXPECT_EQ(config.tunnelPort, defaults.tunnelPort);
  EXPECT_EQ(config.publicPort, defaults.publicPort);
  EXPECT_EQ(config.adminPort, defaults.adminPort);
  EXPECT_EQ(config.webDir, defaults.webDir);
}

TEST(SelfTestRunner, FullRunPassesQuietly) {
  const ChildRun run = RunChild([] { return RunSelfTest(false, false); });
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> names = {
      "hub starts on an ephemeral port",
      "(b) claim: hub-minted code -> claimed with a link secret",
      "(b) the used code is refused before any ServerHello",
      "(b) link with the claimed secret -> hello/welcome",
      "(b) `gates` shows the gate as linked and connected",
      "(a) TLS ClientHello routed by SNI, bytes echoed by the gate",
      "(a) closing the client closes the stream at the gate",
      "(c) the gate's ticket is registered at the hub",
      "(c) tunnel handshake with the ticket, Open Rdp at the gate, bytes echoed",
      "(d) uses 2..4 of the ticket each handshake and open an RDP stream at the gate",
      "(d) the 5th use of the ticket is refused",
      "(d) the ticket is still listed until it expires, with 4 uses",
      "(e) TLS with a wrong SNI suffix is closed",
      "(e) TLS for a gate that is not linked is closed",
      "(e) plain junk is closed",
      "(f) gate ping -> hub pong",
      "(f) hub pings a silent link (test keepalive 1.5 s)",
      "(g) 5 MB echoed through an Https stream under the credit window",
      "(h) operator unlink -> {\"t\":\"unlinked\"} at the gate, gate removed",
      "(i) unknown ids are closed without a ServerHello and counted per address",
      "(i) the address is rate limited after 8 failures",
  };
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_GE(lines.size(), names.size() + 2) << run.out;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string pass = "PASS  " + names[i];
    EXPECT_TRUE(lines[i] == pass || lines[i].rfind(pass + " - ", 0) == 0) << lines[i];
  }
  EXPECT_EQ(lines[0].rfind("PASS  hub starts on an ephemeral port - port ", 0), 0u);

  // Checks added after the hub's (the cabinet's) only add lines before the
  // summary; the summary counts every line and ends the output.
  int passed = 0;
  for (const std::string& line : lines) passed += line.rfind("PASS  ", 0) == 0;
  const std::string tail = "\npassed " + std::to_string(passed) + ", failed 0\n";
  ASSERT_GE(run.out.size(), tail.size());
  EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);
  EXPECT_EQ(run.status, 0);
}

// The first match of `pattern` in `text`, or empty.
std::string FirstMatch(const std::string& text, const std::string& pattern) {
  std::smatch match;
  return std::regex_search(text, match, std::regex(pattern)) ? match.str(1) : std::string();
}

void RemoveTree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// A test hub that cannot start: the run prints the one FAIL line with the
// hub's error, no summary and nothing of the later checks, exits 1 and
// leaves its directory for a look.
TEST(SelfTestRunner, HubThatCannotStartEndsTheRunAtOnce) {
  uint16_t held = 0;
  const int holder = testing::ListenLoopback(held);
  ASSERT_GE(holder, 0);
  struct Case {
    const char* what;
    std::function<void(HubConfig&)> breakConfig;
    std::string inDetail;  // the error's telling part
  } cases[] = {
      {"its port is taken", [held](HubConfig& c) { c.port = held; }, std::to_string(held)},
      {"its state directory cannot be created",
       [](HubConfig& c) { c.stateDir = "/dev/null/state"; }, "/dev/null/state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ChildRun run = RunChild(
        [&] {
          close(holder);  // another process holds the port, not the run's
          SelfTestOptions options;
          options.adjustHubConfig = [&](HubConfig& config) {
            // Verbose: standard error reaches the test, which removes the
            // directory the failed run leaves.
            std::fprintf(stderr, "run directory <%s>\n", config.stateDir.c_str());
            c.breakConfig(config);
          };
          return RunSelfTest(true, false, options);
        },
        kFailedSetUpLimitMs);
    const std::string dir = FirstMatch(run.err, "run directory <([^>]*)>");
    ASSERT_EQ(dir.rfind("/tmp/kestrix-cloud-selftest.", 0), 0u) << run.err;
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    RemoveTree(dir);

    EXPECT_EQ(run.status, 1);
    const std::string head = "FAIL  hub starts on an ephemeral port - ";
    EXPECT_EQ(run.out.rfind(head, 0), 0u) << run.out;
    EXPECT_EQ(Lines(run.out).size(), 1u) << run.out;
    EXPECT_NE(run.out.find(c.inDetail, head.size()), std::string::npos) << run.out;
  }
  close(holder);
}

// The cabinet's port, reserved by the script but taken by another process
// before the cabinet binds it: the check that starts the cabinet fails and
// names the port, the run ends at once (no wait for a cabinet that is not
// there), its summary counts the failure and the exit status is 1.
TEST(SelfTestRunner, CabinetPortLostBeforeItsBindIsAFailNotAHang) {
  uint16_t held = 0;
  const int holder = testing::ListenLoopback(held);
  ASSERT_GE(holder, 0);
  const int64_t start = kx::MonotonicMs();
  const ChildRun run = RunChild(
      [&] {
        close(holder);  // another process holds the port, not the run's
        SelfTestOptions options;
        int drawn = 0;
        // The first port the script draws is the cabinet's.
        options.drawCabinetPort = [&] { return drawn++ == 0 ? held : FreeLoopbackPort(); };
        return RunSelfTest(true, true, options);
      },
      kFailedSetUpLimitMs);
  const int64_t elapsed = kx::MonotonicMs() - start;
  close(holder);
  // The script leaves its directory after a failed set-up; its hub's start
  // line on standard error names it.
  const std::string dir = FirstMatch(run.err, "(/tmp/kestrix-cloud-cabinet\\.[A-Za-z0-9]{6})");
  EXPECT_FALSE(dir.empty()) << run.err;
  if (!dir.empty()) RemoveTree(dir);

  EXPECT_EQ(run.status, 1) << "after " << elapsed << " ms";
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 3u) << run.out;
  const std::string head = "FAIL  cabinet: API on 127.0.0.1:<adminPort> (self-hosted mode) - ";
  EXPECT_EQ(lines[0].rfind(head, 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(":" + std::to_string(held), head.size()), std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "passed 0, failed 1");
}

}  // namespace
}  // namespace kx::cloud
