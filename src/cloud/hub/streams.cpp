// Streams over gate links: opening, frames and control messages on a link,
// client bytes to the gate and gate bytes to the client under credit
// windows, window grants, closing, and the dispatch of a link's frames.
//
// Flow control: the gate may have at most kInitialStreamWindow bytes per stream in
// flight that the hub has not granted back, and the hub grants only while
// the client keeps up; the hub sends a stream only what the gate granted and
// stops feeding a link whose output backs up. So every buffer is bounded by
// a peer that does not read.

#include <algorithm>

#include "base/crypto.h"
#include "base/log.h"
#include "base/text.h"
#include "cloud/hub/hub.h"

namespace kx::cloud {

namespace {

// No more Data onto a link whose unsent output exceeds this.
constexpr size_t kLinkBacklogLimit = 2097151;
// No window grant while the client's unsent output exceeds this.
constexpr size_t kClientBacklogLimit = 131071;
// Grants below this are held back while the client still has output.
constexpr uint32_t kMinGrant = 32767;
constexpr uint64_t kMaxSendCredit = 67108864;
// The sent prefix of a stream's waiting bytes is dropped beyond this.
constexpr size_t kWaitingCompactAt = 65536;

constexpr uint8_t kCloseClientEnded = 0;
constexpr uint8_t kCloseOverrun = 2;

}  // namespace

Hub::Stream* Hub::openStream(Conn* client, Conn* link, StreamKind kind,
                             const std::vector<uint8_t>& extra) {
  Link* l = link->link.get();
  if (!l || l->streams.size() >= size_t(std::max(config.maxStreamsPerGate, 1))) return nullptr;
  auto stream = std::make_unique<Stream>();
  stream->id = l->nextStreamId;
  l->nextStreamId += 2;
  stream->kind = kind;
  stream->link = link;
  stream->client = client;
  stream->sendCredit = kInitialStreamWindow;
  stream->recvWindow = kInitialStreamWindow;
  stream->openedMs = MonotonicMs();
  Stream* s = stream.get();
  client->stream = std::move(stream);
  l->streams[s->id] = s;

  OpenRequest open;
  open.kind = kind;
  open.clientAddress = client->ip;
  open.clientPort = client->port;
  open.extra = extra;
  std::vector<uint8_t> payload = EncodeOpenPayload(open);
  sendFrame(link, s->id, FrameType::Open, payload.data(), payload.size());
  flushIfOpen(link);
  return s;
}

void Hub::sendFrame(Conn* conn, uint32_t streamId, FrameType type, const void* payload,
                    size_t length) {
  if (!conn || conn->closed) return;
  touch(conn);
  // Sealed from the header and the payload where they lie: no frame is
  // assembled first.
  uint8_t header[kFrameHeaderSize];
  WriteFrameHeader(header, streamId, type);
  if (!conn->channel.sendJoined(header, kFrameHeaderSize, static_cast<const uint8_t*>(payload),
                                length, conn->out)) {
    closeConn(conn, "cannot seal a record");
  }
}

void Hub::sendControl(Conn* conn, const kx::json::Value& message) {
  std::string text = message.dump();
  sendControlText(conn, text);
  SecureClear(text);
}

void Hub::sendControlText(Conn* conn, const std::string& text) {
  std::vector<uint8_t> payload = EncodeControlPayload(text);
  sendFrame(conn, kControlStreamId, FrameType::Control, payload.data(), payload.size());
  // A control message may carry a secret (a claimed gate's link secret):
  // no plaintext copy of it outlives the send.
  SecureClear(payload);
}

bool Hub::ControlFits(size_t textLength) {
  return kFrameHeaderSize + VarintSize(textLength) + textLength <= kMaxRecordPlaintext;
}

void Hub::pumpStream(Stream* s) {
  // Sending lowers the client's waiting bytes: a paused client may read again.
  if (s->client && !s->client->closed) touch(s->client);
  Conn* link = s->link;
  if (!link || link->closed || link->draining) return;
  s->toGateOff += frameData(s, s->toGate.data() + s->toGateOff, s->waiting());
  if (link->closed) return;
  if (s->waiting() > 0) {
    if (s->toGateOff > kWaitingCompactAt) {
      s->toGate.erase(s->toGate.begin(), s->toGate.begin() + ptrdiff_t(s->toGateOff));
      s->toGateOff = 0;
    }
    flushIfOpen(link);
    return;
  }
  s->toGate.clear();
  s->toGateOff = 0;
  flushIfOpen(link);
  if (!s->client) finishTail(s);
}

size_t Hub::frameData(Stream* s, const uint8_t* data, size_t length) {
  Conn* link = s->link;
  size_t sent = 0;
  while (sent < length && s->sendCredit > 0 && link->unsent() <= kLinkBacklogLimit) {
    const size_t n = std::min({length - sent, size_t(s->sendCredit), kMaxDataPayload});
    sendFrame(link, s->id, FrameType::Data, data + sent, n);
    if (link->closed) break;
    sent += n;
    s->bytesToGate += n;
    s->sendCredit -= uint32_t(n);
    counters.bytesToGates += n;
  }
  return sent;
}

void Hub::finishTail(Stream* s) {
  if (s->client || !s->link || s->waiting() > 0) return;
  endStream(s, s->endReason.c_str());
}

void Hub::endStream(Stream* s, const char* reason) {
  Conn* link = s->link;
  detachStream(s, kCloseClientEnded, true);
  flushIfOpen(link);
  Log(LogLevel::Debug, "stream %u closed (%s): %llu bytes to gate, %llu from gate",
      unsigned(s->id), reason, (unsigned long long)s->bytesToGate,
      (unsigned long long)s->bytesFromGate);
}

void Hub::detachStream(Stream* s, uint8_t code, bool sendClose) {
  Conn* link = s->link;
  if (!link) return;
  if (sendClose) sendFrame(link, s->id, FrameType::Close, &code, 1);
  if (link->link) link->link->streams.erase(s->id);
  s->link = nullptr;
}

void Hub::pumpLink(Conn* link) {
  if (!link->link) return;
  std::vector<Stream*> streams;
  streams.reserve(link->link->streams.size());
  for (auto& [id, s] : link->link->streams) streams.push_back(s);
  for (Stream* s : streams) {
    if (link->closed || link->unsent() > kLinkBacklogLimit) break;
    if (s->link == link && s->waiting() > 0) pumpStream(s);
  }
}

void Hub::onClientBytes(Conn* client, const uint8_t* data, size_t length) {
  if (!client->stream || length == 0) return;
  Stream* s = client->stream.get();
  Conn* link = s->link;
  if (s->waiting() == 0 && link && !link->closed && !link->draining) {
    // Nothing queued ahead: frame straight from the caller's bytes and keep
    // only what credit or the link's backlog hold back.
    const size_t sent = frameData(s, data, length);
    if (link->closed) return;
    data += sent;
    length -= sent;
  }
  s->toGate.insert(s->toGate.end(), data, data + length);
  pumpStream(s);
}

void Hub::onGateData(Stream* s, const uint8_t* data, size_t length) {
  Conn* client = s->client;
  if (!client || client->closed) return;
  s->recvWindow -= uint32_t(length);
  s->unacked += uint32_t(length);
  s->bytesFromGate += length;
  counters.bytesFromGates += length;
  if (client->kind == ConnKind::Tunnel) {
    if (!client->channel.sendAll(data, length, client->out)) {
      closeConn(client, "cannot seal a record");
      return;
    }
  } else if (client->unsent() == 0) {
    // Nothing queued ahead: send straight from the record and keep only
    // what the socket does not take now.
    size_t sent = 0;
    if (!sendNow(client, data, length, sent)) return;
    client->out.insert(client->out.end(), data + sent, data + length);
  } else {
    client->out.insert(client->out.end(), data, data + length);
  }
  flush(client);
  if (!client->closed) grantWindow(s);
}

void Hub::grantWindow(Stream* s) {
  Conn* client = s->client;
  if (!s->link || s->unacked == 0 || !client || client->closed) return;
  const size_t backlog = client->unsent();
  if (backlog > kClientBacklogLimit || (s->unacked <= kMinGrant && backlog != 0)) return;
  std::vector<uint8_t> credit = U32Payload(s->unacked);
  Conn* link = s->link;
  sendFrame(link, s->id, FrameType::Window, credit.data(), credit.size());
  s->recvWindow += s->unacked;
  s->unacked = 0;
  flushIfOpen(link);
}

void Hub::closeStream(Stream* s, uint8_t code, bool sendClose) {
  detachStream(s, code, sendClose);
  Conn* client = s->client;
  if (client && !client->closed) {
    if (client->unsent() == 0) {
      closeConn(client, "stream closed");
    } else {
      // The bytes the gate already sent still reach the client.
      drain(client);
    }
  }
}

void Hub::onFrames(Conn* conn, const uint8_t* plaintext, size_t length) {
  std::vector<Frame> frames;
  if (!ParseFrames(plaintext, length, frames)) {
    closeConn(conn, "malformed frames");
    return;
  }
  Link* link = conn->link.get();
  for (const Frame& f : frames) {
    // A connection on its way out dispatches nothing more.
    if (conn->closed || conn->draining) break;
    switch (f.type) {
      case FrameType::Open:
        closeConn(conn, "a gate must not open streams");
        return;
      case FrameType::Data: {
        if (!link) break;
        auto it = link->streams.find(f.streamId);
        if (it == link->streams.end()) break;
        Stream* s = it->second;
        if (f.length > s->recvWindow) {
          Log(LogLevel::Warn, "gate %s overran the window on stream %u", link->gateId.c_str(),
              unsigned(f.streamId));
          closeStream(s, kCloseOverrun, true);
        } else {
          onGateData(s, f.payload, f.length);
        }
        break;
      }
      case FrameType::Close: {
        if (!link) break;
        uint8_t code = 0;
        if (!ReadCloseCode(f.payload, f.length, code)) code = 0;
        auto it = link->streams.find(f.streamId);
        if (it == link->streams.end()) break;
        Log(LogLevel::Info, "gate %s closed stream %u (code %u)", link->gateId.c_str(),
            unsigned(f.streamId), unsigned(code));
        closeStream(it->second, code, false);
        break;
      }
      case FrameType::Window: {
        if (!link) break;
        uint32_t credit = 0;
        if (!ReadWindowCredit(f.payload, f.length, credit)) {
          closeConn(conn, "malformed Window");
          return;
        }
        auto it = link->streams.find(f.streamId);
        if (it == link->streams.end()) break;
        Stream* s = it->second;
        s->sendCredit = uint32_t(std::min<uint64_t>(uint64_t(s->sendCredit) + credit, kMaxSendCredit));
        pumpStream(s);
        break;
      }
      case FrameType::Control: {
        if (f.streamId != kControlStreamId) {
          closeConn(conn, "control frame off stream 0");
          return;
        }
        std::string text(reinterpret_cast<const char*>(f.payload), f.length);
        if (conn->kind == ConnKind::Claim) {
          onClaim(conn, text);
        } else {
          onGateControl(conn, text);
        }
        break;
      }
    }
  }
  flushIfOpen(conn);
}

}  // namespace kx::cloud
