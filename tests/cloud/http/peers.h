// Loopback clients from a chosen source address, for tests of what the HTTP
// server does per peer address: all of 127/8 is loopback, so a socket bound
// to 127.0.0.2 before it connects is another peer to the server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <thread>

#include "cloud/http/test_support.h"

namespace kx::testing {

// A socket bound to source and connecting to port on 127.0.0.1; -1 when it
// cannot be made. A non-blocking one may still be connecting.
inline int ConnectFrom(const char* source, uint16_t port, bool blocking = true) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, source, &sa.sin_addr);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 &&
      (blocking || errno != EINPROGRESS)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Closes with a reset, so that thousands of flood sockets leave no
// TIME_WAIT behind to exhaust the ports.
inline void CloseAtOnce(int fd) {
  const linger now{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  close(fd);
}

// One blocking client from source, for requests sent with
// "Connection: close".
class ClientFrom {
 public:
  ClientFrom(const char* source, uint16_t port) : fd_(ConnectFrom(source, port)) {}
  ~ClientFrom() {
    if (fd_ >= 0) close(fd_);
  }
  ClientFrom(const ClientFrom&) = delete;
  ClientFrom& operator=(const ClientFrom&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool send(const std::string& data) {
    size_t off = 0;
    while (fd_ >= 0 && off < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return fd_ >= 0;
  }

  // What came before the server closed the connection (a reset ends it as
  // well); nullopt when it stayed open for waitMs.
  std::optional<std::string> readToClose(int64_t waitMs = RawClient::kWaitMs) {
    std::string in;
    const int64_t deadline = NowMs() + waitMs;
    for (;;) {
      const int64_t left = deadline - NowMs();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) return std::nullopt;
      char chunk[4096];
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return in;
      in.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

// Opens connections from source that never send a byte, one per pauseUs,
// holding the latest `held` open and closing the older ones; counts those
// the server had closed by then. Runs on its own thread until stopped.
class Flood {
 public:
  Flood(const char* source, uint16_t port, size_t held, int pauseUs)
      : source_(source), port_(port), held_(held), pauseUs_(pauseUs), thread_([this] { run(); }) {}
  ~Flood() { stop(); }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // Ends the flood and closes every connection it holds.
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  size_t opened() const { return opened_.load(); }
  // Waits (bounded) until n connections have been opened; false when they
  // were not within waitMs. A loaded machine floods slower.
  bool waitOpened(size_t n, int64_t waitMs = 20000) const {
    const int64_t deadline = NowMs() + waitMs;
    while (opened() < n && NowMs() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return opened() >= n;
  }
  size_t closedByServer() const { return closedByServer_.load(); }

 private:
  void run() {
    std::deque<int> fds;
    while (!stopping_.load()) {
      const int fd = ConnectFrom(source_, port_, /*blocking=*/false);
      if (fd >= 0) {
        fds.push_back(fd);
        ++opened_;
      }
      while (fds.size() > held_) {
        retire(fds.front());
        fds.pop_front();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(fd >= 0 ? pauseUs_ : 10000));
    }
    for (int fd : fds) retire(fd);
  }

  void retire(int fd) {
    char byte;
    const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) ++closedByServer_;
    CloseAtOnce(fd);
  }

  const char* source_;
  uint16_t port_;
  size_t held_;
  int pauseUs_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> opened_{0};
  std::atomic<size_t> closedByServer_{0};
  std::thread thread_;  // last: it starts once the rest is set
};

}  // namespace kx::testing
