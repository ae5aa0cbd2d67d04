// Control messages a linked gate sends on stream 0, and the hub's answers:
// hello and welcome, manifest acknowledgements and rejections, ping and
// pong, tunnel tickets, unlinking; and the two ways the cabinet reaches a
// gate (a message of its own, an unlink).

#include <algorithm>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/text.h"
#include "cloud/hub/change.h"
#include "cloud/hub/hub.h"
#include "cloud/state/plans.h"
#include "cloud/state/store.h"

namespace kx::cloud {

namespace {

// A ticket lives at most this long after its announcement.
constexpr int64_t kMaxTicketLifetimeS = 600;
// The secret a gate announces with a ticket arrives as hex and must decode to exactly this many
// bytes, or the ticket is ignored.
constexpr size_t kTicketSecretBytes = 32;
// Ticket ids are checked with IsLowerHex against this digit count after lowercasing, so a
// mixed-case id from the gate is accepted and stored lowercase.
constexpr size_t kTicketIdDigits = 32;

// Every control message is a JSON object whose "t" field names its type; callers add the remaining
// fields.
kx::json::Value Message(const char* type) {
  kx::json::Value m;
  m.set("t", type);
  return m;
}

}  // namespace

// Text that is not a JSON object closes the connection, but a connection without a Link returns
// quietly. Each message type is handled inline and needs no reply except hello, ping and unlink.
// An unknown type is only logged.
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
    // The link's gate id comes from the handshake, so a hello naming any other gate is refused
    // rather than letting the gate relabel itself.
    if (ToLower(msg.get("gateId").asString()) != link->gateId) {
      closeConn(conn, "hello for a different gate id");
      return;
    }
    link->machine = msg.get("machine").asString();
    link->platform = msg.get("platform").asString();
    link->version = msg.get("version").asString();
    link->thumbprint = msg.get("thumbprint").asString();
    link->hello = true;
    // The gate may already be gone from the store, for example after an unlink. Then only the Link
    // keeps what the hello reported, and no event is logged.
    auto gate = store->gates.find(link->gateId);
    if (gate != store->gates.end()) {
      Gate& g = gate->second;
      g.machine = link->machine;
      g.platform = link->platform;
      g.version = link->version;
      // An empty thumbprint leaves the stored one in place, so a hello without it does not erase
      // what an earlier hello recorded.
      if (!link->thumbprint.empty()) g.thumbprint = link->thumbprint;
      g.lastSeen = NowUnix();
      // The store is only marked dirty here; the change is written by a later save, not now.
      dirty = true;
      if (!g.orgId.empty()) {
        store->logEvent(g.orgId, "gate", "gate.connected", link->gateId, "",
                        link->machine + " " + link->platform + " " + link->version + " from " +
                            conn->peer);
      }
    }
    Log(LogLevel::Info, "link up: gate %s '%s' (%s %s) from %s", link->gateId.c_str(),
        LogSafe(link->machine).c_str(), LogSafe(link->platform).c_str(),
        LogSafe(link->version).c_str(), conn->peer.c_str());
    // The welcome goes out before the manifest, and both are sent only after the hello has filled
    // in the Link.
    sendWelcome(conn);
    shipManifest(conn);
  } else if (type == "manifestAck") {
    const int64_t version = msg.get("version").asInt();
    auto gate = store->gates.find(link->gateId);
    if (gate != store->gates.end()) {
      // The acknowledged version is stored as the gate reports it.
      gate->second.manifestAckedVersion = version;
      dirty = true;
      if (!gate->second.orgId.empty()) {
        store->logEvent(gate->second.orgId, "gate", "manifest.ack", link->gateId, "",
                        "v" + std::to_string(version));
      }
    }
    Log(LogLevel::Info, "gate %s acknowledged manifest v%lld", link->gateId.c_str(),
        (long long)version);
  } else if (type == "manifestReject") {
    const std::string reason = msg.get("reason").asString();
    auto gate = store->gates.find(link->gateId);
    if (gate != store->gates.end() && !gate->second.orgId.empty()) {
      store->logEvent(gate->second.orgId, "gate", "manifest.reject", link->gateId, "", reason);
    }
    Log(LogLevel::Warn, "gate %s rejected the manifest: %s", link->gateId.c_str(),
        LogSafe(reason).c_str());
  } else if (type == "ping") {
    sendControl(conn, Message("pong"));
  } else if (type == "pong") {
    // Every read already refreshed the link's last receive time.
  } else if (type == "ticket") {
    // Secret bytes are wiped on every path out of this branch, including each early return.
    const std::string id = ToLower(msg.get("id").asString());
    const int64_t requested = msg.get("expiresAt").asInt();
    std::string secretHex = msg.get("secret").asString();
    std::vector<uint8_t> secret;
    const bool secretOk = HexDecode(secretHex, secret) && secret.size() == kTicketSecretBytes;
    // The hex copy is wiped as soon as it is decoded, whether or not decoding succeeded.
    SecureClear(secretHex);
    if (!IsLowerHex(id, kTicketIdDigits) || !secretOk) {
      SecureClear(secret);
      Log(LogLevel::Warn, "gate %s announced a malformed ticket", link->gateId.c_str());
      return;
    }
    const int64_t now = NowUnix();
    // A ticket already expired on arrival is dropped silently.
    if (requested <= now) {
      SecureClear(secret);
      return;
    }
    // Ticket ids are chosen by gates: one gate must not take over, or
    // extend, a ticket another gate announced.
    auto existing = tickets.find(id);
    if (existing != tickets.end() && existing->second.gateId != link->gateId) {
      SecureClear(secret);
      Log(LogLevel::Warn, "gate %s announced ticket %s, which belongs to another gate",
          link->gateId.c_str(), id.c_str());
      return;
    }
    Ticket ticket;
    ticket.secret = std::move(secret);
    // Lifetime is capped at kMaxTicketLifetimeS: with now 1000 and expiresAt 5000, the ticket
    // expires at 1600, which gives a lifetime of 600 s.
    ticket.expiresAt = std::min(requested, now + kMaxTicketLifetimeS);
    ticket.gateId = link->gateId;
    ticket.uses = 0;
    const int64_t lifetime = ticket.expiresAt - now;
    // A ticket announced again under its id starts afresh (uses 0).
    Ticket& slot = tickets[id];
    SecureClear(slot.secret);
    slot = std::move(ticket);
    Log(LogLevel::Info, "gate %s: ticket %s for %lld s", link->gateId.c_str(), id.c_str(),
        (long long)lifetime);
  } else if (type == "ticketDrop") {
    const std::string id = ToLower(msg.get("id").asString());
    auto it = tickets.find(id);
    // A drop for an unknown id, or for a ticket owned by another gate, is ignored without a log
    // line.
    if (it != tickets.end() && it->second.gateId == link->gateId) {
      tickets.erase(it);
      Log(LogLevel::Info, "gate %s: ticket %s dropped", link->gateId.c_str(), id.c_str());
    }
  } else if (type == "unlink") {
    Log(LogLevel::Info, "gate %s unlinks itself", link->gateId.c_str());
    auto gate = store->gates.find(link->gateId);
    if (gate != store->gates.end()) {
      if (!gate->second.orgId.empty()) {
        store->logEvent(gate->second.orgId, "gate", "gate.unlinked", link->gateId, "",
                        "by the gate");
      }
      store->gates.erase(gate);
    }
    // The removal is saved at once, before the gate is told it is unlinked.
    markDirty(true);
    sendUnlinked(conn);
  } else {
    Log(LogLevel::Debug, "gate %s: unknown control '%s' ignored", link->gateId.c_str(),
        LogSafe(type).c_str());
  }
}

// Sends "unlinked" and then puts the connection into draining.
void Hub::sendUnlinked(Conn* conn) {
  sendControl(conn, Message("unlinked"));
  // Whatever the gate sends from here on is dropped, and the Conn closes
  // as soon as the reply is out.
  drain(conn);
}

// Returns false when the gate has no live link or when the message is too large, and true once the
// text is queued. wake() makes the poll loop run a pass, so the new output is picked up by the
// interest sync instead of waiting for the poll timeout.
bool Hub::sendToGate(const std::string& gateId, const kx::json::Value& message) {
  Conn* conn = liveLink(gateId);
  if (!conn) return false;
  std::string text = message.dump();
  // A message that cannot be sealed would cost the gate its link.
  if (!ControlFits(text.size())) {
    Log(LogLevel::Warn, "gate %s: control message of %zu bytes not sent: too large",
        gateId.c_str(), text.size());
    return false;
  }
  sendControlText(conn, text);
  flushIfOpen(conn);
  wake();
  return true;
}

// Returns false for an unknown gate id. Otherwise the gate is removed from the store at once and
// the event is logged through the change. Telling the gate is deferred to the change's afterSave
// callback, and there only a link that is not closed is told.
bool Hub::unlinkGate(const std::string& gateId, const std::string& actor, StoreChange& change) {
  auto gate = store->gates.find(gateId);
  if (gate == store->gates.end()) return false;
  if (!gate->second.orgId.empty()) {
    change.logEvent(gate->second.orgId, actor, "gate.unlinked", gateId, "", "");
  }
  store->gates.erase(gate);
  dirty = true;
  // The gate forgets its secret when told: only a saved unlink may tell it.
  change.afterSave([this, gateId, actor] {
    auto entry = links.find(gateId);
    if (entry != links.end() && !entry->second->closed) {
      Conn* conn = entry->second;
      sendUnlinked(conn);
      flushIfOpen(conn);
    }
    Log(LogLevel::Info, "gate %s unlinked by %s", gateId.c_str(), actor.c_str());
  });
  return true;
}

// Relays are listed unless the gate belongs to an org whose plan limits disallow them. A gate
// without an org, or whose org is not found, gets the full list. The public host is the gate id
// followed by "." and the configured domain suffix.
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
