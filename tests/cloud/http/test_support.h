// Loopback helpers shared by the HTTP server and client tests: starting a
// server on a free port, a raw client socket with bounded waits, and a raw
// one-shot server that records a request and answers with scripted bytes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "cloud/http/server.h"

namespace kx::testing {

inline int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A port nothing listens on right now. Another process may take it before
// it is used, so users retry.
inline uint16_t FreePort(const char* addr = "127.0.0.1") {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, addr, &sa.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

// Starts server on a free port of the address in QUORLEDGER_BIND; returns the
// port, or 0 when every try failed.
inline uint16_t StartOnFreePort(HttpServer& server, HttpServer::Handler handler,
                                uint64_t maxBody = 262144) {
  const char* bind = std::getenv("QUORLEDGER_BIND");
  for (int attempt = 0; attempt < 20; ++attempt) {
    const uint16_t port = FreePort(bind != nullptr && *bind != '\0' ? bind : "127.0.0.1");
    std::string error;
    if (server.start(port, handler, error, maxBody)) return port;
  }
  return 0;
}

// A blocking client socket whose reads wait at most a bounded time.
class RawClient {
 public:
  static constexpr int kWaitMs = 3000;

  // A receiveBuffer other than 0 is set (SO_RCVBUF) before the connect, so
  // the window the client offers stays that small from the start.
  explicit RawClient(uint16_t port, const char* addr = "127.0.0.1", int receiveBuffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, addr, &sa.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  uint16_t localPort() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
  }

  bool send(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads one reply (head and Content-Length body). Empty when the
  // connection closed or nothing complete came within waitMs.
  std::string readReply(int64_t waitMs = kWaitMs) {
    const int64_t deadline = NowMs() + waitMs;
    for (;;) {
      const size_t end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        const size_t at = buffer_.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::stoul(buffer_.substr(at + 16));
        if (buffer_.size() >= end + 4 + length) {
          std::string reply = buffer_.substr(0, end + 4 + length);
          buffer_.erase(0, end + 4 + length);
          return reply;
        }
      }
      if (!fill(deadline)) return std::string();
    }
  }

  // True when the server closed the connection (after any bytes still
  // buffered) within the wait; the bytes that came before are in rest.
  bool closedByPeer(std::string* rest = nullptr) {
    const int64_t deadline = NowMs() + kWaitMs;
    while (fill(deadline)) {
    }
    if (rest != nullptr) *rest = buffer_;
    return eof_;
  }

 private:
  // Reads what arrives before the deadline; false at end of stream, error or
  // time-out.
  bool fill(int64_t deadline) {
    if (eof_) return false;
    const int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) != 1) return false;
    char chunk[65536];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = true;  // an orderly close or a reset both end the stream
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buffer_;
};

}  // namespace kx::testing

namespace kx::testing {

// Accepts one connection on a loopback port, records the request (head and
// Content-Length body) and answers with fixed bytes, then closes. Waits are
// bounded, so a client that never comes only costs the wait.
class ScriptedServer {
 public:
  static constexpr int kWaitMs = 3000;

  // family AF_INET binds 127.0.0.1, AF_INET6 binds ::1. ok() is false when
  // the address cannot be bound.
  ScriptedServer(std::string reply, int family = AF_INET) : reply_(std::move(reply)) {
    fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_addr = in6addr_loopback;
      len = sizeof *sa;
    } else {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *sa;
    }
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 && listen(fd_, 4) == 0 &&
          getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  // The request as received; call after the client is done.
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void serve() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, kWaitMs) != 1) return;
    const int conn = accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
    const int64_t deadline = NowMs() + kWaitMs;
    char chunk[65536];
    for (;;) {
      const size_t end = request_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        const size_t at = request_.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::stoul(request_.substr(at + 16));
        if (request_.size() >= end + 4 + length) break;
      }
      const int64_t left = deadline - NowMs();
      pollfd c{conn, POLLIN, 0};
      if (left <= 0 || poll(&c, 1, static_cast<int>(left)) != 1) break;
      const ssize_t n = recv(conn, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      request_.append(chunk, static_cast<size_t>(n));
    }
    size_t off = 0;
    while (off < reply_.size()) {
      const ssize_t n = send(conn, reply_.data() + off, reply_.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(conn);
  }

  std::string reply_;
  int fd_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
  std::string request_;
  std::thread thread_;
};

}  // namespace kx::testing
