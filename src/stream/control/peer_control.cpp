/*
 * Builds and parses peer-control lines, each one JSON object, through the base json library.
 * Command builders write a "c" member and event builders an "e" member, dumped to compact text;
 * ParsePeerCommand and ParsePeerEvent map a line back to PeerCommand or PeerEvent. Peer objects
 * reuse the launch-parameter writer and reader: PeerToJson keeps the listed members of
 * WriteLaunchParams' output, and ParsePeerObject forces role "host" before ParseLaunchParams reads
 * it. Command ids are read more strictly than event ids, because a stray 0 would hand control to
 * the host.
 */
#include "stream/control/peer_control.h"

#include <cstdlib>

namespace kx::stream {
namespace {

// These texts reach the other side inside error events, and the header promises them word for
// word.
constexpr char kErrNotObject[] = "not a JSON object";
constexpr char kErrNoCommand[] = "no command";
constexpr char kErrId[] = "id is missing or out of range";
constexpr char kErrPeerNotObject[] = "peer is not an object";
constexpr char kErrNoParticipantId[] = "peer has no participantId";

// The largest uint32_t; larger command ids are refused instead of being cut to 32 bits.
constexpr int64_t kMaxId = 4294967295LL;
// Lies below every valid id, so the id < 0 check catches it.
constexpr int64_t kMissingId = -1;

// The members of the peer object, in the order they are written.
constexpr const char* kPeerKeys[] = {
    "connId",     "hostToViewer",       "viewerToHost",  "localPort",        "candidates",
    "relays",     "handshakeTimeoutMs", "participantId", "participantLabel", "participantRole",
};

bool IsLineBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

const char* ViaText(bool viaRelay) { return viaRelay ? "relay" : "direct"; }

json::Value Object() { return json::Value(json::Value::Type::Object); }

// An absent member reads as 0; other values keep their low 32 bits, so 4294967297 gives 1 and -1
// gives 4294967295.
uint32_t Low32(const json::Value& v, std::string_view key) {
  return static_cast<uint32_t>(static_cast<uint64_t>(v.get(key).asInt(0)));
}

bool IsSignAndDigits(std::string_view s) {
  // At most one sign is skipped; "+" alone, "" and "12a" all fail.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A command's "id": a number, a bool, or a text that is wholly a signed
// decimal. Other texts count as missing: the lenient integer reading would
// turn "abc" into 0, and 0 hands control to the host.
int64_t ReadCommandId(const json::Value& id) {
  switch (id.type) {
    case json::Value::Type::Number:
    case json::Value::Type::Bool:
      return id.asInt(kMissingId);
    case json::Value::Type::String:
      // strtoll clamps on overflow, which the range check then refuses.
      return IsSignAndDigits(id.text) ? std::strtoll(id.text.c_str(), nullptr, 10) : kMissingId;
    // Null, arrays, objects and an absent member all count as missing.
    default:
      return kMissingId;
  }
}

}  // namespace

const char* ControlReasonName(ControlReason reason) {
  switch (reason) {
    case ControlReason::Offered: return "offered";
    case ControlReason::Requested: return "requested";
    case ControlReason::HostTook: return "hostTook";
    case ControlReason::LeaderLeft: return "leaderLeft";
    case ControlReason::Admin: return "admin";
    case ControlReason::Joined: return "joined";
  }
  // Reached only for values outside the enumerators, such as a cast 0.
  return "unknown";
}

std::string TrimLine(std::string_view text) {
  size_t first = 0, last = text.size();
  while (first < last && IsLineBlank(text[first])) ++first;
  while (last > first && IsLineBlank(text[last - 1])) --last;
  // An all-blank input ends with first equal to last and yields an empty string.
  return std::string(text.substr(first, last - first));
}

std::string MakeAddPeerCommand(const LaunchParams& peer) {
  json::Value o = Object();
  o.set("c", "addPeer");
  // The peer object is nested under "peer", the shape ParsePeerCommand reads back.
  o.set("peer", PeerToJson(peer));
  return o.dump();
}

std::string MakeDropPeerCommand(uint32_t id) {
  json::Value o = Object();
  o.set("c", "dropPeer");
  o.set("id", id);
  return o.dump();
}

std::string MakeControlCommand(uint32_t id) {
  json::Value o = Object();
  o.set("c", "control");
  o.set("id", id);
  return o.dump();
}

std::string MakeListCommand() {
  json::Value o = Object();
  o.set("c", "list");
  return o.dump();
}

std::string MakePeerEvent(uint32_t id, std::string_view state, std::string_view label,
                          uint8_t role, bool viaRelay, std::string_view reason) {
  json::Value o = Object();
  o.set("e", "peer");
  o.set("id", id);
  o.set("state", std::string(state));
  o.set("label", std::string(label));
  o.set("role", ParticipantRoleName(role));
  o.set("via", ViaText(viaRelay));
  // An empty reason leaves the member out instead of writing "".
  if (!reason.empty()) o.set("reason", std::string(reason));
  return o.dump();
}

std::string MakeControlEvent(uint32_t id, ControlReason reason, std::string_view label) {
  json::Value o = Object();
  o.set("e", "control");
  o.set("id", id);
  o.set("reason", ControlReasonName(reason));
  o.set("label", std::string(label));
  return o.dump();
}

std::string MakeListEvent(uint32_t controller, const std::vector<PeerListEntry>& peers) {
  json::Value list(json::Value::Type::Array);
  for (const PeerListEntry& p : peers) {
    json::Value entry = Object();
    entry.set("id", p.id);
    entry.set("label", p.label);
    entry.set("role", ParticipantRoleName(p.role));
    entry.set("via", ViaText(p.viaRelay));
    entry.set("connected", p.connected);
    // Each entry's controller flag is written as given; nothing checks it against the top-level
    // controller.
    entry.set("controller", p.controller);
    list.push(std::move(entry));
  }
  json::Value o = Object();
  o.set("e", "list");
  o.set("controller", controller);
  o.set("peers", std::move(list));
  return o.dump();
}

std::string MakeErrorEvent(std::string_view command, uint32_t id, std::string_view message) {
  json::Value o = Object();
  o.set("e", "error");
  o.set("c", std::string(command));
  o.set("id", id);
  o.set("message", std::string(message));
  return o.dump();
}

json::Value PeerToJson(const LaunchParams& peer) {
  json::Value written;
  // The writer's text is parsed back into a value so that members can be picked out by name.
  json::Parse(WriteLaunchParams(peer), written);
  json::Value o = Object();
  for (const char* key : kPeerKeys) {
    // Keys absent from the writer's output are skipped, and "role" is never copied.
    if (written.has(key)) o.set(key, written.get(key));
  }
  return o;
}

bool ParsePeerObject(const json::Value& peer, LaunchParams& out, std::string& error) {
  if (peer.type != json::Value::Type::Object) {
    error = kErrPeerNotObject;
    return false;
  }
  json::Value copy = peer;
  // The caller's value stays untouched; whatever role it named, the copy is read as the host's
  // end.
  copy.set("role", "host");
  LaunchParams read;
  if (!ParseLaunchParams(copy.dump(), read, error)) return false;
  // Participant id 0 is refused because it names the host.
  if (read.participantId == 0) {
    error = kErrNoParticipantId;
    return false;
  }
  out = std::move(read);
  return true;
}

bool ParsePeerCommand(std::string_view line, PeerCommand& out, std::string& error) {
  json::Value v;
  if (!json::Parse(line, v) || v.type != json::Value::Type::Object) {
    error = kErrNotObject;
    return false;
  }
  // Resetting first keeps fields of an earlier parse from surviving into this one.
  out = PeerCommand();
  // A "c" that reads as empty later ends in "no command".
  out.command = v.get("c").asString();

  if (out.command == "addPeer") {
    out.type = PeerCommandType::AddPeer;
    if (!ParsePeerObject(v.get("peer"), out.peer, error)) return false;
    // An addPeer's id is its peer's participantId, never zero after ParsePeerObject.
    out.id = out.peer.participantId;
    return true;
  }
  if (out.command == "dropPeer" || out.command == "control") {
    const bool drop = out.command == "dropPeer";
    out.type = drop ? PeerCommandType::DropPeer : PeerCommandType::Control;
    const int64_t id = ReadCommandId(v.get("id"));
    // Control accepts 0 (the host) but dropPeer does not. Example: "4294967296" parses to a value
    // above kMaxId and "abc" reads as -1; both fail.
    if (id < 0 || id > kMaxId || (drop && id == 0)) {
      error = kErrId;
      return false;
    }
    out.id = static_cast<uint32_t>(id);
    return true;
  }
  if (out.command == "list") {
    out.type = PeerCommandType::List;
    return true;
  }
  error = out.command.empty() ? std::string(kErrNoCommand)
                              : "unknown command '" + out.command + "'";
  return false;
}

bool ParsePeerEvent(std::string_view line, PeerEvent& out) {
  json::Value v;
  if (!json::Parse(line, v) || v.type != json::Value::Type::Object) return false;
  out = PeerEvent();
  out.e = v.get("e").asString();
  // Only "e" is required; every other member takes its default when absent.
  if (out.e.empty()) return false;
  out.id = Low32(v, "id");
  out.state = v.get("state").asString();
  out.label = v.get("label").asString();
  out.role = v.get("role").asString();
  out.via = v.get("via").asString();
  out.reason = v.get("reason").asString();
  out.message = v.get("message").asString();
  out.c = v.get("c").asString();
  out.controller = Low32(v, "controller");
  const json::Value& peers = v.get("peers");
  // A "peers" that is not an array leaves the list empty instead of failing the parse.
  if (peers.type == json::Value::Type::Array) {
    for (size_t i = 0; i < peers.size(); ++i) {
      const json::Value& p = peers.at(i);
      PeerListEntry entry;
      entry.id = Low32(p, "id");
      entry.label = p.get("label").asString();
      entry.role = ParseParticipantRole(p.get("role").asString());
      entry.connected = p.get("connected").asBool(false);
      // Any via other than "relay", absent included, counts as direct.
      entry.viaRelay = p.get("via").asString() == "relay";
      entry.controller = p.get("controller").asBool(false);
      out.peers.push_back(std::move(entry));
    }
  }
  return true;
}

}  // namespace kx::stream
