/*
 * Reads and writes whole state files through the base file helpers, turning UTF-8 paths into the
 * wide form those helpers take. When a read fails, stat tells a missing file apart from one that
 * exists but cannot be read. A write dumps indented JSON and then narrows the file mode.
 */
#include "cloud/state/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/files.h"
#include "base/text.h"

namespace kx::cloud {

namespace {

// State files hold link secrets and private keys.
constexpr mode_t kStateFileMode = 0600;

// The file-system form of a UTF-8 path, exactly as the file helpers use it.
std::filesystem::path FsPath(const std::string& path) { return ToFsPath(Utf8ToWide(path)); }

}  // namespace

bool ReadStateFile(const std::string& path, std::string& text, bool& found, std::string& err) {
  text.clear();
  found = false;
  if (ReadFile(Utf8ToWide(path), text)) {
    found = true;
    return true;
  }
  struct stat st;
  // Only ENOENT or ENOTDIR from stat counts as absent. A file that stats fine but failed to read,
  // or any other stat error, is reported.
  if (::stat(FsPath(path).c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return true;
  err = path + ": cannot read";
  return false;
}

bool ReadStateJson(const std::string& path, kx::json::Value& value, bool& found, std::string& err) {
  std::string text;
  if (!ReadStateFile(path, text, found, err)) return false;
  if (!found) return true;
  if (!kx::json::Parse(text, value)) {
    err = path + ": not valid JSON";
    return false;
  }
  return true;
}

bool EnsureStateDir(const std::string& dir, std::string& err) {
  if (EnsureDirectory(Utf8ToWide(dir))) return true;
  err = "cannot create " + dir;
  return false;
}

bool WriteJsonFile(const std::string& path, const kx::json::Value& value, std::string& err) {
  std::string text = value.dump(2);
  text.push_back('\n');
  if (!WriteFile(Utf8ToWide(path), text)) {
    err = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  ::chmod(FsPath(path).c_str(), kStateFileMode);
  return true;
}

}  // namespace kx::cloud
