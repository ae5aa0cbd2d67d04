// The hub's connections: reading a readable socket into the handler of the
// Conn's kind, sending queued output without blocking, closing with a
// reason, and the timer pass the loop runs about once a second.

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/text.h"
#include "cloud/hub/hub.h"
#include "cloud/state/store.h"

namespace kx::cloud {

namespace {

constexpr size_t kReadChunk = 65536;
// A connection whose reads keep filling the buffer is read again in the same
// pass, up to this many times, so that one busy stream is not held to one
// chunk per pass of the whole loop.
constexpr int kReadsPerPass = 16;
// Kinds that keep input in Conn::in hold at most this much.
constexpr size_t kMaxHeldInput = 65537;
constexpr size_t kMaxControlLine = 65536;
// The sent prefix of a Conn's output is dropped once it exceeds this; below
// it the buffer is compacted only when it empties.
constexpr size_t kOutputCompactAt = 1048576;

// One read buffer per thread (the loop, and cabinet threads never read).
uint8_t* ReadBuffer() {
  thread_local std::vector<uint8_t> buffer;
  if (buffer.empty()) buffer.resize(kReadChunk, 0);
  return buffer.data();
}

const char* KindWord(Hub::ConnKind kind) {
  switch (kind) {
    case Hub::ConnKind::Link: return "link";
    case Hub::ConnKind::Tunnel: return "tunnel";
    case Hub::ConnKind::Claim: return "claim";
    case Hub::ConnKind::Https: return "https";
    default: return nullptr;
  }
}

}  // namespace

void Hub::onReadable(Conn* conn) {
  for (int i = 0; i < kReadsPerPass; ++i) {
    if (!readOnce(conn) || conn->closed || conn->draining) return;
    // Only the kinds that relay bytes read on; the others take their input
    // in small steps whose next one may depend on the answer.
    if (conn->kind != ConnKind::Link && conn->kind != ConnKind::Tunnel &&
        conn->kind != ConnKind::Https) {
      return;
    }
  }
}

bool Hub::readOnce(Conn* conn) {
  size_t limit = kReadChunk;
  switch (conn->kind) {
    case ConnKind::New:
    case ConnKind::Handshaking:
    case ConnKind::Control:
      limit = kMaxHeldInput - std::min(conn->in.size(), kReadChunk);
      break;
    case ConnKind::Https:
      if (conn->stream) {
        limit = kMaxWaitingClientBytes - std::min(conn->stream->waiting(), kMaxWaitingClientBytes);
      }
      break;
    default:
      break;
  }
  // The held-input limit allows one byte more than the buffer takes; that
  // byte comes with the next read.
  limit = std::min(limit, kReadChunk);
  if (limit == 0) return false;

  uint8_t* buffer = ReadBuffer();
  ssize_t n = ::recv(conn->fd, buffer, limit, MSG_DONTWAIT);
  if (n == 0) {
    closeConn(conn, "peer closed");
    return false;
  }
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) closeConn(conn, "read failed");
    return false;
  }
  conn->lastReadMs = MonotonicMs();
  if (conn->draining) return false;
  const size_t len = size_t(n);

  switch (conn->kind) {
    case ConnKind::New:
      conn->in.insert(conn->in.end(), buffer, buffer + len);
      classify(conn);
      break;
    case ConnKind::Handshaking:
      conn->in.insert(conn->in.end(), buffer, buffer + len);
      onClientFinish(conn);
      break;
    case ConnKind::Link:
    case ConnKind::Claim:
      if (conn->link) conn->link->lastRecvMs = conn->lastReadMs;
      feedChannel(conn, buffer, len);
      break;
    case ConnKind::Tunnel:
      feedChannel(conn, buffer, len);
      break;
    case ConnKind::Https:
      onClientBytes(conn, buffer, len);
      break;
    case ConnKind::Control: {
      conn->in.insert(conn->in.end(), buffer, buffer + len);
      auto newline = std::find(conn->in.begin(), conn->in.end(), uint8_t('\n'));
      if (newline != conn->in.end()) {
        std::string line(conn->in.begin(), newline);
        conn->in.clear();
        onControlLine(conn, line);
      } else if (conn->in.size() > kMaxControlLine) {
        closeConn(conn, "control line too long");
      }
      break;
    }
  }
  // A full buffer suggests more is waiting.
  return len == limit;
}

void Hub::feedChannel(Conn* conn, const uint8_t* data, size_t length) {
  // A relaying read's records leave together: one write per Conn for the
  // whole read instead of one per record. On an exception the put-off
  // flushes are dropped; their Conns are touched, so the loop asks for
  // writability and flushes them then.
  struct Batch {
    Hub& hub;
    ~Batch() {
      if (!hub.batching_) return;
      hub.batching_ = false;
      for (Conn* c : hub.owedFlushes_) c->flushOwed = false;
      hub.owedFlushes_.clear();
    }
  } batch{*this};
  batching_ = conn->kind == ConnKind::Link || conn->kind == ConnKind::Tunnel;
  std::string err;
  bool ok = conn->channel.feed(
      data, length,
      [this, conn](const uint8_t* plaintext, size_t size) {
        // Nothing more is handled for a connection that is closed or on its
        // way out (an unlink or a claim answer already went).
        if (conn->closed || conn->draining) return;
        if (conn->kind == ConnKind::Tunnel) {
          onClientBytes(conn, plaintext, size);
        } else {
          onFrames(conn, plaintext, size);
        }
      },
      err);
  if (!ok && !conn->closed) closeConn(conn, err.c_str());
  flushOwed();
}

void Hub::flushOwed() {
  batching_ = false;
  // Flushing may queue more (a grant, a resumed stream); with the batch over
  // that is flushed at once.
  std::vector<Conn*> owed;
  owed.swap(owedFlushes_);
  for (Conn* c : owed) {
    c->flushOwed = false;
    flushIfOpen(c);
  }
}

void Hub::flush(Conn* conn) {
  if (conn->closed) return;
  touch(conn);
  if (batching_ && (conn->kind == ConnKind::Link || conn->kind == ConnKind::Tunnel)) {
    if (!conn->flushOwed) {
      conn->flushOwed = true;
      owedFlushes_.push_back(conn);
    }
    return;
  }
  const bool hadPending = conn->unsent() > 0;
  if (hadPending) {
    size_t sent = 0;
    const bool ok = sendNow(conn, conn->out.data() + conn->outOff, conn->unsent(), sent);
    conn->outOff += sent;
    if (!ok) return;
  }
  if (conn->unsent() == 0) {
    conn->out.clear();
    conn->outOff = 0;
    if (conn->draining) {
      closeConn(conn, "flushed");
      return;
    }
    if (hadPending && !conn->inFlushCallback) {
      // The peer took everything: a client may get more window, and a link
      // may carry the client bytes that waited for it.
      conn->inFlushCallback = true;
      if (conn->stream) grantWindow(conn->stream.get());
      if (conn->kind == ConnKind::Link && !conn->closed) pumpLink(conn);
      conn->inFlushCallback = false;
    }
  } else if (conn->outOff > kOutputCompactAt) {
    conn->out.erase(conn->out.begin(), conn->out.begin() + ptrdiff_t(conn->outOff));
    conn->outOff = 0;
  }
}

bool Hub::sendNow(Conn* conn, const uint8_t* data, size_t length, size_t& sent) {
  sent = 0;
  while (sent < length) {
    ssize_t n = ::send(conn->fd, data + sent, length - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      sent += size_t(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    closeConn(conn, "write failed");
    return false;
  }
  return true;
}

void Hub::flushIfOpen(Conn* conn) {
  if (conn && !conn->closed) flush(conn);
}

void Hub::closeConn(Conn* conn, const char* reason) {
  if (conn->closed) return;
  conn->closed = true;
  closed_.push_back(conn);
  if (Unrouted(conn->kind)) addressCap_.release(conn->ip);

  if (conn->stream) {
    Stream* s = conn->stream.get();
    Conn* link = s->link;
    const size_t waiting = s->waiting();
    if (link && waiting > 0 && !link->closed && !link->draining) {
      // The client is gone but its last bytes only wait for credit: the hub
      // keeps the stream until the gate has them, then sends Close 0.
      s->client = nullptr;
      s->endReason = reason;
      s->endedMs = MonotonicMs();
      tails.push_back(std::move(conn->stream));
      Log(LogLevel::Debug, "stream %u: client ended (%s), %zu bytes still go to the gate",
          unsigned(s->id), reason, waiting);
    } else {
      endStream(s, reason);
    }
  }

  if (conn->kind == ConnKind::Link) onLinkLost(conn);

  if (const char* word = KindWord(conn->kind)) {
    Log(LogLevel::Info, "%s from %s closed: %s", word, conn->peer.c_str(), reason);
  } else {
    Log(LogLevel::Debug, "connection from %s closed: %s", conn->peer.c_str(), reason);
  }
}

void Hub::drain(Conn* conn) {
  conn->draining = true;
  conn->drainSinceMs = MonotonicMs();
  touch(conn);
}

void Hub::onTimer(int64_t now) {
  const int64_t nowS = NowUnix();

  std::vector<Conn*> open;
  open.reserve(conns.size());
  for (auto& [fd, conn] : conns) {
    if (!conn->closed) open.push_back(conn.get());
  }
  for (Conn* c : open) {
    if (c->closed) continue;
    // Once a second every Conn's interest is checked again, so a change the
    // loop was not told of cannot stall a connection for long.
    touch(c);
    if (c->draining && now - c->drainSinceMs > drainLimitMs) {
      closeConn(c, "tail not drained in time");
      continue;
    }
    switch (c->kind) {
      case ConnKind::New:
      case ConnKind::Handshaking:
        if (now - c->acceptedMs > handshakeLimitMs) {
          ++counters.junk;
          closeConn(c, "no handshake in time");
        }
        break;
      case ConnKind::Claim:
        if (now - c->acceptedMs > claimLimitMs) closeConn(c, "no claim in time");
        break;
      case ConnKind::Control:
        if (now - c->acceptedMs > controlLimitMs) closeConn(c, "control timeout");
        break;
      case ConnKind::Tunnel:
      case ConnKind::Https:
        break;
      case ConnKind::Link: {
        Link* l = c->link.get();
        if (!l) break;
        if (now - l->lastRecvMs > silenceLimitMs) {
          closeConn(c, "silent for too long");
          break;
        }
        if (!l->hello && now - c->acceptedMs > helloLimitMs) {
          closeConn(c, "no hello in time");
          break;
        }
        // A link on its way out gets no new output of its own.
        if (!c->draining && now - l->lastRecvMs > pingAfterMs && now - l->lastPingMs > pingAfterMs) {
          kx::json::Value ping;
          ping.set("t", "ping");
          sendControl(c, ping);
          l->lastPingMs = now;
          flushIfOpen(c);
        }
        if (l->hello && now - l->lastSeenWrittenMs > lastSeenEveryMs) {
          l->lastSeenWrittenMs = now;
          auto gate = store->gates.find(l->gateId);
          if (gate != store->gates.end()) {
            gate->second.lastSeen = nowS;
            dirty = true;
          }
        }
        break;
      }
    }
  }

  // An ended client's bytes that the gate would not take in time are given
  // up, like the tail of a draining Conn.
  for (auto& tail : tails) {
    if (tail->link && now - tail->endedMs > drainLimitMs) {
      Log(LogLevel::Debug, "stream %u: %zu client bytes not taken by the gate in time",
          unsigned(tail->id), tail->waiting());
      Conn* link = tail->link;
      closeStream(tail.get(), 0, true);
      flushIfOpen(link);
    }
  }

  for (auto it = tickets.begin(); it != tickets.end();) {
    if (it->second.expiresAt <= nowS) {
      Log(LogLevel::Debug, "ticket %s expired", it->first.c_str());
      it = tickets.erase(it);
    } else {
      ++it;
    }
  }

  const size_t codesBefore = store->codes.size();
  store->purgeExpiredCodes(nowS);
  if (store->codes.size() != codesBefore) dirty = true;

  addressCap_.prune(now);

  for (auto it = failures.begin(); it != failures.end();) {
    if (it->second.empty() || now - it->second.back() > failureWindowMs) {
      it = failures.erase(it);
    } else {
      ++it;
    }
  }

  if (dirty && now - lastSaveMs > saveEveryMs) saveState();
}

}  // namespace kx::cloud
