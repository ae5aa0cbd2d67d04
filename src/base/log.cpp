#include "base/log.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "base/text.h"

namespace kx {

namespace {

constexpr uintmax_t kRotateAboveBytes = 4194304;
constexpr size_t kMessageBufferSize = 2048;
constexpr size_t kLineBufferSize = 2200;
constexpr const char* kDebugEnv = "KESTRIX_DEBUG";

// Holds the path without ever destroying it: detached threads may still log
// while static destructors run at exit.
union PathStorage {
  PathStorage() : path() {}
  ~PathStorage() {}
  std::wstring path;
};
PathStorage pathStorage;

const char* TagOf(int level) {
  switch (level) {
    case static_cast<int>(LogLevel::Debug):
      return "DEBUG";
    case static_cast<int>(LogLevel::Warn):
      return "WARN ";
    case static_cast<int>(LogLevel::Error):
      return "ERROR";
    default:
      return "INFO ";
  }
}

// Moves the log aside once it has grown beyond the limit; anything but a
// regular file (whose size cannot be read) counts as too large. One stat per
// line: this runs for every line logged. Caller holds logMutex.
void RotateIfLarge(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode) && static_cast<uintmax_t>(st.st_size) <= kRotateAboveBytes) return;
  std::error_code ec;
  std::filesystem::path older = file;
  older += ".1";
  std::filesystem::remove(older, ec);
  std::filesystem::rename(file, older, ec);
}

void WriteLine(int level, const char* format, va_list args) {
  if (level < logMinLevel.load(std::memory_order_relaxed)) return;

  char message[kMessageBufferSize];
  if (std::vsnprintf(message, sizeof message, format, args) < 0) message[0] = '\0';

  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);

  char line[kLineBufferSize];
  int n = std::snprintf(line, sizeof line, "%04d-%02d-%02d %02d:%02d:%02d.%03ld [%s] %s\n",
                        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                        local.tm_min, local.tm_sec, static_cast<long>(now.tv_nsec / 1000000),
                        TagOf(level), message);
  if (n < 0) return;
  if (static_cast<size_t>(n) >= sizeof line) {
    // Cannot happen for a four-digit year; keep the line a line regardless.
    n = static_cast<int>(sizeof line - 1);
    line[n - 1] = '\n';
  }

  std::fwrite(line, 1, static_cast<size_t>(n), stderr);

  std::lock_guard<std::mutex> guard(logMutex);
  if (logPath.empty()) return;
  const std::filesystem::path file = ToFsPath(logPath);
  RotateIfLarge(file);
  // Opened per line, so an outside rotation or deletion needs no signal.
  std::FILE* f = std::fopen(file.c_str(), "ab");
  if (f == nullptr) return;
  std::fwrite(line, 1, static_cast<size_t>(n), f);
  std::fclose(f);
}

}  // namespace

std::atomic<int> logMinLevel{static_cast<int>(LogLevel::Info)};
constinit std::wstring& logPath = pathStorage.path;
constinit std::mutex logMutex;

void Log(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLine(level, format, args);
  va_end(args);
}

void Log(LogLevel level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLine(static_cast<int>(level), format, args);
  va_end(args);
}

void InitLog(const std::wstring& dir, const std::wstring& name) {
  std::lock_guard<std::mutex> guard(logMutex);
  EnsureDirectory(dir);
  logPath = JoinPath(dir, name + L".log");
  const char* debug = std::getenv(kDebugEnv);
  if (debug != nullptr && debug[0] == '1') logMinLevel.store(static_cast<int>(LogLevel::Debug));
}

}  // namespace kx
