// The stream transport's clock: signed microseconds of CLOCK_MONOTONIC since
// a process-wide base taken at the first call.
#pragma once

#include <cstdint>

namespace kx::stream {

// Thread-safe; the base is taken once, by whichever thread calls first, so
// the first call returns (about) 0. Timers compare differences of these
// values; 0 doubles as "never" in several fields, which the callers accept.
int64_t NowUs();

}  // namespace kx::stream
