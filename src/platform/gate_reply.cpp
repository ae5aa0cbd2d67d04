/*
 * Builds the gate's JSON replies, reads them back and maps an error code to user text. ParseReply
 * copies ok, error and message into GateReply fields and keeps the whole object in raw, from which
 * bytes later decodes base64 members. GateErrorText tries the fixed table, then the hint table,
 * then falls back to the message or the code.
 */
#include "platform/gate_reply.h"

#include <array>

#include "base/codec.h"
#include "base/text.h"

namespace kx {

namespace {

// Written as "version" into every reply built here.
constexpr int kReplyVersion = 1;

struct FixedText {
  std::string_view code;
  const wchar_t* text;
};

// Codes whose text ignores the gate's message.
constexpr std::array<FixedText, 7> kFixedTexts = {{
    {"bad_signature", L"The key's signature failed verification."},
    {"counter_replay",
     L"The key's counter did not increase \u2014 possible replay attempt. Connection rejected."},
    {"challenge_expired", L"Confirmation timed out. Try again."},
    {"unknown_credential", L"This key is not enrolled on the target machine."},
    {"rate_limited", L"Too many attempts. Wait and try again."},
    {"user_presence_required", L"Physical confirmation on the key is required."},
    {"no_credentials_enrolled",
     L"No FIDO key has been enrolled on this machine yet.\nEnroll a key for this host."},
}};

// Codes whose text carries the message and a command hint for the target
// machine. "<CODE>" stays as written: it shows the user where the code goes.
struct HintText {
  std::string_view code;
  const wchar_t* head;
  const wchar_t* lead;
  const wchar_t* command;
};

constexpr std::array<HintText, 2> kHintTexts = {{
    {"bad_enrollment_code", L"Enrollment code not accepted.", L"Check on the target machine:",
     L"    KestrixGate.exe check-code <CODE>"},
    {"country_not_allowed",
     L"Access from your country is blocked by the target machine's settings.",
     L"If this is your address, add the country to the list on the target machine:",
     L"    KestrixGate.exe geo allow <CODE>"},
}};

}  // namespace

// asString("") makes an absent member decode as empty text.
bool GateReply::bytes(std::string_view key, std::vector<uint8_t>& out) const {
  return Base64Decode(raw.get(key).asString(""), out);
}

json::Value MakeOkReply() {
  json::Value v(json::Value::Type::Object);
  v.set("ok", json::Value(true));
  v.set("version", json::Value(kReplyVersion));
  return v;
}

json::Value MakeErrorReply(std::string_view code, std::string_view message) {
  json::Value v(json::Value::Type::Object);
  v.set("ok", json::Value(false));
  v.set("version", json::Value(kReplyVersion));
  v.set("error", json::Value(std::string(code)));
  v.set("message", json::Value(std::string(message)));
  return v;
}

bool ParseReply(std::string_view text, GateReply& reply) {
  // The reset comes first, so a failed parse leaves no fields from an earlier reply.
  reply = GateReply{};
  json::Value v;
  if (!json::Parse(text, v) || v.type != json::Value::Type::Object) return false;
  reply.ok = v.get("ok").asBool(false);
  reply.error = v.get("error").asString("");
  reply.message = v.get("message").asString("");
  // The fields are read before v is moved into raw.
  reply.raw = std::move(v);
  return true;
}

// Fixed texts win over the gate's message. For a hint code with message "m", the result is head,
// "m", a blank line, lead and command, each on its own line; with no message, the message line is
// left out.
std::wstring GateErrorText(std::string_view code, std::string_view message) {
  for (const FixedText& f : kFixedTexts) {
    if (f.code == code) return f.text;
  }
  for (const HintText& h : kHintTexts) {
    if (h.code != code) continue;
    std::wstring text = h.head;
    text += L'\n';
    if (!message.empty()) {
      text += Utf8ToWide(message);
      text += L'\n';
    }
    text += L'\n';
    text += h.lead;
    text += L'\n';
    text += h.command;
    return text;
  }
  // When no table entry matched, the gate's own message comes first, then the bare code.
  if (!message.empty()) return Utf8ToWide(message);
  if (!code.empty()) return Utf8ToWide(code);
  return L"Unknown gate error.";
}

}  // namespace kx
