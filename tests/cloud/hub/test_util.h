// A hub on loopback for tests, and the peers that talk to it: plain TCP
// clients, and a fake gate speaking the link protocol with the library's own
// client side (HandshakeClient, RecordChannel, frames).
//
// Every wait is bounded (kDeadlineMs) and polls for the awaited state; no
// fixed sleep is used to order events.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "cloud/hub/hub.h"
#include "cloud/link/frame.h"
#include "cloud/link/handshake.h"
#include "cloud/link/record_channel.h"
#include "cloud/state/link_code.h"
#include "cloud/state/store.h"
#include "cloud/trust/org_key.h"

namespace kx::cloud::testing {

using Bytes = std::vector<uint8_t>;

// Generous: a loaded machine under sanitizers must never hit it.
inline constexpr int kDeadlineMs = 10000;
inline constexpr char kSuffix[] = "gw.example.net";

inline int64_t NowMs() { return kx::MonotonicMs(); }

// Polls pred every few milliseconds until it holds or the deadline passes.
inline bool WaitFor(const std::function<bool()>& pred, int timeoutMs = kDeadlineMs) {
  int64_t end = NowMs() + timeoutMs;
  while (!pred()) {
    if (NowMs() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline std::string MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kxhubXXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  EXPECT_NE(made, nullptr);
  return tmpl;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Routes the process's log lines (Debug and up) into a file of the test's
// directory so that tests can look for the hub's exact texts.
class LogCapture {
 public:
  explicit LogCapture(const std::string& dir) : path_(dir + "/hub.log") {
    kx::logMinLevel = 0;
    std::lock_guard<std::mutex> g(kx::logMutex);
    kx::logPath = kx::Utf8ToWide(path_);
  }
  ~LogCapture() {
    std::lock_guard<std::mutex> g(kx::logMutex);
    kx::logPath.clear();
  }
  std::string text() const { return ReadText(path_); }
  bool has(const std::string& part) const { return text().find(part) != std::string::npos; }
  // Waits for a line holding part (lines are written before the socket
  // work they describe, so this rarely waits).
  bool waitFor(const std::string& part) const {
    return WaitFor([&] { return has(part); });
  }

 private:
  std::string path_;
};

struct GateRecord {
  std::string id;      // 32 lower-case hex digits
  std::string secret;  // 64 hex digits
  std::string orgId;
};

inline GateRecord MakeGate(uint8_t seed) {
  Bytes id(16), secret(32);
  for (size_t i = 0; i < id.size(); ++i) id[i] = uint8_t(seed * 17 + i);
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = uint8_t(seed * 31 + i * 3 + 1);
  return {kx::HexEncode(id, false), kx::HexEncode(secret, false), ""};
}

// state.json with the given gates, written before the hub starts.
inline void WriteGates(const std::string& dir, const std::vector<GateRecord>& gates) {
  kx::json::Value all(kx::json::Value::Type::Object);
  for (const GateRecord& g : gates) {
    kx::json::Value rec;
    rec.set("linkSecret", g.secret);
    rec.set("orgId", g.orgId);
    all.set(g.id, rec);
  }
  kx::json::Value state;
  state.set("gates", all);
  state.set("codes", kx::json::Value(kx::json::Value::Type::Object));
  std::ofstream(dir + "/state.json") << state.dump(2) << "\n";
}

// A started hub whose loop runs on its own thread until the object goes.
class TestHub {
 public:
  kx::cloud::Hub hub;
  kx::cloud::HubConfig config;
  std::string dir;

  TestHub() : dir(MakeTempDir()) {
    config.port = 0;
    config.bind = "127.0.0.1";
    config.domainSuffix = kSuffix;
    config.stateDir = dir;
    config.tunnelHost = "tunnel.example.net";
    config.tunnelPort = 7000;
    config.publicPort = 8443;
  }
  ~TestHub() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Shorten hub limits before calling this.
  void start() {
    std::string err;
    ASSERT_TRUE(hub.start(config, err)) << err;
    loop_ = std::thread([this] { hub.run(); });
  }
  void stop() {
    if (loop_.joinable()) {
      hub.stop();
      loop_.join();
    }
  }
  uint16_t port() const { return hub.boundPort; }
  kx::cloud::HubCounters counters() { return hub.snapshot().counters; }
  bool waitCounters(const std::function<bool(const kx::cloud::HubCounters&)>& pred) {
    return WaitFor([&] { return pred(counters()); });
  }

 private:
  std::thread loop_;
};

// A blocking TCP client of the hub, optionally from another loopback address.
class Client {
 public:
  // receiveBuffer > 0 shrinks the socket's receive buffer (a slow reader).
  Client(uint16_t port, const char* from = "127.0.0.1", int receiveBuffer = 0) : from_(from) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0) << std::strerror(errno);
    sockaddr_in me{};
    socklen_t len = sizeof(me);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&me), &len);
    localPort_ = ntohs(me.sin_port);
  }
  ~Client() { closeNow(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int fd() const { return fd_; }
  uint16_t localPort() const { return localPort_; }
  std::string peer() const { return from_ + ":" + std::to_string(localPort_); }
  void closeNow() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool write(const uint8_t* data, size_t len) {
    while (len > 0) {
      ssize_t n = ::send(fd_, data, len, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      len -= size_t(n);
    }
    return true;
  }
  bool write(const Bytes& b) { return write(b.data(), b.size()); }
  // A slow reader turns fast: a large receive buffer for what follows.
  void growReceiveBuffer() {
    int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  // Ends the client's sending side; the hub sees the end of its bytes.
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  bool write(const std::string& s) { return write(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

  // Up to max bytes, waiting at most timeoutMs. Empty on timeout; sets
  // closed when the hub closed the connection.
  Bytes readSome(size_t max, int timeoutMs = kDeadlineMs) {
    pollfd p{fd_, POLLIN, 0};
    Bytes out;
    if (::poll(&p, 1, timeoutMs) <= 0) return out;
    out.resize(max);
    ssize_t n = ::recv(fd_, out.data(), max, 0);
    if (n <= 0) {
      closed = true;
      out.clear();
      return out;
    }
    out.resize(size_t(n));
    return out;
  }
  // Exactly n bytes, or fewer when the connection ends or the deadline passes.
  Bytes readExact(size_t n, int timeoutMs = kDeadlineMs) {
    Bytes out;
    int64_t end = NowMs() + timeoutMs;
    while (out.size() < n && !closed) {
      int64_t left = end - NowMs();
      if (left <= 0) break;
      Bytes part = readSome(n - out.size(), int(left));
      out.insert(out.end(), part.begin(), part.end());
    }
    return out;
  }
  // True when the hub closes the connection within the deadline (any bytes
  // still arriving are dropped).
  bool waitClosed(int timeoutMs = kDeadlineMs) {
    int64_t end = NowMs() + timeoutMs;
    while (!closed) {
      int64_t left = end - NowMs();
      if (left <= 0) return false;
      readSome(65536, int(left));
    }
    return true;
  }

  bool closed = false;

 private:
  std::string from_;
  int fd_ = -1;
  uint16_t localPort_ = 0;
};

// One frame as the gate received it.
struct GotFrame {
  uint32_t streamId = 0;
  kx::cloud::FrameType type = kx::cloud::FrameType::Data;
  Bytes payload;
  kx::json::Value control() const {
    kx::json::Value v;
    kx::json::Parse(std::string(payload.begin(), payload.end()), v);
    return v;
  }
};

// The link protocol's client side over a Client: a gate, a claimer or a
// tunnel client.
class LinkPeer {
 public:
  // receiveBuffer > 0 shrinks the socket's receive buffer (a gate that
  // reads slowly).
  explicit LinkPeer(uint16_t port, const char* from = "127.0.0.1", int receiveBuffer = 0)
      : tcp(port, from, receiveBuffer) {}

  // Runs the handshake. False with error set when the hub refused (closed)
  // or did not prove the secret.
  bool handshake(kx::cloud::HandshakeKind kind, const Bytes& id, const Bytes& secret,
                 const Bytes& sendWithFinish = {}) {
    Bytes hello;
    if (!client_.begin(kind, id, secret, hello, error)) return false;
    if (!tcp.write(hello)) {
      error = "write failed";
      return false;
    }
    Bytes serverHello = tcp.readExact(kx::cloud::kServerHelloSize);
    if (serverHello.size() != kx::cloud::kServerHelloSize) {
      error = "closed before ServerHello";
      return false;
    }
    Bytes finish;
    kx::cloud::HandshakeResult result;
    if (!client_.onServerHello(serverHello.data(), finish, result, error)) return false;
    if (!channel.init(result, false, error)) return false;
    finish.insert(finish.end(), sendWithFinish.begin(), sendWithFinish.end());
    return tcp.write(finish);
  }
  bool link(const GateRecord& gate) {
    Bytes id, secret;
    kx::HexDecode(gate.id, id);
    kx::HexDecode(gate.secret, secret);
    return handshake(kx::cloud::HandshakeKind::Link, id, secret);
  }
  // Links and says hello; returns the welcome message (null on failure).
  kx::json::Value linkAndHello(const GateRecord& gate) {
    if (!link(gate)) return {};
    kx::json::Value hello;
    hello.set("t", "hello");
    hello.set("gateId", gate.id);
    hello.set("machine", "m1");
    hello.set("platform", "linux");
    hello.set("version", "1.22.0");
    hello.set("thumbprint", "tp");
    sendControl(hello);
    return expectControl("welcome");
  }

  // Records sealed for the hub.
  Bytes seal(const Bytes& plaintext) {
    Bytes out;
    EXPECT_TRUE(channel.sendAll(plaintext.data(), plaintext.size(), out));
    return out;
  }
  void sendFrame(uint32_t streamId, kx::cloud::FrameType type, const Bytes& payload) {
    Bytes frame;
    kx::cloud::AppendFrame(frame, streamId, type, payload.data(), payload.size());
    Bytes rec;
    ASSERT_TRUE(channel.send(frame.data(), frame.size(), rec));
    ASSERT_TRUE(tcp.write(rec));
  }
  void sendControl(const kx::json::Value& msg) {
    sendFrame(0, kx::cloud::FrameType::Control, kx::cloud::EncodeControlPayload(msg.dump()));
  }
  void sendData(uint32_t streamId, const Bytes& data) {
    sendFrame(streamId, kx::cloud::FrameType::Data, data);
  }
  void sendWindow(uint32_t streamId, uint32_t credit) {
    sendFrame(streamId, kx::cloud::FrameType::Window, kx::cloud::U32Payload(credit));
  }

  // Raw record plaintexts (tunnel clients get no frames).
  std::optional<Bytes> nextRecord(int timeoutMs = kDeadlineMs) {
    int64_t end = NowMs() + timeoutMs;
    while (records_.empty()) {
      int64_t left = end - NowMs();
      if (left <= 0 || tcp.closed) return std::nullopt;
      Bytes part = tcp.readSome(65536, int(left));
      if (part.empty()) continue;
      std::string err;
      bool ok = channel.feed(part.data(), part.size(),
                             [&](const uint8_t* p, size_t n) { records_.emplace_back(p, p + n); }, err);
      EXPECT_TRUE(ok) << err;
      if (!ok) return std::nullopt;
    }
    Bytes r = std::move(records_.front());
    records_.pop_front();
    return r;
  }

  std::optional<GotFrame> nextFrame(int timeoutMs = kDeadlineMs) {
    int64_t end = NowMs() + timeoutMs;
    while (frames_.empty()) {
      int64_t left = end - NowMs();
      auto rec = nextRecord(left > 0 ? int(left) : 0);
      if (!rec) return std::nullopt;
      std::vector<kx::cloud::Frame> frames;
      EXPECT_TRUE(kx::cloud::ParseFrames(rec->data(), rec->size(), frames));
      for (const auto& f : frames) frames_.push_back({f.streamId, f.type, Bytes(f.payload, f.payload + f.length)});
    }
    GotFrame f = std::move(frames_.front());
    frames_.pop_front();
    return f;
  }

  // The next control message of the type; other frames before it are
  // answered (ping) or kept for later.
  kx::json::Value expectControl(const std::string& type, int timeoutMs = kDeadlineMs) {
    int64_t end = NowMs() + timeoutMs;
    std::deque<GotFrame> others;
    kx::json::Value found;
    while (true) {
      int64_t left = end - NowMs();
      auto f = nextFrame(left > 0 ? int(left) : 0);
      if (!f) break;
      if (f->type == kx::cloud::FrameType::Control) {
        kx::json::Value v = f->control();
        if (v.get("t").asString() == type) {
          found = v;
          break;
        }
      }
      others.push_back(std::move(*f));
    }
    frames_.insert(frames_.begin(), others.begin(), others.end());
    return found;
  }

  Client tcp;
  kx::cloud::RecordChannel channel;
  std::string error;

 private:
  kx::cloud::HandshakeClient client_;
  std::deque<Bytes> records_;
  std::deque<GotFrame> frames_;
};

inline Bytes IdBytes(const std::string& hex) {
  Bytes b;
  kx::HexDecode(hex, b);
  return b;
}

// One request line on the hub's control socket; returns the reply bytes
// (everything until the hub closes), or "connect failed".
inline std::string AskControl(const std::string& dir, const std::string& line) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = dir + "/control.sock";
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return "connect failed";
  }
  ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, kDeadlineMs) > 0) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    reply.append(buf, size_t(n));
  }
  ::close(fd);
  return reply;
}

// The claim handshake for a code as the user typed it, then the claim
// message; returns the hub's answer ("claimed" or "error"), null when the
// handshake was refused or no answer came.
inline kx::json::Value ClaimCode(LinkPeer& peer, const std::string& typed, const std::string& gateId) {
  Bytes secret = kx::Sha256(std::string("kestrix-cloud claim") + NormaliseCode(typed));
  if (!peer.handshake(kx::cloud::HandshakeKind::Claim, CodeId(typed), secret)) return {};
  kx::json::Value claim;
  claim.set("t", "claim");
  claim.set("gateId", gateId);
  claim.set("code", typed);
  claim.set("machine", "new-box");
  claim.set("platform", "windows");
  claim.set("version", "1.22.0");
  claim.set("thumbprint", "ab:cd");
  peer.sendControl(claim);
  auto f = peer.nextFrame();
  if (!f || f->type != kx::cloud::FrameType::Control) return {};
  return f->control();
}

// An organisation with a fresh signing key: held by the hub ("cloud") or
// exported to the owner ("owner", private key gone from the record).
inline Org MakeOrg(const std::string& id, const std::string& plan, const std::string& holder,
                   SigningKeyPem* keyOut = nullptr) {
  SigningKeyPem key;
  std::string err;
  EXPECT_TRUE(GenerateSigningKey(key, err)) << err;
  Org org;
  org.id = id;
  org.name = "Org " + id;
  org.ownerAccount = "owner@example.net";
  org.plan = plan;
  org.signingKey.kid = key.kid;
  org.signingKey.publicKey = key.publicKey;
  org.signingKey.publicKeyPem = key.publicKeyPem;
  org.signingKey.holder = holder;
  if (holder == "cloud") org.signingKey.privateKeyPem = key.privateKeyPem;
  if (keyOut) *keyOut = key;
  return org;
}

}  // namespace kx::cloud::testing
