// The hub configuration: every setting of the hub, read from cloud.json,
// validated before the hub starts, and printed with example values by the
// command default-config. Every key is optional and has a default; a missing
// file is no error. No locking: the object is built on one thread; the hub
// keeps its own copy, which the cabinet reads under the hub's mutex or as an
// unchanging copy after start. The keys are described in src/cloud/README.md.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kx::cloud {

// Where the command line looks for the configuration unless told otherwise.
inline constexpr std::string_view kDefaultConfigPath = "/etc/kestrix-cloud/cloud.json";

// One relay announced to gates in the welcome message.
struct Relay {
  std::string address;  // host name or address and port joined by ':'; never empty once read
  std::string name;     // may be empty
};

// Strings are UTF-8 byte strings.
struct HubConfig {
  // The defaults below.
  HubConfig();

  uint16_t port = 443;                 // public TCP port (routed TLS and the link protocol)
  std::string bind;                    // IPv4/IPv6 literal of the public listener; empty = every address
  std::string hub = "Kestrix Cloud";   // display name: welcome message, status reply, start-up log line
  std::string domainSuffix;            // gates are published as <32-hex id>.<suffix>; held in lower case
  uint16_t publicPort = 443;           // port announced to gates and shown in the cabinet
  std::string tunnelHost;              // host announced to gates for tunnel clients
  uint16_t tunnelPort = 443;           // port announced with tunnelHost
  std::vector<Relay> relays;           // relays announced to gates (not to plans without relays)
  int32_t maxGates = 1000;             // most gate records kept; a claim beyond is refused with "full"
  int32_t maxStreamsPerGate = 32;      // most streams one gate link carries at once (1..64)
  std::string stateDir = "/var/lib/kestrix-cloud";  // state files, lock files, journal, control socket
  std::string logDir = "/var/log/kestrix-cloud";    // preferred log directory
  uint16_t adminPort = 8790;           // cabinet HTTP port; 0 = no cabinet
  std::string adminBind = "127.0.0.1"; // cabinet HTTP address
  std::string accountServer;           // account server base URL; non-empty = cloud mode
  std::string adminToken;              // operator bearer token for the cabinet API; empty = none
  std::string webDir = "/usr/share/kestrix-cloud/web";  // cabinet's static pages

  // Applies a parsed JSON value onto this object; absent keys leave their
  // field as it is. On failure returns false with the message in `err`; the
  // fields applied before the failing key keep their new values.
  bool fromJson(const kx::json::Value& value, std::string& err);

  // The checks the hub makes before it starts (domainSuffix set and without
  // a leading or trailing dot, stateDir set). On failure returns false with
  // the message in `err`.
  bool validate(std::string& err) const;

  // The configuration as a JSON object in file order; "bind" only when set.
  kx::json::Value toJson() const;
};

// Reads one optional port member `key` of `object` into `out`. An absent key
// succeeds and leaves `out`; a value that does not convert to 0..65535 fails
// with `key` + " must be 0..65535" in `err` and leaves `out`.
bool ReadPort(const kx::json::Value& object, std::string_view key, uint16_t& out, std::string& err);

// Loads the UTF-8 `path` into `config` (normally default-constructed).
// `warning` is emptied first; a missing file (ENOENT) is no error: the
// result is true, `config` unchanged and `warning` says the defaults are used.
// A file that exists but cannot be read (no permission, a directory, larger
// than the reader's limit) gives false with path + ": " + the reason.
// Malformed JSON or a bad value gives false with path + ": " + message in
// `err`; `err` is written only on failure.
bool LoadHubConfig(const std::string& path, HubConfig& config, std::string& err, std::string& warning);

// The text the command default-config prints: the defaults with example
// domainSuffix, tunnelHost and relay and a fresh random adminToken, indented
// by 2 and ending in a newline. Throws kx::Error when no random bytes can be
// drawn.
std::string DefaultConfigText();

}  // namespace kx::cloud
