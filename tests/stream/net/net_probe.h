// One probe shared by the stream tests: whether this machine has AF_INET6
// sockets (the stream socket is always dual-stack) and whether it can bind
// and reach ::1. Containers and CI hosts often lack one or both.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kx::stream::test {

// True when an AF_INET6 UDP socket can be made.
inline bool HaveIpv6Sockets() {
  static const bool have = [] {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }();
  return have;
}

// True when an AF_INET6 UDP socket can bind ::1 on a free port.
inline bool HaveIpv6Loopback() {
  static const bool have = [] {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0;
    ::close(fd);
    return ok;
  }();
  return have;
}

}  // namespace kx::stream::test

// Skip the current test when AF_INET6 sockets, or ::1, are missing.
#define KX_SKIP_WITHOUT_IPV6_SOCKETS()                                           \
  do {                                                                           \
    if (!::kx::stream::test::HaveIpv6Sockets())                                  \
      GTEST_SKIP() << "no AF_INET6 sockets here (the stream socket needs them)"; \
  } while (0)

#define KX_SKIP_WITHOUT_IPV6_LOOPBACK()                              \
  do {                                                               \
    if (!::kx::stream::test::HaveIpv6Loopback())                     \
      GTEST_SKIP() << "no IPv6 loopback here (::1 cannot be bound)"; \
  } while (0)
