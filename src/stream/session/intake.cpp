// Intake of received datagrams: header, replay window, opening, peer
// address, counters, and the walk over the records.
#include "base/log.h"
#include "stream/session/record_walk.h"
#include "stream/session/session.h"
#include "stream/codec/wire.h"

namespace kx::stream {

namespace {

constexpr size_t kUnreliableHeadSize = 13;

}  // namespace

void Session::onDatagram(uint8_t* data, size_t len, const Endpoint& source, int64_t now) {
  if (len > 0 && onRelayAnswer(data, len, source, now)) return;
  RecordHeader header;
  // Cheap checks first: nothing is decrypted for a foreign connection id or
  // a replayed sequence number.
  if (!ParseRecordHeader(data, len, header) || header.connectionId != config_.connId ||
      !replay_.check(header.sequence)) {
    return;
  }
  uint8_t* plain = nullptr;
  ptrdiff_t plainLength = opener_.open(data, len, &plain);
  if (plainLength < 0) {
    std::lock_guard<std::mutex> lock(statsMutex_);
    stats_.decryptFailures += 1;
    return;
  }
  // The window moves only for authenticated datagrams, so forgeries cannot
  // push it forward.
  uint64_t highestBefore = highestReceived_;
  replay_.update(header.sequence);
  if (header.sequence > highestReceived_) highestReceived_ = header.sequence;
  lastReceiveUs_ = now;

  bool pathChanged = false;
  bool firstPeer = false;
  {
    std::lock_guard<std::mutex> lock(peerMutex_);
    if (!peerKnown_) {
      peer_ = source;
      peerKnown_ = true;
      pathChanged = true;
      firstPeer = true;
    } else if (!(source == peer_) && header.sequence > highestBefore) {
      // Only a newer datagram moves the peer: a late one from the old
      // address must not move it back.
      Log(LogLevel::Info, "stream session %08X: peer moved %s -> %s", config_.connId,
          peer_.toString().c_str(), source.toString().c_str());
      peer_ = source;
      pathChanged = true;
    }
  }
  if (firstPeer) {
    // What was queued before the peer was known may leave now.
    std::lock_guard<std::mutex> lock(queueMutex_);
    queueCv_.notify_one();
  }
  if (pathChanged) onPathChange(source, now);
  {
    std::lock_guard<std::mutex> lock(statsMutex_);
    stats_.datagramsReceived += 1;
    stats_.bytesReceived += len;
    // Formatted only when the source changes: every datagram would be dear.
    if (!(source == statsSource_)) {
      statsSource_ = source;
      stats_.peerAddress = source.toString();
    }
    stats_.viaRelay = viaRelay_;
    stats_.relayName = relayName_;
    stats_.relayRttUs = relayRttUs_;
  }
  if (config_.role != Role::Host) noteReceivedSequence(header.sequence);
  handleRecords(plain, static_cast<size_t>(plainLength), source, now,
                header.kind == kHandshakeKind);
}

void Session::onPathChange(const Endpoint& source, int64_t now) {
  const RelayState* relay = findRelay(source);
  viaRelay_ = relay != nullptr;
  relayName_ = relay != nullptr ? relay->name : std::string();
  relayRttUs_ = 0;
  if (relay != nullptr) {
    relayRttUs_ = relay->rttUs > 0 ? relay->rttUs : 0;
    Log(LogLevel::Info, "stream session %08X: path goes through relay %s (%s, probe rtt %.1f ms)",
        config_.connId, relay->name.c_str(), source.toString().c_str(), relayRttUs_ / 1000.0);
  }
  datagramSize_ = kMinDatagramSize;
  resetMtuProbing(now);
}

void Session::handleRecords(const uint8_t* records, size_t len, const Endpoint& source,
                            int64_t now, bool handshake) {
  Answered answered;
  WalkEnd end = WalkRecords(records, len, [&](uint8_t type, const uint8_t* body, size_t bodyLen) {
    // A handshake datagram carries nothing but Hello and HelloAck.
    if (handshake && type != kRecordHello && type != kRecordHelloAck) return true;
    return handleRecord(type, body, bodyLen, source, now, answered);
  });
  // A walk that ended Malformed or Stopped (Close) drops the frames that
  // this datagram's shards completed.
  deliverWalkFrames(end == WalkEnd::Done);
}

bool Session::handleRecord(uint8_t type, const uint8_t* body, size_t len, const Endpoint& source,
                           int64_t now, Answered& answered) {
  bool host = config_.role == Role::Host;
  switch (type) {
    case kRecordHello:
    case kRecordHelloAck:
      onHello(type, body, len, source, now, answered);
      break;
    case kRecordPing: {
      if (len < kPingBodySize || answered.pong) break;
      Reader reader(body, len);
      uint32_t counter = reader.getU32();
      uint64_t sent = reader.getU64();
      answered.pong = true;
      sendRecords(
          [&](Writer& w) {
            w.putU8(kRecordPong);
            w.putLeb128(kPingBodySize);
            w.putU32(counter);
            w.putU64(sent);
          },
          kDataKind);
      break;
    }
    case kRecordPong: {
      if (len < kPingBodySize) break;
      Reader reader(body, len);
      reader.getU32();  // the counter is not compared
      int64_t echoed = static_cast<int64_t>(reader.getU64());
      if (echoed >= 1 && echoed <= now) {
        std::lock_guard<std::mutex> lock(reliableMutex_);
        datagramRtt_.addSample(now - echoed);
      }
      break;
    }
    case kRecordShard:
      if (!host) onShardRecord(body, len, now);
      break;
    case kRecordUnreliable: {
      if (len < kUnreliableHeadSize) break;
      Reader reader(body, len);
      uint32_t a = reader.getU32();
      uint64_t b = reader.getU64();
      uint8_t kind = reader.getU8();
      if (callbacks_.onUnreliable) {
        callbacks_.onUnreliable(a, b, kind, body + kUnreliableHeadSize, len - kUnreliableHeadSize);
      }
      break;
    }
    case kRecordFragment: onFragmentRecord(body, len); break;
    case kRecordAck: onAckRecord(body, len, now); break;
    case kRecordSelectiveAck: onSelectiveAckRecord(body, len, now); break;
    case kRecordFeedback:
      if (host) onFeedbackRecord(body, len, now);
      break;
    case kRecordNack:
      if (host) onNackRecord(body, len, now);
      break;
    case kRecordClose:
      // The reason byte is not read; records after a Close have no effect.
      closeFromInside("closed by peer");
      return false;
    case kRecordMtuProbe:
    case kRecordMtuProbeAck:
      onMtuRecord(type, body, len, now, answered);
      break;
    default:
      break;  // 0, 12 and 16 and above are skipped
  }
  return true;
}

void Session::onHello(uint8_t type, const uint8_t* body, size_t len, const Endpoint& source,
                      int64_t now, Answered& answered) {
  if (len < kHelloBodySize) return;
  Reader reader(body, len);
  uint32_t version = reader.getU32();
  uint8_t role = reader.getU8();
  uint32_t connId = reader.getU32();
  uint64_t time = reader.getU64();
  uint8_t ownRole = static_cast<uint8_t>(config_.role);
  if (version != kHelloVersion || role == ownRole || connId != config_.connId) return;
  if (type == kRecordHello) {
    if (!answered.helloAck) {
      answered.helloAck = true;
      OutDatagram d;
      writeHelloDatagram(d, kRecordHelloAck, time);
      sealAndSend(d, source);
    }
  } else {
    int64_t echoed = static_cast<int64_t>(time);
    if (echoed > 0 && echoed <= now) {
      std::lock_guard<std::mutex> lock(reliableMutex_);
      datagramRtt_.addSample(now - echoed);
    }
  }
  if (state_.load() == SessionState::Connecting) {
    setState(SessionState::Connected, "handshake with " + source.toString());
    flushReliable(now);
  }
}

}  // namespace kx::stream
