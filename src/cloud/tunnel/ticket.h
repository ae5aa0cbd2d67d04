// A tunnel ticket as its holder receives it: the JSON object a gate hands
// out, with the ticket id and secret as hex or base64 text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kx::cloud {

inline constexpr size_t kTunnelTicketIdBytes = 16;
inline constexpr size_t kTunnelTicketSecretBytes = 32;
inline constexpr uint16_t kTunnelDefaultHubPort = 443;

struct TunnelTicket {
  std::vector<uint8_t> id;      // 16 bytes
  std::vector<uint8_t> secret;  // 32 bytes
  std::string host;             // the hub, non-empty
  uint16_t port = kTunnelDefaultHubPort;
  int64_t expiresAt = 0;        // Unix seconds; 0 = not given
};

// Reads {"id","secret","host","port","expiresAt"}: id and secret through
// DecodeKeyText (16 and 32 bytes), port 1..65535 (443 when missing),
// expiresAt 0 when missing. Returns false when the value is no object or any
// of these checks fails; `ticket` is reset first and may then hold a part.
bool ParseTunnelTicket(const kx::json::Value& json, TunnelTicket& ticket);

// Decodes exactly `n` bytes from `text`: 2n hex digits when they decode as
// such, otherwise base64 (either alphabet, padding optional). Returns false,
// with `out` empty, for empty text or any other length or alphabet.
bool DecodeKeyText(std::string_view text, size_t n, std::vector<uint8_t>& out);

}  // namespace kx::cloud
