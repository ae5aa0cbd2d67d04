// Socket addresses of the stream transport: one value type that holds IPv4
// in its IPv4-mapped IPv6 form so that a single dual-stack socket reaches
// both families, plus parsing, name resolution and the local address list.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kx::stream {

// Largest socket address fromSockaddr() copies (sizeof(sockaddr_storage)).
inline constexpr int kMaxSockaddrLen = 128;

// A value type copied freely. Every builder here leaves it either empty (all
// bytes zero, length 0) or AF_INET6 with length 28; only fromSockaddr() of a
// family other than AF_INET copies the address unchanged. The readers also
// accept a plain AF_INET address and treat it like its mapped form.
struct Endpoint {
  sockaddr_storage address{};
  int32_t length = 0;

  bool empty() const { return length == 0; }
  // Port in host order for AF_INET and AF_INET6, 0 for any other family.
  uint16_t port() const;
  // "a.b.c.d:port" for IPv4 and mapped addresses, "[v6]:port" for other
  // IPv6 addresses (no scope id), "(none)" for the empty endpoint and any
  // other family.
  std::string toString() const;
  // True for 127.0.0.0/8 (plain or mapped) and ::1.
  bool isLoopback() const;
  // A null address or a length outside 1..128 gives the empty endpoint;
  // AF_INET becomes its mapped form; other families are copied unchanged.
  static Endpoint fromSockaddr(const sockaddr* address, int length);
  // AF_INET turned into its mapped form; anything else copied unchanged.
  Endpoint normalized() const;
  // Compares the normalised forms: family, then for AF_INET6 the port, the
  // 16 address bytes and (for unmapped addresses) the scope id; flow
  // information is ignored. Two endpoints of another family (two empty ones)
  // are equal only when both lengths are 0.
  bool operator==(const Endpoint& other) const;
};

// Start-up hook for platforms whose sockets need one; nothing to do here.
bool NetInit();

// Parses a numeric address with an optional port: "[v6]", "[v6]:port",
// "v4", "v4:port", or a bare IPv6 text (two or more colons). A written port
// must be 1 to 5 digits with a value of 1..65535; `defaultPort` is used
// otherwise and is not range-checked (0 passes). No name resolution. On
// failure returns false and leaves `out` unchanged.
bool ParseEndpoint(std::string_view text, uint16_t defaultPort, Endpoint& out);

// ParseEndpoint() when the host text is numeric (its own port wins),
// otherwise the resolver's UDP answers for host and port, duplicates
// dropped, in the resolver's order. A failure gives an empty list, unlogged.
std::vector<Endpoint> ResolveEndpoints(const std::string& host, uint16_t port);

// The addresses of the interfaces that are up and not loopback, minus
// 169.254.0.0/16, fe80::/10 and ::1, each with `port`, in the platform's
// order (duplicates kept). Empty when the interface list cannot be read.
std::vector<Endpoint> LocalAddresses(uint16_t port);

// Closes `fd` unless it is -1 and sets it to -1.
void CloseFd(int& fd);

}  // namespace kx::stream
