#include "stream/session/clock.h"

#include <time.h>

namespace kx::stream {

namespace {

int64_t MonotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

int64_t NowUs() {
  // A function-local static is initialised exactly once, also when several
  // threads arrive together.
  static const int64_t base = MonotonicUs();
  return MonotonicUs() - base;
}

}  // namespace kx::stream
