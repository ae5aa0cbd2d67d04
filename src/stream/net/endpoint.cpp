/*
 * Every builder here, fromSockaddr(), ParseEndpoint() and MappedEndpoint(), turns IPv4 into the
 * IPv4-mapped IPv6 form. The readers, port(), toString(), isLoopback() and operator==, either
 * switch on the family or normalise first, so a plain AF_INET address still works.
 * ResolveEndpoints() tries ParseEndpoint() before the resolver, and both it and LocalAddresses()
 * build their results through fromSockaddr(), so every entry is normalised.
 */
#include "stream/net/endpoint.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace kx::stream {

namespace {

// The length every IPv6 endpoint built in this file carries.
constexpr int kIpv6SockaddrLen = static_cast<int>(sizeof(sockaddr_in6));
constexpr size_t kMaxPortDigits = 5;
constexpr uint32_t kMaxPort = 65535;

// Reinterprets the storage; each caller checks ss_family first.
const sockaddr_in6& AsV6(const Endpoint& e) {
  return *reinterpret_cast<const sockaddr_in6*>(&e.address);
}

const sockaddr_in& AsV4(const Endpoint& e) {
  return *reinterpret_cast<const sockaddr_in*>(&e.address);
}

// ::ffff:a.b.c.d for the four address bytes in network order.
Endpoint MappedEndpoint(const void* v4Bytes, uint16_t portNetworkOrder) {
  Endpoint e;
  auto* sa = reinterpret_cast<sockaddr_in6*>(&e.address);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = portNetworkOrder;
  sa->sin6_addr.s6_addr[10] = 0xff;
  sa->sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&sa->sin6_addr.s6_addr[12], v4Bytes, 4);
  e.length = kIpv6SockaddrLen;
  return e;
}

bool IsMapped(const in6_addr& a) { return IN6_IS_ADDR_V4MAPPED(&a); }

// 1 to 5 decimal digits with a value of 1..65535.
bool ParsePort(std::string_view text, uint16_t& port) {
  // At most 5 digits keeps the value below 100000, so the uint32_t cannot overflow; "65536" passes
  // the digit check but fails the range check, and leading zeros are accepted ("080" gives 80).
  if (text.empty() || text.size() > kMaxPortDigits) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value == 0 || value > kMaxPort) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

uint16_t Endpoint::port() const {
  switch (address.ss_family) {
    case AF_INET6:
      return ntohs(AsV6(*this).sin6_port);
    case AF_INET:
      return ntohs(AsV4(*this).sin_port);
    default:
      return 0;
  }
}

std::string Endpoint::toString() const {
  // Zeroed so a failing inet_ntop leaves an empty host; out leaves room for the brackets, the
  // colon and up to 5 port digits.
  char text[INET6_ADDRSTRLEN] = {};
  char out[INET6_ADDRSTRLEN + 16];
  if (address.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &AsV4(*this).sin_addr, text, sizeof(text));
    std::snprintf(out, sizeof(out), "%s:%u", text, port());
    return out;
  }
  if (address.ss_family != AF_INET6) return "(none)";
  const in6_addr& a = AsV6(*this).sin6_addr;
  if (IsMapped(a)) {
    ::inet_ntop(AF_INET, &a.s6_addr[12], text, sizeof(text));
    std::snprintf(out, sizeof(out), "%s:%u", text, port());
  } else {
    ::inet_ntop(AF_INET6, &a, text, sizeof(text));
    std::snprintf(out, sizeof(out), "[%s]:%u", text, port());
  }
  return out;
}

bool Endpoint::isLoopback() const {
  if (address.ss_family == AF_INET) {
    // The first byte of the network-order address is the top octet.
    return reinterpret_cast<const uint8_t*>(&AsV4(*this).sin_addr)[0] == 127;
  }
  if (address.ss_family != AF_INET6) return false;
  const in6_addr& a = AsV6(*this).sin6_addr;
  if (IsMapped(a)) return a.s6_addr[12] == 127;
  return IN6_IS_ADDR_LOOPBACK(&a);
}

Endpoint Endpoint::fromSockaddr(const sockaddr* address, int length) {
  // Bounding length by kMaxSockaddrLen keeps the memcpy inside sockaddr_storage.
  if (address == nullptr || length < 1 || length > kMaxSockaddrLen) return {};
  // Copy first so that nothing past `length` of the caller's buffer is read.
  Endpoint e;
  std::memcpy(&e.address, address, static_cast<size_t>(length));
  e.length = length;
  // Normalising here makes an AF_INET source come out mapped.
  return e.normalized();
}

Endpoint Endpoint::normalized() const {
  if (address.ss_family != AF_INET) return *this;
  return MappedEndpoint(&AsV4(*this).sin_addr, AsV4(*this).sin_port);
}

bool Endpoint::operator==(const Endpoint& other) const {
  const Endpoint a = normalized();
  const Endpoint b = other.normalized();
  if (a.address.ss_family != b.address.ss_family) return false;
  // For any non-IPv6 family, two non-empty endpoints never compare equal.
  if (a.address.ss_family != AF_INET6) return a.length == 0 && b.length == 0;
  const sockaddr_in6& x = AsV6(a);
  const sockaddr_in6& y = AsV6(b);
  if (x.sin6_port != y.sin6_port) return false;
  if (std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof(in6_addr)) != 0) return false;
  // The scope id matters only for unmapped addresses; sin6_flowinfo is never compared.
  return IsMapped(x.sin6_addr) || x.sin6_scope_id == y.sin6_scope_id;
}

bool NetInit() { return true; }

bool ParseEndpoint(std::string_view text, uint16_t defaultPort, Endpoint& out) {
  std::string_view host = text;
  uint16_t port = defaultPort;
  // Bracket form: the host is the text between the brackets, and anything after ']' must be ':'
  // and a valid port, so "[::1]:9000" gives ::1 and 9000, while "[::1]x" and "[::1]:" fail.
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':' || !ParsePort(text.substr(close + 2), port)) return false;
    }
  } else if (const size_t colon = text.find(':');
             colon != std::string_view::npos &&
             text.find(':', colon + 1) == std::string_view::npos) {
    host = text.substr(0, colon);
    if (!ParsePort(text.substr(colon + 1), port)) return false;
  }
  // inet_pton needs a terminated string: an embedded NUL would hide the rest
  // of the text, and anything longer than an IPv6 text is no address.
  char buffer[INET6_ADDRSTRLEN + 1];
  // Rejecting sizeof(buffer) or more keeps room for the terminator.
  if (host.size() >= sizeof(buffer) || host.find('\0') != std::string_view::npos) return false;
  std::memcpy(buffer, host.data(), host.size());
  buffer[host.size()] = '\0';

  in_addr v4{};
  // IPv4 is tried first and stored in mapped form; `out` is written only on success.
  if (::inet_pton(AF_INET, buffer, &v4) == 1) {
    out = MappedEndpoint(&v4, htons(port));
    return true;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, buffer, &v6) == 1) {
    Endpoint e;
    auto* sa = reinterpret_cast<sockaddr_in6*>(&e.address);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    sa->sin6_addr = v6;
    e.length = kIpv6SockaddrLen;
    out = e;
    return true;
  }
  return false;
}

std::vector<Endpoint> ResolveEndpoints(const std::string& host, uint16_t port) {
  std::vector<Endpoint> result;
  Endpoint numeric;
  // Numeric text, with or without its own port, yields that one endpoint and never reaches the
  // resolver.
  if (ParseEndpoint(host, port, numeric)) {
    result.push_back(numeric);
    return result;
  }
  // The resolver reads a C string: a NUL would make it answer for a prefix.
  if (host.find('\0') != std::string::npos) return result;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* answers = nullptr;
  const std::string service = std::to_string(port);
  // On failure nothing was allocated, so there is nothing to free.
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &answers) != 0) return result;
  for (const addrinfo* ai = answers; ai != nullptr; ai = ai->ai_next) {
    const Endpoint e = Endpoint::fromSockaddr(ai->ai_addr, static_cast<int>(ai->ai_addrlen));
    bool seen = false;
    // Duplicates are found with operator==, which compares normalised forms, so a plain and a
    // mapped answer for the same address and port collapse into one.
    for (const Endpoint& known : result) seen = seen || known == e;
    if (!seen) result.push_back(e);
  }
  ::freeaddrinfo(answers);
  return result;
}

std::vector<Endpoint> LocalAddresses(uint16_t port) {
  std::vector<Endpoint> result;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return result;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    // Interfaces that are down or loopback are skipped whatever their addresses.
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      sockaddr_in v4;
      // The copy lets the port be set without writing into the system's list.
      std::memcpy(&v4, i->ifa_addr, sizeof(v4));
      const auto* b = reinterpret_cast<const uint8_t*>(&v4.sin_addr);
      if (b[0] == 169 && b[1] == 254) continue;  // link-local
      v4.sin_port = htons(port);
      result.push_back(Endpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&v4), sizeof(v4)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 v6;
      std::memcpy(&v6, i->ifa_addr, sizeof(v6));
      const uint8_t* b = v6.sin6_addr.s6_addr;
      // Matches the first 10 bits 1111111010: fe80 and febf are skipped, fec0 is kept.
      if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) continue;  // fe80::/10
      if (IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr)) continue;
      v6.sin6_port = htons(port);
      result.push_back(Endpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&v6), sizeof(v6)));
    }
  }
  ::freeifaddrs(list);
  return result;
}

// Resetting to -1 even when nothing was open makes a second call harmless.
void CloseFd(int& fd) {
  if (fd != -1) ::close(fd);
  fd = -1;
}

}  // namespace kx::stream
