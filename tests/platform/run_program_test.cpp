#include "platform/run_program.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kGenerousMs = 20000;

int64_t ElapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

void MakeFile(const std::string& path, const std::string& content, mode_t mode) {
  std::ofstream(path, std::ios::binary) << content;
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

TEST(FindProgramTest, SkipsCandidatesThatCannotRun) {
  kx::test::TempDir t;
  for (const char* d : {"a", "b", "c", "d"}) ASSERT_EQ(mkdir((t / d).c_str(), 0755), 0);
  ASSERT_EQ(mkdir((t / "a/tool").c_str(), 0755), 0);  // a folder, even with x bits
  MakeFile(t / "b/tool", "#!/bin/sh\n", 0644);         // not executable (even for root)
  MakeFile(t / "c/tool", "#!/bin/sh\n", 0755);
  MakeFile(t / "d/tool", "#!/bin/sh\n", 0755);
  const std::vector<std::string> folders = {t / "missing", t / "a", t / "b", t / "c", t / "d"};
  EXPECT_EQ(kx::FindProgramIn("tool", folders), t / "c/tool");
  EXPECT_EQ(kx::FindProgramIn("other", folders), "");
  EXPECT_EQ(kx::FindProgramIn("", folders), "");
  // A name with "/" is taken as it stands, never searched for.
  EXPECT_EQ(kx::FindProgramIn(t / "d/tool", folders), t / "d/tool");
  EXPECT_EQ(kx::FindProgramIn(t / "b/tool", folders), "");
  EXPECT_EQ(kx::FindProgramIn("c/tool", folders), "");

  EXPECT_TRUE(kx::IsExecutable((t / "c/tool").c_str()));
  EXPECT_FALSE(kx::IsExecutable((t / "a/tool").c_str()));
  EXPECT_FALSE(kx::IsExecutable((t / "b/tool").c_str()));
  EXPECT_FALSE(kx::IsExecutable(nullptr));
  EXPECT_NE(kx::FindProgram("sh"), "");
}

struct RunCase {
  const char* name;
  std::vector<std::string> args;
  std::string input;
  int timeoutMs;
  bool started;
  bool timedOut;
  int exitCode;
  std::string output;
};

TEST(RunProgramTest, Outcomes) {
  const RunCase cases[] = {
      {"exit status", {"sh", "-c", "exit 7"}, "", kGenerousMs, true, false, 7, ""},
      {"stdout and stderr interleaved",
       {"sh", "-c", "echo a; echo b >&2; echo c"}, "", kGenerousMs, true, false, 0, "a\nb\nc\n"},
      {"input reaches the child", {"cat"}, "hello\nworld", kGenerousMs, true, false, 0,
       "hello\nworld"},
      {"no shell: metacharacters are plain arguments",
       {"echo", "$HOME", "a;b", "*"}, "", kGenerousMs, true, false, 0, "$HOME a;b *\n"},
      {"ended by SIGTERM", {"sh", "-c", "kill -TERM $$"}, "", kGenerousMs, true, false, 143, ""},
      {"exactly the fixed environment", {"env"}, "", kGenerousMs, true, false, 0,
       "PATH=/usr/sbin:/sbin:/usr/bin:/bin\nLANG=C\nLC_ALL=C\n"},
      {"not found", {"kx-no-such-tool"}, "", kGenerousMs, false, false, -1,
       "kx-no-such-tool: not found"},
      {"empty argument vector", {}, "", kGenerousMs, false, false, -1, ""},
      {"zero time-out kills at once", {"sleep", "30"}, "", 0, true, true, -1, ""},
      {"negative time-out kills at once", {"sleep", "30"}, "", -5, true, true, -1, ""},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    kx::ProgramResult r = kx::RunProgram(c.args, c.input, c.timeoutMs);
    EXPECT_EQ(r.started, c.started);
    EXPECT_EQ(r.timedOut, c.timedOut);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.output, c.output);
  }
}

TEST(RunProgramTest, FileThatExecveRefusesExits127) {
  kx::test::TempDir t;
  MakeFile(t / "script", "echo no interpreter line\n", 0755);
  kx::ProgramResult r = kx::RunProgram({t / "script"}, "", kGenerousMs);
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 127);
}

TEST(RunProgramTest, OutputIsBoundedAndTheToolStillEnds) {
  kx::ProgramResult r =
      kx::RunProgram({"sh", "-c", "head -c 10485760 /dev/zero; exit 3"}, "", kGenerousMs);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_GE(r.output.size(), 4u * 1024 * 1024);
  EXPECT_LE(r.output.size(), 4u * 1024 * 1024 + 4095);
}

TEST(RunProgramTest, LargeInputAndOutputFlowTogether) {
  // cat writes back while it is still being fed: writing all the input
  // before reading would fill both pipes and stall.
  std::string input(1 << 20, '\0');
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
  kx::ProgramResult r = kx::RunProgram({"cat"}, input, kGenerousMs);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.output == input) << "output size " << r.output.size();
}

TEST(RunProgramTest, TimeOutKillsAndKeepsOutputSoFar) {
  auto start = Clock::now();
  kx::ProgramResult r = kx::RunProgram({"sh", "-c", "echo started; exec sleep 30"}, "", 1000);
  EXPECT_GE(ElapsedMs(start), 1000);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.output, "started\n");
}

TEST(RunProgramTest, ChildThatNeverReadsItsInputStillTimesOut) {
  auto start = Clock::now();
  kx::ProgramResult r = kx::RunProgram({"sleep", "3"}, std::string(1 << 20, 'x'), 300);
  EXPECT_LT(ElapsedMs(start), 2000);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.exitCode, -1);
}

TEST(RunProgramTest, EndsWhenTheChildEndsEvenIfABackgroundProcessHoldsThePipe) {
  // The shell leaves a sleep behind that keeps the output pipe open; the
  // run must end with the shell, not with the pipe.
  auto start = Clock::now();
  kx::ProgramResult r = kx::RunProgram({"sh", "-c", "sleep 60 & echo $!; exit 5"}, "", 30000);
  const int64_t elapsed = ElapsedMs(start);
  const pid_t straggler = static_cast<pid_t>(std::atoi(r.output.c_str()));
  if (straggler > 0) kill(straggler, SIGKILL);  // reparented away from us; just end it
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 5);
  EXPECT_GT(straggler, 0) << r.output;
  EXPECT_LT(elapsed, 20000);
}

TEST(RunProgramTest, InputReachesTheChildWhenTheCallerHasNoStandardInput) {
  // With 0 free the input pipe's read end lands there; unless it is moved
  // up, the child's dup2 onto 0 is a no-op that leaves it close-on-exec.
  // Run in a child, as the test process keeps its descriptor 0.
  auto output = kx::test::RunInChild([] {
    close(STDIN_FILENO);
    return kx::RunProgram({"cat"}, "abc", kGenerousMs).output;
  });
  ASSERT_TRUE(output.has_value()) << "the child did not report";
  EXPECT_EQ(*output, "abc");
}

TEST(RunProgramTest, ChildStartsWithDefaultSigPipeHandling) {
  // A tool must be free to die of SIGPIPE: neither blocked nor ignored may
  // leak into it from the runner's own handling of the input pipe.
  kx::ProgramResult r = kx::RunProgram({"cat", "/proc/self/status"}, "input", kGenerousMs);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const uint64_t pipeBit = uint64_t{1} << (SIGPIPE - 1);
  std::istringstream lines(r.output);
  std::string line;
  int seen = 0;
  while (std::getline(lines, line)) {
    for (const char* key : {"SigBlk:", "SigIgn:"}) {
      if (line.rfind(key, 0) != 0) continue;
      ++seen;
      EXPECT_EQ(std::stoull(line.substr(7), nullptr, 16) & pipeBit, 0u) << line;
    }
  }
  EXPECT_EQ(seen, 2);
}

TEST(RunProgramTest, ConcurrentRunsIntoClosedPipesLeaveSignalStateAlone) {
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &before), 0);
  ASSERT_EQ(before.sa_handler, SIG_DFL);  // a stray SIGPIPE would end this test binary
  // `true` never reads, so writing the input meets a closed pipe.
  const std::string input(256 * 1024, 'x');
  auto worker = [&] {
    for (int i = 0; i < 10; ++i) {
      kx::ProgramResult r = kx::RunProgram({"true"}, input, kGenerousMs);
      EXPECT_EQ(r.exitCode, 0);
    }
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&mask, SIGPIPE));
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  struct sigaction after {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, SIG_DFL);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

}  // namespace
