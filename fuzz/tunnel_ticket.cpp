/*
 * Fuzzes the tunnel ticket readers: key text decoding at both key sizes, then ticket parsing of
 * the same input when it is valid JSON.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "cloud/tunnel/ticket.h"

// The input is read both as ticket JSON and as key text on its own.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (size_t n : {kx::cloud::kTunnelTicketIdBytes, kx::cloud::kTunnelTicketSecretBytes}) {
    std::vector<uint8_t> out;
    const bool ok = kx::cloud::DecodeKeyText(text, n, out);
    // An accepted key text must yield exactly n bytes, and a rejected one must leave the output
    // empty.
    if (ok ? out.size() != n : !out.empty()) __builtin_trap();
  }
  kx::json::Value json;
  if (!kx::json::Parse(std::string(text), json)) return 0;
  kx::cloud::TunnelTicket ticket;
  if (kx::cloud::ParseTunnelTicket(json, ticket) &&
      (ticket.id.size() != 16 || ticket.secret.size() != 32 || ticket.host.empty() ||
       ticket.port == 0)) {
    __builtin_trap();
  }
  return 0;
}
