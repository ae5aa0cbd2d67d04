#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
constexpr std::string_view kCutMark = "...";

// Holds the path without ever destroying it: detached threads may still log
// while static destructors run at exit.
union PathStorage {
  PathStorage() : path() {}
  ~PathStorage() {}
  std::wstring path;
};
PathStorage pathStorage;

// A descriptor held in reserve for the log file (guarded by logMutex; -1
// until InitLog). The file is opened per line, so a line written because
// the process ran out of descriptors (a refused connection, say) would
// otherwise be lost in the very case it explains: the spare is given up for
// that line and taken again after it.
int spareFd = -1;
bool spareKept = false;  // set by InitLog (guarded by logMutex)

void TakeSpare() {
  if (spareKept && spareFd < 0) spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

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
  if (f == nullptr && (errno == EMFILE || errno == ENFILE) && spareFd >= 0) {
    ::close(spareFd);
    spareFd = -1;
    f = std::fopen(file.c_str(), "ab");
  }
  if (f != nullptr) {
    std::fwrite(line, 1, static_cast<size_t>(n), f);
    std::fclose(f);
  }
  // Taken again at once; should another thread have got the slot, the
  // next line tries again.
  TakeSpare();
}

// The length of the well-formed UTF-8 sequence at text[i] (shortest form,
// no surrogates, at most U+10FFFF), or 0 when the byte there starts none.
size_t Utf8SequenceAt(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char b = byte(0);
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    if (b == 0xE0) low = 0xA0;   // overlong
    if (b == 0xED) high = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    if (b == 0xF0) low = 0x90;   // overlong
    if (b == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// Characters that a terminal or a log viewer may act on although they are
// valid UTF-8: the C1 controls (C2 80-C2 9F) and U+2028/U+2029 (E2 80 A8/A9).
bool IsUnicodeControl(std::string_view seq) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(seq[k]); };
  if (seq.size() == 2) return b(0) == 0xC2 && b(1) <= 0x9F;
  return seq.size() == 3 && b(0) == 0xE2 && b(1) == 0x80 && (b(2) == 0xA8 || b(2) == 0xA9);
}

void AppendByteEscape(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0x0F];
}

}  // namespace

std::string LogSafe(std::string_view text, size_t maxBytes) {
  std::string out;
  out.reserve(std::min(text.size(), maxBytes) + 4);
  // The longest prefix, ending on a character or escape, that leaves room
  // for the cut mark.
  size_t cutAt = 0;
  for (size_t i = 0; i < text.size() && out.size() <= maxBytes;) {
    if (out.size() + kCutMark.size() <= maxBytes) cutAt = out.size();
    const unsigned char b = static_cast<unsigned char>(text[i]);
    size_t used = 1;
    if (b == '\\') {
      out += "\\\\";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b < 0x20 || b == 0x7F) {
      AppendByteEscape(out, b);
    } else if (b < 0x80) {
      out += static_cast<char>(b);
    } else if (const size_t length = Utf8SequenceAt(text, i); length > 0) {
      used = length;
      const std::string_view seq = text.substr(i, length);
      if (IsUnicodeControl(seq)) {
        for (char c : seq) AppendByteEscape(out, static_cast<unsigned char>(c));
      } else {
        out += seq;
      }
    } else {
      AppendByteEscape(out, b);
    }
    i += used;
  }
  if (out.size() <= maxBytes) return out;
  out.resize(cutAt);
  if (cutAt + kCutMark.size() <= maxBytes) out += kCutMark;
  return out;
}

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
  spareKept = true;
  TakeSpare();
  const char* debug = std::getenv(kDebugEnv);
  if (debug != nullptr && debug[0] == '1') logMinLevel.store(static_cast<int>(LogLevel::Debug));
}

}  // namespace kx
