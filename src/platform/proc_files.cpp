/*
 * Reads /proc text files whole into memory and splits them at NUL bytes. For a process's environ,
 * each item is split at its first "=" into a map.
 */
#include "platform/proc_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kx {

bool ReadSmallFile(const std::string& path, std::string& text) {
  text.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[kSmallFileChunk];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // An interrupted read is retried rather than ending the file early.
    if (n < 0 && errno == EINTR) continue;
    // The cap is checked before appending, so the last chunk can push the text past
    // kSmallFileKeep.
    if (n <= 0 || text.size() > kSmallFileKeep) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

std::vector<std::string> ReadNulSeparated(const std::string& path) {
  std::vector<std::string> items;
  std::string text;
  if (!ReadSmallFile(path, text)) return items;
  size_t start = 0;
  while (start < text.size()) {
    size_t nul = text.find('\0', start);
    if (nul == std::string::npos) {
      items.push_back(text.substr(start));
      break;
    }
    items.push_back(text.substr(start, nul - start));
    // This skips the NUL itself; when that NUL is the last byte, start equals the size and the
    // loop ends without an empty item.
    start = nul + 1;
  }
  return items;
}

std::map<std::string, std::string> ReadProcEnviron(const std::string& pid,
                                                   const std::string& procRoot) {
  std::map<std::string, std::string> env;
  for (std::string& item : ReadNulSeparated(procRoot + "/" + pid + "/environ")) {
    size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    env[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return env;
}

}  // namespace kx
