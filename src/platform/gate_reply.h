// The small JSON reply a gate sends to the endpoints' requests, on both
// sides: building success and error replies, reading one back, decoding a
// base64 member, and the text a user sees for an error code.
//
// All functions are pure, hold no state and may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kx {

// A reply as read by ParseReply.
struct GateReply {
  bool ok = false;
  std::string error;    // the error code; empty when absent
  std::string message;  // empty when absent
  json::Value raw;      // the whole reply object, for further members

  // Decodes the string member `key` of raw as base64 (either alphabet, fill
  // optional, blanks skipped). An absent or empty member gives an empty out
  // and true; malformed base64 gives false with out empty.
  bool bytes(std::string_view key, std::vector<uint8_t>& out) const;
};

// {"ok":true,"version":1}
json::Value MakeOkReply();

// {"ok":false,"version":1,"error":code,"message":message}; "message" is
// written even when empty.
json::Value MakeErrorReply(std::string_view code, std::string_view message);

// Resets reply, then reads text. False for text that is not JSON or not an
// object (reply stays reset); otherwise true, with absent members read as
// false or empty.
bool ParseReply(std::string_view text, GateReply& reply);

// The user-facing text of an error code: the code's own text when it has
// one (case-sensitive), else the message, else the code, else
// "Unknown gate error.". Messages and codes are UTF-8; bad bytes show as
// U+FFFD.
std::wstring GateErrorText(std::string_view code, std::string_view message);

}  // namespace kx
