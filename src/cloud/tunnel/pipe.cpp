// One tunnelled connection: the hub connection, the tunnel handshake with the
// ticket, and the bytes carried both ways as records without frames.
//
// Each direction runs on a thread of its own, so a local program that writes
// while it is not reading (or a hub that does) can only stall its own
// direction, never the other one, and the pipe cannot deadlock.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "cloud/link/handshake.h"
#include "cloud/tunnel/client.h"

namespace kx::cloud {
namespace {

constexpr int kHandshakeTimeoutMs = 10000;
constexpr int kSliceMs = 250;
constexpr size_t kHandshakeReadBytes = 1024;
// Each direction reads up to this much at once and writes all of it sealed
// (or opened) with one call, so a busy tunnel costs few calls per byte.
constexpr size_t kPumpBufferBytes = 262144;

// The result of ReadNow when nothing is there yet.
constexpr int kNothingYet = -2;

// One recv that does not wait: the byte count, 0 when the peer closed or
// reset the connection, kNothingYet when no byte is there, -1 on another
// error. A busy pipe reads on without a wait before every read.
int ReadNow(kx::net::Socket& socket, uint8_t* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::recv(socket.fd, buffer, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kNothingYet;
    return errno == ECONNRESET ? 0 : -1;
  }
}

}  // namespace

void TunnelClient::servePipe(Pipe& pipe) {
  // The handshake's crypto calls throw kx::Error when the library fails; that
  // ends this connection, never the process.
  try {
    std::vector<uint8_t> leftover;
    if (connectHub(pipe) && handshake(pipe, leftover)) {
      pipe.connected = true;
      anyConnected = true;
      pump(pipe, leftover);
    }
  } catch (const std::exception& e) {
    setError(e.what());
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pipe.local.close();
    pipe.hub.close();
  }
  bytesUp += pipe.bytesUp;
  bytesDown += pipe.bytesDown;
  Log(LogLevel::Info, "cloud tunnel: connection %d closed (%llu bytes up, %llu down)", pipe.id,
      (unsigned long long)pipe.bytesUp, (unsigned long long)pipe.bytesDown);
  pipe.done = true;  // last: reapFinished may join from here on
}

bool TunnelClient::connectHub(Pipe& pipe) {
  kx::net::Socket socket;
  std::string error;
  // The socket is not the pipe's yet, so stop() cannot shut it down: the
  // connect watches `stopping_` itself, a slice at a time.
  if (!kx::net::ConnectHost(socket, hubHost_, hubPort_, options_.connectTimeoutMs, error, &stopping_)) {
    setError(stopping_ ? std::string("stopped")
                       : "cannot reach the hub " + hubHost_ + ":" + std::to_string(hubPort_) + ": " + error);
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) {
    if (lastError_.empty()) lastError_ = "stopped";
    return false;
  }
  // From here stop() can shut it down.
  pipe.hub.moveFrom(socket);
  return true;
}

bool TunnelClient::handshake(Pipe& pipe, std::vector<uint8_t>& leftover) {
  // stop() shuts the socket down, which fails whatever is under way here:
  // that is recorded as "stopped", not as the hub's doing.
  auto fail = [this](const std::string& text) {
    setError(stopping_ ? "stopped" : text);
    return false;
  };
  HandshakeClient client;
  std::vector<uint8_t> hello;
  std::string error;
  if (!client.begin(HandshakeKind::Tunnel, ticketId_, ticketSecret_, hello, error)) {
    return fail("handshake: " + error);
  }
  if (!pipe.hub.sendAll(hello.data(), hello.size())) {
    return fail("handshake: the hub closed the connection");
  }
  std::vector<uint8_t> received;
  uint8_t buffer[kHandshakeReadBytes];
  const int64_t deadline = kx::MonotonicMs() + kHandshakeTimeoutMs;
  while (received.size() < kServerHelloSize) {
    if (stopping_) return fail("stopped");
    const int64_t remaining = deadline - kx::MonotonicMs();
    if (remaining <= 0) return fail("handshake: the hub did not answer in time");
    const int ready = pipe.hub.waitReadable(static_cast<int>(std::min<int64_t>(remaining, kSliceMs)));
    if (ready < 0) return fail("handshake: " + kx::net::ErrnoText());
    if (ready == 0) continue;
    const int n = pipe.hub.recv(buffer, sizeof buffer);
    if (n <= 0) {
      if (stopping_) return fail("stopped");  // the close was stop()'s
      Log(LogLevel::Warn, "cloud tunnel: connection %d: the hub refused the ticket", pipe.id);
      return fail("handshake: the hub refused the ticket");
    }
    received.insert(received.end(), buffer, buffer + n);
  }
  std::vector<uint8_t> finish;
  HandshakeResult result;
  if (!client.onServerHello(received.data(), finish, result, error)) {
    return fail("handshake: " + error);
  }
  if (!pipe.hub.sendAll(finish.data(), finish.size())) {
    return fail("handshake: the hub closed the connection");
  }
  if (!pipe.channel.init(result, false, error)) {
    return fail("record layer: " + error);
  }
  leftover.assign(received.begin() + kServerHelloSize, received.end());
  Log(LogLevel::Info, "cloud tunnel: connection %d established with %s", pipe.id,
      pipe.hub.peerText().c_str());
  return true;
}

void TunnelClient::pump(Pipe& pipe, const std::vector<uint8_t>& leftover) {
  std::thread up;
  try {
    up = std::thread([this, &pipe] { pumpUp(pipe); });
  } catch (const std::exception& e) {
    setError(std::string("cannot start a pipe thread: ") + e.what());
    return;
  }
  pumpDown(pipe, leftover);
  up.join();
}

bool TunnelClient::endPipe(Pipe& pipe) {
  if (pipe.ending.exchange(true)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  pipe.local.shutdown();
  pipe.hub.shutdown();
  return true;
}

void TunnelClient::pipeError(Pipe& pipe, const std::string& text) {
  if (pipe.ending || stopping_) return;
  setError(text);
}

// Hub to local: records opened and their bytes written to the local side.
void TunnelClient::pumpDown(Pipe& pipe, const std::vector<uint8_t>& leftover) {
  try {
    std::vector<uint8_t> buffer(kPumpBufferBytes);
    std::vector<uint8_t> plain;
    auto deliver = [&](const uint8_t* data, size_t length) {
      plain.clear();
      std::string error;
      bool opened;
      {
        std::lock_guard<std::mutex> lock(pipe.channelMutex);
        opened = pipe.channel.feed(
            data, length,
            [&](const uint8_t* record, size_t size) { plain.insert(plain.end(), record, record + size); },
            error);
      }
      if (!opened) {
        pipeError(pipe, "record layer: " + error);
        return false;
      }
      if (plain.empty()) return true;
      if (!pipe.local.sendAll(plain.data(), plain.size())) {
        pipeError(pipe, "the local side closed");
        return false;
      }
      pipe.bytesDown += plain.size();
      return true;
    };
    bool going = leftover.empty() || deliver(leftover.data(), leftover.size());
    while (going && !stopping_ && !pipe.ending) {
      const int n = ReadNow(pipe.hub, buffer.data(), buffer.size());
      if (n == kNothingYet) {
        if (pipe.hub.waitReadable(kSliceMs) < 0) {
          pipeError(pipe, "wait: " + kx::net::ErrnoText());
          break;
        }
        continue;
      }
      if (n <= 0) break;  // the hub ended the tunnel: no error
      going = deliver(buffer.data(), static_cast<size_t>(n));
    }
  } catch (const std::exception& e) {
    pipeError(pipe, e.what());
  }
  endPipe(pipe);
}

// Local to hub: the local bytes sealed into records of at most 16384 bytes.
void TunnelClient::pumpUp(Pipe& pipe) {
  try {
    std::vector<uint8_t> buffer(kPumpBufferBytes);
    kx::OutBytes sealed;  // grown without zero-filling: every byte is written by sealing
    while (!stopping_ && !pipe.ending) {
      const int n = ReadNow(pipe.local, buffer.data(), buffer.size());
      if (n == kNothingYet) {
        if (pipe.local.waitReadable(kSliceMs) < 0) {
          pipeError(pipe, "wait: " + kx::net::ErrnoText());
          break;
        }
        continue;
      }
      if (n <= 0) break;  // the local program closed: no error
      sealed.clear();
      bool ok;
      {
        std::lock_guard<std::mutex> lock(pipe.channelMutex);
        ok = pipe.channel.sendAll(buffer.data(), static_cast<size_t>(n), sealed);
      }
      if (!ok) {
        pipeError(pipe, "record layer: seal failed");
        break;
      }
      if (!pipe.hub.sendAll(sealed.data(), sealed.size())) {
        pipeError(pipe, "the hub closed the connection");
        break;
      }
      pipe.bytesUp += static_cast<uint64_t>(n);
    }
  } catch (const std::exception& e) {
    pipeError(pipe, e.what());
  }
  endPipe(pipe);
}

}  // namespace kx::cloud
