// A hand-driven stream peer for tests: it holds the session keys, builds
// sealed datagrams byte by byte (any kind, sequence number, connection id or
// record run) and sends them to one real Session over loopback, and opens what
// the session sends back. Tests of replays, tampering, malformed records and
// peer moves use it to say exactly what goes on the wire.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stream/record/aead_channel.h"
#include "stream/net/endpoint.h"
#include "stream/record/header.h"
#include "stream/reliable/records.h"
#include "stream/session/session.h"
#include "stream/net/udp_socket.h"

namespace kx::stream::test {

// Two different direction keys, fixed so failures reproduce.
SessionConfig KeyedConfig(Role role, uint32_t connId);

// ::ffff:127.0.0.1 on `port`.
Endpoint Loopback(uint16_t port);

// Starts `session` on a port found free by binding port 0 first, retrying
// when another test takes it in between. Returns the port, 0 on failure
// (with the error in `error`).
uint16_t StartOnFreePort(Session& session, SessionConfig config, Session::Callbacks callbacks,
                         std::string& error);

// One record: type, LEB128 body length, body.
std::vector<uint8_t> Record(uint8_t type, const std::vector<uint8_t>& body);
// Concatenation of records.
std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> records);

std::vector<uint8_t> HelloBody(uint8_t role, uint32_t connId, uint64_t time, uint32_t version = 1);
std::vector<uint8_t> PingBody(uint32_t counter, uint64_t time);
std::vector<uint8_t> UnreliableBody(uint32_t a, uint64_t b, uint8_t kind,
                                    const std::vector<uint8_t>& payload);
// Record 7 body: channel, sequence number, flag byte, message bytes.
std::vector<uint8_t> FragmentRecordBody(uint8_t channel, uint32_t seq, uint8_t flag,
                                  const std::vector<uint8_t>& bytes);

class RawPeer {
 public:
  struct Datagram {
    RecordHeader header;
    std::vector<uint8_t> records;  // opened
    Endpoint source;
  };

  // Opens a socket on port 0 and keys the peer as `role` of a session with
  // `sessionConfig`'s keys and connection id. False with the error text.
  bool open(const SessionConfig& sessionConfig, Role role, std::string& error);
  uint16_t port() const { return socket_.boundPort(); }
  Endpoint endpoint() const { return Loopback(port()); }

  // Seals `records` with an explicit header; nothing is sent.
  std::vector<uint8_t> seal(uint8_t kind, uint32_t connId, uint64_t seq,
                            const std::vector<uint8_t>& records);
  // Seals with the session's connection id and the next sequence number
  // (from 1) and sends it to `to`. Returns the sequence number used.
  uint64_t send(uint8_t kind, const std::vector<uint8_t>& records, const Endpoint& to);
  bool sendRaw(const std::vector<uint8_t>& datagram, const Endpoint& to);
  // A Hello in a handshake datagram, the way a peer session starts.
  uint64_t sendHello(const Endpoint& to, uint64_t time = 1);

  // The next datagram that opens, waiting at most `timeoutMs`; datagrams
  // that do not open are skipped. False on time-out.
  bool receive(Datagram& out, int timeoutMs);
  // Receives until a datagram holds a record of `type`; its body goes to
  // `body`. False on time-out.
  bool receiveRecord(uint8_t type, std::vector<uint8_t>& body, int timeoutMs,
                     Datagram* whole = nullptr);

  uint64_t nextSeq() const { return nextSeq_; }
  void setNextSeq(uint64_t seq) { nextSeq_ = seq; }

 private:
  UdpSocket socket_;
  AeadChannel sealer_;
  AeadChannel opener_;
  uint32_t connId_ = 0;
  Role role_ = Role::Host;
  uint64_t nextSeq_ = 1;
};

}  // namespace kx::stream::test
