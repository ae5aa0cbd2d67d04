// What a new connection's first bytes make of it, and the routing of a TLS
// connection onto a stream of the named gate's live link.

#include <utility>

#include "base/log.h"
#include "cloud/hub/hub.h"
#include "cloud/link/first_bytes.h"

namespace kx::cloud {

void Hub::classify(Conn* conn) {
  FirstBytes first = ClassifyFirstBytes(conn->in.data(), conn->in.size());
  switch (first.verdict) {
    case FirstBytesVerdict::NeedMore:
      // The read limit and the classification time limit bound the wait.
      break;
    case FirstBytesVerdict::TlsName:
      routeTls(conn, first.serverName);
      break;
    case FirstBytesVerdict::TlsNoName:
      ++counters.tlsRefused;
      closeConn(conn, "TLS without a usable SNI");
      break;
    case FirstBytesVerdict::Link:
      onClientHello(conn);
      break;
    case FirstBytesVerdict::Junk:
      ++counters.junk;
      closeConn(conn, "not TLS and not JVX1");
      break;
  }
}

Hub::Conn* Hub::liveLink(const std::string& gateId) {
  auto it = links.find(gateId);
  if (it == links.end()) return nullptr;
  Conn* conn = it->second;
  // A link being closed (unlinked, replaced) takes no new work.
  if (conn->closed || conn->draining || !conn->link || !conn->link->hello) return nullptr;
  return conn;
}

void Hub::routeTls(Conn* conn, const std::string& name) {
  std::string gateId = GateIdFromSni(name, config.domainSuffix);
  if (gateId.empty()) {
    ++counters.tlsRefused;
    Log(LogLevel::Info, "https from %s: SNI '%s' is not under %s", conn->peer.c_str(),
        LogSafe(name).c_str(), config.domainSuffix.c_str());
    closeConn(conn, "foreign SNI");
    return;
  }
  Conn* link = liveLink(gateId);
  if (!link) {
    ++counters.tlsRefused;
    Log(LogLevel::Info, "https from %s: gate %s is not linked now", conn->peer.c_str(),
        gateId.c_str());
    closeConn(conn, "gate offline");
    return;
  }
  Stream* stream =
      openStream(conn, link, StreamKind::Https, std::vector<uint8_t>(name.begin(), name.end()));
  if (!stream) {
    ++counters.tlsRefused;
    closeConn(conn, "gate has too many streams");
    return;
  }
  setKind(conn, ConnKind::Https);
  ++counters.tlsRouted;
  ++counters.streams;
  Log(LogLevel::Info, "https from %s -> gate %s, stream %u", conn->peer.c_str(), gateId.c_str(),
      unsigned(stream->id));
  // The ClientHello and anything behind it go to the gate exactly as sent.
  stream->toGate = std::move(conn->in);
  stream->toGateOff = 0;
  conn->in.clear();
  pumpStream(stream);
}

}  // namespace kx::cloud
