// Peer-control lines: the text protocol between the application that runs a
// multi-party session and the session's host participant. Commands ("c")
// go to the host, events ("e") come back; each is the compact JSON text of
// one object on one line. The builders return the text without the "\n",
// which the sender appends.
//
// All functions are free, keep no state and may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "stream/launch/launch_params.h"
#include "stream/codec/messages.h"

namespace kx::stream {

enum class PeerCommandType : uint32_t {
  AddPeer = 0,
  DropPeer = 1,
  Control = 2,
  List = 3,
  None = 4,  // before a command is recognised
};

struct PeerCommand {
  PeerCommandType type = PeerCommandType::None;
  std::string command;  // the "c" text as read
  uint32_t id = 0;      // addPeer: the peer's participantId; control: 0 is the host
  LaunchParams peer;    // filled for addPeer, with role host
};

struct PeerListEntry {
  uint32_t id = 0;
  std::string label;
  uint8_t role = kParticipantLead;
  bool connected = false;
  bool viaRelay = false;
  bool controller = false;

  bool operator==(const PeerListEntry&) const = default;
};

// A parsed event; the texts are kept as read, the caller dispatches on `e`.
struct PeerEvent {
  std::string e;
  uint32_t id = 0;
  std::string state;
  std::string label;
  std::string role;
  std::string via;
  std::string reason;
  std::string message;
  std::string c;
  uint32_t controller = 0;
  std::vector<PeerListEntry> peers;
};

// "offered", "requested", "hostTook", "leaderLeft", "admin", "joined";
// "unknown" for every other value, 0 included. Never null.
const char* ControlReasonName(ControlReason reason);

// The text without leading and trailing space, tab, CR and LF.
std::string TrimLine(std::string_view text);

// Command builders.
std::string MakeAddPeerCommand(const LaunchParams& peer);
std::string MakeDropPeerCommand(uint32_t id);
// id 0 hands control back to the host.
std::string MakeControlCommand(uint32_t id);
std::string MakeListCommand();

// Event builders. MakePeerEvent writes "reason" only when it is not empty.
std::string MakePeerEvent(uint32_t id, std::string_view state, std::string_view label,
                          uint8_t role, bool viaRelay, std::string_view reason);
std::string MakeControlEvent(uint32_t id, ControlReason reason, std::string_view label);
std::string MakeListEvent(uint32_t controller, const std::vector<PeerListEntry>& peers);
std::string MakeErrorEvent(std::string_view command, uint32_t id, std::string_view message);

// The ten launch-parameter members an addPeer command carries (no "role":
// the receiver reads them as the host's end of the session).
json::Value PeerToJson(const LaunchParams& peer);

// Reads a peer object as the host's launch parameters; members beyond the
// ten are honoured, absent ones take their defaults. On false `error` is
// replaced by "peer is not an object", "peer has no participantId" or the
// launch-parameter reader's message, and `out` is left as it was.
bool ParsePeerObject(const json::Value& peer, LaunchParams& out, std::string& error);

// Parses one command line. On false `error` is replaced by "not a JSON
// object", "no command", "unknown command '<c>'", "id is missing or out of
// range" or a ParsePeerObject message, and `out` must not be used. An "id"
// is a JSON number (rounded half away from zero), true/false (1/0), or a
// string of an optional sign and digits only; anything else counts as
// missing, never as 0, which would name the host.
bool ParsePeerCommand(std::string_view line, PeerCommand& out, std::string& error);

// Parses one event line. False (without a message) for a line that is no
// JSON object or has no non-empty "e". Integers keep their low 32 bits.
bool ParsePeerEvent(std::string_view line, PeerEvent& out);

}  // namespace kx::stream
