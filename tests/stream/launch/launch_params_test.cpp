/*
 * Tests reading and writing the launch parameters record as JSON text: a session's role, its two
 * direction keys, network endpoints and streaming options. Helpers build the smallest accepted
 * text and wrap a parse that must succeed. The tests then cover hex key text, the three refusal
 * messages, defaults and round trips through WriteLaunchParams, and the writer's fixed key order
 * and layout. They also cover per-field coercion rules, the relay entry limits, and ResolveRelays
 * turning relay entries into resolved addresses with 16-byte tokens.
 */
#include "stream/launch/launch_params.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json.h"

namespace kx::stream {
namespace {

// kKeyA is the lowercase hex of bytes 0 through 35, the key KeyA builds. kKeyB is a second
// 72-digit key, so the two directions differ.
constexpr char kKeyA[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20212223";
constexpr char kKeyB[] = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff000102030405060708090a0b0c0d0e0fa0a1a2a3";

DirectionKey KeyA() {
  DirectionKey k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}

// The smallest text the reader takes: a role and both keys.
std::string Minimal(const std::string& extra = "") {
  // extra goes just before the closing brace, so callers start it with a comma.
  return std::string("{\"role\":\"host\",\"hostToViewer\":\"") + kKeyA + "\",\"viewerToHost\":\"" +
         kKeyB + "\"" + extra + "}";
}

// Records a failure with the text and message but still returns p, so the caller's own comparison
// also runs.
LaunchParams ParseOk(const std::string& text) {
  LaunchParams p;
  std::string error;
  EXPECT_TRUE(ParseLaunchParams(text, p, error)) << text << ": " << error;
  return p;
}

TEST(SessionKeyText, WritesKeyThenPrefixInLowerCase) {
  const DirectionKey k = KeyA();
  // kKeyA contains the letters a to f in lowercase, so output in uppercase would fail this
  // comparison.
  EXPECT_EQ(SessionKeyToHex(k.data()), kKeyA);
}

TEST(SessionKeyText, ReadsOnlyExactly36Bytes) {
  const std::string pairs = [] {
    std::string s;
    // Builds the same key as 36 two-digit groups joined by colons, with no colon after the last
    // group.
    for (size_t i = 0; i < 72; i += 2) s += std::string(kKeyA + i, 2) + (i + 2 < 72 ? ":" : "");
    return s;
  }();
  // Uppercase digits are accepted. 70 digits are 35 bytes and 74 digits are 37 bytes; both are
  // refused. 71 digits leave an odd digit, "2g" puts a non-hex digit in the final pair, and the
  // empty text holds no bytes.
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {kKeyA, true},
      {" \t" + pairs + "\r\n", true},  // separators and blanks are skipped
      {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20212223", true},
      {std::string(kKeyA, 70), false},      // 35 bytes
      {std::string(kKeyA) + "24", false},   // 37 bytes
      {std::string(kKeyA, 71), false},      // odd digit count
      {std::string(kKeyA, 70) + "2g", false},
      {"", false},
  };
  DirectionKey before;
  // Filling with 0xee makes any byte that a refused parse wrote stand out against the unchanged
  // key expected.
  before.fill(0xee);
  for (const auto& c : cases) {
    DirectionKey out = before;
    EXPECT_EQ(SessionKeyFromHex(c.text, out.data()), c.ok) << c.text;
    // A refused text must leave the key alone.
    EXPECT_EQ(out, c.ok ? KeyA() : before) << c.text;
  }
}

// The checks run in the order object, role, keys. A truncated object reports notObject even with a
// valid role, and a valid role with a missing, short or overlong key reports keys. The role text
// is matched exactly, so "Host" and the number 1 are refused.
TEST(LaunchParamsReader, RefusesWithTheThreeMessages) {
  const std::string notObject = "launch parameters are not a JSON object";
  const std::string role = "role must be host or viewer";
  const std::string keys = "session keys are malformed";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", notObject},
      {"null", notObject},
      {"[]", notObject},
      {"42", notObject},
      {"{\"role\":\"host\"", notObject},
      {"{}", role},
      {"{\"role\":\"Host\"}", role},  // case matters
      {"{\"role\":1}", role},
      {"{\"role\":\"host\"}", keys},
      {"{\"role\":\"viewer\",\"hostToViewer\":\"" + std::string(kKeyA) + "\"}", keys},
      {"{\"role\":\"viewer\",\"hostToViewer\":\"" + std::string(kKeyA, 70) +
           "\",\"viewerToHost\":\"" + kKeyB + "\"}",
       keys},
      {"{\"role\":\"viewer\",\"hostToViewer\":\"" + std::string(kKeyA) + "\",\"viewerToHost\":\"" +
           kKeyB + "00\"}",
       keys},
  };
  for (const auto& c : cases) {
    LaunchParams p;
    // The preset text proves that a refusal replaces the message rather than keeping or extending
    // it.
    std::string error = "earlier text";
    EXPECT_FALSE(ParseLaunchParams(c.text, p, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(LaunchParamsReader, MinimalTextGivesDefaultsAndLeavesErrorAlone) {
  LaunchParams p;
  std::string error = "untouched";
  ASSERT_TRUE(ParseLaunchParams(Minimal(), p, error));
  // A success leaves any earlier message in place.
  EXPECT_EQ(error, "untouched");

  LaunchParams expected;
  expected.role = Role::Host;
  expected.hostToViewer = KeyA();
  SessionKeyFromHex(kKeyB, expected.viewerToHost.data());
  EXPECT_EQ(p, expected);
  // Fields absent from the text take these defaults: a 20000 ms handshake timeout, the "auto"
  // encoder and "host" for leaderLeft.
  EXPECT_EQ(p.handshakeTimeoutMs, 20000);
  EXPECT_EQ(p.encoder, "auto");
  EXPECT_EQ(p.leaderLeft, "host");

  // Written and read back, the record comes out the same.
  EXPECT_EQ(ParseOk(WriteLaunchParams(p)), p);
}

// Every field is set away from its default, including values at type limits. These are a negative
// timeout, a bitrate above 2^31, the largest 32-bit participant id, wide strings with a character
// beyond 16 bits, and a title with a quote and a newline that the writer must escape.
TEST(LaunchParamsReader, ReadsEveryFieldOverAnEarlierRecord) {
  LaunchParams full;
  full.role = Role::Host;
  full.connId = 0xdeadbeef;
  full.hostToViewer = KeyA();
  full.viewerToHost.fill(0x5a);
  full.localPort = 40000;
  full.candidates = {"10.0.0.1:5000", "[2001:db8::1]:5000"};
  full.relays = {{"relay.example:3478", std::string(32, 'a'), "r1"},
                 {"10.0.0.9:3478", std::string(32, 'b'), ""}};
  full.handshakeTimeoutMs = -7;
  full.bias = 0;
  full.automatic = false;
  full.maxFps = 144;
  full.maxBitrate = 4000000000u;
  full.codec = Codec::Av1;
  full.color = ColorMode::Hdr;
  full.audio = false;
  full.microphone = true;
  full.opus = false;
  full.files = false;
  full.microphoneOutDevice = L"Lautsprecher \u00e4\U0001f600";
  full.injectInput = false;
  full.allowHardware = false;
  full.encoder = "nvenc";
  full.decoder = "sw";
  full.fullscreen = full.startCaptured = full.fitDisplay = full.vsync = full.overlay = true;
  full.pacing = "low";
  full.tracePath = L"/tmp/trace";
  full.title = L"Desk \"1\"\n";
  full.language = "de";
  full.participantId = 4294967295u;
  full.participantLabel = "Ann";
  full.participantRole = kParticipantWatch;
  full.share = false;
  full.leaderLeft = "next";
  full.controlSocket = "/run/ctl";
  full.inviteToken = "inv";
  full.gateHost = "gate.example";
  full.gatePort = 443;
  full.gateThumbprint = "ab:cd";

  // Parsing a minimal text over this record must put back every default:
  // the reader does not reset, so a field it forgot would keep its old value.
  LaunchParams over = full;
  std::string error;
  ASSERT_TRUE(ParseLaunchParams(Minimal(), over, error));
  LaunchParams expected;
  expected.role = Role::Host;
  expected.hostToViewer = KeyA();
  SessionKeyFromHex(kKeyB, expected.viewerToHost.data());
  EXPECT_EQ(over, expected);

  // And every non-default value survives a round trip.
  EXPECT_EQ(ParseOk(WriteLaunchParams(full)), full);
}

TEST(LaunchParamsWriter, EmitsAll42KeysInOrderIndentedByTwo) {
  LaunchParams p;
  const std::string text = WriteLaunchParams(p);
  // The default record begins with role viewer and connId 0. Empty lists are written as [] and
  // enums by name, indented by two spaces, and the last character is the closing brace.
  EXPECT_EQ(text.rfind("{\n  \"role\": \"viewer\",\n  \"connId\": 0,\n", 0), 0u) << text;
  EXPECT_NE(text.find("\"candidates\": [],\n  \"relays\": [],"), std::string::npos) << text;
  EXPECT_NE(text.find("\"codec\": \"auto\",\n  \"color\": \"auto\","), std::string::npos);
  EXPECT_NE(text.find("\"participantRole\": \"lead\""), std::string::npos);
  EXPECT_EQ(text.back(), '}');

  json::Value v;
  // The writer's output must itself be valid JSON for json::Parse.
  ASSERT_TRUE(json::Parse(text, v));
  const std::vector<std::string> keys = {
      "role", "connId", "hostToViewer", "viewerToHost", "localPort", "candidates", "relays",
      "handshakeTimeoutMs", "bias", "automatic", "maxFps", "maxBitrate", "codec", "color",
      "audio", "microphone", "opus", "files", "microphoneOutDevice", "injectInput",
      "allowHardware", "encoder", "decoder", "fullscreen", "startCaptured", "fitDisplay",
      "vsync", "pacing", "overlay", "tracePath", "title", "language", "participantId",
      "participantLabel", "participantRole", "share", "leaderLeft", "controlSocket",
      "inviteToken", "gateHost", "gatePort", "gateThumbprint"};
  // v.keys holds the member names in text order, so this checks both the order and that exactly
  // these 42 names are written.
  EXPECT_EQ(v.keys, keys);

  // Relays are written whole, unfiltered, members in order.
  p.relays = {{"", "short", ""}};
  // Nested objects indent by four and six spaces. An empty address and a five-character token are
  // written as given, though the reader and ResolveRelays drop such entries.
  EXPECT_NE(WriteLaunchParams(p).find(
                "\"relays\": [\n    {\n      \"address\": \"\",\n      \"token\": \"short\",\n"
                "      \"name\": \"\"\n    }\n  ]"),
            std::string::npos);
}

// Each row changes one member of the minimal text and checks the field.
TEST(LaunchParamsReader, AppliesTheReadingRules) {
  using Check = std::function<bool(const LaunchParams&)>;
  // Numbers: bias is clamped to 0..100. 4294967346 is 2^32 + 50 and must give 50, not the 100 that
  // clamping the full value would give. Booleans take any non-zero number as true and ignore text.
  // Integers round halves away from zero (29.5 to 30, -2.5 to -3), read true as 1, take the
  // leading integer of a text, and give 0 for text without digits or for arrays. connId and
  // localPort keep their low 32 and 16 bits, so -1 is 4294967295 and 65537 is 1.
  const struct {
    const char* member;
    // Enum texts are matched case-sensitively, with aliases: avc is H264, h.265 is Hevc, 4:4:4 is
    // Yuv444 and sdr10 is Bit10. watch and next are taken; any other spelling gives the default.
    // Text fields take numbers and booleans as their JSON text, turn an empty encoder into "auto",
    // and leave an object at the default.
    Check check;
    // Titles decode escapes into wide characters and replace an invalid UTF-8 byte with U+FFFD.
    // Candidate lists drop empty texts and nulls, turn numbers into text, and read a non-array as
    // empty. Unknown members are ignored.
    const char* fault;
  } cases[] = {
      {"\"bias\":250", [](auto& p) { return p.bias == 100; }, "bias not clamped high"},
      {"\"bias\":-5", [](auto& p) { return p.bias == 0; }, "bias not clamped low"},
      {"\"bias\":\"80\"", [](auto& p) { return p.bias == 80; }, "digit text not read"},
      {"\"bias\":4294967346", [](auto& p) { return p.bias == 50; }, "narrowed after clamp"},
      {"\"automatic\":\"false\"", [](auto& p) { return p.automatic; }, "text read as bool"},
      {"\"automatic\":0", [](auto& p) { return !p.automatic; }, "number not read as bool"},
      {"\"microphone\":2", [](auto& p) { return p.microphone; }, "non-zero not true"},
      {"\"maxFps\":29.5", [](auto& p) { return p.maxFps == 30; }, "half not rounded up"},
      {"\"maxFps\":-2.5", [](auto& p) { return p.maxFps == -3; }, "half not away from zero"},
      {"\"maxFps\":true", [](auto& p) { return p.maxFps == 1; }, "true not 1"},
      {"\"maxFps\":\" -12x\"", [](auto& p) { return p.maxFps == -12; }, "leading integer"},
      {"\"maxFps\":\"x\"", [](auto& p) { return p.maxFps == 0; }, "text without digits"},
      {"\"maxFps\":[5]", [](auto& p) { return p.maxFps == 0; }, "array not default"},
      {"\"handshakeTimeoutMs\":null",
       [](auto& p) { return p.handshakeTimeoutMs == 20000; }, "null not default"},
      {"\"connId\":-1", [](auto& p) { return p.connId == 4294967295u; }, "low bits kept"},
      {"\"localPort\":65537", [](auto& p) { return p.localPort == 1; }, "low 16 bits kept"},
      {"\"codec\":\"H264\"", [](auto& p) { return p.codec == Codec::Auto; }, "case ignored"},
      {"\"codec\":\"avc\"", [](auto& p) { return p.codec == Codec::H264; }, "alias missed"},
      {"\"codec\":\"h.265\"", [](auto& p) { return p.codec == Codec::Hevc; }, "alias missed"},
      {"\"color\":\"4:4:4\"", [](auto& p) { return p.color == ColorMode::Yuv444; }, "alias"},
      {"\"color\":\"sdr10\"", [](auto& p) { return p.color == ColorMode::Bit10; }, "alias"},
      {"\"color\":\"HDR\"", [](auto& p) { return p.color == ColorMode::Auto; }, "case"},
      {"\"encoder\":\"\"", [](auto& p) { return p.encoder == "auto"; }, "empty not auto"},
      {"\"pacing\":7", [](auto& p) { return p.pacing == "7"; }, "number not text"},
      {"\"decoder\":{}", [](auto& p) { return p.decoder == "auto"; }, "object not default"},
      {"\"language\":true", [](auto& p) { return p.language == "true"; }, "bool not text"},
      {"\"language\":0.5", [](auto& p) { return p.language == "0.5"; }, "fraction text"},
      {"\"title\":\"a\\u00e9\"", [](auto& p) { return p.title == L"a\u00e9"; }, "UTF-8"},
      {"\"title\":\"\xff\"", [](auto& p) { return p.title == L"\ufffd"; }, "bad UTF-8"},
      {"\"participantRole\":\"watch\"",
       [](auto& p) { return p.participantRole == kParticipantWatch; }, "watch missed"},
      {"\"participantRole\":\"Watch\"",
       [](auto& p) { return p.participantRole == kParticipantLead; }, "case ignored"},
      {"\"leaderLeft\":\"next\"", [](auto& p) { return p.leaderLeft == "next"; }, "next missed"},
      {"\"leaderLeft\":\"NEXT\"", [](auto& p) { return p.leaderLeft == "host"; }, "case"},
      {"\"candidates\":[\"a\",\"\",\"b\"]",
       [](auto& p) { return p.candidates == std::vector<std::string>{"a", "b"}; },
       "empty candidate kept"},
      {"\"candidates\":[1,null]",
       [](auto& p) { return p.candidates == std::vector<std::string>{"1"}; }, "element kinds"},
      {"\"candidates\":\"a\"", [](auto& p) { return p.candidates.empty(); }, "text as list"},
      {"\"unknown\":1", [](auto& p) { return p.bias == 50; }, "other members break reading"},
  };
  for (const auto& c : cases) {
    LaunchParams p;
    p.candidates = {"stale"};  // the list is cleared, not appended to
    std::string error;
    ASSERT_TRUE(ParseLaunchParams(Minimal(std::string(",") + c.member), p, error)) << c.member;
    EXPECT_TRUE(c.check(p)) << c.member << ": " << c.fault;
  }
}

// Only the first eight entries are examined. Entries 1 and 2 have 31-character tokens and are
// dropped, and 3 to 8 are kept. Entries 9 and 10 are valid but never read, which leaves six.
TEST(LaunchParamsReader, LooksAtOnlyTheFirstEightRelays) {
  std::string relays = ",\"relays\":[";
  for (int i = 1; i <= 10; ++i) {
    const std::string token(i <= 2 ? 31 : 32, 'a');
    relays += std::string(i > 1 ? "," : "") + "{\"address\":\"10.0.0." + std::to_string(i) +
              ":3478\",\"token\":\"" + token + "\",\"name\":\"r" + std::to_string(i) + "\"}";
  }
  relays += "]";
  const LaunchParams p = ParseOk(Minimal(relays));
  ASSERT_EQ(p.relays.size(), 6u);
  EXPECT_EQ(p.relays.front().address, "10.0.0.3:3478");
  EXPECT_EQ(p.relays.back().address, "10.0.0.8:3478");
  EXPECT_EQ(p.relays.back().name, "r8");

  // An entry without address is dropped; absent members read as empty.
  const LaunchParams q = ParseOk(Minimal(",\"relays\":[{\"token\":\"" + std::string(32, 'b') +
                                         "\"},{\"address\":\"h:1\",\"token\":\"" +
                                         std::string(32, 'b') + "\"},7]"));
  // Only the middle entry survives: the token-only object is dropped, and the number 7 is not an
  // object and is skipped.
  ASSERT_EQ(q.relays.size(), 1u);
  EXPECT_EQ(q.relays[0].address, "h:1");
  EXPECT_EQ(q.relays[0].name, "");
}

// Builds an entry directly, bypassing the reader, so ResolveRelays is tested on its own.
RelayParam Relay(std::string address, std::string token, std::string name = "") {
  return {std::move(address), std::move(token), std::move(name)};
}

// An entry is kept only with a port from 1 to 65535 and a token of 32 hex digits decoded into 16
// bytes. A missing port, port 0, port 70000, a four-digit token and a token of z's each drop their
// entry. A bracketed IPv6 literal is accepted.
TEST(ResolveRelays, KeepsUsableEntriesInOrder) {
  const std::string token = "00112233445566778899aabbccddeeff";
  LaunchParams p;
  p.relays = {
      Relay("10.1.2.3:3478", token, "first"),
      Relay("10.1.2.4", token, "no port"),
      Relay("localhost:0", token, "port 0"),
      Relay("localhost:70000", token, "port too large"),
      Relay("10.1.2.5:3478", "0011", "short token"),
      Relay("10.1.2.6:3478", std::string(32, 'z'), "token not hex"),
      Relay("[2001:db8::7]:443", token),
  };
  const std::vector<RelaySpec> out = ResolveRelays(p);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].address.toString(), "10.1.2.3:3478");
  EXPECT_EQ(out[0].name, "first");
  // The token decodes in digit-pair order: the first pair 00 gives byte 0, and the last pair ff
  // gives byte 15.
  EXPECT_EQ(out[0].token[0], 0x00);
  EXPECT_EQ(out[0].token[15], 0xff);
  EXPECT_EQ(out[1].address.toString(), "[2001:db8::7]:443");
  EXPECT_EQ(out[1].name, "[2001:db8::7]:443") << "an empty name becomes the address text";
}

// A host name can resolve to several addresses, such as IPv4 and IPv6 loopback. Each one becomes
// its own RelaySpec with the same port, token and fallback name. Thirty-two c digits decode to
// bytes of 0xcc.
TEST(ResolveRelays, ResolvesHostNamesToEveryAddress) {
  const std::string token(32, 'c');
  LaunchParams p;
  p.relays = {Relay("localhost:4000", token)};
  const std::vector<RelaySpec> out = ResolveRelays(p);
  ASSERT_FALSE(out.empty()) << "localhost did not resolve";
  for (const RelaySpec& r : out) {
    EXPECT_TRUE(r.address.isLoopback()) << r.address.toString();
    EXPECT_EQ(r.address.port(), 4000);
    EXPECT_EQ(r.name, "localhost:4000");
    EXPECT_EQ(r.token[0], 0xcc);
  }
}

}  // namespace
}  // namespace kx::stream
