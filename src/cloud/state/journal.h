// The event journal: one compact JSON object per line, appended to a file
// per UTC day ("YYYY-MM-DD.jsonl") in the events folder of the state
// directory, kept 90 days. The operations themselves are members of
// StateStore (logEvent, logEventAt, pruneJournal, queryEvents), which owns
// the directory and the day of the last pruning; this header holds what
// they share with tests.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kx::cloud {

// Journal files older than this are removed (90 days).
inline constexpr int64_t kJournalKeepSeconds = 7776000;
// Lines longer than this are skipped by queries, not parsed; the writer
// cuts an event's detail so that its line stays within it.
inline constexpr size_t kMaxJournalLineBytes = 16384;

// The write call used for journal lines (normally ::write).
using JournalWriteFn = ssize_t (*)(int fd, const void* data, size_t length);

// Writes `line` (which ends in "\n") to `fd` with one call of `writeFn`.
// A failed or short write is not retried: it is logged at WARN naming
// `path`, and when part of the line reached the file the fragment is ended
// with "\n", so the broken line stays one unreadable line instead of
// swallowing the next event. Returns true when the whole line was written.
bool WriteJournalLine(int fd, std::string_view line, const std::string& path,
                      JournalWriteFn writeFn = ::write);

}  // namespace kx::cloud
