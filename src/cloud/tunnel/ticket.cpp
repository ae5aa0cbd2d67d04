/*
 * Turns the JSON object handed out for a tunnel into a TunnelTicket: DecodeKeyText turns the id
 * and secret text into byte vectors of exact length, and buffers that held secret bytes are wiped
 * on each failure path.
 */
#include "cloud/tunnel/ticket.h"

#include "base/codec.h"
#include "base/crypto.h"

namespace kx::cloud {
namespace {

constexpr int64_t kMaxPort = 65535;

}  // namespace

bool DecodeKeyText(std::string_view text, size_t n, std::vector<uint8_t>& out) {
  out.clear();
  if (text.empty()) return false;
  // Hex is tried only when the text is exactly 2n characters (32 characters for a 16-byte id); any
  // other length goes straight to base64.
  if (text.size() == 2 * n && kx::HexDecode(text, out) && out.size() == n) return true;
  SecureClear(out);
  if (kx::Base64Decode(text, out) && out.size() == n) return true;
  SecureClear(out);
  return false;
}

bool ParseTunnelTicket(const kx::json::Value& json, TunnelTicket& ticket) {
  SecureClear(ticket.id);
  SecureClear(ticket.secret);
  ticket.host.clear();
  ticket.port = 0;
  ticket.expiresAt = 0;
  if (json.type != kx::json::Value::Type::Object) return false;
  if (!DecodeKeyText(json.get("id").asString(), kTunnelTicketIdBytes, ticket.id)) return false;
  std::string secretText = json.get("secret").asString();
  const bool secretOk = DecodeKeyText(secretText, kTunnelTicketSecretBytes, ticket.secret);
  // The text copy of the secret is wiped whether or not it decoded.
  SecureClear(secretText);
  if (!secretOk) return false;
  ticket.host = json.get("host").asString();
  const int64_t port = json.get("port").asInt(kTunnelDefaultHubPort);
  if (port < 1 || port > kMaxPort) return false;
  ticket.port = static_cast<uint16_t>(port);
  ticket.expiresAt = json.get("expiresAt").asInt(0);
  return ticket.id.size() == kTunnelTicketIdBytes &&
         ticket.secret.size() == kTunnelTicketSecretBytes && !ticket.host.empty();
}

}  // namespace kx::cloud
