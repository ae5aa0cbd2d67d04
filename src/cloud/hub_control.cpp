// Control messages a linked gate sends on stream 0, and the hub's answers:
// hello and welcome, ping and pong, tunnel tickets.

#include <algorithm>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/text.h"
#include "cloud/hub.h"
#include "cloud/plans.h"
#include "cloud/state_store.h"

namespace kx::cloud {

namespace {

// A ticket lives at most this long after its announcement.
constexpr int64_t kMaxTicketLifetimeS = 600;
constexpr size_t kTicketSecretBytes = 32;
constexpr size_t kTicketIdDigits = 32;

// Uppercase digits are rejected here, but both ticket handlers lower-case the id with ToLower
// first, so a gate may send either case.
bool IsLowerHexId(const std::string& id) {
  return id.size() == kTicketIdDigits && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Builds the skeleton of an outgoing control message. Its "t" field carries the type, which is the
// same field onGateControl dispatches on for incoming messages.
kx::json::Value Message(const char* type) {
  kx::json::Value m;
  m.set("t", type);
  return m;
}

}  // namespace

// A non-JSON or non-object message closes the link. A connection without a Link is ignored.
// Otherwise the "t" field picks the handler, and an unknown type is only logged, so the link stays
// up.
void Hub::onGateControl(Conn* conn, const std::string& text) {
  kx::json::Value msg;
  if (!kx::json::Parse(text, msg) || msg.type != kx::json::Value::Type::Object) {
    closeConn(conn, "control is not JSON");
    return;
  }
  Link* link = conn->link.get();
  if (!link) return;
  const std::string type = msg.get("t").asString();

  if (type == "hello") {
    // The hello's gateId is lower-cased before the comparison, so it must equal link->gateId in
    // that form. A hello naming any other gate closes the link.
    if (ToLower(msg.get("gateId").asString()) != link->gateId) {
      closeConn(conn, "hello for a different gate id");
      return;
    }
    link->machine = msg.get("machine").asString();
    link->platform = msg.get("platform").asString();
    link->version = msg.get("version").asString();
    link->thumbprint = msg.get("thumbprint").asString();
    // liveLink and shipManifest both refuse a link until this flag is set. So no TLS stream is
    // routed to the gate and no manifest is shipped to it before its hello.
    link->hello = true;
    auto gate = store->gates.find(link->gateId);
    if (gate != store->gates.end()) {
      Gate& g = gate->second;
      g.machine = link->machine;
      g.platform = link->platform;
      g.version = link->version;
      // An empty thumbprint in the hello keeps the one already stored for the gate.
      if (!link->thumbprint.empty()) g.thumbprint = link->thumbprint;
      g.lastSeen = NowUnix();
      dirty = true;
      // Only a gate that belongs to an organisation gets its connection written to the event
      // journal.
      if (!g.orgId.empty()) {
        store->logEvent(g.orgId, "gate", "gate.connected", link->gateId, "",
                        link->machine + " " + link->platform + " " + link->version + " from " +
                            conn->peer);
      }
    }
    Log(LogLevel::Info, "link up: gate %s '%s' (%s %s) from %s", link->gateId.c_str(),
        link->machine.c_str(), link->platform.c_str(), link->version.c_str(), conn->peer.c_str());
    sendWelcome(conn);
    // The current signed manifest follows the welcome once manifest shipping
    // is part of the hub.
  } else if (type == "ping") {
    sendControl(conn, Message("pong"));
  } else if (type == "pong") {
    // Every read already refreshed the link's last receive time.
  } else if (type == "ticket") {
    // A malformed ticket is logged and dropped, and the link stays up. The hex text of the secret
    // is wiped as soon as it has been decoded, whatever the outcome.
    const std::string id = ToLower(msg.get("id").asString());
    const int64_t requested = msg.get("expiresAt").asInt();
    std::string secretHex = msg.get("secret").asString();
    std::vector<uint8_t> secret;
    // The secret must decode cleanly and come to exactly kTicketSecretBytes, which is 64 hex
    // digits.
    const bool secretOk = HexDecode(secretHex, secret) && secret.size() == kTicketSecretBytes;
    SecureClear(secretHex);
    if (!IsLowerHexId(id) || !secretOk) {
      SecureClear(secret);
      Log(LogLevel::Warn, "gate %s announced a malformed ticket", link->gateId.c_str());
      return;
    }
    const int64_t now = NowUnix();
    // An expiry at or before the current time is dropped silently, and the decoded secret is wiped
    // first.
    if (requested <= now) {
      SecureClear(secret);
      return;
    }
    Ticket ticket;
    ticket.secret = std::move(secret);
    // The expiry is capped at kMaxTicketLifetimeS. For example, a request for now+3600 is stored
    // as now+600 and logged as 600 s, while a request for now+30 is kept as asked.
    ticket.expiresAt = std::min(requested, now + kMaxTicketLifetimeS);
    ticket.gateId = link->gateId;
    ticket.uses = 0;
    const int64_t lifetime = ticket.expiresAt - now;
    // An id that is already present is replaced by the new ticket, which starts again at zero
    // uses.
    tickets[id] = std::move(ticket);
    Log(LogLevel::Info, "gate %s: ticket %s for %lld s", link->gateId.c_str(), id.c_str(),
        (long long)lifetime);
  } else if (type == "ticketDrop") {
    const std::string id = ToLower(msg.get("id").asString());
    auto it = tickets.find(id);
    // A gate can drop only tickets it announced itself. An unknown id, or a ticket held by another
    // gate, is ignored without a reply.
    if (it != tickets.end() && it->second.gateId == link->gateId) {
      tickets.erase(it);
      Log(LogLevel::Info, "gate %s: ticket %s dropped", link->gateId.c_str(), id.c_str());
    }
  } else {
    Log(LogLevel::Debug, "gate %s: unknown control '%s' ignored", link->gateId.c_str(),
        type.c_str());
  }
}

// Relays are offered by default. They are withheld only when the gate's organisation is found and
// its plan limits turn relays off. publicHost is the name that GateIdFromSni maps back to this
// gate.
void Hub::sendWelcome(Conn* conn) {
  Link* link = conn->link.get();
  if (!link) return;
  bool relaysAllowed = true;
  auto gate = store->gates.find(link->gateId);
  if (gate != store->gates.end() && !gate->second.orgId.empty()) {
    if (const Org* org = store->findOrg(gate->second.orgId)) {
      relaysAllowed = PlanLimitsFor(org->plan).relays;
    }
  }
  kx::json::Value welcome = Message("welcome");
  welcome.set("hub", config.hub);
  welcome.set("publicHost", link->gateId + "." + config.domainSuffix);
  welcome.set("publicPort", config.publicPort);
  welcome.set("tunnelHost", config.tunnelHost);
  welcome.set("tunnelPort", config.tunnelPort);
  // The relays array is always sent and is left empty when relays are not allowed.
  kx::json::Value relays(kx::json::Value::Type::Array);
  if (relaysAllowed) {
    for (const Relay& r : config.relays) {
      kx::json::Value entry;
      entry.set("address", r.address);
      entry.set("name", r.name);
      relays.push(std::move(entry));
    }
  }
  welcome.set("relays", std::move(relays));
  sendControl(conn, welcome);
}

}  // namespace kx::cloud
