// The hub's side of the link-protocol handshake: ClientHello checks, the
// failure rate limit, the secret of each kind, the ClientFinish, and the
// bookkeeping of gate links (up, replaced, lost) and ticket tunnels.

#include <algorithm>
#include <string_view>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/text.h"
#include "cloud/hub/hub.h"
#include "cloud/state/link_code.h"
#include "cloud/state/store.h"

namespace kx::cloud {

namespace {

// Link secrets are stored as hex in the store and must decode to exactly this many bytes.
constexpr size_t kLinkSecretBytes = 32;
// 8 or more failures inside the window refuse further handshakes.
constexpr size_t kMaxFailures = 7;
// Each failure queue keeps only its newest times.
constexpr size_t kFailureHistory = 16;

// Wipes a key copy however the scope is left.
struct WipeOnExit {
  // The destructor wipes the referenced vector, so the key is cleared on every return from the
  // enclosing function.
  std::vector<uint8_t>& bytes;
  ~WipeOnExit() { SecureClear(bytes); }
};

// The failure records a handshake counts against. Gate links and tickets are
// proved with 256-bit secrets that cannot be guessed, so their ids are only
// limited per address: a stranger who knows a gate's public name must not be
// able to lock the gate out. Link-code ids guard short codes and stay
// limited from every address.
std::vector<std::string> FailureKeys(const std::string& ip, const std::string& idHex,
                                     uint8_t kind) {
  // The per-address key "a:"+ip is used for every kind. The per-id key "i:"+id is added only for
  // Claim handshakes.
  std::vector<std::string> keys = {"a:" + ip};
  if (kind == uint8_t(HandshakeKind::Claim)) keys.push_back("i:" + idHex);
  return keys;
}

// Unknown covers both a missing id and an expired ticket.
enum class TicketCheck { Unknown, UsedUp, Usable };

// Whether the ticket may open one more tunnel: Unknown when no ticket has the
// id or it expired, UsedUp once it opened kMaxTicketUses. `ticket` points at
// it unless Unknown.
TicketCheck UsableTicket(std::map<std::string, Hub::Ticket>& tickets, const std::string& idHex,
                         Hub::Ticket*& ticket) {
  auto it = tickets.find(idHex);
  // A ticket counts as expired from the second equal to expiresAt.
  if (it == tickets.end() || NowUnix() >= it->second.expiresAt) return TicketCheck::Unknown;
  ticket = &it->second;
  return ticket->uses >= kMaxTicketUses ? TicketCheck::UsedUp : TicketCheck::Usable;
}

}  // namespace

// The steps are: peek the ClientHello, check the failure limits, look up the secret for its kind,
// and run the handshake step. On success the hello bytes are consumed, the ServerHello is queued,
// and the connection becomes Handshaking. A ClientFinish already in the buffer is handled in the
// same call.
void Hub::onClientHello(Conn* conn) {
  HandshakeKind kind;
  std::array<uint8_t, kHandshakeIdSize> idBytes;
  if (!PeekClientHello(conn->in.data(), conn->in.size(), kind, idBytes)) {
    ++counters.junk;
    closeConn(conn, "malformed ClientHello");
    return;
  }
  const uint8_t kindByte = uint8_t(kind);
  const std::vector<uint8_t> id(idBytes.begin(), idBytes.end());
  const std::string idHex = HexEncode(id, false);
  // Failure windows use monotonic milliseconds, so changes to the wall clock do not shift them.
  const int64_t now = MonotonicMs();

  // The limit is checked before any secret is looked up, and a refusal here is not itself recorded
  // as a failure.
  if (rateLimited(conn->ip, idHex, kindByte, now)) {
    ++counters.refusedRate;
    Log(LogLevel::Warn, "handshake from %s for %s refused: too many failures", conn->peer.c_str(),
        idHex.c_str());
    closeConn(conn, "rate limited");
    return;
  }

  std::vector<uint8_t> key;
  WipeOnExit wipe{key};
  std::string why;
  if (!handshakeKey(kindByte, id, idHex, key, why)) {
    ++counters.handshakesFailed;
    // Only a failed key lookup, here, and a bad client MAC in onClientFinish add failure records.
    noteFailure(conn->ip, idHex, kindByte, now);
    Log(LogLevel::Warn, "handshake kind %u from %s for %s: %s", unsigned(kindByte),
        conn->peer.c_str(), idHex.c_str(), why.c_str());
    closeConn(conn, why.c_str());
    return;
  }

  std::vector<uint8_t> serverHello;
  std::string err;
  bool ok = conn->handshake.onClientHello(conn->in.data(), key, serverHello, err);
  // Cleared as soon as the handshake step has used it; WipeOnExit still covers the early returns.
  SecureClear(key);
  if (!ok) {
    closeConn(conn, err.c_str());
    return;
  }
  conn->handshakeKind = kindByte;
  conn->handshakeId = id;
  // Exactly kClientHelloSize bytes are consumed. Any bytes after them stay for the ClientFinish.
  conn->in.erase(conn->in.begin(), conn->in.begin() + kClientHelloSize);
  conn->out.insert(conn->out.end(), serverHello.begin(), serverHello.end());
  setKind(conn, ConnKind::Handshaking);
  flushIfOpen(conn);
  // Handles a client that sent its ClientFinish together with the hello.
  if (!conn->closed && conn->in.size() >= kClientFinishSize) onClientFinish(conn);
}

// Old times are pruned from each queue before counting. A key is refused once more than
// kMaxFailures times remain inside failureWindowMs: with 8 failures in the window, 8 > 7 refuses.
bool Hub::rateLimited(const std::string& ip, const std::string& idHex, uint8_t kind, int64_t now) {
  for (const std::string& key : FailureKeys(ip, idHex, kind)) {
    auto it = failures.find(key);
    if (it == failures.end()) continue;
    std::deque<int64_t>& times = it->second;
    while (!times.empty() && now - times.front() > failureWindowMs) times.pop_front();
    if (times.size() > kMaxFailures) return true;
  }
  return false;
}

// Each key keeps at most kFailureHistory times, the oldest being dropped first, which is enough to
// exceed kMaxFailures.
void Hub::noteFailure(const std::string& ip, const std::string& idHex, uint8_t kind, int64_t now) {
  for (const std::string& key : FailureKeys(ip, idHex, kind)) {
    std::deque<int64_t>& times = failures[key];
    times.push_back(now);
    while (times.size() > kFailureHistory) times.pop_front();
  }
}

// Fills key with the shared secret for the kind: the decoded link secret of the gate, a copy of
// the ticket's secret, or the secret derived from an unexpired link code. On failure, why holds
// the reason that is logged and used to close the connection.
bool Hub::handshakeKey(uint8_t kind, const std::vector<uint8_t>& id, const std::string& idHex,
                       std::vector<uint8_t>& key, std::string& why) {
  switch (HandshakeKind(kind)) {
    case HandshakeKind::Link: {
      auto gate = store->gates.find(idHex);
      if (gate == store->gates.end()) {
        why = "unknown gate";
        return false;
      }
      if (!HexDecode(gate->second.linkSecret, key) || key.size() != kLinkSecretBytes) {
        SecureClear(key);
        why = "malformed link secret in the store";
        return false;
      }
      return true;
    }
    case HandshakeKind::Tunnel: {
      Ticket* ticket = nullptr;
      const TicketCheck check = UsableTicket(tickets, idHex, ticket);
      if (check != TicketCheck::Usable) {
        why = check == TicketCheck::UsedUp ? "ticket used up" : "unknown or expired ticket";
        return false;
      }
      key = ticket->secret;
      return true;
    }
    case HandshakeKind::Claim: {
      const LinkCode* code = store->findCodeById(id, NowUnix());
      if (!code) {
        why = "unknown or expired link code";
        return false;
      }
      key = ClaimSecret(code->code);
      return true;
    }
  }
  // Reached when the kind byte matches none of the enum's cases.
  why = "bad kind";
  return false;
}

void Hub::onClientFinish(Conn* conn) {
  // Until the whole ClientFinish has arrived, nothing happens and the caller waits for more bytes.
  if (conn->in.size() < kClientFinishSize) return;
  const std::string idHex = HexEncode(conn->handshakeId, false);
  HandshakeResult result;
  if (!conn->handshake.verifyFinish(conn->in.data(), result)) {
    ++counters.handshakesFailed;
    noteFailure(conn->ip, idHex, conn->handshakeKind, MonotonicMs());
    Log(LogLevel::Warn, "handshake kind %u from %s for %s: bad client MAC",
        unsigned(conn->handshakeKind), conn->peer.c_str(), idHex.c_str());
    closeConn(conn, "bad client MAC");
    return;
  }
  std::string err;
  bool ok = conn->channel.init(result, true, err);
  // The session keys are wiped whether or not the channel accepted them.
  result.keys.wipe();
  if (!ok) {
    closeConn(conn, err.c_str());
    return;
  }
  ++counters.handshakesOk;
  conn->in.erase(conn->in.begin(), conn->in.begin() + kClientFinishSize);

  switch (HandshakeKind(conn->handshakeKind)) {
    case HandshakeKind::Claim:
      setKind(conn, ConnKind::Claim);
      Log(LogLevel::Info, "claim from %s (code id %s): channel up", conn->peer.c_str(),
          idHex.c_str());
      break;
    case HandshakeKind::Link:
      onLinkUp(conn);
      break;
    case HandshakeKind::Tunnel:
      // The ticket is checked again in openTunnel because it may have expired or been used up
      // since the ClientHello.
      openTunnel(conn);
      break;
  }

  // Records sent together with the ClientFinish are served from this read.
  if (!conn->closed && !conn->in.empty()) {
    // The buffer is moved out and emptied first, so the leftover records are fed through the
    // channel only once, from this local copy.
    std::vector<uint8_t> rest = std::move(conn->in);
    conn->in.clear();
    feedChannel(conn, rest.data(), rest.size());
  }
}

// A ticket that vanished, a used-up ticket, a gate with no live link, or a refused stream each
// close the client and count as a refused tunnel. The stream carries the ticket id as the
// handshake id.
void Hub::openTunnel(Conn* conn) {
  const std::string ticketId = HexEncode(conn->handshakeId, false);
  Ticket* found = nullptr;
  const TicketCheck check = UsableTicket(tickets, ticketId, found);
  if (check == TicketCheck::Unknown) {
    ++counters.tunnelsRefused;
    closeConn(conn, "ticket vanished");
    return;
  }
  Ticket& ticket = *found;
  if (check == TicketCheck::UsedUp) {
    ++counters.tunnelsRefused;
    Log(LogLevel::Warn, "tunnel from %s: ticket %s has been used %d times already",
        conn->peer.c_str(), ticketId.c_str(), int(ticket.uses));
    closeConn(conn, "ticket used up");
    return;
  }
  // The use counts even when the tunnel is refused below.
  const int32_t use = ++ticket.uses;
  const std::string gateId = ticket.gateId;
  Conn* link = liveLink(gateId);
  if (!link) {
    ++counters.tunnelsRefused;
    Log(LogLevel::Warn, "tunnel from %s: gate %s is not linked now", conn->peer.c_str(),
        gateId.c_str());
    closeConn(conn, "gate offline");
    return;
  }
  setKind(conn, ConnKind::Tunnel);
  Stream* stream = openStream(conn, link, StreamKind::Rdp, conn->handshakeId);
  if (!stream) {
    ++counters.tunnelsRefused;
    closeConn(conn, "gate has too many streams");
    return;
  }
  ++counters.tunnels;
  Log(LogLevel::Info, "tunnel from %s -> gate %s, stream %u (ticket %s, use %d of %d)",
      conn->peer.c_str(), gateId.c_str(), unsigned(stream->id), ticketId.c_str(), int(use),
      int(kMaxTicketUses));
}

// A newer link for the same gate closes the older connection, and the map entry then points at the
// new one. The hello fields remain empty until the gate's hello arrives.
void Hub::onLinkUp(Conn* conn) {
  const std::string gateId = HexEncode(conn->handshakeId, false);
  auto it = links.find(gateId);
  if (it != links.end() && it->second != conn) {
    Conn* old = it->second;
    Log(LogLevel::Info, "link for gate %s from %s replaces the one from %s", gateId.c_str(),
        conn->peer.c_str(), old->peer.c_str());
    closeConn(old, "replaced by a new link");
  }
  // Moving to Link releases the connection's slot in the per-address cap for unrouted connections.
  setKind(conn, ConnKind::Link);
  auto link = std::make_unique<Link>();
  link->gateId = gateId;
  // Both link timestamps start at the moment the channel came up.
  link->lastRecvMs = link->lastSeenWrittenMs = MonotonicMs();
  link->since = NowUnix();
  conn->link = std::move(link);
  links[gateId] = conn;
  ++counters.links;
  Log(LogLevel::Info, "link from %s for gate %s: channel up, waiting for hello", conn->peer.c_str(),
      gateId.c_str());
}

void Hub::onLinkLost(Conn* conn) {
  Link* link = conn->link.get();
  if (!link) return;
  auto entry = links.find(link->gateId);
  // A replaced link leaves its successor's entry alone.
  if (entry != links.end() && entry->second == conn) links.erase(entry);

  // Moved out before the loop, so closing clients cannot change the map being walked.
  std::map<uint32_t, Stream*> streams = std::move(link->streams);
  link->streams.clear();
  for (auto& [id, stream] : streams) {
    // The stream no longer points at the dead link.
    stream->link = nullptr;
    Conn* client = stream->client;
    if (!client || client->closed) continue;
    if (client->unsent() == 0) {
      closeConn(client, "gate link lost");
    } else {
      // What the gate already sent still reaches the client.
      drain(client);
    }
  }

  auto gate = store->gates.find(link->gateId);
  if (gate != store->gates.end()) {
    gate->second.lastSeen = NowUnix();
    dirty = true;
    if (link->hello && !gate->second.orgId.empty()) {
      store->logEvent(gate->second.orgId, "gate", "gate.disconnected", link->gateId, "",
                      conn->peer);
    }
  }
}

}  // namespace kx::cloud
