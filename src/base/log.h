// The process-wide logger. Every line goes to standard error and, once
// InitLog has named a log file, is appended to that file too; the file is
// moved to its ".1" name when it grows beyond 4 MiB.
//
// Line format: "YYYY-MM-DD hh:mm:ss.mmm [TAG] message\n" in local time, TAG
// one of "DEBUG", "INFO ", "WARN ", "ERROR".
//
// Thread-safety: Log may be called from any thread with any other lock held;
// logMutex is the innermost lock of the program and nothing under it takes
// another lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace kx {

enum class LogLevel : int { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// The lowest level that is written; Info until InitLog finds KESTRIX_DEBUG
// beginning with "1". Read without logMutex.
extern std::atomic<int> logMinLevel;

// Full path of the log file; empty means standard error only. Guarded by
// logMutex. Never destroyed, so threads that outlive main can still log.
extern std::wstring& logPath;

// Guards logPath and every access to the log file.
extern std::mutex logMutex;

// Writes one line (message cut to 2047 bytes). A level below logMinLevel
// returns at once; a level that is not one of LogLevel prints as "INFO ".
// Never fails and never throws for I/O reasons: a file that cannot be
// written leaves standard error as the only output of that line.
void Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Names the log file (dir joined with name + ".log"), creating dir when
// missing (a failure only means lines are not written to a file), and lowers
// the level to Debug when KESTRIX_DEBUG begins with "1". Nothing ever raises
// the level again. From now on the logger holds one descriptor in reserve,
// which it gives up for a line that finds the descriptor table full. Call
// once before other threads start logging.
void InitLog(const std::wstring& dir, const std::wstring& name);

// Peer-chosen text (a server name, an HTTP path, a machine name a gate
// reports, an account name) as it may enter a log line: control characters
// and bytes that are not well-formed UTF-8 are written as escapes ("\n",
// "\r", "\t", "\xNN"; a backslash doubles), so no peer can start a forged
// line or smuggle terminal sequences into the log. C1 controls and the
// Unicode line and paragraph separators are escaped byte by byte as well.
// The result holds at most maxBytes bytes; longer text is cut at a character
// or escape boundary and ends in "...", so several fields still fit the
// logger's 2047-byte message. Pass it to Log with "%s".
inline constexpr size_t kLogFieldMaxBytes = 400;
std::string LogSafe(std::string_view text, size_t maxBytes = kLogFieldMaxBytes);

}  // namespace kx
