// Scheduling helpers of the session's threads: real-time priority and a
// precise sleep on the session clock.
#pragma once

#include <cstdint>
#include <string_view>

namespace kx::stream {

inline constexpr int kRealtimePriority = 10;

// Gives the calling thread SCHED_FIFO priority 10. The task name is
// accepted for other platforms and unused here. True when the thread holds
// the raise (also when an earlier call raised it); false when the kernel
// refuses, leaving the thread as it was. Per-thread state only: any thread
// may call it for itself.
bool RaiseThreadPriority(std::string_view taskName);
// Returns a raised calling thread to SCHED_OTHER priority 0; does nothing
// when this thread holds no raise.
void RestoreThreadPriority();

// Sleeps until the session clock (NowUs) reaches targetUs: a kernel sleep
// to within 200 us of it, then yields for the rest. Returns at once for a
// target in the past. Signals do not cut it short.
void SleepUntil(int64_t targetUs);

}  // namespace kx::stream
