/*
 * Tests how the first bytes of an incoming connection are read. ParseSni pulls the host name out
 * of a TLS ClientHello, and GateIdFromSni turns such a name into a 32-digit id under a given
 * suffix. ClassifyFirstBytes chooses between the link handshake, TLS with or without a name, junk,
 * or waiting for more. Hellos are built by the testing helpers, and the link hello size comes from
 * handshake.h. The cases check that each parser waits until the bytes it needs are there, refuses
 * broken input with an empty name, and decides as early as the prefix allows.
 */
#include "cloud/link/first_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/link/handshake.h"
#include "cloud/link/tls_hello.h"

namespace kx::cloud {
namespace {

using testing::Bytes;
using testing::ClientHello;
using testing::ClientHelloWith;
using testing::Extension;
using testing::KeyShareExtension;
using testing::ServerNameExtension;

const char kHost[] = "0123456789abcdef0123456789abcdef.gw.example.net";

// Collects ParseSni's three outputs so each case can check all of them together.
struct SniResult {
  bool found;
  bool needMore;
  std::string name;
};

SniResult Sni(const Bytes& b, size_t len) {
  SniResult r;
  // Fills name and needMore with values ParseSni must overwrite, so a case can tell whether it
  // cleared the name and set needMore on every path; only the first len bytes of b reach the
  // parser.
  r.name = "stale";
  r.needMore = true;
  r.found = ParseSni(b.data(), len, r.name, r.needMore);
  return r;
}
SniResult Sni(const Bytes& b) { return Sni(b, b.size()); }

TEST(ParseSni, WaitsForTheWholeFirstRecordAtEveryCut) {
  // A large hybrid key share makes a ~1.6 KB hello that arrives in pieces.
  Bytes hello = ClientHello(kHost, 1440);
  ASSERT_GT(hello.size(), 1600u);
  // Every prefix, from zero bytes to one short of the whole hello, must ask for more and leave no
  // name, because the record is not yet complete.
  for (size_t cut = 0; cut < hello.size(); ++cut) {
    SniResult r = Sni(hello, cut);
    ASSERT_FALSE(r.found) << cut;
    ASSERT_TRUE(r.needMore) << cut;
    ASSERT_TRUE(r.name.empty()) << cut;
  }
  SniResult r = Sni(hello);
  EXPECT_TRUE(r.found);
  EXPECT_FALSE(r.needMore);
  EXPECT_EQ(r.name, kHost);
}

TEST(ParseSni, IgnoresBytesBehindTheFirstRecord) {
  Bytes hello = ClientHello(kHost);
  // Appends a second record with its own five-byte header after the hello; the parser must read
  // only the first record and still find the host.
  hello.insert(hello.end(), {23, 3, 3, 0, 5, 1, 2, 3, 4, 5});
  EXPECT_EQ(Sni(hello).name, kHost);
}

TEST(ParseSni, RefusesHellosWithoutAUsableHostName) {
  auto withRecordVersion = [](uint8_t major) {
    Bytes b = ClientHello(kHost);
    // Byte 1 of the record header is the major version.
    b[1] = major;
    return b;
  };
  auto withRecordLen = [](size_t len) {
    Bytes b = ClientHello(kHost);
    b[3] = uint8_t(len >> 8);
    b[4] = uint8_t(len);
    // Bytes 3 and 4 hold the record length, big-endian; the buffer is padded with zeros up to that
    // length, so the length value decides the case rather than a short buffer.
    b.resize(std::max(b.size(), len + 5), 0);
    return b;
  };
  auto withType = [](uint8_t type) {
    Bytes b = ClientHello(kHost);
    // Byte 5 is the handshake type, the first byte after the five-byte record header.
    b[5] = type;
    return b;
  };
  auto withHelloLen = [](size_t len) {
    Bytes b = ClientHello(kHost);
    // Bytes 6 to 8 hold the 24-bit handshake length.
    b[6] = uint8_t(len >> 16);
    b[7] = uint8_t(len >> 8);
    b[8] = uint8_t(len);
    return b;
  };
  // The extensions block's length lies: one byte longer than the message.
  auto extensionsOverrun = [] {
    Bytes b = ClientHello(kHost);
    // Walks the hello: the 5-byte record header, 4-byte handshake header, 2-byte version and 32
    // random bytes reach the session id length, then 1 plus a 32-byte session id reach the cipher
    // suite length.
    size_t pos = 5 + 4 + 2 + 32 + 1 + 32;
    // Skips the two-byte cipher suite length and its list, then the one-byte compression length
    // and its list, to land on the extensions length.
    pos += 2 + ((b[pos] << 8) | b[pos + 1]);
    pos += 1 + b[pos];
    size_t len = ((b[pos] << 8) | b[pos + 1]) + 1;
    b[pos] = uint8_t(len >> 8);
    b[pos + 1] = uint8_t(len);
    return b;
  };
  // An SNI entry whose name runs past the extension.
  auto nameOverrun = [] {
    Extension sni = ServerNameExtension("abc");
    // The entry is a two-byte list length, a type byte and a two-byte name length, so byte 4 is
    // the low byte of the name length; 9 claims more than the three bytes of "abc".
    sni.data[4] = 9;
    return ClientHelloWith({sni, KeyShareExtension(32)});
  };
  struct Case {
    const char* fault;
    Bytes hello;
  } cases[] = {
      {"record major version 2", withRecordVersion(2)},
      {"record length 3", withRecordLen(3)},
      {"record length 16641", withRecordLen(16641)},
      {"not a ClientHello", withType(2)},
      {"hello shorter than 35", withHelloLen(34)},
      {"hello longer than the record", withHelloLen(ClientHello(kHost).size() - 5 - 4 + 1)},
      {"extensions overrun", extensionsOverrun()},
      {"no extensions", ClientHelloWith({})},
      {"no server name extension", ClientHelloWith({{43, {2, 3, 4}}, KeyShareExtension(32)})},
      {"empty host name", ClientHelloWith({ServerNameExtension("")})},
      {"host name of 256 bytes", ClientHelloWith({ServerNameExtension(std::string(256, 'a'))})},
      {"only a non-host name type", ClientHelloWith({ServerNameExtension("abc", 1)})},
      {"name runs past the extension", nameOverrun()},
      {"server name extension too short", ClientHelloWith({{0, {0, 1, 0, 0}}})},
  };
  // Each refusal is final: found and needMore are both false and the preloaded name is cleared.
  for (const Case& c : cases) {
    SniResult r = Sni(c.hello);
    EXPECT_FALSE(r.found) << c.fault;
    EXPECT_FALSE(r.needMore) << c.fault;
    EXPECT_TRUE(r.name.empty()) << c.fault;
  }
}

TEST(ParseSni, TakesTheNameAsSentAtTheLengthLimits) {
  // 255 bytes is the longest name taken, one below the 256-byte case refused above; a single byte
  // is the shortest.
  std::string longest(255, 'x');
  EXPECT_EQ(Sni(ClientHelloWith({ServerNameExtension(longest)})).name, longest);
  EXPECT_EQ(Sni(ClientHelloWith({ServerNameExtension("Q")})).name, "Q");
  // An entry of another name type before the host name is skipped.
  Extension two = ServerNameExtension("zz", 7);
  Extension host = ServerNameExtension("Host.Example");
  // Appends the host entry of a second extension, minus its two-byte list length, behind a type-7
  // entry; the parser must pass over that entry and return the host name with its case as sent.
  two.data.insert(two.data.end(), host.data.begin() + 2, host.data.end());
  EXPECT_EQ(Sni(ClientHelloWith({two})).name, "Host.Example");
}

TEST(GateIdFromSni, AcceptsOnlyThirtyTwoHexDigitsUnderTheSuffix) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {id + ".gw.example.net", id},
      {"0123456789ABCDEF0123456789ABCDEF.GW.EXAMPLE.NET", id},
      {id.substr(1) + ".gw.example.net", ""},        // 31 digits
      {id + "0.gw.example.net", ""},                 // 33 digits
      {"g" + id.substr(1) + ".gw.example.net", ""},  // not a hex digit
      {id + ".gw.example.org", ""},                  // other suffix
      {id + "-gw.example.net", ""},                  // no dot
      {id + ".gw.example.net.", ""},                 // longer
      {id + ".", ""},
  };
  // The id must be exactly 32 hex digits, then a dot, then the suffix. Case is ignored and the id
  // comes back in lower case, and any other shape gives an empty string.
  for (const Case& c : cases) EXPECT_EQ(GateIdFromSni(c.name, "gw.example.net"), c.want) << c.name;
}

TEST(ClassifyFirstBytes, DecidesAsSoonAsTheBytesAllow) {
  auto bytes = [](std::string s) { return Bytes(s.begin(), s.end()); };
  Bytes link = bytes("JVX1");
  // A link hello is the four-byte magic padded to kClientHelloSize; one byte less must still wait.
  link.resize(kClientHelloSize, 1);
  Bytes shortLink(link.begin(), link.end() - 1);
  Bytes tls = ClientHello(kHost);
  Bytes partialTls(tls.begin(), tls.end() - 1);
  Bytes badTls = tls;
  // Major version 2 still reads as TLS but yields no name, so the verdict is TlsNoName rather than
  // Junk.
  badTls[1] = 2;
  struct Case {
    const char* what;
    Bytes in;
    FirstBytesVerdict want;
  } cases[] = {
      {"nothing", {}, FirstBytesVerdict::NeedMore},
      {"three bytes of the magic", bytes("JVX"), FirstBytesVerdict::NeedMore},
      {"the magic alone", bytes("JVX1"), FirstBytesVerdict::NeedMore},
      {"magic with the last byte wrong", bytes("JVX2"), FirstBytesVerdict::Junk},
      {"one junk byte", bytes("G"), FirstBytesVerdict::Junk},
      {"an HTTP request", bytes("GET / HTTP/1.1\r\n"), FirstBytesVerdict::Junk},
      {"101 bytes of link hello", shortLink, FirstBytesVerdict::NeedMore},
      {"a whole link hello", link, FirstBytesVerdict::Link},
      {"part of a TLS hello", partialTls, FirstBytesVerdict::NeedMore},
      {"a whole TLS hello", tls, FirstBytesVerdict::TlsName},
      {"TLS with major version 2", badTls, FirstBytesVerdict::TlsNoName},
  };
  // Bytes are judged Junk as soon as they leave both the magic and a TLS header, as with JVX2 or a
  // lone G; a correct but short prefix of either waits.
  for (const Case& c : cases) {
    FirstBytes r = ClassifyFirstBytes(c.in.data(), c.in.size());
    EXPECT_EQ(r.verdict, c.want) << c.what;
  }
  // The host name is reported together with the TlsName verdict.
  EXPECT_EQ(ClassifyFirstBytes(tls.data(), tls.size()).serverName, kHost);
}

}  // namespace
}  // namespace kx::cloud
