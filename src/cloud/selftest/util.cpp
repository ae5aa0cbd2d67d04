#include "cloud/selftest/util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/text.h"

namespace kx::cloud {
namespace {

// WaitUntil's sleep between predicate calls, in microseconds: 20000 us is the 20 ms the header
// promises.
constexpr int kWaitPollIntervalUs = 20000;

sockaddr_in LoopbackAddress(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

void Report::check(const std::string& name, bool ok, const std::string& detail) {
  std::printf("%s  %s%s%s\n", ok ? "PASS" : "FAIL", name.c_str(), detail.empty() ? "" : " - ",
              detail.c_str());
  std::fflush(stdout);
  if (ok) {
    ++passed;
  } else {
    ++failed;
  }
}

// The deadline is fixed once at entry, so a slow predicate uses up the limit rather than extending
// it; ms = 100 gives roughly five tries 20 ms apart plus the final one.
bool WaitUntil(const std::function<bool()>& predicate, int ms) {
  const int64_t deadline = kx::MonotonicMs() + ms;
  while (kx::MonotonicMs() < deadline) {
    if (predicate()) return true;
    usleep(kWaitPollIntervalUs);
  }
  // Once more after the deadline: a condition that came true during the
  // last sleep still counts.
  return predicate();
}

int ConnectLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  // No-delay sends small writes at once instead of holding them back to merge with later ones, so
  // check messages go out without added waits.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // On Linux the send time-out bounds a blocking connect as well.
  timeval limit{};
  // Splits the milliseconds into a timeval: 10000 ms becomes 10 s and 0 us.
  limit.tv_sec = kLoopbackSendTimeoutMs / 1000;
  limit.tv_usec = (kLoopbackSendTimeoutMs % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const sockaddr_in address = LoopbackAddress(port);
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  // Any other failure, such as a refusal when nothing listens on the port, closes the descriptor
  // so no socket is left open behind the -1.
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t sent = 0;
  while (sent < length) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    const ssize_t n = send(fd, bytes + sent, length - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written counts as failure so the loop cannot spin without progress.
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

int RecvWithTimeout(int fd, void* buffer, size_t size, int timeoutMs) {
  pollfd entry{fd, POLLIN, 0};
  // A negative time-out would make poll wait for ever.
  if (poll(&entry, 1, timeoutMs < 0 ? 0 : timeoutMs) <= 0) return -1;
  // Readiness includes end of stream, so recv can return 0 here, which the caller reads as the
  // peer having closed.
  const ssize_t n = recv(fd, buffer, size, 0);
  if (n < 0) return -1;
  return static_cast<int>(n);
}

bool RecvExact(int fd, void* buffer, size_t length) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  // One deadline covers all the pieces: a peer that trickles a byte at a time still fails after
  // 5000 ms in total.
  const int64_t deadline = kx::MonotonicMs() + kRecvExactTimeoutMs;
  size_t have = 0;
  while (have < length) {
    const int64_t remaining = deadline - kx::MonotonicMs();
    if (remaining <= 0) return false;
    const int n = RecvWithTimeout(fd, bytes + have, length - have, static_cast<int>(remaining));
    // Both a time-out or error (-1) and end of stream (0) end the read as a failure.
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
  }
  return true;
}

uint16_t FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address = LoopbackAddress(0);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  // The port is read back after binding to port 0, which is how the system's choice is learnt;
  // closing the socket then releases the port for the caller.
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

std::string MakeTempDirectory(const char* pattern) {
  std::string path = pattern;
  // mkdtemp replaces the trailing XXXXXX in place inside the string's own buffer, so `path`
  // becomes the name of the created directory.
  if (mkdtemp(path.data()) == nullptr) return {};
  return path;
}

void RemoveTree(const std::string& path) {
  std::error_code ignored;
  // The error_code overload keeps remove_all from throwing; a missing path simply removes nothing.
  std::filesystem::remove_all(path, ignored);
}

kx::json::Value JsonObject(
    std::initializer_list<std::pair<const char*, kx::json::Value>> members) {
  kx::json::Value object(kx::json::Value::Type::Object);
  for (const auto& [key, value] : members) object.set(key, value);
  return object;
}

}  // namespace kx::cloud
