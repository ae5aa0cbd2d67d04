#include "platform/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>

#include "base/text.h"

namespace kx {

namespace {

constexpr const char* kChildEnv[] = {"PATH=/usr/sbin:/sbin:/usr/bin:/bin", "LANG=C", "LC_ALL=C",
                                     nullptr};
constexpr int kExecFailedStatus = 127;
constexpr int kSignalExitBase = 128;
// Without a pollable process handle the loop wakes this often to see
// whether the child has ended (short once its output has closed).
constexpr int kWaitSliceMs = 20;
constexpr int kWaitSliceAfterEofMs = 2;

class Fd {
 public:
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void adopt(int fd) {
    reset();
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Moves fd above the standard descriptors (a caller may have closed them),
// so the child's dup2 onto 0, 1 and 2 never clobbers another pipe end.
int AboveStdio(int fd) {
  if (fd > STDERR_FILENO) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return moved;
}

bool MakePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd.adopt(AboveStdio(fds[0]));
  writeEnd.adopt(AboveStdio(fds[1]));
  return readEnd.valid() && writeEnd.valid();
}

void SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  // A pidfd is always close-on-exec.
  long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return static_cast<int>(fd);
#else
  (void)pid;
#endif
  return -1;
}

int ExitCodeOf(int status) {
  if (WIFSIGNALED(status)) return kSignalExitBase + WTERMSIG(status);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

void KillAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Blocks SIGPIPE in this thread for the object's life, so a write to a pipe
// the child closed fails with EPIPE instead of killing the process. Unlike
// changing the process-wide action, this cannot race with another thread
// doing the same. A SIGPIPE raised meanwhile is taken off before unblocking.
class SigPipeBlock {
 public:
  SigPipeBlock() {
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous_);
  }
  ~SigPipeBlock() {
    if (sigismember(&previous_, SIGPIPE)) return;  // the caller keeps it blocked
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    timespec zero{};
    while (sigtimedwait(&pipeOnly, nullptr, &zero) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigPipeBlock(const SigPipeBlock&) = delete;
  SigPipeBlock& operator=(const SigPipeBlock&) = delete;

 private:
  sigset_t previous_{};
};

// Reads what the output pipe holds now. Returns false at end of output or
// on a read error (the pipe is then done), true when it would block.
bool ReadAvailable(int fd, std::string& output, int64_t deadlineMs) {
  char chunk[kRunOutputChunk];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      if (output.size() <= kRunOutputKeep) output.append(chunk, static_cast<size_t>(n));
      // A writer left behind could keep the pipe full for ever.
      if (MonotonicMs() >= deadlineMs) return true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// Writes as much of the input as the pipe takes now. Returns false when the
// writing is over (all written, or the child closed its end).
bool WriteAvailable(int fd, const std::string& input, size_t& offset) {
  while (offset < input.size()) {
    ssize_t n = ::write(fd, input.data() + offset, input.size() - offset);
    if (n > 0) {
      offset += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
  return false;
}

}  // namespace

bool IsExecutable(const char* path) {
  struct stat st {};
  return path && ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && ::access(path, X_OK) == 0;
}

std::string FindProgramIn(const std::string& name, const std::vector<std::string>& folders) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return IsExecutable(name.c_str()) ? name : "";
  for (const std::string& folder : folders) {
    std::string candidate = folder + "/" + name;
    if (IsExecutable(candidate.c_str())) return candidate;
  }
  return "";
}

std::string FindProgram(const std::string& name) { return FindProgramIn(name, ProgramFolders()); }

ProgramResult RunProgram(const std::vector<std::string>& args, const std::string& input,
                         int timeoutMs) {
  ProgramResult result;
  if (args.empty()) return result;
  const std::string path = FindProgram(args[0]);
  if (path.empty()) {
    result.output = args[0] + ": not found";
    return result;
  }

  // Close-on-exec, so a fork on another thread never inherits these.
  Fd inRead, inWrite, outRead, outWrite;
  if (!MakePipe(inRead, inWrite)) return result;
  if (!MakePipe(outRead, outWrite)) return result;

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (size_t i = 1; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) {
    // dup2 clears close-on-exec on the copies, so exactly these survive.
    dup2(inRead.get(), STDIN_FILENO);
    dup2(outWrite.get(), STDOUT_FILENO);
    dup2(outWrite.get(), STDERR_FILENO);
    execve(path.c_str(), argv.data(), const_cast<char* const*>(kChildEnv));
    _exit(kExecFailedStatus);
  }
  inRead.reset();
  outWrite.reset();
  result.started = true;

  // Blocked only now, so the child does not inherit a blocked SIGPIPE.
  SigPipeBlock sigPipeBlock;
  const int64_t deadline = MonotonicMs() + timeoutMs;
  Fd pidFd;
  pidFd.adopt(OpenPidFd(pid));
  SetNonBlocking(inWrite.get());
  SetNonBlocking(outRead.get());
  size_t written = 0;
  if (input.empty()) inWrite.reset();

  bool reaped = false;
  for (;;) {
    const int64_t remaining = deadline - MonotonicMs();
    if (remaining <= 0) {
      result.timedOut = true;
      break;
    }
    int status = 0;
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid || (w < 0 && errno != EINTR)) {
      reaped = true;
      result.exitCode = w == pid ? ExitCodeOf(status) : -1;
      // What the child wrote before it ended is in the pipe already.
      if (outRead.valid()) ReadAvailable(outRead.get(), result.output, deadline);
      break;
    }

    pollfd fds[3];
    nfds_t n = 0;
    int outIndex = -1, inIndex = -1;
    if (outRead.valid()) {
      outIndex = static_cast<int>(n);
      fds[n++] = {outRead.get(), POLLIN, 0};
    }
    if (inWrite.valid()) {
      inIndex = static_cast<int>(n);
      fds[n++] = {inWrite.get(), POLLOUT, 0};
    }
    int slice = outRead.valid() ? kWaitSliceMs : kWaitSliceAfterEofMs;
    if (pidFd.valid()) {
      fds[n++] = {pidFd.get(), POLLIN, 0};
      slice = INT_MAX;
    }
    const int wait = static_cast<int>(std::min<int64_t>(remaining, slice));
    if (poll(fds, n, wait) <= 0) continue;
    if (outIndex >= 0 && fds[outIndex].revents != 0 &&
        !ReadAvailable(outRead.get(), result.output, deadline)) {
      outRead.reset();
    }
    if (inIndex >= 0 && fds[inIndex].revents != 0 &&
        !WriteAvailable(inWrite.get(), input, written)) {
      inWrite.reset();  // the child sees end of input
    }
  }
  if (!reaped) KillAndReap(pid);
  return result;
}

}  // namespace kx
