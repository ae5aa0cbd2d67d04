/*
 * Reads host facts from the system (gethostname, uname, /proc/self/exe, the os-release file, the
 * environment and the user database). Derives the gate's data folder and the per-user config
 * folder, creating them on the way without checking the result.
 */
#include "platform/host_info.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "base/text.h"
#include "platform/user_db.h"

namespace kx {

namespace {

constexpr size_t kHostNameBuffer = 64;
constexpr size_t kExePathBuffer = 4096;
constexpr mode_t kPrivateDirMode = 0700;
constexpr std::string_view kPrettyNameKey = "PRETTY_NAME=";
constexpr char kConfigBaseFallbackHome[] = "/tmp";

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

bool RemoveFile(const std::wstring& path) {
  // Because of the short-circuit, errno is looked at only when unlink failed.
  return ::unlink(WideToUtf8(path).c_str()) == 0 || errno == ENOENT;
}

std::string HostName() {
  char buffer[kHostNameBuffer] = {};
  // One byte is kept back so a truncated name still ends with a NUL.
  if (gethostname(buffer, sizeof buffer - 1) == 0 && buffer[0] != '\0') return buffer;
  utsname u{};
  if (uname(&u) != 0) return "";
  return u.nodename;
}

std::wstring ExePath() {
  char buffer[kExePathBuffer];
  // readlink writes no NUL, so n alone gives the length.
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n <= 0) return L"";
  return Utf8ToWide(std::string_view(buffer, static_cast<size_t>(n)));
}

std::wstring ExeDirOf(std::wstring_view path) {
  // For "/opt/k/gate" this gives "/opt/k"; for "/gate" the slash is at 0 and the result is empty.
  size_t slash = path.rfind(L'/');
  if (slash == std::wstring_view::npos || slash == 0) return L"";
  return std::wstring(path.substr(0, slash));
}

std::wstring ExeDir() { return ExeDirOf(ExePath()); }

std::wstring GateDataDir() {
  std::string dir = EnvOrEmpty("KESTRIX_GATE_DIR");
  if (dir.empty()) dir = kGateDataDirDefault;
  ::mkdir(dir.c_str(), kPrivateDirMode);
  return Utf8ToWide(dir);
}

std::string OsPrettyNameFrom(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  // The first line starting with PRETTY_NAME= is used; a missing or unreadable file falls through
  // to uname.
  while (in && std::getline(in, line)) {
    if (!line.starts_with(kPrettyNameKey)) continue;
    std::string value = line.substr(kPrettyNameKey.size());
    if (value.size() > 1 && (value[0] == '"' || value[0] == '\'')) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  utsname u{};
  if (uname(&u) != 0) return "Linux";
  return std::string(u.sysname) + " " + u.release;
}

std::string OsPrettyName() { return OsPrettyNameFrom(kOsReleasePath); }

std::wstring ConfigDir() {
  std::string base = EnvOrEmpty("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is treated as unset.
  if (base.empty() || base[0] != '/') {
    std::string home = EnvOrEmpty("HOME");
    UserEntry entry;
    // The user database is consulted only when HOME is empty, and then for the real uid.
    if (home.empty() && LookupUser(static_cast<uint32_t>(getuid()), entry)) home = entry.home;
    if (home.empty()) home = kConfigBaseFallbackHome;
    base = home + "/.config";
    ::mkdir(base.c_str(), kPrivateDirMode);
  }
  std::string dir = base + "/kestrix";
  ::mkdir(dir.c_str(), kPrivateDirMode);
  return Utf8ToWide(dir);
}

}  // namespace kx
