#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/log.h"
#include "base/text.h"

namespace kx {

namespace {

// The temporary file may hold secrets before the caller could chmod it.
constexpr mode_t kTempFileMode = 0600;
constexpr std::wstring_view kTempSuffix = L".tmp";

// Removes the temporary file without losing the errno of the failure that
// made us give up.
void DiscardTemp(const std::filesystem::path& tmp) {
  const int saved = errno;
  ::unlink(tmp.c_str());
  errno = saved;
}

bool WriteAll(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Makes a completed rename durable: the new directory entry lives in the
// directory, not in the file.
void SyncDirectoryOf(const std::filesystem::path& file) {
  std::filesystem::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    const int saved = errno;
    Log(LogLevel::Warn, "fsync of directory %s failed: %s", dir.c_str(), std::strerror(saved));
  }
  if (fd >= 0) ::close(fd);
}

}  // namespace

std::filesystem::path ToFsPath(std::wstring_view p) { return std::filesystem::path(WideToUtf8(p)); }

std::wstring JoinPath(std::wstring_view a, std::wstring_view b) {
  if (a.empty()) return std::wstring(b);
  if (b.empty()) return std::wstring(a);
  std::wstring out(a);
  if (out.back() != L'/' && out.back() != L'\\') out.push_back(L'/');
  if (b.front() == L'/' || b.front() == L'\\') b.remove_prefix(1);
  out.append(b);
  return out;
}

bool EnsureDirectory(const std::wstring& dir) {
  if (dir.empty()) return false;
  const std::filesystem::path p = ToFsPath(dir);
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) return true;
  std::filesystem::create_directories(p, ec);
  return std::filesystem::is_directory(p, ec);
}

bool FileExists(const std::wstring& path) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(ToFsPath(path), ec);
  if (ec) return false;
  return std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

bool WriteFileAtomic(const std::wstring& path, const uint8_t* data, size_t length) {
  const std::filesystem::path target = ToFsPath(path);
  const std::filesystem::path tmp = ToFsPath(path + std::wstring(kTempSuffix));

  // A leftover ".tmp" (from an earlier failed write, or planted as a
  // symlink) is removed first, so the file we write is always our own and
  // created 0600, and O_EXCL never follows a link elsewhere.
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kTempFileMode);
  if (fd < 0) return false;
  if (!WriteAll(fd, data, length)) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return false;
  }
  // Without the data on disk a crash after the rename could leave an empty
  // or torn target, so a failed sync is a failed write.
  if (::fsync(fd) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    DiscardTemp(tmp);
    return false;
  }
  if (::close(fd) != 0) {
    DiscardTemp(tmp);
    return false;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    DiscardTemp(tmp);
    return false;
  }
  SyncDirectoryOf(target);
  return true;
}

bool WriteFile(const std::wstring& path, std::string_view data) {
  return WriteFileAtomic(path, reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

namespace {

// The one read loop for byte vectors and strings alike, so a text file is
// read straight into its string. Buffer is a contiguous container of bytes.
template <typename Buffer>
bool ReadWholeFile(const std::wstring& path, Buffer& out) {
  out.clear();
  // O_NONBLOCK keeps a FIFO at the path from blocking the open; its size
  // cannot be told, so it is refused below.
  const int fd = ::open(ToFsPath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0 || size > kMaxReadFileBytes || ::lseek(fd, 0, SEEK_SET) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return false;
  }
  out.resize(static_cast<size_t>(size));
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      out.clear();
      out.shrink_to_fit();
      errno = saved;
      return false;
    }
    if (n == 0) break;  // the file shrank meanwhile
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return true;
}

}  // namespace

bool ReadFileBytes(const std::wstring& path, std::vector<uint8_t>& out) { return ReadWholeFile(path, out); }

bool ReadFile(const std::wstring& path, std::string& out) {
  std::string text;
  if (!ReadWholeFile(path, text)) return false;
  out.swap(text);
  return true;
}

}  // namespace kx
