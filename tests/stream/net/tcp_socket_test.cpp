/*
 * Exercises the TCP Socket wrapper and the free functions Listen, ConnectHost, ConnectAddr,
 * AcceptWait, PollMany and WaitFd over loopback. Most tests go through ConnectVia: listen on port
 * 0, read the system-chosen port back with localPort, connect to it and accept, so parallel runs
 * never clash over ports. Error-path tests check the exact error text and that the output Socket
 * ends without a descriptor. Time-limit and cancel tests depend on the Linux backlog-0 behavior
 * described below, and they skip where the kernel accepts past it.
 */
#include "stream/net/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "stream/net/net_probe.h"

namespace kx::net {
namespace {

// A bound for steps that finish at once on loopback; it is only reached if something hangs.
constexpr int kWaitMs = 5000;

// A listener on `address` with the system's port, a connection to it by
// `host` and the accepted end.
struct Connected {
  Socket listener, client, server;
};

// ASSERT_* inside this void helper returns only from the helper, so callers check HasFatalFailure
// before using the sockets. After a successful accept, the error text must have stayed empty.
void ConnectVia(const std::string& address, const std::string& host, Connected& c) {
  std::string error;
  ASSERT_TRUE(Listen(c.listener, address, 0, error)) << error;
  const uint16_t port = c.listener.localPort();
  ASSERT_NE(port, 0);
  ASSERT_TRUE(ConnectHost(c.client, host, port, kWaitMs, error)) << error;
  ASSERT_TRUE(AcceptWait(c.listener, c.server, kWaitMs, error)) << error;
  EXPECT_EQ(error, "");
}

bool CloseOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// A port on 127.0.0.1 with nothing listening (bound, then released).
uint16_t DeadPort() {
  // The listener is dropped on return, leaving a port that had just been free and now has nothing
  // listening; connects to it are expected to be refused.
  Socket s;
  std::string error;
  EXPECT_TRUE(Listen(s, "127.0.0.1", 0, error)) << error;
  return s.localPort();
}

TEST(TcpSocket, LoopbackRoundTripByEveryAddressForm) {
  struct Case {
    const char* address;
    const char* host;
    const char* peerPrefix;  // how the server sees the client
    bool ipv6;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1:", false},
      {"127.0.0.1", "localhost", "127.0.0.1:", false},
      // A mapped address is bound as plain IPv4.
      {"::ffff:127.0.0.1", "127.0.0.1", "127.0.0.1:", false},
      {"::1", "[::1]", "[::1]:", true},
      {"[::1]", "::1", "[::1]:", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " via " + c.host);
    // IPv6 rows are skipped where ::1 cannot be bound; the IPv4 rows still run.
    if (c.ipv6 && !::kx::stream::test::HaveIpv6Loopback()) continue;
    Connected s;
    ConnectVia(c.address, c.host, s);
    if (::testing::Test::HasFatalFailure()) return;
    // The server only knows the client's system-chosen port, so it checks the address prefix; the
    // client must see the listener's exact port.
    EXPECT_EQ(s.server.peerText().rfind(c.peerPrefix, 0), 0u) << s.server.peerText();
    EXPECT_EQ(s.client.peerText(), std::string(c.peerPrefix) + std::to_string(s.listener.localPort()));
    // All three descriptors, listening, connected and accepted, are expected to be close-on-exec.
    for (const Socket* sock : {&s.listener, &s.client, &s.server}) EXPECT_TRUE(CloseOnExec(sock->fd));
    // The connected socket is blocking again.
    EXPECT_EQ(::fcntl(s.client.fd, F_GETFL) & O_NONBLOCK, 0);

    // The text fits in one segment, so a single recv after readiness returns it whole; closing the
    // client then reads as end of stream (0) on the server.
    const std::string text = "hello through the socket";
    ASSERT_TRUE(s.client.sendAll(text.data(), text.size()));
    ASSERT_EQ(s.server.waitReadable(kWaitMs), 1);
    char buffer[64];
    ASSERT_EQ(s.server.recv(buffer, sizeof buffer), int(text.size()));
    EXPECT_EQ(std::string(buffer, text.size()), text);
    s.client.close();
    EXPECT_EQ(s.server.recv(buffer, sizeof buffer), 0);
  }
}

TEST(TcpSocket, MappedListenerIsPlainIpv4) {
  Socket s;
  std::string error;
  ASSERT_TRUE(Listen(s, "::ffff:127.0.0.1", 0, error)) << error;
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ASSERT_EQ(::getsockname(s.fd, reinterpret_cast<sockaddr*>(&bound), &length), 0);
  EXPECT_EQ(bound.ss_family, AF_INET);
  EXPECT_EQ(ntohl(reinterpret_cast<sockaddr_in&>(bound).sin_addr.s_addr), INADDR_LOOPBACK);
}

TEST(TcpSocket, ErrorTexts) {
  Socket holder;
  std::string error;
  ASSERT_TRUE(Listen(holder, "127.0.0.1", 0, error)) << error;
  // holder keeps the taken port bound for the whole test, while the dead port has nothing
  // listening; expected texts use the system wording for each errno.
  const uint16_t taken = holder.localPort();
  const uint16_t dead = DeadPort();
  const std::string refused = std::strerror(ECONNREFUSED);
  const std::string inUse = std::strerror(EADDRINUSE);

  // Each call starts with the text "stale", so a match shows the error was overwritten, and the
  // output socket must remain without a descriptor.
  struct Case {
    const char* name;
    std::function<bool(Socket&, std::string&)> call;
    std::string expected;
  } cases[] = {
      {"listen on a host name",
       [](Socket& s, std::string& e) { return Listen(s, "localhost", 0, e); },
       "bad listen address localhost"},
      {"listen on a name with a NUL",
       [](Socket& s, std::string& e) { return Listen(s, std::string("127.0.0.1\0x", 11), 0, e); },
       "bad listen address " + std::string("127.0.0.1\0x", 11)},
      {"listen on a port in use",
       [&](Socket& s, std::string& e) { return Listen(s, "127.0.0.1", taken, e); },
       "listen on 127.0.0.1: " + inUse},
      {"connect to a port without listener",
       [&](Socket& s, std::string& e) { return ConnectHost(s, "127.0.0.1", dead, kWaitMs, e); },
       refused},
      {"empty brackets are kept",
       [](Socket& s, std::string& e) { return ConnectHost(s, "[]", 80, kWaitMs, e); },
       "cannot resolve []"},
      {"a host with a NUL is not cut short",
       [](Socket& s, std::string& e) {
         // 14 bytes are passed, so the host text must not be cut at the NUL and must be reported
         // whole.
         return ConnectHost(s, std::string("127.0.0.1\0evil", 14), 80, kWaitMs, e);
       },
       "cannot resolve " + std::string("127.0.0.1\0evil", 14)},
      {"accept without listener",
       [](Socket& s, std::string& e) {
         // A default Socket has no descriptor, so AcceptWait fails at once with "not listening"
         // even with a zero wait.
         Socket none;
         return AcceptWait(none, s, 0, e);
       },
       "not listening"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Socket s;
    std::string text = "stale";
    EXPECT_FALSE(c.call(s, text));
    EXPECT_EQ(text, c.expected);
    EXPECT_EQ(s.fd, -1);
  }
}

// A failed connect on a socket that is already connected releases its old descriptor as well; the
// server's end then reads end of stream.
TEST(TcpSocket, FailedConnectDropsTheOldDescriptor) {
  Connected s;
  ConnectVia("127.0.0.1", "127.0.0.1", s);
  std::string error;
  EXPECT_FALSE(ConnectHost(s.client, "127.0.0.1", DeadPort(), kWaitMs, error));
  EXPECT_EQ(s.client.fd, -1);
  // The server's end sees the old connection closed.
  char byte;
  EXPECT_EQ(s.server.recv(&byte, 1), 0);
}

TEST(TcpSocket, AcceptTimesOutWithoutError) {
  Socket listener, out;
  std::string error = "stale";
  ASSERT_TRUE(Listen(listener, "127.0.0.1", 0, error)) << error;
  // A time-out is not an error: false with the error text cleared, and with a zero wait no time
  // passes.
  EXPECT_FALSE(AcceptWait(listener, out, 0, error));
  EXPECT_EQ(error, "");
  const int64_t start = kx::MonotonicMs();
  EXPECT_FALSE(AcceptWait(listener, out, 100, error));
  // With a 100 ms limit, at least 100 ms must pass on the monotonic clock before giving up.
  EXPECT_GE(kx::MonotonicMs() - start, 100);
  EXPECT_EQ(out.fd, -1);
}

// Linux drops further SYNs to a listener with backlog 0 whose queue holds one
// completed connection, so the next connect hangs until its time limit.
TEST(TcpSocket, ConnectTimesOutOnAFullBacklog) {
  // Built by hand because Listen exposes no backlog; wrapping raw in a Socket lets that Socket own
  // the descriptor. Port 0 is bound and getsockname writes the chosen port back into address.
  const int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(raw, 0);
  Socket rawListener(raw);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(raw, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(raw, 0), 0);
  ASSERT_EQ(::getsockname(raw, reinterpret_cast<sockaddr*>(&address), &length), 0);

  Socket filler, late;
  std::string error;
  // The filler's completed connection fills the one-slot accept queue, since nothing accepts it.
  ASSERT_TRUE(ConnectAddr(filler, reinterpret_cast<sockaddr*>(&address), length, kWaitMs, error))
      << error;
  constexpr int kLimitMs = 300;
  const int64_t start = kx::MonotonicMs();
  const bool ok = ConnectAddr(late, reinterpret_cast<sockaddr*>(&address), length, kLimitMs, error);
  const int64_t took = kx::MonotonicMs() - start;
  // A success means the kernel queued the second connection too, so the premise of the test does
  // not hold here.
  if (ok) GTEST_SKIP() << "this kernel accepted past a backlog of 0";
  EXPECT_EQ(error, "connection timed out");
  EXPECT_GE(took, kLimitMs);
  EXPECT_EQ(late.fd, -1);
}

// A loopback listener whose accept queue is full (backlog 0 holding one
// completed connection): further SYNs go unanswered, so a connect to it
// hangs until its limit. `full` is false where the kernel accepts past it.
struct FullBacklog {
  // On any setup failure the constructor returns early with full still false. The probe then
  // confirms that a 200 ms connect really times out, so callers can rely on full.
  FullBacklog() {
    const int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    listener = Socket(raw);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (raw < 0 || ::bind(raw, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(raw, 0) != 0 || ::getsockname(raw, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    std::string error;
    if (!ConnectAddr(filler, to(), sizeof address, kWaitMs, error)) return;
    Socket probe;
    full = !ConnectAddr(probe, to(), sizeof address, 200, error) && error == "connection timed out";
  }
  // The address in the form ConnectAddr takes.
  const sockaddr* to() const { return reinterpret_cast<const sockaddr*>(&address); }

  // Both sockets live as long as the fixture, so the listener stays open and the filler's
  // connection keeps the queue full.
  Socket listener, filler;
  sockaddr_in address{};
  bool full = false;
};

// A cancellable connect waits in slices and gives up soon after the flag is
// set, whichever way it is reached; unset, the limit holds as before.
TEST(TcpSocket, ConnectGivesUpSoonAfterItsCancelFlag) {
  FullBacklog hub;
  if (!hub.full) GTEST_SKIP() << "this kernel accepted past a backlog of 0";
  const uint16_t port = ntohs(hub.address.sin_port);
  constexpr int kNever = -1;
  constexpr int kGenerousMs = 5000;  // half the 10 s limit, far above a slice
  struct Case {
    const char* name;
    bool byHost;
    int cancelAfterMs;  // 0: set before the call; kNever: not at all
    int limitMs;
    const char* expected;
    int atLeastMs;
  } cases[] = {
      {"set before the call", false, 0, 10000, "cancelled", 0},
      {"set while waiting", false, 400, 10000, "cancelled", 400},
      {"set while waiting, by host", true, 400, 10000, "cancelled", 400},
      {"set before the call, by host", true, 0, 10000, "cancelled", 0},
      // Slices add up to the whole limit, not to one slice.
      {"never set", false, kNever, 700, "connection timed out", 700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A delay of 0 means the flag is already set when the call begins.
    std::atomic<bool> cancel{c.cancelAfterMs == 0};
    std::thread setter;
    if (c.cancelAfterMs > 0) {
      setter = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.cancelAfterMs));
        cancel = true;
      });
    }
    Socket late;
    std::string error;
    const int64_t start = kx::MonotonicMs();
    // Both paths get the same flag, so ConnectHost must pass it through to the waiting connect.
    const bool ok = c.byHost ? ConnectHost(late, "127.0.0.1", port, c.limitMs, error, &cancel)
                             : ConnectAddr(late, hub.to(), sizeof hub.address, c.limitMs, error, &cancel);
    const int64_t took = kx::MonotonicMs() - start;
    // Joined before the checks, so the setter never outlives the cancel flag that belongs to this
    // iteration.
    if (setter.joinable()) setter.join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, c.expected);
    // A cancel must come after the delay yet well inside the 10 s limit; an unset flag must wait
    // out the full 700 ms.
    EXPECT_GE(took, c.atLeastMs);
    if (c.cancelAfterMs != kNever) {
      EXPECT_LT(took, kGenerousMs);
    }
    EXPECT_EQ(late.fd, -1);
  }
}

TEST(TcpSocket, ResetReadsAsClosedAndFailsSends) {
  Connected s;
  ConnectVia("127.0.0.1", "127.0.0.1", s);
  // Linger on with a zero time makes close send a reset instead of a normal close.
  const linger abort{1, 0};
  ASSERT_EQ(::setsockopt(s.client.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  s.client.close();
  ASSERT_EQ(s.server.waitReadable(kWaitMs), 1);
  char buffer[16];
  // The reset must read as end of stream (0), not as an error.
  EXPECT_EQ(s.server.recv(buffer, sizeof buffer), 0);
  // No SIGPIPE: the send fails (the test would die otherwise).
  const std::vector<uint8_t> data(1 << 16, 7);
  bool sent = true;
  // Up to eight 64 KiB sends, because early ones can still be accepted before the reset is
  // noticed; the loop stops at the first failure.
  for (int i = 0; i < 8 && sent; ++i) sent = s.server.sendAll(data.data(), data.size());
  EXPECT_FALSE(sent);
}

TEST(TcpSocket, WithoutDescriptor) {
  // A Socket without a descriptor refuses every operation (-1, false or 0), while shutdown and
  // close are harmless no-ops.
  Socket none;
  char byte = 0;
  EXPECT_EQ(none.peerText(), "(none)");
  EXPECT_EQ(none.localPort(), 0);
  EXPECT_EQ(none.recv(&byte, 1), -1);
  EXPECT_FALSE(none.sendAll(&byte, 1));
  EXPECT_EQ(none.waitReadable(0), -1);
  EXPECT_FALSE(none.setBlocking(true));
  none.shutdown();
  none.close();
  EXPECT_EQ(none.fd, -1);
}

TEST(TcpSocket, OwnershipMoves) {
  Connected s;
  ConnectVia("127.0.0.1", "127.0.0.1", s);
  const int fd = s.client.fd;
  // Moving a socket into itself must keep the descriptor rather than close it.
  s.client.moveFrom(s.client);
  EXPECT_EQ(s.client.fd, fd);
  Socket taker;
  taker.moveFrom(s.client);
  EXPECT_EQ(taker.fd, fd);
  EXPECT_EQ(s.client.fd, -1);
  // The move constructor, like moveFrom, leaves the source without a descriptor.
  Socket moved(std::move(taker));
  EXPECT_EQ(moved.fd, fd);
  EXPECT_EQ(taker.fd, -1);
  // release hands the descriptor out without closing it, so the test closes it by hand.
  const int raw = moved.release();
  EXPECT_EQ(raw, fd);
  EXPECT_EQ(moved.fd, -1);
  // Released: the descriptor is still open and ours to close.
  EXPECT_EQ(::fcntl(raw, F_GETFD) >= 0, true);
  ::close(raw);
}

TEST(TcpSocket, ShutdownWakesABlockedReceiveOnAnotherThread) {
  Connected s;
  ConnectVia("127.0.0.1", "127.0.0.1", s);
  int got = -2;
  std::thread reader([&] {
    char buffer[16];
    got = s.server.recv(buffer, sizeof buffer);
  });
  // Whether or not the reader is already blocked after 50 ms, shutdown makes its recv return 0.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  s.server.shutdown();
  reader.join();
  EXPECT_EQ(got, 0);
  // shutdown ends the stream but keeps the descriptor until close.
  EXPECT_GE(s.server.fd, 0);  // still held until closed
}

TEST(TcpSocket, PollManyLimitsAndReadiness) {
  bool ready[9];
  Socket empty[9];
  Socket* nine[9];
  for (int i = 0; i < 9; ++i) nine[i] = &empty[i];

  std::fill(ready, ready + 9, true);
  // With a count of 0 the flags are not written, so ready[0] keeps its preset true.
  EXPECT_EQ(PollMany(nine, 0, 0, ready), -1);
  EXPECT_TRUE(ready[0]);  // n = 0 touches nothing
  // Nine sockets, none with a descriptor: -1, with every flag cleared.
  EXPECT_EQ(PollMany(nine, 9, 0, ready), -1);
  for (bool r : ready) EXPECT_FALSE(r);
  EXPECT_EQ(PollMany(nine, 3, 0, ready), -1);  // none has a descriptor

  Connected a, b;
  ConnectVia("127.0.0.1", "127.0.0.1", a);
  ConnectVia("127.0.0.1", "127.0.0.1", b);
  // The empty socket in the middle is skipped rather than failing the poll, and it is never
  // reported ready.
  Socket* three[] = {&a.server, &empty[0], &b.server};
  EXPECT_EQ(PollMany(three, 3, 0, ready), 0);
  ASSERT_TRUE(b.client.sendAll("x", 1));
  // Only b's accepted end has data, so the result is 1 with just index 2 flagged.
  EXPECT_EQ(PollMany(three, 3, kWaitMs, ready), 1);
  EXPECT_FALSE(ready[0]);
  EXPECT_FALSE(ready[1]);
  EXPECT_TRUE(ready[2]);
}

TEST(TcpSocket, WaitFdReportsWritableAndInvalid) {
  Connected s;
  ConnectVia("127.0.0.1", "127.0.0.1", s);
  // A fresh connection is writable at once but has nothing to read.
  EXPECT_EQ(WaitFd(s.client.fd, false, true, 0), 1);
  EXPECT_EQ(WaitFd(s.client.fd, true, false, 0), 0);
  // Duplicating and closing yields a descriptor number that is no longer open, so the wait reports
  // -1.
  const int gone = ::dup(s.client.fd);
  ::close(gone);
  EXPECT_EQ(WaitFd(gone, true, false, 0), -1);
}

}  // namespace
}  // namespace kx::net
