/*
 * Tests the gate reply format. MakeOkReply and MakeErrorReply must dump fixed JSON text.
 * ParseReply must read ok, error and message with defaults and keep the whole object in raw.
 * GateReply::bytes must decode base64 members, and GateErrorText must map error codes to user
 * texts. Parse failures must reset every field, and an error reply must survive a dump followed by
 * a parse unchanged.
 */
#include "platform/gate_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Exact string comparison makes member order, the version value and the absence of whitespace part
// of the contract, so reordering members in the reply builders breaks this test.
TEST(GateReplyTest, RepliesAreWrittenInFixedMemberOrder) {
  EXPECT_EQ(kx::MakeOkReply().dump(), R"({"ok":true,"version":1})");
  EXPECT_EQ(kx::MakeErrorReply("rate_limited", "slow down").dump(),
            R"({"ok":false,"version":1,"error":"rate_limited","message":"slow down"})");
  // The reader relies on "message" being present even when empty.
  EXPECT_EQ(kx::MakeErrorReply("x", "").dump(),
            R"({"ok":false,"version":1,"error":"x","message":""})");
}

// Only a complete JSON object is accepted. Arrays, bare strings, truncated text, empty text and
// trailing text all make ParseReply return false. A missing member, or one of the wrong type,
// falls back to false or an empty string.
TEST(GateReplyTest, ParseReplyReadsMembersWithDefaults) {
  struct Case {
    const char* text;
    bool result;
    bool ok;
    const char* error;
    const char* message;
  };
  const Case cases[] = {
      {R"({"ok":true,"version":1})", true, true, "", ""},
      {R"({"ok":false,"version":1,"error":"bad_signature","message":"m"})", true, false,
       "bad_signature", "m"},
      // A reply without "ok" is read, but never counts as success.
      {R"({"error":"e"})", true, false, "e", ""},
      // "ok" as a string is not a bool: the default applies.
      {R"({"ok":"true"})", true, false, "", ""},
      {"[1,2]", false, false, "", ""},
      {R"("ok")", false, false, "", ""},
      {R"({"ok":true)", false, false, "", ""},
      {"", false, false, "", ""},
      {R"({"ok":true} trailing)", false, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Start from a filled reply: a failed parse must not leave stale fields.
    kx::GateReply reply;
    reply.ok = true;
    reply.error = "stale";
    reply.message = "stale";
    // raw starts as a non-null object, so each failing case shows that raw was reset to Null
    // rather than left from before.
    reply.raw = kx::MakeOkReply();
    EXPECT_EQ(kx::ParseReply(c.text, reply), c.result);
    EXPECT_EQ(reply.ok, c.ok);
    EXPECT_EQ(reply.error, c.error);
    EXPECT_EQ(reply.message, c.message);
    if (!c.result) {
      EXPECT_EQ(reply.raw.type, kx::json::Value::Type::Null);
    }
  }
}

// Members other than ok, error and message are not dropped; raw keeps the whole object for later
// lookups.
TEST(GateReplyTest, ParseReplyKeepsFurtherMembersInRaw) {
  kx::GateReply reply;
  ASSERT_TRUE(kx::ParseReply(R"({"ok":true,"nonce":"AAEC","count":3})", reply));
  EXPECT_EQ(reply.raw.get("count").asInt(0), 3);
}

// Standard padded base64 and unpadded URL-safe base64 must both be accepted and give the same four
// bytes.
TEST(GateReplyTest, BytesDecodesBase64Members) {
  kx::GateReply reply;
  ASSERT_TRUE(kx::ParseReply(
      R"({"ok":true,"nofill":"AAEC_w","fill":"AAEC/w==","empty":"","bad":"AA*A","short":"A"})",
      reply));
  struct Case {
    const char* key;
    bool result;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"nofill", true, {0, 1, 2, 255}},
      {"fill", true, {0, 1, 2, 255}},
      {"empty", true, {}},
      {"absent", true, {}},
      {"bad", false, {}},
      {"short", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Seeded with two bytes, so every case, passing or failing, must leave out holding exactly the
    // expected bytes. An empty or absent member succeeds with no bytes. An illegal character, or a
    // single leftover character, fails.
    std::vector<uint8_t> out = {9, 9};
    EXPECT_EQ(reply.bytes(c.key, out), c.result);
    EXPECT_EQ(out, c.bytes);
  }
}

// Most known codes map to fixed text and ignore the message. bad_enrollment_code and
// country_not_allowed insert a non-empty message as its own line after their first line. An
// unknown code shows the message, then the code itself, then a generic text when both are empty.
// The message is decoded as UTF-8, and each invalid byte becomes one replacement character.
TEST(GateReplyTest, ErrorTextTable) {
  struct Case {
    const char* code;
    const char* message;
    std::wstring text;
  };
  const Case cases[] = {
      {"bad_signature", "", L"The key's signature failed verification."},
      {"counter_replay", "ignored",
       L"The key's counter did not increase \u2014 possible replay attempt. Connection "
       L"rejected."},
      {"challenge_expired", "", L"Confirmation timed out. Try again."},
      {"unknown_credential", "", L"This key is not enrolled on the target machine."},
      // A fixed text ignores the gate's message.
      {"rate_limited", "please wait 5 s", L"Too many attempts. Wait and try again."},
      {"user_presence_required", "", L"Physical confirmation on the key is required."},
      {"no_credentials_enrolled", "",
       L"No FIDO key has been enrolled on this machine yet.\nEnroll a key for this host."},
      {"bad_enrollment_code", "",
       L"Enrollment code not accepted.\n\nCheck on the target machine:\n"
       L"    KestrixGate.exe check-code <CODE>"},
      {"bad_enrollment_code", "code expired",
       L"Enrollment code not accepted.\ncode expired\n\nCheck on the target machine:\n"
       L"    KestrixGate.exe check-code <CODE>"},
      {"country_not_allowed", "",
       L"Access from your country is blocked by the target machine's settings.\n\n"
       L"If this is your address, add the country to the list on the target machine:\n"
       L"    KestrixGate.exe geo allow <CODE>"},
      {"country_not_allowed", "DE",
       L"Access from your country is blocked by the target machine's settings.\nDE\n\n"
       L"If this is your address, add the country to the list on the target machine:\n"
       L"    KestrixGate.exe geo allow <CODE>"},
      // Codes match case-sensitively: anything else falls back.
      {"RATE_LIMITED", "gate says no", L"gate says no"},
      {"Rate_Limited", "", L"Rate_Limited"},
      {"disk_full", "", L"disk_full"},
      {"disk_full", "Disk is full", L"Disk is full"},
      {"", "", L"Unknown gate error."},
      {"", "only a message", L"only a message"},
      // UTF-8 is decoded; each bad byte shows as one U+FFFD.
      {"x", "gr\xC3\xBC\xC3\x9F \xFF\xC3!", L"gr\u00FC\u00DF \uFFFD\uFFFD!"},
      {"bad_enrollment_code", "\xE2\x82", L"Enrollment code not accepted.\n\uFFFD\uFFFD\n\n"
                                          L"Check on the target machine:\n"
                                          L"    KestrixGate.exe check-code <CODE>"},
  };
  for (const Case& c : cases) {
    // The trace joins code and message, because several cases share the same code.
    SCOPED_TRACE(std::string(c.code) + " / " + c.message);
    EXPECT_EQ(kx::GateErrorText(c.code, c.message), c.text);
  }
}

// Quotes and a newline in the message must be escaped by dump and restored by ParseReply, so the
// text comes back byte for byte.
TEST(GateReplyTest, ErrorReplyRoundTripsThroughParse) {
  kx::GateReply reply;
  ASSERT_TRUE(kx::ParseReply(kx::MakeErrorReply("country_not_allowed", "\"quoted\"\n").dump(),
                             reply));
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "country_not_allowed");
  EXPECT_EQ(reply.message, "\"quoted\"\n");
}

}  // namespace
