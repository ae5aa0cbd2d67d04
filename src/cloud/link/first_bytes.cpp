/*
 * Classifies the first bytes of a new connection. The result is a TLS ClientHello carrying a host
 * name, TLS without one, a link handshake, junk, or too few bytes to tell. It also maps such a
 * host name to a gate id. ClassifyFirstBytes sends anything starting with the TLS handshake record
 * type to ParseSni, which reads only the first record and bounds-checks every length. Anything
 * else is compared against a prefix of kHandshakeMagic. GateIdFromSni turns a name under the hub's
 * domain into the lower-case gate id that routing looks up.
 */
#include "cloud/link/first_bytes.h"

#include <cstring>

#include "base/codec.h"
#include "cloud/link/handshake.h"

namespace kx::cloud {

namespace {

constexpr uint8_t kTlsHandshakeRecord = 22;
constexpr uint8_t kTlsMajorVersion = 3;
constexpr uint8_t kTlsClientHello = 1;
constexpr size_t kTlsRecordHeaderLen = 5;
// A record must hold at least the 4-byte handshake header, which is one type byte and a 24-bit
// length.
constexpr size_t kMinRecordLen = 4;
// Version (2) + random (32) + session id length (1): the least a body holds
// before its variable parts.
constexpr size_t kMinClientHelloLen = 35;
constexpr uint16_t kServerNameExtension = 0;
constexpr uint8_t kHostNameType = 0;
constexpr size_t kMaxHostNameLen = 255;

// Big-endian reads, as TLS encodes its lengths.
uint32_t Be16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }
uint32_t Be24(const uint8_t* p) { return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]; }

// ASCII-only case folding, independent of locale.
char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// The host name inside the server name extension's data [p, end).
bool HostNameFromExtension(const uint8_t* p, const uint8_t* end, std::string& name) {
  // Skip the list length: the entries are walked against the extension's end.
  p += 2;
  // Each entry needs 3 bytes for its type and length. An entry that runs past the extension fails
  // the parse, and the first host_name entry is the one used.
  while (end - p >= 3) {
    uint8_t type = p[0];
    size_t len = Be16(p + 1);
    p += 3;
    if (len > size_t(end - p)) return false;
    if (type == kHostNameType) {
      if (len < 1 || len > kMaxHostNameLen) return false;
      name.assign(reinterpret_cast<const char*>(p), len);
      return true;
    }
    p += len;
  }
  return false;
}

}  // namespace

// Returns true only when a complete first record holds a ClientHello with a host_name entry.
// needMore is set only while the record header or the record body is still incomplete. For
// example, a header announcing 512 bytes with 300 buffered gives needMore.
bool ParseSni(const uint8_t* data, size_t length, std::string& name, bool& needMore) {
  name.clear();
  needMore = false;
  if (length < kTlsRecordHeaderLen) {
    needMore = true;
    return false;
  }
  if (data[0] != kTlsHandshakeRecord || data[1] != kTlsMajorVersion) return false;
  size_t recordLen = Be16(data + 3);
  if (recordLen < kMinRecordLen || recordLen > kMaxTlsRecordLen) return false;
  if (length < recordLen + kTlsRecordHeaderLen) {
    needMore = true;
    return false;
  }
  if (data[5] != kTlsClientHello) return false;
  size_t helloLen = Be24(data + 6);
  // recordLen is at least 4, so recordLen - 4 cannot wrap. A body of at least 35 bytes lets the
  // fixed skip below stay in bounds.
  if (helloLen < kMinClientHelloLen || helloLen > recordLen - 4) return false;

  // Every length below is checked against the end of the handshake message,
  // so trailing bytes in the record (or beyond it) are never read.
  const uint8_t* end = data + 9 + helloLen;
  const uint8_t* p = data + 9 + 2 + 32;  // version, random
  size_t sessionLen = p[0];
  p += 1;
  // Each check also reserves the next length field. That is 2 bytes for the suites length, then 1
  // for the compression count, then 2 for the extensions length.
  if (sessionLen + 2 > size_t(end - p)) return false;
  p += sessionLen;
  size_t suitesLen = Be16(p);
  p += 2;
  if (suitesLen + 1 > size_t(end - p)) return false;
  p += suitesLen;
  size_t compressionLen = p[0];
  p += 1;
  if (compressionLen + 2 > size_t(end - p)) return false;
  p += compressionLen;
  size_t extensionsLen = Be16(p);
  p += 2;
  if (extensionsLen > size_t(end - p) || extensionsLen < 4) return false;

  const uint8_t* extEnd = p + extensionsLen;
  while (extEnd - p >= 4) {
    uint32_t type = Be16(p);
    size_t len = Be16(p + 2);
    p += 4;
    if (len > size_t(extEnd - p)) return false;
    if (type == kServerNameExtension) {
      // The extension must hold the 2-byte list length plus a 3-byte entry header.
      // HostNameFromExtension skips that list length without checking, and relies on this test.
      if (len < 2 + 3) return false;
      return HostNameFromExtension(p, p + len, name);
    }
    p += len;
  }
  return false;
}

// With a suffix of "example.net" (11 characters), the name must be 44 characters with a dot at
// index 32. The suffix is matched without regard to case. The 32 leading characters must all pass
// HexDigitValue and are returned lower-cased. Any mismatch returns an empty string.
std::string GateIdFromSni(std::string_view name, std::string_view domainSuffix) {
  if (name.size() != 33 + domainSuffix.size() || name[32] != '.') return {};
  for (size_t i = 0; i < domainSuffix.size(); ++i) {
    if (FoldAscii(name[33 + i]) != FoldAscii(domainSuffix[i])) return {};
  }
  std::string id(name.substr(0, 32));
  for (char& c : id) {
    if (HexDigitValue(c) < 0) return {};
    c = FoldAscii(c);
  }
  return id;
}

FirstBytes ClassifyFirstBytes(const uint8_t* data, size_t length) {
  FirstBytes result;
  if (length == 0) return result;
  if (data[0] == kTlsHandshakeRecord) {
    bool needMore = false;
    if (ParseSni(data, length, result.serverName, needMore)) {
      result.verdict = FirstBytesVerdict::TlsName;
    } else if (!needMore) {
      result.verdict = FirstBytesVerdict::TlsNoName;
    }
    return result;
  }
  // Only the bytes that have arrived are compared, so a short prefix matching the magic waits for
  // more, while any mismatch is junk at once. A link is declared only once a full client hello has
  // been buffered.
  size_t compared = length < kHandshakeMagicSize ? length : kHandshakeMagicSize;
  if (std::memcmp(data, kHandshakeMagic, compared) != 0) {
    result.verdict = FirstBytesVerdict::Junk;
  } else if (length >= kClientHelloSize) {
    result.verdict = FirstBytesVerdict::Link;
  }
  return result;
}

}  // namespace kx::cloud
