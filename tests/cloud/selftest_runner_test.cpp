#include "cloud/selftest.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"

namespace kx::cloud {
namespace {

// Far above a normal run (a few seconds), far below a hang.
constexpr int kRunLimitMs = 180000;

struct ChildRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the self test in a child process (it redirects standard error and
// starts threads), collecting both output streams.
ChildRun RunChild(bool verbose, bool cabinetOnly) {
  ChildRun run;
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return run;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(out[0]);
    close(err[0]);
    close(out[1]);
    close(err[1]);
    std::fflush(nullptr);
    _exit(RunSelfTest(verbose, cabinetOnly));
  }
  close(out[1]);
  close(err[1]);
  const int64_t deadline = kx::MonotonicMs() + kRunLimitMs;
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
TEST(SelfTestRunner, FullRunPassesQuietly) {
  const ChildRun run = RunChild(false, false);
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

}  // namespace
}  // namespace kx::cloud
