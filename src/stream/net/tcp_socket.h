// Blocking TCP helpers for the endpoint side: an owning descriptor with send,
// receive and wait helpers, an outgoing connection with a time limit, a
// listener on a numeric address and an accept with a time limit. Nothing here
// throws or logs: failures come back as a false or negative result and, where
// the call takes one, a short text built from a fixed prefix and the
// system's strerror text. Every descriptor made here is close-on-exec from
// the moment it exists, so a concurrent fork never inherits one.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kx::net {

// Pending connections a listener queues.
inline constexpr int kListenBacklog = 4;
// Most sockets PollMany waits on at once.
inline constexpr size_t kMaxPollSockets = 8;
// Longest single wait of a connect that can be cancelled, so the flag is
// seen this soon.
inline constexpr int kConnectSliceMs = 250;

// Owns one TCP descriptor (-1 = none). Movable, not copyable; destruction
// closes it. No lock: a Socket belongs to one thread at a time, except that
// shutdown() may be called from another thread to make a blocked recv or
// wait on it return (the owner must not close it meanwhile).
class Socket {
 public:
  Socket() = default;
  explicit Socket(int descriptor) : fd(descriptor) {}
  ~Socket() { close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& other) noexcept : fd(other.release()) {}
  Socket& operator=(Socket&& other) noexcept {
    moveFrom(other);
    return *this;
  }

  // Hands the descriptor to the caller and leaves -1.
  int release();
  // Unless `other` is this socket: closes its own descriptor, takes the
  // other's and leaves the other at -1.
  void moveFrom(Socket& other);
  // Clears O_NONBLOCK when `blocking`, sets it otherwise; false when fcntl
  // fails (or there is no descriptor).
  bool setBlocking(bool blocking);
  // The bound port; 0 without a descriptor or when getsockname fails.
  uint16_t localPort() const;
  // The peer as "a.b.c.d:port" or "[v6]:port"; "(none)" without a
  // descriptor or when getpeername fails.
  std::string peerText() const;
  // Sends everything (MSG_NOSIGNAL, EINTR retried). False without a
  // descriptor, when send returns 0 or on any other error; what was sent
  // before the failure is lost to the caller.
  bool sendAll(const void* data, size_t length);
  // One recv (EINTR retried): the byte count, 0 when the peer closed or
  // reset the connection, -1 on another error or without a descriptor.
  int recv(void* buffer, size_t size);
  // Waits for input (EINTR retried): 1 ready (hang-up and errors count),
  // 0 time-out, -1 without a descriptor, on a poll error or POLLNVAL. A
  // negative time-out waits without limit, as poll does.
  int waitReadable(int timeoutMs);
  // shutdown(SHUT_RDWR) when a descriptor is held; it stays open.
  void shutdown();
  // Closes a held descriptor and sets -1.
  void close();

  int fd = -1;
};

// poll of one descriptor for POLLIN and/or POLLOUT (EINTR retried): 1 ready
// (error and hang-up events included), 0 time-out, -1 on a poll error or
// POLLNVAL.
int WaitFd(int fd, bool read, bool write, int timeoutMs);

// strerror of the current errno.
std::string ErrnoText();

// Waits for input on up to kMaxPollSockets sockets. Clears ready[0..n-1]
// first (unless n is 0), then sets ready[i] for every socket with a
// descriptor that got any event. Returns how many are ready, 0 on time-out,
// -1 when n is 0 or above kMaxPollSockets, when no socket has a descriptor
// or on a poll error. Sockets without a descriptor are ignored.
int PollMany(Socket* const* sockets, size_t n, int timeoutMs, bool* ready);

// Closes what `socket` held, then connects to `address` within `timeoutMs`.
// On success the socket is blocking with TCP_NODELAY set. On failure the
// socket holds nothing and `error` is "socket: " + text, "ioctl: " + text,
// "connection timed out", "cancelled" or the failing call's text alone.
// With `cancel` given, the wait runs in slices of at most kConnectSliceMs
// and gives up with "cancelled" once *cancel is true (another thread sets
// it); the time limit is unchanged.
bool ConnectAddr(Socket& socket, const sockaddr* address, socklen_t length, int timeoutMs,
                 std::string& error, const std::atomic<bool>* cancel = nullptr);

// Resolves `host` (a bracketed IPv6 literal loses its brackets) and tries
// its IPv4 and IPv6 addresses in the resolver's order with ConnectAddr, each
// with the full time limit. On failure `error` is "cannot resolve " + host,
// "no usable address for " + host, "cancelled" or the last attempt's text.
// `cancel` is passed to each attempt and also checked between them; the
// name resolution itself is not cut short.
bool ConnectHost(Socket& socket, const std::string& host, uint16_t port, int timeoutMs,
                 std::string& error, const std::atomic<bool>* cancel = nullptr);

// Closes what `socket` held, then listens on the numeric `address` and
// `port` (0: the system chooses); an IPv4-mapped IPv6 address is bound as
// plain IPv4. The listener stays blocking. On failure the socket holds
// nothing and `error` is "bad listen address " + address, "socket: " + text
// or "listen on " + address + ": " + text.
bool Listen(Socket& socket, const std::string& address, uint16_t port, std::string& error);

// Waits up to `timeoutMs` for a connection on `listener` and accepts it into
// `out` (whose old descriptor is closed) with TCP_NODELAY set. Returns false
// with an empty `error` on time-out or a transient accept failure, else with
// "not listening", "wait: " + text or "accept: " + text.
bool AcceptWait(Socket& listener, Socket& out, int timeoutMs, std::string& error);

}  // namespace kx::net
