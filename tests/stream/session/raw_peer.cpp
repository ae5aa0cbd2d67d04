/*
 * Builds the byte-level pieces that session tests put on the wire, and drives a RawPeer against
 * one real Session. The config, endpoint and free-port helpers set up the session. The body
 * builders, Record and Join assemble plaintext record runs, and RawPeer::send seals such a run
 * under a header with the peer's own next sequence number. receive and receiveRecord open replies
 * with the opposite direction key. open must succeed first, since it sets the keys, the connection
 * id and the socket.
 */
#include "stream/session/raw_peer.h"

#include <chrono>

#include "stream/session/record_walk.h"
#include "stream/codec/wire.h"

namespace kx::stream::test {

namespace {

constexpr int kPortAttempts = 20;

// Runs `write` against a 2048-byte scratch buffer and trims the result to the length the writer
// reports, so each builder returns exactly its encoded bytes.
std::vector<uint8_t> Bytes(const std::function<void(Writer&)>& write) {
  std::vector<uint8_t> out(2048);
  Writer w(out.data(), out.size());
  write(w);
  out.resize(w.length());
  return out;
}

}  // namespace

SessionConfig KeyedConfig(Role role, uint32_t connId) {
  SessionConfig config;
  config.role = role;
  config.connId = connId;
  // Each key gets its own fixed bytes, 1, 2, 3... one way and 0xA0, 0xA1... the other, so the two
  // directions always differ and every run uses the same keys.
  for (size_t i = 0; i < config.hostToViewer.size(); ++i) {
    config.hostToViewer[i] = static_cast<uint8_t>(i + 1);
    config.viewerToHost[i] = static_cast<uint8_t>(0xA0 + i);
  }
  return config;
}

Endpoint Loopback(uint16_t port) {
  Endpoint e;
  ParseEndpoint("127.0.0.1", port, e);
  return e;
}

uint16_t StartOnFreePort(Session& session, SessionConfig config, Session::Callbacks callbacks,
                         std::string& error) {
  // Binding port 0 lets the kernel pick a free port, and the probe closes so the session can bind
  // it; another process may take the port in that gap, which is what the retry covers.
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    UdpSocket probe;
    if (!probe.open(0, error)) return 0;
    uint16_t port = probe.boundPort();
    probe.close();
    config.localPort = port;
    if (session.start(config, callbacks, error)) return port;
    // rfind at position 0 is a prefix test: only an error that begins with bind( is retried, and
    // any other start failure returns 0 at once.
    if (error.rfind("bind(", 0) != 0) return 0;  // not a port collision
  }
  return 0;
}

std::vector<uint8_t> Record(uint8_t type, const std::vector<uint8_t>& body) {
  return Bytes([&](Writer& w) {
    w.putU8(type);
    w.putLeb128(body.size());
    w.putBytes(body.data(), body.size());
  });
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> records) {
  std::vector<uint8_t> out;
  for (const auto& r : records) out.insert(out.end(), r.begin(), r.end());
  return out;
}

std::vector<uint8_t> HelloBody(uint8_t role, uint32_t connId, uint64_t time, uint32_t version) {
  return Bytes([&](Writer& w) {
    w.putU32(version);
    w.putU8(role);
    w.putU32(connId);
    w.putU64(time);
  });
}

std::vector<uint8_t> PingBody(uint32_t counter, uint64_t time) {
  return Bytes([&](Writer& w) {
    w.putU32(counter);
    w.putU64(time);
  });
}

std::vector<uint8_t> UnreliableBody(uint32_t a, uint64_t b, uint8_t kind,
                                    const std::vector<uint8_t>& payload) {
  return Bytes([&](Writer& w) {
    w.putU32(a);
    w.putU64(b);
    w.putU8(kind);
    w.putBytes(payload.data(), payload.size());
  });
}

std::vector<uint8_t> FragmentRecordBody(uint8_t channel, uint32_t seq, uint8_t flag,
                                  const std::vector<uint8_t>& bytes) {
  return Bytes([&](Writer& w) {
    w.putU8(channel);
    w.putU32(seq);
    w.putU8(flag);
    w.putBytes(bytes.data(), bytes.size());
  });
}

bool RawPeer::open(const SessionConfig& sessionConfig, Role role, std::string& error) {
  connId_ = sessionConfig.connId;
  role_ = role;
  bool host = role == Role::Host;
  const auto& sealKey = host ? sessionConfig.hostToViewer : sessionConfig.viewerToHost;
  // A host seals with hostToViewer and opens with viewerToHost, and a viewer does the reverse, so
  // the peer opens only what the other role seals.
  const auto& openKey = host ? sessionConfig.viewerToHost : sessionConfig.hostToViewer;
  return sealer_.init(sealKey.data(), error) && opener_.init(openKey.data(), error) &&
         socket_.open(0, error);
}

std::vector<uint8_t> RawPeer::seal(uint8_t kind, uint32_t connId, uint64_t seq,
                                   const std::vector<uint8_t>& records) {
  // Room for the header, the records and the rest of kRecordOverhead; seal returns the sealed
  // length, which then trims the vector.
  std::vector<uint8_t> out(records.size() + kRecordOverhead);
  WriteRecordHeader(out.data(), RecordHeader{kind, connId, seq});
  std::copy(records.begin(), records.end(), out.begin() + kRecordHeaderSize);
  out.resize(sealer_.seal(out.data(), records.size(), out.size()));
  return out;
}

uint64_t RawPeer::send(uint8_t kind, const std::vector<uint8_t>& records, const Endpoint& to) {
  uint64_t seq = nextSeq_++;
  sendRaw(seal(kind, connId_, seq, records), to);
  return seq;
}

bool RawPeer::sendRaw(const std::vector<uint8_t>& datagram, const Endpoint& to) {
  return socket_.sendTo(to, datagram.data(), datagram.size());
}

uint64_t RawPeer::sendHello(const Endpoint& to, uint64_t time) {
  return send(kHandshakeKind,
              Record(kRecordHello, HelloBody(static_cast<uint8_t>(role_), connId_, time)), to);
}

bool RawPeer::receive(Datagram& out, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<uint8_t> buffer(kDatagramBufferSize);
  while (std::chrono::steady_clock::now() < deadline) {
    Endpoint source;
    // Polls in 20 ms slices so the deadline is rechecked; a time-out or error gives got <= 0 and
    // the loop goes on, so the call can overrun timeoutMs by up to one slice.
    int got = socket_.recvFrom(buffer.data(), buffer.size(), source, 20);
    if (got <= 0) continue;
    RecordHeader header;
    // The header is parsed from the sealed bytes first; datagrams without a valid header, or that
    // fail to open, are dropped and the wait continues.
    if (!ParseRecordHeader(buffer.data(), got, header)) continue;
    uint8_t* plain = nullptr;
    ptrdiff_t n = opener_.open(buffer.data(), got, &plain);
    if (n < 0) continue;
    out.header = header;
    out.records.assign(plain, plain + n);
    out.source = source;
    return true;
  }
  return false;
}

bool RawPeer::receiveRecord(uint8_t type, std::vector<uint8_t>& body, int timeoutMs,
                            Datagram* whole) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  Datagram d;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remaining time is recomputed in whole milliseconds before each datagram, so a datagram
    // that lacks the record uses up part of the budget and is discarded.
    if (left.count() <= 0 || !receive(d, static_cast<int>(left.count()))) return false;
    bool found = false;
    WalkRecords(d.records.data(), d.records.size(),
                [&](uint8_t t, const uint8_t* b, size_t len) {
                  // Keeps only the first record of `type` in a datagram; later records of the same
                  // type are passed over.
                  if (t != type || found) return true;
                  body.assign(b, b + len);
                  found = true;
                  return true;
                });
    if (found) {
      if (whole) *whole = d;
      return true;
    }
  }
}

}  // namespace kx::stream::test
