// The logger's state is process-wide: each test saves and restores it, sends
// standard error to a file of its own temporary directory, and anything that
// changes the level from the environment runs in a child process.
#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"

namespace fs = std::filesystem;

namespace {

constexpr uintmax_t kRotateLimit = 4194304;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "kx-log-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    errFile_ = dir_ / "stderr.txt";

    std::fflush(stderr);
    savedStderr_ = dup(2);
    const int fd = open(errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    dup2(fd, 2);
    close(fd);

    savedLevel_ = kx::logMinLevel.load();
    std::lock_guard<std::mutex> guard(kx::logMutex);
    savedPath_ = kx::logPath;
    kx::logPath.clear();
  }

  void TearDown() override {
    std::fflush(stderr);
    dup2(savedStderr_, 2);
    close(savedStderr_);
    kx::logMinLevel.store(savedLevel_);
    {
      std::lock_guard<std::mutex> guard(kx::logMutex);
      kx::logPath = savedPath_;
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string Stderr() const { return Slurp(errFile_); }
  std::wstring LogDir() const { return kx::Utf8ToWide((dir_ / "logs").string()); }
  fs::path LogFile() const { return dir_ / "logs" / "hub.log"; }

  fs::path dir_;
  fs::path errFile_;
  int savedStderr_ = -1;
  int savedLevel_ = 1;
  std::wstring savedPath_;
};

TEST_F(LogTest, LineFormatAndTagsBeforeInitGoToStderrOnly) {
  kx::logMinLevel.store(0);
  struct Case {
    int level;
    const char* tag;
  };
  const Case cases[] = {{0, "DEBUG"}, {1, "INFO "}, {2, "WARN "}, {3, "ERROR"}, {7, "INFO "}};
  for (const Case& c : cases) kx::Log(c.level, "level %d says %s", c.level, "hi");

  const std::vector<std::string> lines = Lines(Stderr());
  ASSERT_EQ(lines.size(), std::size(cases));
  const std::regex shape(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[(.{5})\] level (\d+) says hi)");
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, shape)) << lines[i];
    EXPECT_EQ(m[1], cases[i].tag);
    EXPECT_EQ(m[2], std::to_string(cases[i].level));
  }
  // Only the captured standard error exists: no file was written anywhere.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(LogTest, LevelsBelowTheMinimumAreDropped) {
  kx::Log(kx::LogLevel::Debug, "hidden debug");
  kx::Log(-1, "hidden negative");
  kx::Log(kx::LogLevel::Info, "shown");
  EXPECT_EQ(Stderr().find("hidden"), std::string::npos);
  EXPECT_NE(Stderr().find("[INFO ] shown\n"), std::string::npos);
}

TEST_F(LogTest, InitLogCreatesTheDirectoryAndAppendsEachLine) {
  kx::InitLog(LogDir(), L"hub");
  EXPECT_TRUE(fs::is_directory(dir_ / "logs"));

  kx::Log(kx::LogLevel::Warn, "first %d", 1);
  kx::Log(kx::LogLevel::Error, "second\nwith a newline inside");
  const std::string file = Slurp(LogFile());
  EXPECT_EQ(file, Stderr());  // the same bytes on both outputs
  const std::vector<std::string> lines = Lines(file);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("[WARN ] first 1"), std::string::npos);
  EXPECT_NE(lines[1].find("[ERROR] second"), std::string::npos);
  EXPECT_EQ(lines[2], "with a newline inside");
}

TEST_F(LogTest, UnwritableLogFileLeavesStderrOnly) {
  // A directory where the log file should be: the line still reaches stderr.
  fs::create_directories(LogFile());
  fs::create_directories(dir_ / "logs" / "hub.log" / "keep");
  kx::InitLog(LogDir(), L"hub");
  kx::Log(kx::LogLevel::Info, "still here");
  EXPECT_NE(Stderr().find("still here"), std::string::npos);
}

TEST_F(LogTest, LongMessageIsCutAt2047Bytes) {
  kx::InitLog(LogDir(), L"hub");
  const std::string message(3000, 'm');
  kx::Log(kx::LogLevel::Info, "%s", message.c_str());
  const std::string file = Slurp(LogFile());
  const size_t start = file.find("] ") + 2;
  EXPECT_EQ(file.substr(start), std::string(2047, 'm') + "\n");
}

// Text a peer chose, made safe for a log line.
TEST(LogSafe, EscapesWhatCouldForgeALineAndKeepsWellFormedText) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text", "gate-01.example.net", "gate-01.example.net"},
      {"UTF-8 letters stay", "j\xc3\xb6rg \xe6\x97\xa5 \xf0\x9f\x98\x80", "j\xc3\xb6rg \xe6\x97\xa5 \xf0\x9f\x98\x80"},
      {"newline", "a\n2026-01-01 00:00:00.000 [ERROR] forged", "a\\n2026-01-01 00:00:00.000 [ERROR] forged"},
      {"CR, tab and a backslash", "a\r\tb\\n", "a\\r\\tb\\\\n"},
      {"NUL and a terminal sequence", std::string("a\0\x1b[31m", 7), "a\\x00\\x1b[31m"},
      {"DEL", "\x7f", "\\x7f"},
      {"a byte that starts nothing", "\xff", "\\xff"},
      {"a stray continuation byte", "\x80", "\\x80"},
      {"a sequence cut by the end", "ok\xc3", "ok\\xc3"},
      {"an overlong newline", "\xc0\x8a", "\\xc0\\x8a"},
      {"an overlong three-byte form", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"an encoded surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"a C1 control (NEL)", "a\xc2\x85z", "a\\xc2\\x85z"},
      {"the line separator", "a\xe2\x80\xa8z", "a\\xe2\\x80\\xa8z"},
  };
  for (const Case& c : cases) EXPECT_EQ(kx::LogSafe(c.in), c.out) << c.what;
}

TEST(LogSafe, CutsToTheLimitAtABoundaryWithAMark) {
  struct Case {
    const char* what;
    std::string in;
    size_t max;
    std::string out;
  } cases[] = {
      {"exactly the limit is kept whole", std::string(10, 'a'), 10, std::string(10, 'a')},
      {"one byte more is cut", std::string(11, 'a'), 10, "aaaaaaa..."},
      {"an escape that fits exactly", "aaaaaa\n", 8, "aaaaaa\\n"},
      {"an escape is never split", "aaaaaa\nb", 8, "aaaaa..."},
      {"a character is never split", "aaaa\xe6\x97\xa5x", 7, "aaaa..."},
      {"a limit below the mark gives nothing", "abcd", 2, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(kx::LogSafe(c.in, c.max), c.out) << c.what;
  // The default keeps several fields within one message.
  EXPECT_EQ(kx::LogSafe(std::string(100000, 'a')).size(), kx::kLogFieldMaxBytes);
  EXPECT_LE(kx::LogSafe(std::string(100000, '\n')).size(), kx::kLogFieldMaxBytes);
  EXPECT_LT(4 * kx::kLogFieldMaxBytes, 2047u);
}

TEST_F(LogTest, EscapedPeerTextStaysOnItsLine) {
  kx::Log(kx::LogLevel::Info, "SNI '%s' refused", kx::LogSafe("x\n2026-01-01 [ERROR] forged").c_str());
  const std::vector<std::string> lines = Lines(Stderr());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[INFO ] SNI 'x\\n2026-01-01 [ERROR] forged' refused"), std::string::npos);
}

TEST_F(LogTest, RotatesOnlyAboveFourMebibytesAndKeepsOneGeneration) {
  kx::InitLog(LogDir(), L"hub");
  const fs::path older = dir_ / "logs" / "hub.log.1";
  { std::ofstream(older) << "previous generation\n"; }
  { std::ofstream(LogFile()) << ""; }
  fs::resize_file(LogFile(), kRotateLimit);

  // Exactly 4 MiB is not above the limit: the line is appended.
  kx::Log(kx::LogLevel::Info, "appended");
  EXPECT_GT(fs::file_size(LogFile()), kRotateLimit);
  EXPECT_EQ(Slurp(older), "previous generation\n");

  // Now it is larger: it moves to ".1" (replacing that) and a new file starts.
  kx::Log(kx::LogLevel::Info, "fresh");
  const std::vector<std::string> lines = Lines(Slurp(LogFile()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("] fresh"), std::string::npos);
  const std::string rotated = Slurp(older);
  EXPECT_EQ(rotated.size(), fs::file_size(older));
  EXPECT_GT(rotated.size(), kRotateLimit);
  EXPECT_NE(rotated.find("] appended\n"), std::string::npos);
  EXPECT_EQ(rotated.find("previous generation"), std::string::npos);
}

TEST_F(LogTest, ConcurrentLinesStayWholeAcrossARotation) {
  kx::InitLog(LogDir(), L"hub");
  // Just under the limit, so the rotation happens while the threads write.
  { std::ofstream(LogFile()) << ""; }
  fs::resize_file(LogFile(), kRotateLimit - 1000);

  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) kx::Log(kx::LogLevel::Info, "worker %d line %d end", t, i);
    });
  }
  for (std::thread& th : threads) th.join();

  const std::regex whole(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[INFO \] worker (\d) line (\d+) end)");
  std::vector<int> seen(kThreads * kPerThread, 0);
  for (const fs::path& p : {LogFile(), fs::path(LogFile().string() + ".1")}) {
    std::string text = Slurp(p);
    text.erase(0, text.find_first_not_of('\0'));  // the sparse filler
    for (const std::string& line : Lines(text)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
      ++seen[std::stoi(m[1]) * kPerThread + std::stoi(m[2])];
    }
  }
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], 1) << "line " << i;
}

// The debug switch is read from the environment by InitLog and can only
// lower the level, so every case runs in a child process.
using LogDeathTest = LogTest;

TEST_F(LogDeathTest, DebugSwitchNeedsAValueBeginningWithOne) {
  struct Case {
    const char* value;  // nullptr: unset
    bool debug;
  };
  const Case cases[] = {{nullptr, false}, {"", false}, {"0", false}, {" 1", false}, {"true", false},
                        {"1", true},      {"10", true}, {"1yes", true}};
  for (const Case& c : cases) {
    const std::wstring logDir = LogDir();
    const fs::path logFile = LogFile();
    const auto child = [&] {
      kx::logMinLevel.store(1);
      if (c.value) {
        setenv("KESTRIX_DEBUG", c.value, 1);
      } else {
        unsetenv("KESTRIX_DEBUG");
      }
      kx::Log(kx::LogLevel::Debug, "before init");
      kx::InitLog(logDir, L"hub");
      kx::Log(kx::LogLevel::Debug, "probe");
      kx::Log(kx::LogLevel::Info, "info");
      const std::string file = Slurp(logFile);
      const bool sawProbe = file.find("probe") != std::string::npos;
      const bool sane = file.find("[INFO ] info") != std::string::npos &&
                        file.find("before init") == std::string::npos;
      std::_Exit(!sane ? 2 : sawProbe ? 1 : 0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(c.debug ? 1 : 0), "")
        << "KESTRIX_DEBUG=" << (c.value ? c.value : "(unset)");
  }
}

// A line written when the process has run out of descriptors explains
// what just failed; the logger's spare descriptor gets it into the file, and
// is taken back for the next such line. In a child: it fills its own table.
TEST_F(LogDeathTest, LinesReachTheFileWhenTheDescriptorTableIsFull) {
  const std::wstring logDir = LogDir();
  const fs::path logFile = LogFile();
  const auto child = [&] {
    kx::InitLog(logDir, L"hub");
    rlimit limit{64, 64};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(3);
    std::vector<int> fillers;
    for (int fd; (fd = dup(0)) >= 0;) fillers.push_back(fd);
    if (errno != EMFILE) std::_Exit(4);
    kx::Log(kx::LogLevel::Warn, "accept: out of descriptors");
    kx::Log(kx::LogLevel::Warn, "and again");
    if (dup(0) >= 0) std::_Exit(5);  // the spare is held again: the table stays full
    // Room to read the file (a sanitizer's checks may want some too).
    for (size_t i = 0; i < 8 && i < fillers.size(); ++i) close(fillers[i]);
    const std::string file = Slurp(logFile);
    const bool both = file.find("[WARN ] accept: out of descriptors\n") != std::string::npos &&
                      file.find("[WARN ] and again\n") != std::string::npos;
    std::_Exit(both ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(LogDeathTest, TimestampIsLocalTime) {
  const std::wstring logDir = LogDir();
  const fs::path logFile = LogFile();
  const auto child = [&] {
    setenv("TZ", "XXX-5", 1);  // five hours east of UTC
    tzset();
    kx::InitLog(logDir, L"hub");
    // The log reads CLOCK_REALTIME; time() may read a coarser clock that
    // still shows the last second just after a new one began.
    const auto seconds = [] {
      timespec now{};
      clock_gettime(CLOCK_REALTIME, &now);
      return now.tv_sec;
    };
    const time_t before = seconds();
    kx::Log(kx::LogLevel::Info, "when");
    const time_t after = seconds();
    const std::string stamp = Slurp(logFile).substr(0, 19);
    for (time_t t = before; t <= after; ++t) {
      const time_t shifted = t + 5 * 3600;
      tm utc{};
      gmtime_r(&shifted, &utc);
      char expect[32];
      std::strftime(expect, sizeof expect, "%Y-%m-%d %H:%M:%S", &utc);
      if (stamp == expect) std::_Exit(0);
    }
    std::_Exit(1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
