/*
 * Outgoing connections open the socket non-blocking so connect returns at once and the wait can be
 * bounded, then switch back to blocking for sendAll and recv. ConnectHost resolves the name and
 * calls ConnectAddr per IPv4 or IPv6 answer; Listen parses with ParseEndpoint and unmaps to plain
 * IPv4; AcceptWait waits, then accepts. Every wait goes through PollRetrying, via WaitFd or
 * PollMany, so EINTR never shortens or lengthens it. Each descriptor is created with SOCK_CLOEXEC.
 */
#include "stream/net/tcp_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/text.h"
#include "stream/net/endpoint.h"

namespace kx::net {
namespace {

// A mapped IPv6 address is 12 prefix bytes followed by the 4 IPv4 bytes.
constexpr size_t kMappedPrefixSize = 12;
constexpr size_t kIpv4Size = 4;

// The setsockopt result is ignored; on failure the connection just keeps Nagle's algorithm.
void SetNoDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// poll with EINTR retried against the original deadline, so a stream of
// signals cannot stretch the wait.
int PollRetrying(pollfd* entries, nfds_t count, int timeoutMs) {
  // The deadline is fixed once: with a 1000 ms limit and a signal at 400 ms, the retry waits 600
  // ms. A negative limit waits without end and the deadline is unused.
  const int64_t deadline = timeoutMs < 0 ? 0 : kx::MonotonicMs() + timeoutMs;
  for (;;) {
    const int rc = ::poll(entries, count, timeoutMs);
    if (rc >= 0 || errno != EINTR) return rc;
    // Clamped at 0, so a deadline already passed gives a poll that returns at once.
    if (timeoutMs >= 0) timeoutMs = static_cast<int>(std::max<int64_t>(0, deadline - kx::MonotonicMs()));
  }
}

// Distinct from the -1, 0 and 1 that WaitFd returns.
constexpr int kCancelled = -2;
constexpr char kCancelledText[] = "cancelled";

bool Cancelled(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(); }

// WaitFd for a pending connect: without `cancel` one wait of the whole
// limit; with it, slices of at most kConnectSliceMs against one deadline
// (none for a negative limit, as with poll), and kCancelled as soon as the
// flag is seen.
int WaitConnected(int fd, int timeoutMs, const std::atomic<bool>* cancel) {
  if (cancel == nullptr) return WaitFd(fd, false, true, timeoutMs);
  const bool endless = timeoutMs < 0;
  // std::max keeps a negative limit from producing a deadline in the past.
  const int64_t deadline = kx::MonotonicMs() + std::max(timeoutMs, 0);
  for (;;) {
    if (cancel->load()) return kCancelled;
    // Endless waits pretend more than a slice remains so the loop never ends on time alone. With
    // 600 ms the slices are 250, 250 and 100, and the last one's result, 0 on time-out, is
    // returned.
    const int64_t remaining = endless ? kConnectSliceMs + 1 : deadline - kx::MonotonicMs();
    const int slice = static_cast<int>(std::clamp<int64_t>(remaining, 0, kConnectSliceMs));
    const int waited = WaitFd(fd, false, true, slice);
    if (waited != 0 || remaining <= kConnectSliceMs) return waited;
  }
}

struct AddrInfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

}  // namespace

// Must run before any other call can change errno.
std::string ErrnoText() { return std::strerror(errno); }

int WaitFd(int fd, bool read, bool write, int timeoutMs) {
  pollfd entry{fd, static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0)), 0};
  const int rc = PollRetrying(&entry, 1, timeoutMs);
  if (rc < 0) return -1;
  if (rc == 0) return 0;
  // POLLNVAL means the descriptor is not open; POLLERR and POLLHUP count as ready, so the caller's
  // next call reports them.
  return (entry.revents & POLLNVAL) ? -1 : 1;
}

int Socket::release() {
  const int held = fd;
  fd = -1;
  return held;
}

void Socket::moveFrom(Socket& other) {
  // Without this check a self-move would close the descriptor it is about to keep.
  if (&other == this) return;
  close();
  fd = other.release();
}

bool Socket::setBlocking(bool blocking) {
  if (fd < 0) return false;
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  // Skips F_SETFL when the flag is already as wanted.
  return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

uint16_t Socket::localPort() const {
  if (fd < 0) return 0;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  // fromSockaddr maps an AF_INET answer, and port() reads either family.
  return kx::stream::Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&address),
                                            static_cast<int>(length))
      .port();
}

std::string Socket::peerText() const {
  if (fd < 0) return "(none)";
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "(none)";
  return kx::stream::Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&address),
                                            static_cast<int>(length))
      .toString();
}

bool Socket::sendAll(const void* data, size_t length) {
  if (fd < 0) return false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (length > 0) {
    // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE.
    const ssize_t n = ::send(fd, bytes, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 would otherwise loop forever without progress.
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

int Socket::recv(void* buffer, size_t size) {
  if (fd < 0) return -1;
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, size, 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    // A reset ends the stream just as an orderly close does.
    return errno == ECONNRESET ? 0 : -1;
  }
}

int Socket::waitReadable(int timeoutMs) {
  if (fd < 0) return -1;
  return WaitFd(fd, true, false, timeoutMs);
}

void Socket::shutdown() {
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void Socket::close() { kx::stream::CloseFd(fd); }

int PollMany(Socket* const* sockets, size_t n, int timeoutMs, bool* ready) {
  // Returns before touching `ready` when there is nothing to clear.
  if (n == 0) return -1;
  // `ready` is cleared even when n exceeds kMaxPollSockets and the call then fails.
  std::fill(ready, ready + n, false);
  if (n > kMaxPollSockets) return -1;
  pollfd entries[kMaxPollSockets];
  bool any = false;
  for (size_t i = 0; i < n; ++i) {
    // Null and closed sockets get fd -1, which poll skips with revents 0.
    const int fd = sockets[i] ? sockets[i]->fd : -1;
    entries[i] = pollfd{fd, POLLIN, 0};
    any = any || fd >= 0;
  }
  // With no real descriptor poll would only sleep out the time-out, so this is reported as -1.
  if (!any) return -1;
  const int rc = PollRetrying(entries, static_cast<nfds_t>(n), timeoutMs);
  if (rc <= 0) return rc < 0 ? -1 : 0;
  int count = 0;
  for (size_t i = 0; i < n; ++i) {
    if (entries[i].fd >= 0 && entries[i].revents != 0) {
      ready[i] = true;
      ++count;
    }
  }
  return count;
}

bool ConnectAddr(Socket& socket, const sockaddr* address, socklen_t length, int timeoutMs,
                 std::string& error, const std::atomic<bool>* cancel) {
  // Closing first means every failure below leaves the socket holding nothing.
  socket.close();
  // Close-on-exec is set atomically with the descriptor's creation.
  socket.fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (socket.fd < 0) {
    error = "socket: " + ErrnoText();
    return false;
  }
  auto fail = [&](const std::string& text) {
    error = text;
    socket.close();
    return false;
  };
  // Non-blocking so connect returns at once and the time limit can be applied.
  if (!socket.setBlocking(false)) return fail("ioctl: " + ErrnoText());
  if (::connect(socket.fd, address, length) != 0) {
    if (errno != EAGAIN && errno != EINPROGRESS) return fail(ErrnoText());
    const int waited = WaitConnected(socket.fd, timeoutMs, cancel);
    if (waited == kCancelled) return fail(kCancelledText);
    if (waited == 0) return fail("connection timed out");
    int pending = 0;
    socklen_t pendingLength = sizeof pending;
    // A poll error is reported with errno; once the socket is writable, SO_ERROR holds the
    // connect's outcome.
    if (waited < 0 ||
        ::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &pending, &pendingLength) != 0) {
      return fail(ErrnoText());
    }
    // The pending error is reported through its strerror text alone, for example for ECONNREFUSED.
    if (pending != 0) return fail(std::strerror(pending));
  }
  // Restored to blocking because sendAll and recv expect it.
  if (!socket.setBlocking(true)) return fail("ioctl: " + ErrnoText());
  SetNoDelay(socket.fd);
  return true;
}

bool ConnectHost(Socket& socket, const std::string& host, uint16_t port, int timeoutMs,
                 std::string& error, const std::atomic<bool>* cancel) {
  if (!kx::stream::NetInit()) return false;
  std::string name = host;
  // "[::1]" becomes "::1"; "[]" is only 2 characters and is kept as it is.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  addrinfo* found = nullptr;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  const std::string service = std::to_string(port);
  // The resolver reads a C string: a name with a NUL would be resolved as
  // its first part only.
  if (name.find('\0') != std::string::npos ||
      ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    // Frees a list left behind when getaddrinfo succeeded.
    if (found) ::freeaddrinfo(found);
    error = "cannot resolve " + host;
    return false;
  }
  // The unique_ptr frees the list on every return below.
  std::unique_ptr<addrinfo, AddrInfoFree> list(found);
  bool tried = false;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    // Other families are skipped and do not count as tried.
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    if (Cancelled(cancel)) {
      error = kCancelledText;
      return false;
    }
    tried = true;
    // Each attempt overwrites `error`, so a final failure reports the last attempt.
    if (ConnectAddr(socket, entry->ai_addr, entry->ai_addrlen, timeoutMs, error, cancel)) return true;
    if (Cancelled(cancel)) break;  // the attempt's "cancelled" stands
  }
  // Only when no answer was IPv4 or IPv6 is the error replaced.
  if (!tried) error = "no usable address for " + host;
  return false;
}

bool Listen(Socket& socket, const std::string& address, uint16_t port, std::string& error) {
  if (!kx::stream::NetInit()) return false;
  socket.close();
  kx::stream::Endpoint endpoint;
  if (address.find('\0') != std::string::npos ||
      !kx::stream::ParseEndpoint(address, port, endpoint)) {
    error = "bad listen address " + address;
    return false;
  }
  sockaddr_storage bindAddress{};
  // Starts from the endpoint's own length, the IPv6 size for every parsed address.
  socklen_t bindLength = static_cast<socklen_t>(endpoint.length);
  std::memcpy(&bindAddress, &endpoint.address, sizeof bindAddress);
  if (endpoint.address.ss_family == AF_INET6) {
    const auto& six = reinterpret_cast<const sockaddr_in6&>(endpoint.address);
    if (IN6_IS_ADDR_V4MAPPED(&six.sin6_addr)) {
      sockaddr_in four{};
      four.sin_family = AF_INET;
      four.sin_port = six.sin6_port;
      std::memcpy(&four.sin_addr, six.sin6_addr.s6_addr + kMappedPrefixSize, kIpv4Size);
      // Zeroed first so no IPv6 bytes stay behind the sockaddr_in.
      bindAddress = {};
      std::memcpy(&bindAddress, &four, sizeof four);
      bindLength = sizeof four;
    }
  }
  socket.fd = ::socket(bindAddress.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (socket.fd < 0) {
    error = "socket: " + ErrnoText();
    return false;
  }
  const int one = 1;
  ::setsockopt(socket.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(socket.fd, reinterpret_cast<const sockaddr*>(&bindAddress), bindLength) != 0 ||
      ::listen(socket.fd, kListenBacklog) != 0) {
    error = "listen on " + address + ": " + ErrnoText();
    socket.close();
    return false;
  }
  return true;
}

bool AcceptWait(Socket& listener, Socket& out, int timeoutMs, std::string& error) {
  // Cleared so an empty error reliably means time-out or a transient failure.
  error.clear();
  if (listener.fd < 0) {
    error = "not listening";
    return false;
  }
  const int waited = WaitFd(listener.fd, true, false, timeoutMs);
  if (waited == 0) return false;
  if (waited < 0) {
    error = "wait: " + ErrnoText();
    return false;
  }
  // The peer's address is not requested; SOCK_CLOEXEC is set at creation.
  const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    // A connection that poll reported can be gone by the time accept runs, so these codes are
    // treated as transient.
    if (errno != EAGAIN && errno != EINPROGRESS && errno != EINTR) {
      error = "accept: " + ErrnoText();
    }
    return false;
  }
  SetNoDelay(fd);
  // `out` is closed only after a successful accept, so a failed call leaves its descriptor
  // untouched.
  out.close();
  out.fd = fd;
  return true;
}

}  // namespace kx::net
