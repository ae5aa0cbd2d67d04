// The session's threads run at real-time priority where the kernel allows
// it, and a session still works where it does not.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "stream/session/raw_peer.h"
#include "stream/session/session.h"
#include "stream/session/session_recorder.h"

namespace kx::stream::test {
namespace {

constexpr uint32_t kConnId = 0x9A10E17;
constexpr uid_t kUnprivilegedUid = 65534;
constexpr int kChildWaitMs = 60000;

struct Observed {
  std::atomic<int> policy{-1};
  std::atomic<int> priority{-1};
};

// Connects a host session to a raw peer and reads the scheduling of the
// thread that reports Connected: the receive thread. False when it never
// connects.
bool ObserveReceiveThread(Observed& seen, std::string& error) {
  SessionConfig config = KeyedConfig(Role::Host, kConnId);
  RawPeer peer;
  if (!peer.open(config, Role::Viewer, error)) return false;
  Recorder events;
  Session::Callbacks callbacks = events.callbacks();
  auto record = callbacks.onState;
  callbacks.onState = [&](int state, const std::string& reason) {
    if (state == static_cast<int>(SessionState::Connected)) {
      int policy = 0;
      sched_param param{};
      pthread_getschedparam(pthread_self(), &policy, &param);
      seen.policy = policy;
      seen.priority = param.sched_priority;
    }
    record(state, reason);
  };
  Session session;
  uint16_t port = StartOnFreePort(session, config, callbacks, error);
  if (port == 0) return false;
  peer.sendHello(Loopback(port));
  bool connected = events.waitForState(SessionState::Connected);
  session.stop(0);
  return connected;
}

TEST(SessionPriority, ReceiveThreadRunsFifo10WhenAllowed) {
  if (geteuid() != 0) GTEST_SKIP() << "real-time priority needs root";
  // Probe whether this kernel or container grants SCHED_FIFO at all.
  sched_param probe{};
  probe.sched_priority = 10;
  int oldPolicy = 0;
  sched_param oldParam{};
  pthread_getschedparam(pthread_self(), &oldPolicy, &oldParam);
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &probe) != 0) {
    GTEST_SKIP() << "the kernel refuses SCHED_FIFO here";
  }
  pthread_setschedparam(pthread_self(), oldPolicy, &oldParam);

  Observed seen;
  std::string error;
  ASSERT_TRUE(ObserveReceiveThread(seen, error)) << error;
  EXPECT_EQ(seen.policy.load(), SCHED_FIFO);
  EXPECT_EQ(seen.priority.load(), 10);
}

TEST(SessionPriority, RefusedPriorityLeavesTheSessionWorking) {
  if (geteuid() != 0) GTEST_SKIP() << "dropping to another uid needs root";
  // The child drops its uid before it starts any thread, then runs a
  // session: the raise is refused and the session must connect anyway at
  // normal priority.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit noRealtime{0, 0};  // an inherited allowance would let the raise through
    if (setrlimit(RLIMIT_RTPRIO, &noRealtime) != 0 ||
        setresgid(kUnprivilegedUid, kUnprivilegedUid, kUnprivilegedUid) != 0 ||
        setresuid(kUnprivilegedUid, kUnprivilegedUid, kUnprivilegedUid) != 0) {
      _exit(2);
    }
    Observed seen;
    std::string error;
    bool ok = ObserveReceiveThread(seen, error);
    _exit(!ok ? 3 : seen.policy.load() == SCHED_OTHER ? 0 : 4);
  }
  int status = 0;
  pid_t done = 0;
  for (int waited = 0; waited < kChildWaitMs; waited += 10) {
    done = waitpid(child, &status, WNOHANG);
    if (done != 0) break;
    usleep(10000);
  }
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "child did not finish";
  }
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot drop to uid " << kUnprivilegedUid;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no connection, 4: not at normal priority";
}

}  // namespace
}  // namespace kx::stream::test
