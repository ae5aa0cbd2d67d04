/*
 * Checks that RaiseThreadPriority puts a thread under SCHED_FIFO at priority 10 and that
 * RestoreThreadPriority returns it to SCHED_OTHER at priority 0. It also checks that a restore
 * with no earlier raise leaves the thread as it was, that a process without privilege is refused,
 * that NowUs never runs backwards, and that SleepUntil never returns before its target. Each
 * priority test runs its calls on a new std::thread or a forked child, so the test runner's own
 * thread keeps its scheduling.
 */
#include "stream/session/thread_priority.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "stream/session/clock.h"

namespace kx::stream {
namespace {

struct Policy {
  int policy = -1;
  int priority = -1;
};

// If pthread_getschedparam fails, both fields keep -1, which matches none of the values the tests
// expect.
Policy Current() {
  Policy p;
  sched_param param{};
  if (pthread_getschedparam(pthread_self(), &p.policy, &param) == 0) p.priority = param.sched_priority;
  return p;
}

TEST(ThreadPriority, RaisesAndRestoresAFreshThread) {
  bool raised = false, again = false;
  Policy during, after;
  // The worker sets the flags and snapshots, and join() makes those writes visible here before
  // they are read.
  std::thread worker([&] {
    raised = RaiseThreadPriority("Games");
    during = Current();
    again = RaiseThreadPriority("Games");
    RestoreThreadPriority();
    after = Current();
  });
  worker.join();
  // Without the raise, nothing about SCHED_FIFO can be checked, so the test is skipped rather than
  // failed.
  if (!raised) GTEST_SKIP() << "the kernel refused SCHED_FIFO here (no CAP_SYS_NICE?)";
  EXPECT_EQ(during.policy, SCHED_FIFO);
  EXPECT_EQ(during.priority, 10);
  EXPECT_TRUE(again) << "a raised thread reports true at once";
  EXPECT_EQ(after.policy, SCHED_OTHER);
  EXPECT_EQ(after.priority, 0);
}

TEST(ThreadPriority, RestoreWithoutARaiseChangesNothing) {
  Policy before, after;
  std::thread worker([&] {
    before = Current();
    RestoreThreadPriority();
    after = Current();
  });
  worker.join();
  EXPECT_EQ(after.policy, before.policy);
  EXPECT_EQ(after.priority, before.priority);
}

// An unprivileged thread is refused: the call says so and the thread keeps
// its policy. The child drops to an unused uid before it has any thread of
// its own and reports through its exit status.
TEST(ThreadPriority, RefusedWithoutPrivilege) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another uid";
  // The search climbs from 54321 until getpwuid finds no account, so the child runs as a uid that
  // no user entry owns.
  uid_t unused = 54321;
  while (getpwuid(unused) != nullptr) ++unused;
  enum : int { kOk = 0, kRaised = 1, kPolicyChanged = 2, kCannotDrop = 3 };
  // The uid is dropped in a child because a process that leaves root cannot regain it, and the
  // rest of the test binary still needs root.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // With RLIMIT_RTPRIO at 0, the process has no real-time allowance left. The group is dropped
    // before the user, because after setresuid the process may no longer change its gids.
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_RTPRIO, &none) != 0 || setresgid(unused, unused, unused) != 0 ||
        setresuid(unused, unused, unused) != 0) {
      // The child uses _exit so that it reports only through the exit status, without running the
      // copied test framework's exit handlers.
      _exit(kCannotDrop);
    }
    if (RaiseThreadPriority("Games")) _exit(kRaised);
    int policy = -1;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    _exit(policy == SCHED_OTHER && param.sched_priority == 0 ? kOk : kPolicyChanged);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kCannotDrop) GTEST_SKIP() << "the kernel refused to drop the uid";
  EXPECT_EQ(WEXITSTATUS(status), kOk) << "1: raised without privilege, 2: policy changed";
}

TEST(SessionClock, NeverRunsBackwards) {
  int64_t last = NowUs();
  EXPECT_GE(last, 0);
  for (int i = 0; i < 1000; ++i) {
    const int64_t now = NowUs();
    ASSERT_GE(now, last);
    last = now;
  }
}

TEST(SleepUntil, ReachesItsTarget) {
  // A target of -1000 or 0 µs ahead is already due when SleepUntil is called. 150 and 3000 µs ask
  // for a short wait and a longer one.
  for (int64_t ahead : {-1000, 0, 150, 3000}) {
    const int64_t target = NowUs() + ahead;
    SleepUntil(target);
    EXPECT_GE(NowUs(), target) << "ahead " << ahead;
  }
}

}  // namespace
}  // namespace kx::stream
