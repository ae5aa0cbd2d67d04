// Launch parameters: the one JSON object an embedding application hands a
// stream participant (role, keys, addresses, relays, preferences, its place
// in a multi-party session), and the 72-digit text form of a direction key.
//
// All functions are free, keep no state and may run on any thread, each on
// its own arguments.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "stream/record/aead_channel.h"
#include "stream/rate/quality.h"
#include "stream/paths/session_types.h"

namespace kx::stream {

inline constexpr int32_t kLaunchHandshakeTimeoutMs = 20000;
inline constexpr int32_t kLaunchDefaultBias = 50;
inline constexpr int32_t kLaunchMaxBias = 100;
// Only this many relay elements of the text are ever looked at.
inline constexpr size_t kLaunchMaxRelays = 8;
// A relay token is 16 bytes, written as 32 hex digits.
inline constexpr size_t kRelayTokenTextSize = 32;

// Participant roles of a multi-party session; only a lead may take control.
inline constexpr uint8_t kParticipantLead = 1;
inline constexpr uint8_t kParticipantWatch = 2;

using DirectionKey = std::array<uint8_t, kDirectionKeySize>;

// One relay entry as written in the launch parameters.
struct RelayParam {
  std::string address;  // numeric address with port, or host name and port
  std::string token;    // 32 hex digits
  std::string name;     // may be empty

  bool operator==(const RelayParam&) const = default;
};

// The 42 fields, in the order the writer emits them; the initialisers are
// the defaults that the reader also takes for absent keys.
struct LaunchParams {
  Role role = Role::Viewer;
  uint32_t connId = 0;
  DirectionKey hostToViewer{};
  DirectionKey viewerToHost{};
  uint16_t localPort = 0;
  std::vector<std::string> candidates;
  std::vector<RelayParam> relays;
  int32_t handshakeTimeoutMs = kLaunchHandshakeTimeoutMs;
  int32_t bias = kLaunchDefaultBias;
  bool automatic = true;
  int32_t maxFps = 0;
  uint32_t maxBitrate = 0;
  Codec codec = Codec::Auto;
  ColorMode color = ColorMode::Auto;
  bool audio = true;
  bool microphone = false;
  bool opus = true;
  bool files = true;
  std::wstring microphoneOutDevice;
  bool injectInput = true;
  bool allowHardware = true;
  std::string encoder = "auto";
  std::string decoder = "auto";
  bool fullscreen = false;
  bool startCaptured = false;
  bool fitDisplay = false;
  bool vsync = false;
  std::string pacing = "auto";
  bool overlay = false;
  std::wstring tracePath;
  std::wstring title;
  std::string language;
  uint32_t participantId = 0;
  std::string participantLabel;
  uint8_t participantRole = kParticipantLead;
  bool share = true;
  std::string leaderLeft = "host";  // "host" or "next"
  std::string controlSocket;
  std::string inviteToken;
  std::string gateHost;
  uint16_t gatePort = 0;
  std::string gateThumbprint;

  bool operator==(const LaunchParams&) const = default;
};

// The text form of a participant role, shared with peer-control lines:
// "watch" for 2, else "lead"; read back, exactly "watch" gives 2 and every
// other text 1.
const char* ParticipantRoleName(uint8_t role);
uint8_t ParseParticipantRole(std::string_view text);

// The 72 lower-case hex digits of a 36-byte direction key (key, then prefix).
std::string SessionKeyToHex(const uint8_t key[kDirectionKeySize]);

// Decodes 72 hex digits of either case (blanks and ':' skipped). Returns
// false for a bad digit or any length but 36 bytes; `out` is written only on
// success, and the temporary copy of the key is wiped either way.
bool SessionKeyFromHex(std::string_view text, uint8_t out[kDirectionKeySize]);

// The JSON text indented by 2, all 42 keys, without a final newline. Every
// list element is written as it stands.
std::string WriteLaunchParams(const LaunchParams& params);

// Reads the text into `out`, field by field, without resetting it first.
// Returns false with `error` replaced by "launch parameters are not a JSON
// object", "role must be host or viewer" or "session keys are malformed";
// `out` is then partly written and must be discarded. On true `error` is
// left alone. Nothing after the two keys can fail: odd values fall back to
// defaults, are clamped, narrowed to the field's width or dropped.
bool ParseLaunchParams(std::string_view text, LaunchParams& out, std::string& error);

// The usable relays with resolved addresses: entries whose token is not 16
// bytes of hex, whose port is missing or outside 1..65535, or whose name
// does not resolve are dropped silently. May ask the system resolver for
// host names, and so block for as long as it takes.
std::vector<RelaySpec> ResolveRelays(const LaunchParams& params);

}  // namespace kx::stream
