/*
 * Converts LaunchParams to and from one JSON object, converts direction keys to and from hex, and
 * turns relay entries into resolved addresses. WriteLaunchParams emits every field as it stands.
 * ParseLaunchParams fails only on the outer type, the role and the two keys; every later field
 * goes through small reader helpers that fall back to a default instead of failing. ResolveRelays
 * works on the relay list that the parse has already cut down and filtered by token length, and it
 * checks the tokens again as hex before resolving any address.
 */
#include "stream/launch/launch_params.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "stream/net/endpoint.h"

namespace kx::stream {
namespace {

constexpr char kErrNotObject[] = "launch parameters are not a JSON object";
constexpr char kErrRole[] = "role must be host or viewer";
constexpr char kErrKeys[] = "session keys are malformed";

// The reading rules: the conversions of json::Value, then the field's width
// by keeping the low bits (so -1 read into a uint16 gives 65535).
template <typename T>
T ReadInt(const json::Value& v, std::string_view key, T def) {
  const int64_t wide = v.get(key).asInt(static_cast<int64_t>(def));
  using U = std::make_unsigned_t<T>;
  // The value from asInt, whose fallback is the field default widened to 64 bits, is cut down
  // through the unsigned type of T. For example, 70000 read into a uint16 becomes 4464.
  return static_cast<T>(static_cast<U>(static_cast<uint64_t>(wide)));
}

bool ReadBool(const json::Value& v, std::string_view key, bool def) {
  return v.get(key).asBool(def);
}

std::string ReadString(const json::Value& v, std::string_view key, std::string_view def = {}) {
  return v.get(key).asString(def);
}

// An empty result counts as absent for the texts whose default is "auto".
std::string ReadAutoString(const json::Value& v, std::string_view key) {
  // A missing key gives "auto" through the default, and an explicit empty string is turned into
  // "auto" here too.
  std::string s = ReadString(v, key, "auto");
  return s.empty() ? std::string("auto") : s;
}

std::wstring ReadWide(const json::Value& v, std::string_view key) {
  return Utf8ToWide(ReadString(v, key));
}

bool ReadKey(const json::Value& v, std::string_view key, DirectionKey& out) {
  // Decodes straight into the key array; on failure the array keeps its old contents.
  return SessionKeyFromHex(ReadString(v, key), out.data());
}

json::Value RelayToJson(const RelayParam& r) {
  json::Value o(json::Value::Type::Object);
  o.set("address", r.address);
  o.set("token", r.token);
  o.set("name", r.name);
  return o;
}

// The decimal port after a host name: leading blanks and a sign allowed,
// reading stops at the first non-digit; 0 when there is no number.
long long ReadPortText(const std::string& text) {
  // With base 10, "443" gives 443, "x" gives 0 and " +80abc" gives 80. Out-of-range text saturates
  // at the long long limits, which the caller's range check then rejects.
  return std::strtoll(text.c_str(), nullptr, 10);
}

}  // namespace

const char* ParticipantRoleName(uint8_t role) {
  // Any value but kParticipantWatch, including 0, is written as "lead".
  return role == kParticipantWatch ? "watch" : "lead";
}

uint8_t ParseParticipantRole(std::string_view text) {
  return text == "watch" ? kParticipantWatch : kParticipantLead;
}

std::string SessionKeyToHex(const uint8_t key[kDirectionKeySize]) {
  return HexEncode(key, kDirectionKeySize, false);
}

bool SessionKeyFromHex(std::string_view text, uint8_t out[kDirectionKeySize]) {
  std::vector<uint8_t> bytes;
  // Both a bad digit and a wrong length fail, so a 35-byte or 37-byte decode is refused before
  // anything is copied.
  const bool ok = HexDecode(text, bytes) && bytes.size() == kDirectionKeySize;
  if (ok) std::memcpy(out, bytes.data(), kDirectionKeySize);
  // The vector is wiped on both paths because it holds key bytes even when its length was wrong.
  SecureClear(bytes);
  return ok;
}

std::string WriteLaunchParams(const LaunchParams& p) {
  json::Value o(json::Value::Type::Object);
  // The role goes out as the same two words the parser accepts, so written text reads back.
  o.set("role", p.role == Role::Host ? "host" : "viewer");
  o.set("connId", p.connId);
  o.set("hostToViewer", SessionKeyToHex(p.hostToViewer.data()));
  o.set("viewerToHost", SessionKeyToHex(p.viewerToHost.data()));
  o.set("localPort", p.localPort);
  json::Value candidates(json::Value::Type::Array);
  for (const std::string& c : p.candidates) candidates.push(c);
  o.set("candidates", std::move(candidates));
  json::Value relays(json::Value::Type::Array);
  for (const RelayParam& r : p.relays) relays.push(RelayToJson(r));
  o.set("relays", std::move(relays));
  o.set("handshakeTimeoutMs", p.handshakeTimeoutMs);
  o.set("bias", p.bias);
  o.set("automatic", p.automatic);
  o.set("maxFps", p.maxFps);
  o.set("maxBitrate", p.maxBitrate);
  // The codec and colour mode are written by name for ParseCodecName and ParseColorName to read
  // back.
  o.set("codec", CodecName(p.codec));
  o.set("color", ColorName(p.color));
  o.set("audio", p.audio);
  o.set("microphone", p.microphone);
  o.set("opus", p.opus);
  o.set("files", p.files);
  o.set("microphoneOutDevice", WideToUtf8(p.microphoneOutDevice));
  o.set("injectInput", p.injectInput);
  o.set("allowHardware", p.allowHardware);
  o.set("encoder", p.encoder);
  o.set("decoder", p.decoder);
  o.set("fullscreen", p.fullscreen);
  o.set("startCaptured", p.startCaptured);
  o.set("fitDisplay", p.fitDisplay);
  o.set("vsync", p.vsync);
  o.set("pacing", p.pacing);
  o.set("overlay", p.overlay);
  o.set("tracePath", WideToUtf8(p.tracePath));
  o.set("title", WideToUtf8(p.title));
  o.set("language", p.language);
  o.set("participantId", p.participantId);
  o.set("participantLabel", p.participantLabel);
  o.set("participantRole", ParticipantRoleName(p.participantRole));
  o.set("share", p.share);
  o.set("leaderLeft", p.leaderLeft);
  o.set("controlSocket", p.controlSocket);
  o.set("inviteToken", p.inviteToken);
  o.set("gateHost", p.gateHost);
  o.set("gatePort", p.gatePort);
  o.set("gateThumbprint", p.gateThumbprint);
  return o.dump(2);
}

bool ParseLaunchParams(std::string_view text, LaunchParams& out, std::string& error) {
  json::Value v;
  // A syntax error and valid JSON of another type, such as an array or a number, give the same
  // error.
  if (!json::Parse(text, v) || v.type != json::Value::Type::Object) {
    error = kErrNotObject;
    return false;
  }
  // The role is checked before anything is stored, so on this failure `out` is unchanged.
  const std::string role = ReadString(v, "role");
  if (role == "host") {
    out.role = Role::Host;
  } else if (role == "viewer") {
    out.role = Role::Viewer;
  } else {
    error = kErrRole;
    return false;
  }
  // A missing connId gives 0. It is stored before the keys are checked, so a key error still
  // leaves it changed.
  out.connId = ReadInt<uint32_t>(v, "connId", 0);
  // hostToViewer is decoded into `out` before viewerToHost is tried, so a bad second key leaves
  // the new first key in place.
  if (!ReadKey(v, "hostToViewer", out.hostToViewer) ||
      !ReadKey(v, "viewerToHost", out.viewerToHost)) {
    error = kErrKeys;
    return false;
  }
  out.localPort = ReadInt<uint16_t>(v, "localPort", 0);

  // The list is cleared because `out` is not reset, and candidates from an earlier parse into the
  // same object would otherwise remain. Elements whose text is empty are dropped.
  out.candidates.clear();
  const json::Value& candidates = v.get("candidates");
  if (candidates.type == json::Value::Type::Array) {
    for (size_t i = 0; i < candidates.size(); ++i) {
      std::string c = candidates.at(i).asString();
      if (!c.empty()) out.candidates.push_back(std::move(c));
    }
  }

  // Only the first elements are looked at, usable or not, so that a long
  // list cannot make the participant try many relays.
  out.relays.clear();
  const json::Value& relays = v.get("relays");
  if (relays.type == json::Value::Type::Array) {
    // The bound counts elements examined, not elements kept. For example, ten entries whose first
    // eight tokens are too short yield no relay at all.
    for (size_t i = 0; i < kLaunchMaxRelays && i < relays.size(); ++i) {
      const json::Value& r = relays.at(i);
      RelayParam entry{ReadString(r, "address"), ReadString(r, "token"), ReadString(r, "name")};
      // Only the token's length is checked here; ResolveRelays checks that its characters are hex.
      if (!entry.address.empty() && entry.token.size() == kRelayTokenTextSize) {
        out.relays.push_back(std::move(entry));
      }
    }
  }

  out.handshakeTimeoutMs = ReadInt<int32_t>(v, "handshakeTimeoutMs", kLaunchHandshakeTimeoutMs);
  // The value is clamped after it is narrowed to int32, so -5 gives 0 and 250 gives 100.
  out.bias = std::clamp(ReadInt<int32_t>(v, "bias", kLaunchDefaultBias), 0, kLaunchMaxBias);
  out.automatic = ReadBool(v, "automatic", true);
  out.maxFps = ReadInt<int32_t>(v, "maxFps", 0);
  out.maxBitrate = ReadInt<uint32_t>(v, "maxBitrate", 0);
  out.codec = ParseCodecName(ReadString(v, "codec"));
  out.color = ParseColorName(ReadString(v, "color"));
  out.audio = ReadBool(v, "audio", true);
  out.microphone = ReadBool(v, "microphone", false);
  out.opus = ReadBool(v, "opus", true);
  out.files = ReadBool(v, "files", true);
  out.microphoneOutDevice = ReadWide(v, "microphoneOutDevice");
  out.injectInput = ReadBool(v, "injectInput", true);
  out.allowHardware = ReadBool(v, "allowHardware", true);
  out.encoder = ReadAutoString(v, "encoder");
  out.decoder = ReadAutoString(v, "decoder");
  out.fullscreen = ReadBool(v, "fullscreen", false);
  out.startCaptured = ReadBool(v, "startCaptured", false);
  out.fitDisplay = ReadBool(v, "fitDisplay", false);
  out.vsync = ReadBool(v, "vsync", false);
  out.pacing = ReadAutoString(v, "pacing");
  out.overlay = ReadBool(v, "overlay", false);
  out.tracePath = ReadWide(v, "tracePath");
  out.title = ReadWide(v, "title");
  out.language = ReadString(v, "language");
  out.participantId = ReadInt<uint32_t>(v, "participantId", 0);
  out.participantLabel = ReadString(v, "participantLabel");
  out.participantRole = ParseParticipantRole(ReadString(v, "participantRole"));
  out.share = ReadBool(v, "share", true);
  // Any text but "next", including a missing key, gives "host".
  out.leaderLeft = ReadString(v, "leaderLeft") == "next" ? "next" : "host";
  out.controlSocket = ReadString(v, "controlSocket");
  out.inviteToken = ReadString(v, "inviteToken");
  out.gateHost = ReadString(v, "gateHost");
  out.gatePort = ReadInt<uint16_t>(v, "gatePort", 0);
  out.gateThumbprint = ReadString(v, "gateThumbprint");
  return true;
}

// One relay entry may give several RelaySpec items, one for each resolved address, and they all
// share its token and name.
std::vector<RelaySpec> ResolveRelays(const LaunchParams& params) {
  std::vector<RelaySpec> result;
  for (const RelayParam& r : params.relays) {
    std::vector<uint8_t> token;
    // The token is decoded again because the parse only checked its length, so 32 characters that
    // are not hex drop the entry here.
    if (!HexDecode(r.token, token) || token.size() != kRelayTokenSize) continue;

    std::vector<Endpoint> addresses;
    Endpoint numeric;
    // A numeric address is used directly only when ParseEndpoint reports a port other than 0. Any
    // other text, including a numeric address without a port, falls through to the name-and-port
    // split.
    if (ParseEndpoint(r.address, 0, numeric) && numeric.port() != 0) {
      addresses.push_back(numeric);
    } else {
      // The last colon separates name from port, so "host:3478" gives name "host" and port 3478,
      // and text with no colon is dropped.
      const size_t colon = r.address.rfind(':');
      if (colon == std::string::npos) continue;
      const long long port = ReadPortText(r.address.substr(colon + 1));
      // Port 0, negative ports and ports above 65535 are rejected before the cast to uint16_t,
      // which would otherwise wrap them.
      if (port < 1 || port > 65535) continue;
      addresses = ResolveEndpoints(r.address.substr(0, colon), static_cast<uint16_t>(port));
    }

    for (const Endpoint& address : addresses) {
      RelaySpec relay;
      relay.address = address;
      std::copy(token.begin(), token.end(), relay.token.begin());
      // An entry without a name is labelled with its address text.
      relay.name = r.name.empty() ? r.address : r.name;
      result.push_back(std::move(relay));
    }
  }
  return result;
}

}  // namespace kx::stream
