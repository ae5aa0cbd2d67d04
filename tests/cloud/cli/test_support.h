// Runs the built kestrix-cloud program as a child process in a temporary
// state directory (TZ=UTC), and plays a hub on control.sock for the
// commands that talk to one. Every wait is bounded.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kx::cloud::testing {

inline const std::string kProgram = std::string(KX_BINARY_DIR) + "/kestrix-cloud";

struct CliResult {
  int status = -1;  // exit status, or 128 + signal, or -1 when it never ended
  std::string out;
  std::string err;
};

// Environment of a child: ours without the variables that would change the
// program's behaviour, TZ=UTC, plus `extra` ("NAME=value").
inline std::vector<std::string> ChildEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    if (v.rfind("KESTRIX_", 0) == 0 || v.rfind("TZ=", 0) == 0 || v.rfind("QUORLEDGER_", 0) == 0) continue;
    env.push_back(v);
  }
  env.push_back("TZ=UTC");
  for (const auto& x : extra) env.push_back(x);
  return env;
}

// A started child with pipes on its three standard streams; `stdinFd`, when
// given, replaces the standard input pipe (a terminal, for instance);
// `openFiles`, when not 0, is the child's open-file limit (hard, and soft
// too unless `softOpenFiles` is given apart).
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env, int stdinFd = -1,
        rlim_t openFiles = 0, rlim_t softOpenFiles = 0) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<std::string> argStore = {kProgram};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = ChildEnv(env);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(stdinFd >= 0 ? stdinFd : in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      const rlimit limit{softOpenFiles != 0 ? softOpenFiles : openFiles, openFiles};
      if (openFiles != 0 && setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {stdin_, stdout_, stderr_}) {
      if (fd >= 0) close(fd);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  void write(const std::string& text) {
    if (stdin_ >= 0 && !text.empty()) {
      ssize_t n = ::write(stdin_, text.data(), text.size());
      (void)n;
    }
  }
  void closeStdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }
  void signal(int sig) { kill(pid_, sig); }

  // Reads output until `pred` holds for (out, err) or `ms` pass. True when
  // it held.
  template <typename Pred>
  bool readUntil(Pred pred, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred(out_, err_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0 || !pump(static_cast<int>(left))) return pred(out_, err_);
    }
    return true;
  }
  bool waitOut(const std::string& text, int ms) {
    return readUntil([&](const std::string& o, const std::string&) { return o.find(text) != std::string::npos; }, ms);
  }
  bool waitErr(const std::string& text, int ms) {
    return readUntil([&](const std::string&, const std::string& e) { return e.find(text) != std::string::npos; }, ms);
  }

  // Reads both streams to their end and reaps the child, killing it when
  // `ms` pass first. The exit status, 128 + signal, or -1.
  int finish(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    closeStdin();
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      if (!pump(static_cast<int>(left))) break;
    }
    int status = 0;
    for (;;) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        reaped_ = true;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reaped_ = true;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
  }

 private:
  // One poll round over the open output pipes. False when both are at
  // their end or the wait ran out.
  bool pump(int ms) {
    pollfd fds[2];
    int n = 0;
    if (stdout_ >= 0) fds[n++] = {stdout_, POLLIN, 0};
    if (stderr_ >= 0) fds[n++] = {stderr_, POLLIN, 0};
    if (n == 0) return false;
    if (poll(fds, n, ms) <= 0) return false;
    for (int i = 0; i < n; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[4096];
      ssize_t got = read(fds[i].fd, buf, sizeof(buf));
      std::string& sink = fds[i].fd == stdout_ ? out_ : err_;
      if (got > 0) {
        sink.append(buf, static_cast<size_t>(got));
      } else {
        int& fd = fds[i].fd == stdout_ ? stdout_ : stderr_;
        close(fd);
        fd = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  std::string out_, err_;
};

// Runs the program to its end with `input` on standard input.
inline CliResult RunCli(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                        const std::string& input = "", int ms = 20000) {
  Child child(args, env);
  child.write(input);
  CliResult r;
  r.status = child.finish(ms);
  r.out = child.out();
  r.err = child.err();
  return r;
}

// A temporary directory with a cloud.json whose stateDir and logDir lie
// inside it; `Cli` runs a command with "--config" and that file.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "kx-cli-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    stateDir_ = dir_ + "/state";
    config_ = dir_ + "/cloud.json";
    writeConfig("");
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // cloud.json with the test's directories, port 0, no cabinet, and the
  // members in `extra` (a JSON fragment beginning with ",", or empty).
  void writeConfig(const std::string& extra) {
    Put(config_, "{\"stateDir\":\"" + stateDir_ + "\",\"logDir\":\"" + dir_ + "/log\",\"domainSuffix\":\"gw.test\"," +
                     "\"port\":0,\"adminPort\":0" + extra + "}");
  }

  CliResult Cli(std::vector<std::string> args, const std::vector<std::string>& env = {},
                const std::string& input = "") {
    args.insert(args.begin(), {"--config", config_});
    return RunCli(args, env, input);
  }

  static void Put(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << path;
  }
  static std::string Get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::string dir_;
  std::string stateDir_;
  std::string config_;
};

// Plays the hub on control.sock: accepts connections one after another,
// records each request line and answers with `reply` (nothing at all when
// `reply` is empty: the connection is held until the fake stops).
class FakeControlHub {
 public:
  FakeControlHub(const std::string& stateDir, std::string reply) : reply_(std::move(reply)) {
    std::filesystem::create_directories(stateDir);
    path_ = stateDir + "/control.sock";
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    unlink(path_.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd_, 4) != 0) {
      ADD_FAILURE() << "cannot listen on " << path_;
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeControlHub() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(fd_);
    unlink(path_.c_str());
  }

  // Request lines received so far (read after the command finished).
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string line;
      char ch;
      while (!stop_) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 50) <= 0) continue;
        if (read(c, &ch, 1) != 1 || ch == '\n') break;
        line += ch;
      }
      {
        std::lock_guard<std::mutex> g(mu_);
        requests_.push_back(line);
      }
      if (reply_.empty()) {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      } else {
        const std::string out = reply_ + "\n";
        for (size_t off = 0; off < out.size();) {
          ssize_t n = send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
      }
      close(c);
    }
  }

  std::string reply_;
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace kx::cloud::testing
