// Finding and running a system tool with input, a time limit and captured
// output. No shell is involved: the tool is found in a fixed list of system
// folders and started with execve and a fixed C-locale environment.
//
// No state and no lock; callable from any thread. RunProgram leaves the
// process-wide signal actions alone (it only blocks SIGPIPE in the calling
// thread while it writes), so concurrent calls are safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kx {

// Output is appended in chunks of up to kRunOutputChunk bytes while at most
// kRunOutputKeep bytes are held; later chunks are read and dropped, so the
// child never blocks on a full pipe.
inline constexpr size_t kRunOutputChunk = 4096;
inline constexpr size_t kRunOutputKeep = 4194303;

// The folders FindProgram searches, in order.
inline const std::vector<std::string>& ProgramFolders() {
  static const std::vector<std::string> folders = {"/usr/sbin",      "/sbin",
                                                   "/usr/bin",       "/bin",
                                                   "/usr/local/sbin", "/usr/local/bin"};
  return folders;
}

struct ProgramResult {
  bool started = false;   // a child process was created
  bool timedOut = false;  // the deadline passed first; the child was killed
  int32_t exitCode = -1;  // 0-255, 128 + signal, or -1 (none)
  std::string output;     // standard output and error, interleaved
};

// stat succeeds, the file is regular, and access(X_OK) succeeds.
bool IsExecutable(const char* path);

// The path to run for name: a name with "/" is taken as it stands, others
// are looked up in ProgramFolders(). Empty when nothing executable is found.
std::string FindProgram(const std::string& name);

// FindProgram over the given folders.
std::string FindProgramIn(const std::string& name, const std::vector<std::string>& folders);

// Runs args[0] (found with FindProgram) with the other arguments, feeding
// input on its standard input and collecting standard output and error,
// until it ends or timeoutMs pass (0 or less: it is killed at once). Input
// and output are handled in one loop, so a child that reads no input still
// ends at the time-out. Once the child has exited, output already in the
// pipe is collected and the run ends, even when a process it left behind
// still holds the pipe. A child past the deadline is killed with SIGKILL
// and reaped. The child's environment is exactly PATH=/usr/sbin:/sbin:
// /usr/bin:/bin, LANG=C and LC_ALL=C. Not found: started false and output
// args[0] + ": not found".
ProgramResult RunProgram(const std::vector<std::string>& args, const std::string& input,
                         int timeoutMs);

}  // namespace kx
