/*
 * Finds the default folders for received and outgoing files under the user's home. Home comes from
 * HOME, else the password database; the base is the download folder named in the user-directories
 * file, else a Downloads folder under home, else home itself. The incoming folder is a Kestrix
 * subfolder of that base, and the outbox an Outbox subfolder of the incoming one. Empty paths mean
 * no home was found; nothing is created here.
 */
#include "stream/files/download_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/text.h"

namespace kx::stream {

namespace {

constexpr const char* kUserDirsFile = "/.config/user-dirs.dirs";
constexpr std::string_view kDownloadKey = "XDG_DOWNLOAD_DIR=";
constexpr std::string_view kHomeVariable = "$HOME";
constexpr size_t kPasswdBuffer = 16384;

std::string HomeFolder() {
  const char* env = std::getenv("HOME");
  if (env != nullptr && env[0] != '\0') return env;
  std::vector<char> buf(kPasswdBuffer);
  struct passwd entry;
  struct passwd* found = nullptr;
  // A lookup failure or missing entry gives an empty home, which DefaultIncomingDir returns as an
  // empty path.
  if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  return found->pw_dir != nullptr ? found->pw_dir : "";
}

bool IsFolder(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

// The download folder the user-directories file names, or empty.
std::filesystem::path ConfiguredDownloads(const std::string& home) {
  std::string text;
  if (!ReadFile(Utf8ToWide(home + kUserDirsFile), text)) return {};
  // Only the first occurrence of the key and the first quoted text after it are read.
  const size_t key = text.find(kDownloadKey);
  if (key == std::string::npos) return {};
  const size_t open = text.find('"', key + kDownloadKey.size());
  if (open == std::string::npos) return {};
  const size_t close = text.find('"', open + 1);
  if (close == std::string::npos) return {};
  std::string value = text.substr(open + 1, close - open - 1);
  // A value starting "$HOME" has that part replaced, so "$HOME/Downloads" becomes the home path
  // plus "/Downloads".
  if (value.size() > 4 && value.compare(0, kHomeVariable.size(), kHomeVariable) == 0) {
    value = home + value.substr(kHomeVariable.size());
  }
  // A relative value would depend on the current folder of whoever asks.
  if (value.empty() || value[0] != '/' || !IsFolder(value)) return {};
  return value;
}

}  // namespace

std::filesystem::path DefaultIncomingDir() {
  const std::string home = HomeFolder();
  if (home.empty()) return {};
  std::filesystem::path base = ConfiguredDownloads(home);
  if (base.empty()) {
    const std::filesystem::path downloads = std::filesystem::path(home) / "Downloads";
    base = IsFolder(downloads) ? downloads : std::filesystem::path(home);
  }
  return base / "Kestrix";
}

std::filesystem::path DefaultOutboxDir() {
  std::filesystem::path incoming = DefaultIncomingDir();
  if (incoming.empty()) return {};
  return incoming / "Outbox";
}

}  // namespace kx::stream
