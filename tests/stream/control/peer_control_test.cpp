/*
 * Tests the peer control text protocol: line trimming, reason names, the compact JSON builders for
 * commands and events, and the parsers that read them back. Command parsing is checked for the
 * exact error text of each refusal and for how ids of several JSON kinds become a uint32. addPeer
 * is round-tripped through MakeAddPeerCommand and ParsePeerCommand, and ParsePeerObject is checked
 * to write its output only when it succeeds. Event parsing is checked for keeping members as text,
 * reading list entries leniently and keeping only the low 32 bits of ids.
 */
#include "stream/control/peer_control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace kx::stream {
namespace {

// The same key text fills both directions; Keys() splices it into an addPeer peer object as the
// two session key members, so later cases get past the key check and reach the participantId
// check.
constexpr char kKey[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20212223";

std::string Keys() {
  return std::string("\"hostToViewer\":\"") + kKey + "\",\"viewerToHost\":\"" + kKey + "\"";
}

// Only space, tab, CR and LF are removed from the ends; the last case shows that vertical tab and
// form feed stay, unlike with a test based on isspace.
TEST(PeerControlText, TrimLineDropsOnlyLineBlanks) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  {\"c\":\"list\"}\r\n", "{\"c\":\"list\"}"},
      {"a b", "a b"},
      {"\va\f", "\va\f"},  // vertical tab and form feed are content
  };
  for (const auto& c : cases) EXPECT_EQ(TrimLine(c.in), c.out) << c.in;
}

// Values 1 to 6 have their own names, and every value tried outside that range (0, 7, 9, 255)
// gives "unknown".
TEST(PeerControlText, ReasonNames) {
  const struct {
    int value;
    const char* name;
  } cases[] = {{0, "unknown"},    {1, "offered"}, {2, "requested"}, {3, "hostTook"},
               {4, "leaderLeft"}, {5, "admin"},   {6, "joined"},    {7, "unknown"},
               {9, "unknown"},    {255, "unknown"}};
  for (const auto& c : cases) {
    EXPECT_STREQ(ControlReasonName(static_cast<ControlReason>(c.value)), c.name) << c.value;
  }
}

// Output is compared character for character, so member order, the lack of spaces and the escaping
// all matter. A true bool argument gives "relay" and false gives "direct", and an empty reason
// leaves the reason member out. In PeerListEntry the fourth, fifth and sixth fields are connected,
// relay and controller. The second entry checks the largest uint32 id and the quotes escaped
// inside a label.
TEST(PeerControlBuilders, WriteExactCompactLines) {
  const std::vector<PeerListEntry> peers = {
      {7, "Ann", kParticipantLead, true, false, true},
      {4294967295u, "Bo \"B\"", kParticipantWatch, false, true, false},
  };
  const struct {
    std::string line, expected;
  } cases[] = {
      {MakeDropPeerCommand(7), R"({"c":"dropPeer","id":7})"},
      {MakeListCommand(), R"({"c":"list"})"},
      {MakeControlCommand(0), R"({"c":"control","id":0})"},
      {MakeControlCommand(4294967295u), R"({"c":"control","id":4294967295})"},
      {MakePeerEvent(3, "connected", "Ann", kParticipantWatch, false, ""),
       R"({"e":"peer","id":3,"state":"connected","label":"Ann","role":"watch","via":"direct"})"},
      {MakePeerEvent(3, "gone", "", kParticipantLead, true, "timeout"),
       R"({"e":"peer","id":3,"state":"gone","label":"","role":"lead","via":"relay","reason":"timeout"})"},
      {MakeControlEvent(0, ControlReason::HostTook, ""),
       R"({"e":"control","id":0,"reason":"hostTook","label":""})"},
      {MakeControlEvent(5, static_cast<ControlReason>(9), "x"),
       R"({"e":"control","id":5,"reason":"unknown","label":"x"})"},
      {MakeListEvent(0, {}), R"({"e":"list","controller":0,"peers":[]})"},
      {MakeListEvent(7, peers),
       R"({"e":"list","controller":7,"peers":[{"id":7,"label":"Ann","role":"lead","via":"direct",)"
       R"("connected":true,"controller":true},{"id":4294967295,"label":"Bo \"B\"","role":"watch",)"
       R"("via":"relay","connected":false,"controller":false}]})"},
      {MakeErrorEvent("dropPeer", 9, "no such peer"),
       R"({"e":"error","c":"dropPeer","id":9,"message":"no such peer"})"},
      {MakeErrorEvent("", 0, ""), R"({"e":"error","c":"","id":0,"message":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.line, c.expected);
}

// Each refusal is matched to its exact error text, and the error string starts as "earlier" so the
// test can see that it was overwritten. The cases show the order of checks: not an object, then no
// command, then an unknown command (matched case-sensitively, so "DropPeer" is refused), then the
// id. For addPeer the order is the peer object, then the keys, then participantId; the
// {"participantId":4} case fails on its keys. An id of 0 is refused for dropPeer but accepted for
// control.
TEST(PeerControlCommands, RefusesWithTheErrorTable) {
  const struct {
    std::string line;
    std::string error;
  } cases[] = {
      {"", "not a JSON object"},
      {"[1]", "not a JSON object"},
      {"{\"c\":\"list\"", "not a JSON object"},
      {"{}", "no command"},
      {R"({"c":""})", "no command"},
      {R"({"c":"DropPeer","id":1})", "unknown command 'DropPeer'"},
      {R"({"c":"reboot"})", "unknown command 'reboot'"},
      {R"({"c":"dropPeer"})", "id is missing or out of range"},
      {R"({"c":"dropPeer","id":0})", "id is missing or out of range"},
      {R"({"c":"dropPeer","id":false})", "id is missing or out of range"},
      {R"({"c":"control","id":-1})", "id is missing or out of range"},
      {R"({"c":"control","id":4294967296})", "id is missing or out of range"},
      {R"({"c":"control","id":"-3"})", "id is missing or out of range"},
      {R"({"c":"control","id":"99999999999999999999999"})", "id is missing or out of range"},
      {R"({"c":"control","id":null})", "id is missing or out of range"},
      {R"({"c":"control","id":[1]})", "id is missing or out of range"},
      // A text that is not wholly a number must not read as 0, the host.
      {R"({"c":"control","id":"abc"})", "id is missing or out of range"},
      {R"({"c":"control","id":"12abc"})", "id is missing or out of range"},
      {R"({"c":"control","id":" 12"})", "id is missing or out of range"},
      {R"({"c":"control","id":""})", "id is missing or out of range"},
      {R"({"c":"control","id":"+"})", "id is missing or out of range"},
      {R"({"c":"addPeer"})", "peer is not an object"},
      {R"({"c":"addPeer","peer":[]})", "peer is not an object"},
      {R"({"c":"addPeer","peer":{"participantId":4}})", "session keys are malformed"},
      {R"({"c":"addPeer","peer":{)" + Keys() + "}}", "peer has no participantId"},
      {R"({"c":"addPeer","peer":{"participantId":"x",)" + Keys() + "}}",
       "peer has no participantId"},
  };
  for (const auto& c : cases) {
    PeerCommand out;
    std::string error = "earlier";
    EXPECT_FALSE(ParsePeerCommand(c.line, out, error)) << c.line;
    EXPECT_EQ(error, c.error) << c.line;
  }
}

// Numbers are rounded (2.5 gives 3, -0.4 gives 0), true gives 1, and text must be all decimal
// digits with an optional leading plus. Members the command does not use are ignored, and blanks
// around the whole line are accepted.
TEST(PeerControlCommands, AcceptsIdsAndIgnoresOtherMembers) {
  const struct {
    std::string line;
    PeerCommandType type;
    uint32_t id;
  } cases[] = {
      {R"({"c":"control","id":0})", PeerCommandType::Control, 0},
      {R"({"c":"control","id":4294967295})", PeerCommandType::Control, 4294967295u},
      {R"({"c":"control","id":2.5})", PeerCommandType::Control, 3},
      {R"({"c":"control","id":-0.4})", PeerCommandType::Control, 0},
      {R"({"c":"control","id":true})", PeerCommandType::Control, 1},
      {R"({"c":"control","id":"0"})", PeerCommandType::Control, 0},
      {R"({"c":"dropPeer","id":"12"})", PeerCommandType::DropPeer, 12},
      {R"({"c":"dropPeer","id":"+12"})", PeerCommandType::DropPeer, 12},
      {R"({"c":"dropPeer","id":5,"peer":7,"x":1})", PeerCommandType::DropPeer, 5},
      {R"( {"c":"list","id":"junk"} )", PeerCommandType::List, 0},
  };
  for (const auto& c : cases) {
    PeerCommand out;
    // Starting the id at 77 makes the list case show that the id is reset to 0 rather than kept
    // when the command takes no id.
    out.id = 77;
    // The check on this string shows that a successful parse never writes the error.
    std::string error = "untouched";
    ASSERT_TRUE(ParsePeerCommand(c.line, out, error)) << c.line << ": " << error;
    EXPECT_EQ(out.type, c.type) << c.line;
    EXPECT_EQ(out.id, c.id) << c.line;
    EXPECT_EQ(error, "untouched");
  }
  // An unknown command still fails, but its text is kept in command and its type is None, so a
  // caller can name it in an error event.
  PeerCommand unknown;
  std::string error;
  EXPECT_FALSE(ParsePeerCommand(R"({"c":"x"})", unknown, error));
  EXPECT_EQ(unknown.type, PeerCommandType::None);
  EXPECT_EQ(unknown.command, "x");
}

// Every member that the command carries gets a distinct value, and the two key arrays differ (one
// counts up from 0, the other down from 0xff). Three members that the command does not carry are
// also set, so the round trip can tell which members are sent and which are dropped.
LaunchParams SamplePeer() {
  LaunchParams p;
  p.role = Role::Viewer;
  p.connId = 0x01020304;
  for (size_t i = 0; i < p.hostToViewer.size(); ++i) {
    p.hostToViewer[i] = static_cast<uint8_t>(i);
    p.viewerToHost[i] = static_cast<uint8_t>(0xff - i);
  }
  p.localPort = 7000;
  p.candidates = {"10.0.0.2:7000", "[::1]:7000"};
  p.relays = {{"relay:3478", std::string(32, 'e'), "R"}};
  p.handshakeTimeoutMs = 15000;
  p.participantId = 42;
  p.participantLabel = "Ann";
  p.participantRole = kParticipantWatch;
  // Beyond the ten members: not carried by the command.
  p.bias = 90;
  p.title = L"not sent";
  p.leaderLeft = "next";
  return p;
}

// The encoded line must have exactly the keys c and peer, and the peer's ten members in this
// order. Parsing rebuilds only those ten, forces the role to Host and leaves bias, title and
// leaderLeft at their defaults. cmd.id takes the peer's participantId, 42.
TEST(PeerControlCommands, AddPeerRoundTripCarriesTheTenMembers) {
  const LaunchParams sent = SamplePeer();
  const std::string line = MakeAddPeerCommand(sent);

  json::Value v;
  ASSERT_TRUE(json::Parse(line, v));
  EXPECT_EQ(v.keys, (std::vector<std::string>{"c", "peer"}));
  EXPECT_EQ(v.get("peer").keys,
            (std::vector<std::string>{"connId", "hostToViewer", "viewerToHost", "localPort",
                                      "candidates", "relays", "handshakeTimeoutMs",
                                      "participantId", "participantLabel", "participantRole"}));
  // This test works only because no value in SamplePeer contains a space.
  EXPECT_EQ(line.find(' '), std::string::npos) << "compact form";

  PeerCommand cmd;
  std::string error;
  ASSERT_TRUE(ParsePeerCommand(line, cmd, error)) << error;
  EXPECT_EQ(cmd.type, PeerCommandType::AddPeer);
  EXPECT_EQ(cmd.command, "addPeer");
  EXPECT_EQ(cmd.id, 42u);

  LaunchParams expected;  // the ten members, role host, the rest at defaults
  expected.role = Role::Host;
  expected.connId = sent.connId;
  expected.hostToViewer = sent.hostToViewer;
  expected.viewerToHost = sent.viewerToHost;
  expected.localPort = sent.localPort;
  expected.candidates = sent.candidates;
  expected.relays = sent.relays;
  expected.handshakeTimeoutMs = sent.handshakeTimeoutMs;
  expected.participantId = sent.participantId;
  expected.participantLabel = sent.participantLabel;
  expected.participantRole = sent.participantRole;
  EXPECT_EQ(cmd.peer, expected);
}

// A JSON peer is read as the host would read it: a role member is overridden to Host, while
// members beyond the ten, such as bias and leaderLeft, are used when present. On success the whole
// record is replaced, so a title set earlier is cleared.
TEST(PeerControlCommands, PeerObjectIsReadAsHostAndHonoursOtherMembers) {
  json::Value peer = PeerToJson(SamplePeer());
  peer.set("role", "viewer");  // replaced: the receiver is the host
  peer.set("bias", 10);
  peer.set("leaderLeft", "next");

  LaunchParams out;
  out.title = L"kept until success";
  std::string error;
  ASSERT_TRUE(ParsePeerObject(peer, out, error)) << error;
  EXPECT_EQ(out.role, Role::Host);
  EXPECT_EQ(out.bias, 10);
  EXPECT_EQ(out.leaderLeft, "next");
  EXPECT_EQ(out.title, L"") << "the record is replaced whole";

  // A participantId of 0 counts as missing, and the output must still equal SamplePeer()
  // afterwards, so a refused peer writes nothing.
  LaunchParams untouched = SamplePeer();
  peer.set("participantId", 0);
  EXPECT_FALSE(ParsePeerObject(peer, untouched, error));
  EXPECT_EQ(error, "peer has no participantId");
  EXPECT_EQ(untouched, SamplePeer()) << "a refused peer leaves the output alone";
}

// role and via stay as text. One PeerEvent is reused across three parses, and the error case
// checks that state is empty, so each parse starts from a reset event. List entries read back
// equal to the ones built.
TEST(PeerControlEvents, ParsesMembersAsRead) {
  PeerEvent ev;
  ASSERT_TRUE(ParsePeerEvent(
      MakePeerEvent(3, "connected", "Ann", kParticipantWatch, true, "ok"), ev));
  EXPECT_EQ(ev.e, "peer");
  EXPECT_EQ(ev.id, 3u);
  EXPECT_EQ(ev.state, "connected");
  EXPECT_EQ(ev.label, "Ann");
  EXPECT_EQ(ev.role, "watch") << "kept as text";
  EXPECT_EQ(ev.via, "relay");
  EXPECT_EQ(ev.reason, "ok");

  ASSERT_TRUE(ParsePeerEvent(MakeErrorEvent("control", 8, "refused"), ev));
  EXPECT_EQ(ev.e, "error");
  EXPECT_EQ(ev.c, "control");
  EXPECT_EQ(ev.message, "refused");
  EXPECT_EQ(ev.state, "") << "the event is reset before reading";

  const std::vector<PeerListEntry> peers = {
      {7, "Ann", kParticipantLead, true, false, true},
      {9, "Bo", kParticipantWatch, false, true, false},
  };
  ASSERT_TRUE(ParsePeerEvent(MakeListEvent(7, peers), ev));
  EXPECT_EQ(ev.controller, 7u);
  EXPECT_EQ(ev.peers, peers);
}

// 4294967297 is 2^32 + 1, so keeping the low 32 bits gives 1, and -1 becomes 4294967295. In list
// entries, text "12" reads as 12 and 1 reads as true. "Watch", "Relay" and the text "true" match
// nothing, which gives kParticipantLead, not relay and not controller. An entry with no id gets 0,
// and the non-object 5 becomes a default entry.
TEST(PeerControlEvents, ReadsCaseSensitivelyAndKeepsLow32Bits) {
  PeerEvent ev;
  ASSERT_TRUE(ParsePeerEvent(
      R"({"e":"list","id":4294967297,"controller":-1,"peers":[)"
      R"({"id":"12","role":"Watch","via":"Relay","connected":1,"controller":"true"},)"
      R"({"role":"watch","via":"relay"},5]})",
      ev));
  EXPECT_EQ(ev.id, 1u);
  EXPECT_EQ(ev.controller, 4294967295u);
  ASSERT_EQ(ev.peers.size(), 3u);
  EXPECT_EQ(ev.peers[0], (PeerListEntry{12, "", kParticipantLead, true, false, false}));
  EXPECT_EQ(ev.peers[1], (PeerListEntry{0, "", kParticipantWatch, false, true, false}));
  EXPECT_EQ(ev.peers[2], PeerListEntry{});

  // The refused lines cover not JSON, not an object, and an empty, missing or null event name.
  const char* refused[] = {"", "x", "[]", R"({"e":""})", R"({"id":1})", R"({"e":null})"};
  for (const char* line : refused) {
    PeerEvent kept;
    kept.e = "before";
    EXPECT_FALSE(ParsePeerEvent(line, kept)) << line;
  }
  // The event name is not checked; the caller dispatches on it.
  ASSERT_TRUE(ParsePeerEvent(R"({"e":"other","peers":{"id":1}})", ev));
  // A peers member that is not an array leaves the list empty instead of failing the event.
  EXPECT_EQ(ev.e, "other");
  EXPECT_TRUE(ev.peers.empty());
}

}  // namespace
}  // namespace kx::stream
