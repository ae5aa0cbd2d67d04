// Requests on the administrative control socket (one JSON line in, one
// JSON line out, then the connection closes), the same commands in-process,
// and the link status the cabinet shows for one gate.

#include "base/log.h"
#include "base/text.h"
#include "cloud/hub/change.h"
#include "cloud/hub/hub.h"
#include "cloud/state/store.h"

namespace kx::cloud {

namespace {

using kx::json::Value;

Value ErrorReply(const std::string& code) {
  Value reply;
  reply.set("ok", false);
  reply.set("error", code);
  return reply;
}

Value OkReply() {
  Value reply;
  reply.set("ok", true);
  return reply;
}

// A failed save is reported as such, and the change undone: a code the
// store never wrote, or an unlinked gate still on disk, would come back
// after a restart.
Value SaveFailedReply(const std::string& err) { return ErrorReply("state not saved: " + err); }

}  // namespace

// Parses one control line: a parse failure or a non-object gets bad_request, and anything else
// goes to adminCommand, with the reply written back as one JSON line.
void Hub::onControlLine(Conn* conn, const std::string& line) {
  Value request;
  Value reply;
  if (!kx::json::Parse(line, request) || request.type != Value::Type::Object) {
    reply = ErrorReply("bad_request");
  } else {
    reply = adminCommand(request);
  }
  std::string text = reply.dump();
  text += "\n";
  conn->out.insert(conn->out.end(), text.begin(), text.end());
  // Marking the Conn draining before flush makes flush close it once the reply is fully sent; a
  // partial send leaves the rest for a later writable pass.
  drain(conn);
  flush(conn);
}

// In-process entry: the same dispatch as the control socket, run under Hub::lock.
Value Hub::command(const Value& request) {
  std::lock_guard<std::mutex> guard(lock);
  return adminCommand(request);
}

// Dispatches on the cmd field: code and unlink change the store, status and gates build replies
// from current state, and any other cmd gets unknown_command.
Value Hub::adminCommand(const Value& request) {
  const std::string cmd = request.get("cmd").asString();
  if (cmd == "status") return statusReply();
  if (cmd == "gates") return gatesReply();
  if (cmd == "code") return codeReply(request);
  if (cmd == "unlink") return unlinkReply(request);
  return ErrorReply("unknown_command");
}

Value Hub::statusReply() {
  // Wall-clock seconds for ticket expiry, monotonic milliseconds for measuring link silence
  // against lastRecvMs.
  const int64_t nowS = NowUnix();
  const int64_t nowMs = MonotonicMs();
  Value reply = OkReply();
  reply.set("hub", config.hub);
  reply.set("port", boundPort);
  reply.set("domainSuffix", config.domainSuffix);

  Value linkList(Value::Type::Array);
  size_t streams = 0;
  for (const auto& [gateId, conn] : links) {
    // Closed Conns and Conns without a Link are skipped, so links lists only live links and the
    // streams total counts only theirs.
    if (conn->closed || !conn->link) continue;
    const Link& l = *conn->link;
    Value entry;
    entry.set("gateId", gateId);
    entry.set("machine", l.machine);
    entry.set("platform", l.platform);
    entry.set("version", l.version);
    entry.set("peer", conn->peer);
    entry.set("since", l.since);
    entry.set("hello", l.hello);
    entry.set("streams", l.streams.size());
    entry.set("silentMs", nowMs - l.lastRecvMs);
    linkList.push(std::move(entry));
    streams += l.streams.size();
  }
  reply.set("links", std::move(linkList));

  Value ticketList(Value::Type::Array);
  for (const auto& [id, ticket] : tickets) {
    // The timer pass removes expired tickets within a second; until then
    // they are no longer live.
    if (ticket.expiresAt <= nowS) continue;
    Value entry;
    entry.set("id", id);
    entry.set("gateId", ticket.gateId);
    // Seconds left, e.g. expiresAt 1060 at nowS 1000 gives 60; always positive here.
    entry.set("expiresIn", ticket.expiresAt - nowS);
    entry.set("uses", ticket.uses);
    ticketList.push(std::move(entry));
  }
  reply.set("tickets", std::move(ticketList));
  reply.set("streams", streams);
  reply.set("connections", conns.size());
  reply.set("gates", store->gates.size());
  reply.set("codes", store->codes.size());

  const HubCounters& c = counters;
  Value k;
  k.set("accepted", c.accepted);
  k.set("tlsRouted", c.tlsRouted);
  k.set("tlsRefused", c.tlsRefused);
  k.set("handshakesOk", c.handshakesOk);
  k.set("handshakesFailed", c.handshakesFailed);
  k.set("refusedRate", c.refusedRate);
  k.set("junk", c.junk);
  k.set("links", c.links);
  k.set("streams", c.streams);
  k.set("tunnels", c.tunnels);
  k.set("tunnelsRefused", c.tunnelsRefused);
  k.set("claims", c.claims);
  k.set("claimsFailed", c.claimsFailed);
  k.set("bytesToGates", c.bytesToGates);
  k.set("bytesFromGates", c.bytesFromGates);
  reply.set("counters", std::move(k));
  return reply;
}

Value Hub::gatesReply() {
  Value list(Value::Type::Array);
  for (const auto& [id, g] : store->gates) {
    // A gate with no live link reports connected false and an empty peer.
    Conn* live = liveLink(id);
    Value entry;
    entry.set("id", g.id);
    entry.set("machine", g.machine);
    entry.set("platform", g.platform);
    entry.set("version", g.version);
    entry.set("label", g.label);
    entry.set("linkedAt", g.linkedAt);
    entry.set("lastSeen", g.lastSeen);
    entry.set("orgId", g.orgId);
    entry.set("thumbprint", g.thumbprint);
    entry.set("manifestVersion", g.manifestVersion);
    entry.set("manifestAckedVersion", g.manifestAckedVersion);
    entry.set("connected", live != nullptr);
    entry.set("peer", live ? live->peer : std::string());
    // Public host name: the lowercased id, a dot and the configured suffix.
    entry.set("publicHost", ToLower(id) + "." + config.domainSuffix);
    list.push(std::move(entry));
  }
  Value reply = OkReply();
  reply.set("gates", std::move(list));
  return reply;
}

Value Hub::codeReply(const Value& request) {
  const std::string label = request.get("label").asString();
  const std::string orgId = request.get("orgId").asString();
  // An empty orgId mints a code tied to no organisation; a non-empty one must name a known one,
  // else unknown_org and nothing is minted.
  if (!orgId.empty() && !store->findOrg(orgId)) return ErrorReply("unknown_org");
  // A code nobody is shown must not stay claimable: an unsaved mint is
  // undone.
  StoreChange change(*this);
  const LinkCode code = store->mintCode(label, NowUnix(), orgId);
  std::string err;
  // On a failed save the change puts the codes back, so the minted code never becomes claimable.
  if (!change.commit(err)) return SaveFailedReply(err);
  // Only the label is logged, through LogSafe; the code itself goes out only in the reply.
  Log(LogLevel::Info, "link code minted (%s), valid %d s", LogSafe(code.label).c_str(),
      int(kLinkCodeLifetime));
  Value reply = OkReply();
  reply.set("code", code.code);
  reply.set("label", code.label);
  reply.set("expiresAt", code.expiresAt);
  reply.set("orgId", code.orgId);
  return reply;
}

Value Hub::unlinkReply(const Value& request) {
  // The id is lowercased first, and wasConnected is read before the unlink so the reply tells
  // whether a live link existed when the command arrived.
  const std::string gateId = ToLower(request.get("gateId").asString());
  const bool wasConnected = liveLink(gateId) != nullptr;
  StoreChange change(*this);
  // A gate unlinkGate does not know is reported as unknown_gate without a commit.
  if (!unlinkGate(gateId, "operator", change)) return ErrorReply("unknown_gate");
  std::string err;
  if (!change.commit(err)) return SaveFailedReply(err);
  Value reply = OkReply();
  reply.set("wasConnected", wasConnected);
  return reply;
}

Value Hub::gateLinkJson(const std::string& gateId) {
  Value status;
  Conn* conn = liveLink(gateId);
  // Without a live link only connected false and an empty streams array are returned.
  status.set("connected", conn != nullptr);
  Value streams(Value::Type::Array);
  if (conn) {
    const Link& l = *conn->link;
    status.set("peer", conn->peer);
    status.set("since", l.since);
    status.set("thumbprint", l.thumbprint);
    status.set("manifestSent", l.manifestSent);
    const int64_t nowS = NowUnix();
    const int64_t nowMs = MonotonicMs();
    for (const auto& [id, s] : l.streams) {
      Value entry;
      entry.set("id", id);
      // Any kind other than Rdp is reported as https.
      entry.set("kind", s->kind == StreamKind::Rdp ? "rdp" : "https");
      // A stream whose client has ended while its last bytes still wait for the gate has no client
      // and shows an empty clientIp.
      entry.set("clientIp", s->client ? s->client->ip : std::string());
      // Converts the monotonic open time to wall-clock seconds: nowS 5000, nowMs 90000 and
      // openedMs 30000 give 60 s open, so since is 4940; the division truncates to whole seconds.
      entry.set("since", nowS - (nowMs - s->openedMs) / 1000);
      streams.push(std::move(entry));
    }
  }
  status.set("streams", std::move(streams));
  return status;
}

}  // namespace kx::cloud
