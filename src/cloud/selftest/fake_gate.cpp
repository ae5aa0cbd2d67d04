/*
 * Simulates a gate for the self test. claim handshakes on a connection of its own, sends one
 * sealed claim and keeps the 32-byte link secret from a "claimed" reply; connectAndLink then
 * handshakes a link with that secret, starts the reader thread and waits for the welcome. The
 * reader feeds raw bytes through the link's RecordChannel and splits the records into frames;
 * onFrame and onControl record what arrives under stateMutex and echo stream data within each
 * stream's credit. Every sealed write happens under sendMutex, which is taken after stateMutex
 * wherever both are held. GateHandshake, SealControl and BuildClientHello are free helpers that
 * the checks also use on their own sockets.
 */
#include "cloud/selftest/fake_gate.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/text.h"
#include "cloud/selftest/util.h"
#include "cloud/state/link_code.h"

namespace kx::cloud {
namespace {

constexpr size_t kGateIdBytes = 16;
// claim rejects a decoded link secret of any other length.
constexpr size_t kLinkSecretBytes = 32;
// One receive on the link can carry several records at once.
constexpr size_t kLinkReadBuffer = 65536;
// The reader polls this often, so disconnect is seen promptly.
constexpr int kLinkReadTimeoutMs = 200;
constexpr int kWelcomeTimeoutMs = 5000;
constexpr size_t kClaimReadBuffer = 4096;
constexpr int kClaimReplyTimeoutMs = 5000;
// In claim, a read that returns nothing within this time ends the wait, so kClaimReplyTimeoutMs
// only bounds a hub that keeps sending without a reply.
constexpr int kClaimReadTimeoutMs = 1000;

using Bytes = std::vector<uint8_t>;

// Writes the low 16 bits high byte first, e.g. 0x1234 gives 0x12 0x34; any higher bits are
// dropped.
void PutBigEndian16(Bytes& out, size_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

// Splits every record the bytes complete into its own copy, so the frames can
// be handled after the channel is let go.
bool FeedRecords(RecordChannel& channel, const uint8_t* data, size_t length,
                 std::vector<Bytes>& records, std::string& error) {
  return channel.feed(
      data, length,
      [&records](const uint8_t* plaintext, size_t n) { records.emplace_back(plaintext, plaintext + n); },
      error);
}

bool ParseControl(const Frame& frame, kx::json::Value& message) {
  // The payload is not NUL-terminated, so the text is bounded by the frame length; it points into
  // the record, which must still be alive.
  const std::string text(reinterpret_cast<const char*>(frame.payload), frame.length);
  return kx::json::Parse(text, message);
}

}  // namespace

// The gate id is drawn once, so every claim and relink announces the same id.
FakeGate::FakeGate(uint16_t port)
    : hubPort(port),
      gateId(kx::RandomBytes(kGateIdBytes)),
      gateIdHex(kx::HexEncode(gateId, false)),
      channel(std::make_unique<RecordChannel>()) {}

FakeGate::~FakeGate() { disconnect(); }

// stopping is set first so the reader leaves its loop. The socket is closed only after the join,
// so the reader never reads a closed descriptor. Calling this again is harmless: sock is -1 and
// reader is no longer joinable.
void FakeGate::disconnect() {
  stopping = true;
  // shutdown first: a reader waiting in a read returns at once.
  if (sock >= 0) shutdown(sock, SHUT_RDWR);
  if (reader.joinable()) reader.join();
  if (sock >= 0) close(sock);
  sock = -1;
}

bool FakeGate::connectAndLink(std::string& error) {
  // Only one reader thread may run, so any earlier link is ended first.
  disconnect();
  const int fd = ConnectLoopback(hubPort);
  if (fd < 0) {
    error = "connect";
    return false;
  }
  // A fresh channel per link: the new link's sequence numbers start again.
  auto fresh = std::make_unique<RecordChannel>();
  // On failure sock stays -1 from disconnect, so send() keeps dropping messages.
  if (!GateHandshake(fd, HandshakeKind::Link, gateId, linkSecret, *fresh, error)) {
    close(fd);
    return false;
  }
  {
    // The channel and socket change together under sendMutex, so send() never pairs the new socket
    // with the old channel.
    std::lock_guard<std::mutex> hold(sendMutex);
    channel = std::move(fresh);
    sock = fd;
  }
  // The flag is reset before the thread starts, or loop would exit at once.
  stopping = false;
  {
    std::lock_guard<std::mutex> hold(stateMutex);
    // The welcome is cleared, so the wait below only accepts a welcome from this link.
    welcome = kx::json::Value();
  }
  // The reader runs before the hello goes out, so the welcome reply cannot be missed.
  reader = std::thread([this] { loop(); });

  send(JsonObject({{"t", "hello"},
                   {"gateId", gateIdHex},
                   {"version", kFakeGateVersion},
                   {"platform", kFakeGatePlatform},
                   {"machine", kFakeGateMachine},
                   {"listenPort", kFakeGateListenPort},
                   {"rdpPort", kFakeGateRdpPort},
                   {"thumbprint", kFakeGateThumbprint}}));

  std::unique_lock<std::mutex> hold(stateMutex);
  // The predicate also catches a welcome that arrived before the wait began; a cleared value is
  // not an Object.
  const bool got = welcomeCv.wait_for(hold, std::chrono::milliseconds(kWelcomeTimeoutMs), [this] {
    return welcome.type == kx::json::Value::Type::Object;
  });
  // The link and reader stay up after this timeout.
  if (!got) {
    error = "no welcome";
    return false;
  }
  return true;
}

bool FakeGate::claim(const std::string& code, kx::json::Value& reply, std::string& error) {
  const int fd = ConnectLoopback(hubPort);
  if (fd < 0) {
    error = "connect";
    return false;
  }
  // This channel belongs only to the claim connection and is dropped on return.
  RecordChannel local;
  if (!GateHandshake(fd, HandshakeKind::Claim, CodeId(code), ClaimSecret(code), local, error)) {
    close(fd);
    return false;
  }
  Bytes out;
  SealControl(local,
              JsonObject({{"t", "claim"},
                          {"code", code},
                          {"gateId", gateIdHex},
                          {"machine", kFakeGateMachine},
                          {"platform", kFakeGatePlatform},
                          {"version", kFakeGateVersion},
                          {"thumbprint", kFakeGateThumbprint}}),
              out);
  // An empty buffer means sealing failed.
  if (out.empty() || !SendAll(fd, out.data(), out.size())) {
    close(fd);
    error = "send claim";
    return false;
  }

  bool found = false;
  bool channelFailed = false;
  std::string channelError;
  Bytes buffer(kClaimReadBuffer);
  const int64_t deadline = kx::MonotonicMs() + kClaimReplyTimeoutMs;
  while (!found && kx::MonotonicMs() < deadline) {
    const int n = RecvWithTimeout(fd, buffer.data(), buffer.size(), kClaimReadTimeoutMs);
    if (n <= 0) break;
    std::vector<Bytes> records;
    channelFailed = !FeedRecords(local, buffer.data(), static_cast<size_t>(n), records, channelError);
    // Records opened before a failure still count.
    std::vector<Frame> frames;
    for (const Bytes& record : records) {
      if (!ParseFrames(record.data(), record.size(), frames)) continue;
      for (const Frame& frame : frames) {
        kx::json::Value message;
        // Any control message ends the wait, not only "claimed"; within one batch the last control
        // message wins.
        if (frame.type == FrameType::Control && ParseControl(frame, message)) {
          reply = std::move(message);
          found = true;
        }
      }
    }
    if (channelFailed) break;
  }
  close(fd);

  if (!found) {
    error = channelFailed ? channelError : "no reply to the claim";
    return false;
  }
  // Any other reply type counts as an answer and leaves linkSecret as it was.
  if (reply.get("t").asString() != "claimed") return true;
  Bytes secret;
  if (!kx::HexDecode(reply.get("linkSecret").asString(), secret) ||
      secret.size() != kLinkSecretBytes) {
    kx::SecureClear(secret);
    error = "claimed without a proper link secret";
    return false;
  }
  // The old secret is wiped before the new one replaces it.
  kx::SecureClear(linkSecret);
  linkSecret = std::move(secret);
  return true;
}

void FakeGate::send(const kx::json::Value& message) {
  std::lock_guard<std::mutex> hold(sendMutex);
  // Without a link the message is dropped.
  if (sock < 0) return;
  Bytes out;
  SealControl(*channel, message, out);
  if (!out.empty()) SendAll(sock, out.data(), out.size());
}

// Callers get copies they can iterate without holding the lock.
std::vector<OpenRequest> FakeGate::streamSnapshot() {
  std::lock_guard<std::mutex> hold(stateMutex);
  return opened;
}

std::vector<kx::json::Value> FakeGate::manifestSnapshot() {
  std::lock_guard<std::mutex> hold(stateMutex);
  return manifests;
}

kx::json::Value FakeGate::welcomeSnapshot() {
  std::lock_guard<std::mutex> hold(stateMutex);
  return welcome;
}

std::vector<kx::json::Value> FakeGate::controlSnapshot() {
  std::lock_guard<std::mutex> hold(stateMutex);
  return controls;
}

size_t FakeGate::streamCount() {
  std::lock_guard<std::mutex> hold(stateMutex);
  return streams.size();
}

void FakeGate::setRejectReason(const std::string& reason) {
  std::lock_guard<std::mutex> hold(stateMutex);
  rejectReason = reason;
}

void FakeGate::loop() {
  Bytes buffer(kLinkReadBuffer);
  std::vector<Frame> frames;
  while (!stopping) {
    const int n = RecvWithTimeout(sock, buffer.data(), buffer.size(), kLinkReadTimeoutMs);
    // Timeouts only recheck stopping; 0 means the hub closed, so the reader ends and leaves the
    // socket for disconnect.
    if (n < 0) continue;
    if (n == 0) return;
    std::vector<Bytes> records;
    std::string error;
    bool ok;
    {
      // The channel has no lock of its own; its sealing side runs under
      // sendMutex too.
      std::lock_guard<std::mutex> hold(sendMutex);
      ok = FeedRecords(*channel, buffer.data(), static_cast<size_t>(n), records, error);
    }
    // Frames are handled after sendMutex is released, because onFrame takes stateMutex before
    // sendMutex.
    for (const Bytes& record : records) {
      if (!ParseFrames(record.data(), record.size(), frames)) continue;
      for (const Frame& frame : frames) onFrame(frame);
    }
    // Records opened before a channel error are still handled first.
    if (!ok) return;
  }
}

void FakeGate::onFrame(const Frame& frame) {
  switch (frame.type) {
    case FrameType::Open: {
      OpenRequest request;
      if (!ParseOpenPayload(frame.payload, frame.length, request)) return;
      std::lock_guard<std::mutex> hold(stateMutex);
      opened.push_back(std::move(request));
      // Reopening a stream id resets its state and discards anything unsent.
      streams[frame.streamId] = StreamState{};
      return;
    }
    case FrameType::Data: {
      std::lock_guard<std::mutex> hold(stateMutex);
      auto it = streams.find(frame.streamId);
      if (it == streams.end()) return;
      StreamState& stream = it->second;
      const size_t n = frame.length;
      // If the hub oversends, the subtraction is clamped to avoid wrap. Example: window 100, n 150
      // counts a violation, leaves window 0, and the grant below brings it to 150.
      if (n > stream.window) ++windowViolations;
      stream.window -= static_cast<uint32_t>(std::min<size_t>(n, stream.window));
      // sendMutex is taken after stateMutex, following the lock order.
      std::lock_guard<std::mutex> sending(sendMutex);
      // Granted back at once: the echo, not the window, is what holds data.
      Bytes window;
      const Bytes credit = U32Payload(static_cast<uint32_t>(n));
      AppendFrame(window, frame.streamId, FrameType::Window, credit.data(), credit.size());
      // The Window frame that returns the n bytes goes out before any echo data.
      writeRecord(window);
      stream.window += static_cast<uint32_t>(n);
      stream.pending.insert(stream.pending.end(), frame.payload, frame.payload + n);
      sendData(frame.streamId, stream);
      return;
    }
    case FrameType::Close: {
      std::lock_guard<std::mutex> hold(stateMutex);
      // Erasing the stream drops any pending bytes not yet echoed.
      streams.erase(frame.streamId);
      return;
    }
    case FrameType::Window: {
      uint32_t increment = 0;
      if (!ReadWindowCredit(frame.payload, frame.length, increment)) return;
      std::lock_guard<std::mutex> hold(stateMutex);
      auto it = streams.find(frame.streamId);
      if (it == streams.end()) return;
      it->second.credit += increment;
      std::lock_guard<std::mutex> sending(sendMutex);
      // New credit resumes an echo that stalled in sendData.
      sendData(frame.streamId, it->second);
      return;
    }
    case FrameType::Control: {
      kx::json::Value message;
      if (ParseControl(frame, message)) onControl(message);
      return;
    }
  }
}

void FakeGate::onControl(const kx::json::Value& message) {
  // Unknown types, or messages without "t", are ignored.
  const std::string type = message.get("t").asString();
  if (type == "welcome") {
    std::lock_guard<std::mutex> hold(stateMutex);
    welcome = message;
    // The welcome is set and notified under stateMutex, which the waiting predicate reads.
    welcomeCv.notify_all();
  } else if (type == "ping") {
    // The pong is written from the reader thread; send takes only sendMutex, which is not held
    // here.
    ++pings;
    send(JsonObject({{"t", "pong"}}));
  } else if (type == "pong") {
    ++pongs;
  } else if (type == "unlinked") {
    unlinked = true;
  } else if (type == "manifest") {
    std::string reason;
    {
      std::lock_guard<std::mutex> hold(stateMutex);
      manifests.push_back(message);
      // The reason is copied so stateMutex is released before the reply is written.
      reason = rejectReason;
    }
    if (reason.empty()) {
      send(JsonObject({{"t", "manifestAck"},
                       {"version", message.get("manifest").get("version").asInt(0)}}));
    } else {
      send(JsonObject({{"t", "manifestReject"}, {"reason", reason}}));
    }
  } else if (type == "control") {
    std::lock_guard<std::mutex> hold(stateMutex);
    controls.push_back(message);
  }
}

void FakeGate::writeRecord(const Bytes& plaintext) {
  Bytes out;
  // A record that fails to seal is dropped.
  if (!channel->send(plaintext.data(), plaintext.size(), out)) return;
  // Write errors are not reported: the checks see what does not arrive.
  SendAll(sock, out.data(), out.size());
}

void FakeGate::sendData(uint32_t streamId, StreamState& stream) {
  // Example: with 5000 bytes pending and credit 3000, frames totalling 3000 bytes go out, leaving
  // echoed at 3000 and credit at 0; the other 2000 bytes wait for a Window frame.
  while (stream.echoed < stream.pending.size()) {
    if (stream.credit == 0) return;  // the rest waits for a Window frame
    const size_t n = std::min({static_cast<size_t>(stream.pending.size() - stream.echoed),
                               static_cast<size_t>(stream.credit), kMaxDataPayload});
    Bytes frame;
    AppendFrame(frame, streamId, FrameType::Data, stream.pending.data() + stream.echoed, n);
    writeRecord(frame);
    stream.echoed += n;
    stream.credit -= static_cast<uint32_t>(n);
  }
  // pending is cleared only once every byte has been echoed, and the offset restarts at 0.
  stream.pending.clear();
  stream.echoed = 0;
}

bool GateHandshake(int fd, HandshakeKind kind, const std::vector<uint8_t>& id,
                   const std::vector<uint8_t>& secret, RecordChannel& channel, std::string& error) {
  HandshakeClient client;
  Bytes hello;
  if (!client.begin(kind, id, secret, hello, error)) return false;
  if (!SendAll(fd, hello.data(), hello.size())) {
    error = "send ClientHello";
    return false;
  }
  // The ServerHello has a fixed size, so exactly that many bytes are read.
  Bytes serverHello(kServerHelloSize);
  if (!RecvExact(fd, serverHello.data(), serverHello.size())) {
    error = "no ServerHello";
    return false;
  }
  Bytes finish;
  HandshakeResult result;
  if (!client.onServerHello(serverHello.data(), finish, result, error)) return false;
  if (!SendAll(fd, finish.data(), finish.size())) {
    error = "send ClientFinish";
    return false;
  }
  // false selects the client side of the channel.
  return channel.init(result, false, error);
}

void SealControl(RecordChannel& channel, const kx::json::Value& message, std::vector<uint8_t>& out) {
  const std::string text = message.dump(-1);
  const Bytes payload = EncodeControlPayload(text);
  Bytes frame;
  AppendFrame(frame, kControlStreamId, FrameType::Control, payload.data(), payload.size());
  // A failed seal appends nothing, so nothing is sent.
  channel.send(frame.data(), frame.size(), out);
}

std::vector<uint8_t> BuildClientHello(const std::string& host) {
  const size_t n = host.size();
  Bytes out;
  // For a 10-byte host the result is 71 bytes: a 5-byte record header, a 4-byte handshake header
  // and a 62-byte body.
  out.reserve(61 + n);
  out.push_back(0x16);  // handshake record
  out.push_back(0x03);
  out.push_back(0x01);
  // This length covers everything after the 5-byte record header: 4 + 52 + n.
  PutBigEndian16(out, 56 + n);
  out.push_back(0x01);  // ClientHello
  // The top byte of the 24-bit length is always 0, so the body must fit in 16 bits.
  out.push_back(0x00);  // 24-bit body length
  PutBigEndian16(out, 52 + n);
  out.push_back(0x03);
  out.push_back(0x03);
  const Bytes random = kx::RandomBytes(32);
  out.insert(out.end(), random.begin(), random.end());
  out.push_back(0x00);  // no session id
  PutBigEndian16(out, 2);
  out.push_back(0x13);  // TLS_AES_128_GCM_SHA256
  out.push_back(0x01);
  out.push_back(0x01);  // one compression method: null
  out.push_back(0x00);
  // The extension block is 9 + n bytes: type 2, length 2, list length 2, name type 1, name length
  // 2, then the name.
  PutBigEndian16(out, 9 + n);  // extensions
  PutBigEndian16(out, 0);      // server_name
  // The extension data is 5 + n bytes: list length 2, name type 1, name length 2 and the name.
  PutBigEndian16(out, 5 + n);
  PutBigEndian16(out, 3 + n);  // server-name list
  out.push_back(0x00);         // host_name
  PutBigEndian16(out, n);
  out.insert(out.end(), host.begin(), host.end());
  return out;
}

}  // namespace kx::cloud
