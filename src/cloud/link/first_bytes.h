// What the first bytes of a connection on the hub's public port are: a TLS
// ClientHello naming a host (routed by that name without decrypting), the
// link protocol's magic, or junk. Pure functions over bytes; the hub feeds
// them everything a new connection has sent so far, after every read.
//
// No state, no locks, reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kx::cloud {

// Largest TLS record length accepted for the first record (2^14 + 256).
inline constexpr size_t kMaxTlsRecordLen = 16640;

// Takes the host name out of the first TLS record of a connection, which must
// hold a whole ClientHello. name is cleared and needMore reset on entry.
// Returns true with name = the host name's bytes exactly as sent (1 to 255
// bytes, unchecked). Returns false with needMore true while the first record
// is incomplete, and false with needMore false when the bytes are not a
// usable ClientHello or carry no host name. Never reads beyond the handshake
// message, nor beyond length.
bool ParseSni(const uint8_t* data, size_t length, std::string& name, bool& needMore);

// The gate id a routed server name stands for: the name must be 32 hex
// digits, ".", then domainSuffix (ASCII letters compared without case).
// Returns the 32 digits in lower case, or the empty string.
std::string GateIdFromSni(std::string_view name, std::string_view domainSuffix);

enum class FirstBytesVerdict {
  NeedMore,   // nothing decided yet: wait for more bytes
  TlsName,    // a complete ClientHello with a host name (in serverName)
  TlsNoName,  // TLS, but no usable ClientHello or no host name
  Link,       // the link magic and a whole link ClientHello are buffered
  Junk,       // neither TLS nor the link magic
};

struct FirstBytes {
  FirstBytesVerdict verdict = FirstBytesVerdict::NeedMore;
  std::string serverName;  // TlsName only
};

// Classifies all bytes a new connection has sent so far (call again with the
// longer buffer after every read; the answer only moves away from NeedMore).
FirstBytes ClassifyFirstBytes(const uint8_t* data, size_t length);

}  // namespace kx::cloud
