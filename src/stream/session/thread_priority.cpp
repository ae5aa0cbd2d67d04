/*
 * Keeps a per-thread flag so that raising and restoring are each done at most once per thread.
 * SleepUntil splits a wait into kernel sleeps that aim kSpinUs short of the target, then a final
 * yield loop.
 */
#include "stream/session/thread_priority.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include "stream/session/clock.h"

namespace kx::stream {

namespace {

// The last stretch of a sleep is spun with sched_yield: the kernel's timer
// slack would overshoot it.
constexpr int64_t kSpinUs = 200;

// Per thread, because pthread_setschedparam acts only on pthread_self. It is set only after the
// kernel accepts the change.
thread_local bool raised = false;

}  // namespace

bool RaiseThreadPriority(std::string_view /*taskName*/) {
  if (raised) return true;
  sched_param param{};
  param.sched_priority = kRealtimePriority;
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) return false;
  raised = true;
  return true;
}

void RestoreThreadPriority() {
  if (!raised) return;
  sched_param param{};
  param.sched_priority = 0;
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
  raised = false;
}

void SleepUntil(int64_t targetUs) {
  for (;;) {
    const int64_t remaining = targetUs - NowUs();
    if (remaining <= 0) return;
    if (remaining <= kSpinUs) {
      while (NowUs() < targetUs) sched_yield();
      return;
    }
    // Example: with 1,500 us left, it sleeps 1,300 us; the loop then re-reads the clock and spins
    // the last 200 us or fewer.
    const int64_t sleepUs = remaining - kSpinUs;
    timespec request{static_cast<time_t>(sleepUs / 1000000),
                     static_cast<long>(sleepUs % 1000000) * 1000};
    timespec left{};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &request, &left) == EINTR) request = left;
  }
}

}  // namespace kx::stream
