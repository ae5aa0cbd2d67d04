/*
 * Reads, checks and writes the hub's JSON configuration. LoadHubConfig reads the file, parses it
 * and lets HubConfig::fromJson lay the present members over the values the HubConfig already
 * holds; a missing file only sets a warning and keeps those values. fromJson rejects malformed
 * values and normalises a few: a lower-case suffix, a trimmed account server, clamped limits and a
 * fallback admin bind. validate is a separate step that checks the fields a running hub needs.
 * toJson writes the fields back out, and DefaultConfigText uses it for a sample file with a
 * freshly drawn admin token.
 */
#include "cloud/state/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"

namespace kx::cloud {

namespace {

// Ports are read as 64-bit integers, so a value above 65535 is refused rather than wrapping into
// uint16_t.
constexpr int64_t kMaxPort = 65535;
constexpr int32_t kMinGates = 1;
constexpr int32_t kMinStreamsPerGate = 1;
constexpr int32_t kMaxStreamsPerGate = 64;
constexpr const char* kFallbackAdminBind = "127.0.0.1";

// Examples shown by default-config and by the validation message.
constexpr const char* kExampleDomainSuffix = "gates.example.com";
constexpr const char* kExampleHost = "hub.example.com";
constexpr const char* kExampleRelayPort = "7443";
constexpr const char* kExampleRelayName = "relay-1";
constexpr size_t kAdminTokenBytes = 24;

// Keeps the low 32 bits as a signed value, as the file format defines it.
int32_t Low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// Overwrites `out` only when the key is present; a present value that is not text becomes an empty
// string.
void ReadText(const kx::json::Value& object, std::string_view key, std::string& out) {
  if (object.has(key)) out = object.get(key).asString("");
}

}  // namespace

HubConfig::HubConfig() = default;

// A missing key keeps the current value; a value asInt cannot read falls back to -1 and is refused
// with the key's name in the message.
bool ReadPort(const kx::json::Value& object, std::string_view key, uint16_t& out, std::string& err) {
  if (!object.has(key)) return true;
  const int64_t v = object.get(key).asInt(-1);
  if (v < 0 || v > kMaxPort) {
    err = std::string(key) + " must be 0..65535";
    return false;
  }
  out = static_cast<uint16_t>(v);
  return true;
}

bool HubConfig::fromJson(const kx::json::Value& value, std::string& err) {
  using Type = kx::json::Value::Type;
  if (value.type != Type::Object) {
    err = "the configuration must be a JSON object";
    return false;
  }
  // The first bad port stops the chain, so `err` names only that key and later ports stay unread.
  if (!ReadPort(value, "port", port, err) || !ReadPort(value, "publicPort", publicPort, err) ||
      !ReadPort(value, "tunnelPort", tunnelPort, err) || !ReadPort(value, "adminPort", adminPort, err)) {
    return false;
  }

  ReadText(value, "bind", bind);
  ReadText(value, "hub", hub);
  // Lower-cased on read, so "Gates.Example.COM" becomes "gates.example.com".
  if (value.has("domainSuffix")) domainSuffix = kx::ToLower(value.get("domainSuffix").asString(""));
  ReadText(value, "tunnelHost", tunnelHost);

  if (value.has("relays")) {
    // The list is cleared before the type check, so a non-array relays member leaves no relays as
    // well as an error.
    relays.clear();
    const kx::json::Value& list = value.get("relays");
    if (list.type != Type::Array) {
      err = "relays must be an array";
      return false;
    }
    for (const kx::json::Value& item : list.items) {
      // get() on a non-object yields null, which reads as empty text.
      Relay relay{item.get("address").asString(""), item.get("name").asString("")};
      if (relay.address.empty()) {
        err = "a relay without an address";
        return false;
      }
      relays.push_back(std::move(relay));
    }
  }

  // Low32 keeps the low 32 bits and then the floor applies: 0 or -5 become 1, and 4294967297 (2^32
  // + 1) becomes 1 as well; an absent member keeps the current value as the asInt fallback.
  maxGates = std::max(Low32(value.get("maxGates").asInt(maxGates)), kMinGates);
  // Clamped to 1..64 after the same 32-bit cut: 0 becomes 1 and 100 becomes 64.
  maxStreamsPerGate = std::clamp(Low32(value.get("maxStreamsPerGate").asInt(maxStreamsPerGate)),
                                 kMinStreamsPerGate, kMaxStreamsPerGate);

  ReadText(value, "stateDir", stateDir);
  ReadText(value, "logDir", logDir);
  ReadText(value, "adminBind", adminBind);
  ReadText(value, "accountServer", accountServer);
  ReadText(value, "adminToken", adminToken);
  ReadText(value, "webDir", webDir);

  // Only the scheme is checked; the host and path are not examined.
  if (!accountServer.empty()) {
    if (!accountServer.starts_with("http://") && !accountServer.starts_with("https://")) {
      err = "accountServer must be an http:// or https:// URL";
      return false;
    }
    // Request paths are appended with their own leading '/'.
    while (!accountServer.empty() && accountServer.back() == '/') accountServer.pop_back();
  }
  // An empty or absent adminBind falls back to 127.0.0.1.
  if (adminBind.empty()) adminBind = kFallbackAdminBind;
  return true;
}

bool HubConfig::validate(std::string& err) const {
  if (domainSuffix.empty()) {
    err = std::string("domainSuffix is empty: set the DNS suffix gates are published under (\"") +
          kExampleDomainSuffix + "\")";
    return false;
  }
  // "gates.example.com." and ".gates.example.com" are both refused; inner dots are not checked.
  if (domainSuffix.front() == '.' || domainSuffix.back() == '.') {
    err = "domainSuffix must not start or end with a dot";
    return false;
  }
  if (stateDir.empty()) {
    err = "stateDir is empty";
    return false;
  }
  return true;
}

kx::json::Value HubConfig::toJson() const {
  using Value = kx::json::Value;
  Value out(Value::Type::Object);
  out.set("port", Value(port));
  // bind is written only when set, so an empty one is left out rather than stored as "".
  if (!bind.empty()) out.set("bind", Value(bind));
  out.set("hub", Value(hub));
  out.set("domainSuffix", Value(domainSuffix));
  out.set("publicPort", Value(publicPort));
  out.set("tunnelHost", Value(tunnelHost));
  out.set("tunnelPort", Value(tunnelPort));
  Value list(Value::Type::Array);
  for (const Relay& relay : relays) {
    Value item(Value::Type::Object);
    item.set("address", Value(relay.address));
    item.set("name", Value(relay.name));
    list.push(std::move(item));
  }
  out.set("relays", std::move(list));
  out.set("maxGates", Value(maxGates));
  out.set("maxStreamsPerGate", Value(maxStreamsPerGate));
  out.set("stateDir", Value(stateDir));
  out.set("logDir", Value(logDir));
  out.set("adminPort", Value(adminPort));
  out.set("adminBind", Value(adminBind));
  out.set("accountServer", Value(accountServer));
  out.set("adminToken", Value(adminToken));
  out.set("webDir", Value(webDir));
  return out;
}

bool LoadHubConfig(const std::string& path, HubConfig& config, std::string& err, std::string& warning) {
  warning.clear();
  std::string text;
  if (!kx::ReadFile(kx::Utf8ToWide(path), text)) {
    // errno is saved first because the stat call below overwrites it.
    const int readErrno = errno;
    // Only a file that is not there means "all defaults": one that exists
    // but cannot be read would otherwise run the program on another state
    // directory than the one it names.
    struct stat st;
    // The stat on the same path tells the cases apart: absent, a directory, too large, or
    // unreadable for another reason.
    if (::stat(kx::ToFsPath(kx::Utf8ToWide(path)).c_str(), &st) != 0) {
      if (errno == ENOENT) {
        warning = "no configuration at " + path + ", using the defaults";
        return true;
      }
      err = path + ": " + std::strerror(errno);
    } else if (S_ISDIR(st.st_mode)) {
      err = path + ": is a directory";
    } else if (st.st_size > kx::kMaxReadFileBytes) {
      err = path + ": larger than " + std::to_string(kx::kMaxReadFileBytes) + " bytes";
    } else {
      // EIO is used when the failed read left errno at 0, so the message always carries a reason.
      err = path + ": " + std::strerror(readErrno != 0 ? readErrno : EIO);
    }
    return false;
  }
  kx::json::Value value;
  // A file that reads but fails to parse is an error, never a reason to use the defaults.
  if (!kx::json::Parse(text, value)) {
    err = path + ": not valid JSON";
    return false;
  }
  std::string message;
  // fromJson may already have changed some fields of `config` before failing; the message gets the
  // path in front.
  if (!config.fromJson(value, message)) {
    err = path + ": " + message;
    return false;
  }
  return true;
}

std::string DefaultConfigText() {
  HubConfig config;
  config.domainSuffix = kExampleDomainSuffix;
  config.tunnelHost = kExampleHost;
  config.relays.push_back(Relay{std::string(kExampleHost) + ":" + kExampleRelayPort, kExampleRelayName});
  // Each call draws new random bytes, so every generated sample has its own admin token.
  config.adminToken = kx::RandomHex(kAdminTokenBytes);
  // toJson writes every field, so the sample lists each option, including those left at their
  // defaults.
  return config.toJson().dump(2) + "\n";
}

}  // namespace kx::cloud
