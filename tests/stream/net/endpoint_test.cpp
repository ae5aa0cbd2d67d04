/*
 * Tests the endpoint helpers: parsing text into an Endpoint, printing it, reading its port and
 * loopback state, comparing, converting from raw sockaddr, resolving names, listing local
 * addresses, and CloseFd. Parsed builds inputs through ParseEndpoint, while PlainV4 writes an
 * AF_INET sockaddr_in straight into the storage, so the readers are also checked on the unmapped
 * form. Most tests are tables run in one loop, and each failure is tagged with the input text.
 * Every parsed or converted IPv4 address is expected to come out as an AF_INET6 mapped address of
 * sockaddr_in6 length.
 */
#include "stream/net/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kx::stream {
namespace {

// A failed parse is recorded through EXPECT_TRUE, but the test goes on with whatever ParseEndpoint
// left in the default Endpoint, so later checks fail with the text attached rather than the test
// aborting.
Endpoint Parsed(const std::string& text, uint16_t defaultPort = 0) {
  Endpoint e;
  EXPECT_TRUE(ParseEndpoint(text, defaultPort, e)) << text;
  return e;
}

Endpoint PlainV4(const char* dotted, uint16_t port) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  EXPECT_EQ(::inet_pton(AF_INET, dotted, &v4.sin_addr), 1);
  // Stored as is, bypassing fromSockaddr, to check that the readers accept
  // an unmapped AF_INET address.
  Endpoint e;
  std::memcpy(&e.address, &v4, sizeof(v4));
  e.length = sizeof(v4);
  return e;
}

// Views the storage as sockaddr_in6 so tests can set scope id or flow information; it is
// meaningful only after Parsed, which always yields AF_INET6.
sockaddr_in6& V6(Endpoint& e) { return *reinterpret_cast<sockaddr_in6*>(&e.address); }

TEST(ParseEndpoint, AcceptedForms) {
  struct Case {
    const char* text;
    uint16_t defaultPort;
    const char* shown;
  };
  // Shown texts put IPv6 in brackets and print mapped IPv4 as dotted text, whichever form the
  // input took; 65535 is the largest port accepted.
  const Case cases[] = {
      {"[::1]", 7000, "[::1]:7000"},  // "]" last: default port
      {"[::1]:9", 7000, "[::1]:9"},
      {"[::1]:65535", 7000, "[::1]:65535"},
      {"[1.2.3.4]:80", 0, "1.2.3.4:80"},  // bracketed IPv4 is mapped
      {"1.2.3.4:80", 0, "1.2.3.4:80"},
      {"1.2.3.4:00080", 0, "1.2.3.4:80"},   // five digits with zeros
      {"1.2.3.4", 0, "1.2.3.4:0"},          // default port not range-checked
      {"fe80::1", 5000, "[fe80::1]:5000"},  // two colons: the whole text
      {"::ffff:10.0.0.1", 5, "10.0.0.1:5"},
      {"2001:db8::1", 443, "[2001:db8::1]:443"},
  };
  for (const Case& c : cases) {
    const Endpoint e = Parsed(c.text, c.defaultPort);
    EXPECT_EQ(e.toString(), c.shown) << c.text;
    // IPv4 inputs included, every accepted form is stored mapped, so readers see one storage
    // shape.
    EXPECT_EQ(e.address.ss_family, AF_INET6) << c.text;
    EXPECT_EQ(e.length, static_cast<int>(sizeof(sockaddr_in6))) << c.text;
  }
}

TEST(ParseEndpoint, RefusedFormsLeaveOutputAlone) {
  const std::string_view refused[] = {
      "",              // empty text
      "[::1",          // no "]"
      "[::1]:",        // no digits
      "[::1]:0",       // port 0 written out
      "[::1]:65536",   // above range
      "[::1]:123456",  // sixth digit
      "[::1]x",        // junk after "]"
      "[::1]:8x",
      "1.2.3.4:",  // empty port
      ":80",       // empty address
      "1.2.3.4:-1",
      "1.2.3.4:+80",
      "localhost:80",  // names are not resolved here
      "localhost",
      "1.2.3.4.5",
      "[]:80",
      std::string_view("1.2.3.4\0junk", 12),  // NUL must not end the text
  };
  // A hundred digits cannot form any address, so this must be refused whatever the default port.
  const std::string tooLong(100, '1');  // longer than any address text
  // Each refused text starts from a copy of this marker, so any partial write to the output shows
  // as a mismatch in the check below.
  const Endpoint marker = Parsed("9.9.9.9:99");
  for (std::string_view text : refused) {
    Endpoint e = marker;
    EXPECT_FALSE(ParseEndpoint(text, 7000, e)) << text;
    EXPECT_TRUE(e == marker) << text;
  }
  Endpoint e = marker;
  EXPECT_FALSE(ParseEndpoint(tooLong, 7000, e));
}

TEST(Endpoint, TextForms) {
  EXPECT_EQ(Endpoint().toString(), "(none)");
  EXPECT_EQ(PlainV4("192.168.1.2", 80).toString(), "192.168.1.2:80");
  Endpoint scoped = Parsed("fe80::1", 1);
  // Scope id 3 differs from the parsed zero but must not appear in the printed text.
  V6(scoped).sin6_scope_id = 3;
  EXPECT_EQ(scoped.toString(), "[fe80::1]:1");  // no scope id in the text
  // An AF_UNIX family with a length of 2 carries no IP address, so it prints as none and reports
  // port 0.
  Endpoint local;
  local.address.ss_family = AF_UNIX;
  local.length = 2;
  EXPECT_EQ(local.toString(), "(none)");
  EXPECT_EQ(local.port(), 0);
}

TEST(Endpoint, PortAndLoopback) {
  struct Case {
    Endpoint e;
    uint16_t port;
    bool loopback;
  };
  const Case cases[] = {
      {Parsed("127.0.0.1:5"), 5, true},
      {Parsed("127.200.1.1:6"), 6, true},  // all of 127/8
      {PlainV4("127.0.0.9", 7), 7, true},
      {Parsed("[::1]:8"), 8, true},
      {Parsed("128.0.0.1:9"), 9, false},
      {Parsed("[::2]:10"), 10, false},
      {Parsed("[::ffff:10.0.0.1]:11"), 11, false},
      {Endpoint(), 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.e.port(), c.port) << c.e.toString();
    EXPECT_EQ(c.e.isLoopback(), c.loopback) << c.e.toString();
  }
}

TEST(Endpoint, Equality) {
  // flowB differs from flowA only in flow information, scopeB only in scope id, and mappedScope is
  // a mapped IPv4 address carrying scope id 9.
  Endpoint flowA = Parsed("[2001:db8::5]:4");
  Endpoint flowB = flowA;
  V6(flowB).sin6_flowinfo = htonl(77);
  Endpoint scopeB = flowA;
  V6(scopeB).sin6_scope_id = 2;
  Endpoint mappedScope = Parsed("10.0.0.1:4");
  V6(mappedScope).sin6_scope_id = 9;

  struct Case {
    const char* why;
    Endpoint a, b;
    bool equal;
  };
  const Case cases[] = {
      {"plain AF_INET equals its mapped form", PlainV4("10.0.0.1", 4), Parsed("10.0.0.1:4"), true},
      {"two empty endpoints", Endpoint(), Endpoint(), true},
      {"empty against an address", Endpoint(), Parsed("10.0.0.1:4"), false},
      {"flow information ignored", flowA, flowB, true},
      {"scope id compared", flowA, scopeB, false},
      {"scope id ignored for mapped", Parsed("10.0.0.1:4"), mappedScope, true},
      {"ports differ", Parsed("10.0.0.1:4"), Parsed("10.0.0.1:5"), false},
      {"addresses differ", Parsed("10.0.0.1:4"), Parsed("10.0.0.2:4"), false},
  };
  // Each pair is compared both ways, so equality must hold symmetrically, including plain AF_INET
  // against its mapped form.
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.why;
    EXPECT_EQ(c.b == c.a, c.equal) << c.why;
  }
}

TEST(Endpoint, FromSockaddr) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(1234);
  ::inet_pton(AF_INET, "10.1.2.3", &v4.sin_addr);
  const auto* sa = reinterpret_cast<const sockaddr*>(&v4);

  // A 16-byte sockaddr_in comes back as a mapped AF_INET6 address of sockaddr_in6 length with the
  // same port.
  const Endpoint mapped = Endpoint::fromSockaddr(sa, sizeof(v4));
  EXPECT_EQ(mapped.address.ss_family, AF_INET6);
  EXPECT_EQ(mapped.length, static_cast<int>(sizeof(sockaddr_in6)));
  EXPECT_EQ(mapped.toString(), "10.1.2.3:1234");
  EXPECT_TRUE(mapped == Parsed("10.1.2.3:1234"));
  EXPECT_TRUE(PlainV4("10.1.2.3", 1234).normalized() == mapped);
  EXPECT_EQ(PlainV4("10.1.2.3", 1234).normalized().address.ss_family, AF_INET6);

  // Lengths outside 1..128 and a null address give the empty endpoint.
  for (int length : {0, -1, 129, 100000}) {
    // 128 is the size of sockaddr_storage, so 129 and 100000 could not fit, and zero or negative
    // lengths carry nothing.
    const Endpoint e = Endpoint::fromSockaddr(sa, length);
    EXPECT_TRUE(e.empty()) << length;
    EXPECT_EQ(e.address.ss_family, 0) << length;
  }
  EXPECT_TRUE(Endpoint::fromSockaddr(nullptr, sizeof(v4)).empty());

  // Another family is copied unchanged.
  sockaddr_storage other{};
  other.ss_family = AF_UNIX;
  // The given length of 110 is kept as is, not replaced by a size for the family.
  const Endpoint copied = Endpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&other), 110);
  EXPECT_EQ(copied.address.ss_family, AF_UNIX);
  EXPECT_EQ(copied.length, 110);
}

TEST(ResolveEndpoints, NumericTextSkipsTheResolverAndKeepsItsPort) {
  // A numeric text with its own port keeps 9000 over the default 80; a bare address takes the
  // default.
  const auto list = ResolveEndpoints("10.0.0.1:9000", 80);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].toString(), "10.0.0.1:9000");
  const auto bare = ResolveEndpoints("10.0.0.1", 80);
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].port(), 80);
}

TEST(ResolveEndpoints, NamesGiveDistinctEndpointsOrNothing) {
  // "localhost" comes from the hosts file, so no network is needed; the
  // resolver often lists one address more than once.
  const auto list = ResolveEndpoints("localhost", 4242);
  // Each result must be loopback, carry the requested port, be stored mapped, and differ from
  // every later entry, so duplicate resolver answers are collapsed.
  ASSERT_FALSE(list.empty());
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_TRUE(list[i].isLoopback()) << list[i].toString();
    EXPECT_EQ(list[i].port(), 4242);
    EXPECT_EQ(list[i].address.ss_family, AF_INET6);
    for (size_t j = i + 1; j < list.size(); ++j) EXPECT_FALSE(list[i] == list[j]);
  }
  // The reserved .invalid domain never resolves, so the list must be empty rather than holding a
  // failure marker.
  EXPECT_TRUE(ResolveEndpoints("no-such-host.invalid", 1).empty());
  // All 18 bytes count: the embedded NUL must not shorten the name to a resolvable localhost.
  EXPECT_TRUE(ResolveEndpoints(std::string("localhost\0.invalid", 18), 1).empty());
}

TEST(LocalAddresses, UsableAddressesOnly) {
  // On a host without usable addresses the loop runs zero times and the test passes.
  for (const Endpoint& e : LocalAddresses(777)) {
    EXPECT_EQ(e.port(), 777) << e.toString();
    EXPECT_FALSE(e.isLoopback()) << e.toString();
    const uint8_t* b = reinterpret_cast<const sockaddr_in6*>(&e.address)->sin6_addr.s6_addr;
    // fe80::/10 link-local: first byte 0xfe and the top two bits of the second byte equal to 10.
    EXPECT_FALSE(b[0] == 0xfe && (b[1] & 0xc0) == 0x80) << e.toString();
    // IPv4 link-local is checked on the printed text, since mapped addresses print in dotted form.
    EXPECT_NE(e.toString().rfind("169.254.", 0), 0u) << e.toString();
  }
}

TEST(CloseFd, ClosesOnceAndMarksClosed) {
  // A duplicate of stdin gives a descriptor that can be closed without touching stdin itself.
  int fd = ::dup(0);
  ASSERT_GE(fd, 0);
  CloseFd(fd);
  // CloseFd marks the variable closed, which lets the second call below be a no-op instead of
  // closing an unrelated descriptor.
  EXPECT_EQ(fd, -1);
  CloseFd(fd);  // -1 is left alone
  EXPECT_EQ(fd, -1);
  // NetInit is expected to succeed here.
  EXPECT_TRUE(NetInit());
}

}  // namespace
}  // namespace kx::stream
