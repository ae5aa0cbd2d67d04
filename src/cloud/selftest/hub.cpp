// The hub checks of the self test: a link code minted and claimed, the fake
// gate linked, TLS routed by server name, a tunnel ticket used up, foreign
// traffic refused, keepalive both ways, five megabytes under the credit
// window, an operator unlink, and unknown gate ids running into the rate
// limit. Each group builds on the state the one before left, so the order
// is fixed.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "cloud/hub/hub.h"
#include "cloud/link/handshake.h"
#include "cloud/link/record_channel.h"
#include "cloud/selftest/fake_gate.h"
#include "cloud/selftest/selftest.h"
#include "cloud/selftest/util.h"
#include "cloud/state/link_code.h"

namespace kx::cloud {
namespace {

using Bytes = std::vector<uint8_t>;

// A second suffix under a reserved test domain, for the wrong-suffix check.
constexpr char kOtherSuffix[] = "gates.elsewhere.test";
constexpr char kCodeLabel[] = "selftest";
constexpr int kWaitMs = 3000;
constexpr int kKeepaliveWaitMs = 6000;
constexpr int kProbeMs = 3000;
constexpr size_t kProbeReadBytes = 16;
constexpr char kHttpsRequest[] = "GET /v1/hello HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr char kTunnelBytes[] = "RDP bytes through the tunnel";
constexpr char kJunk[] = "GET / HTTP/1.0\r\n\r\n";
constexpr int kEchoLimitMs = 5000;
constexpr int kTunnelReadMs = 1000;
constexpr size_t kTunnelReadBytes = 4096;
constexpr size_t kTicketIdBytes = 16;
constexpr size_t kTicketSecretBytes = 32;
constexpr int64_t kTicketLifetimeS = 60;
constexpr int kTicketUses = 4;
constexpr size_t kBulkBytes = 5242880;
constexpr int kBulkLimitMs = 60000;
constexpr int kBulkReadMs = 2000;
constexpr size_t kBulkReadBytes = 65536;
constexpr int kForeignAttempts = 9;
constexpr int kForeignReadMs = 3000;
constexpr size_t kForeignSecretBytes = 32;

Bytes TextBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Connects, sends `bytes` and passes only when the hub closes the connection
// without writing a single byte within kProbeMs.
bool RefusalProbe(uint16_t port, const Bytes& bytes) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  int got = -1;
  if (SendAll(fd, bytes.data(), bytes.size())) {
    char buffer[kProbeReadBytes];
    got = RecvWithTimeout(fd, buffer, sizeof buffer, kProbeMs);
  }
  close(fd);
  return got == 0;
}

// The probe with a fresh ClientHello of `kind` for `id` and `secret`; fails
// when no ClientHello can be made.
bool HandshakeRefused(uint16_t port, HandshakeKind kind, const Bytes& id, const Bytes& secret) {
  HandshakeClient client;
  Bytes hello;
  std::string error;
  if (!client.begin(kind, id, secret, hello, error)) return false;
  return RefusalProbe(port, hello);
}

class HubChecks {
 public:
  HubChecks(Hub& hub, FakeGate& gate, const std::string& suffix, std::string& error,
            Report& report)
      : hub_(hub),
        gate_(gate),
        suffix_(suffix),
        gateName_(gate.gateIdHex + "." + suffix),
        port_(hub.boundPort),
        error_(error),
        report_(report) {}

  bool run() {
    claimAndLink();
    if (!linked_) return false;
    routing();
    tickets();
    refusals();
    keepalive();
    bulk();
    unlink();
    unknownIds();
    return true;
  }

 private:
  bool waitNoStreams() { return WaitUntil([this] { return gate_.streamCount() == 0; }, kWaitMs); }
  kx::json::Value status() { return hub_.command(JsonObject({{"cmd", "status"}})); }

  // (b): the claim, its code refused afterwards, the link, the gate listing.
  void claimAndLink() {
    const kx::json::Value minted = hub_.command(JsonObject({{"cmd", "code"}, {"label", kCodeLabel}}));
    code_ = minted.get("code").asString();
    bool claimed = false;
    if (minted.get("ok").asBool(false) && NormaliseCode(code_).size() == kLinkCodeChars) {
      claimed = gate_.claim(code_, claimReply_, error_);
    }
    const bool b1 = claimed && claimReply_.get("t").asString() == "claimed" &&
                    claimReply_.get("publicHost").asString() == gateName_ &&
                    claimReply_.get("hub").asString() == kSelfTestHubName;
    report_.check("(b) claim: hub-minted code -> claimed with a link secret", b1,
                  b1 ? "code " + code_ : error_ + " " + claimReply_.dump());

    report_.check("(b) the used code is refused before any ServerHello",
                  HandshakeRefused(port_, HandshakeKind::Claim, CodeId(code_), ClaimSecret(code_)),
                  "");

    const bool connected = gate_.connectAndLink(error_);
    const kx::json::Value welcome = gate_.welcomeSnapshot();
    const kx::json::Value& relays = welcome.get("relays");
    linked_ = connected && welcome.get("hub").asString() == kSelfTestHubName &&
              welcome.get("publicHost").asString() == gateName_ && relays.size() == 1 &&
              relays.at(0).get("name").asString() == kSelfTestRelayName;
    report_.check("(b) link with the claimed secret -> hello/welcome", linked_,
                  linked_ ? welcome.get("publicHost").asString() : error_);
    if (!linked_) return;

    const kx::json::Value gates = hub_.command(JsonObject({{"cmd", "gates"}}));
    const kx::json::Value& list = gates.get("gates");
    report_.check("(b) `gates` shows the gate as linked and connected",
                  list.size() == 1 && list.at(0).get("connected").asBool(false) &&
                      list.at(0).get("machine").asString() == kFakeGateMachine,
                  gates.dump());
  }

  // (a): a ClientHello routed to the gate by its server name and echoed.
  void routing() {
    Bytes payload = BuildClientHello(gateName_);
    const std::string request = kHttpsRequest;
    payload.insert(payload.end(), request.begin(), request.end());
    const int fd = ConnectLoopback(port_);
    bool echoed = false;
    if (fd >= 0 && SendAll(fd, payload.data(), payload.size())) {
      Bytes back(payload.size());
      echoed = RecvExact(fd, back.data(), back.size()) && back == payload;
    }
    const std::vector<OpenRequest> opened = gate_.streamSnapshot();
    bool ok = false;
    std::string detail = "no Open Https seen";
    if (!opened.empty() && opened.back().kind == StreamKind::Https &&
        std::string(opened.back().extra.begin(), opened.back().extra.end()) == gateName_) {
      const OpenRequest& open = opened.back();
      detail = "Open Https from " + open.clientAddress + ":" + std::to_string(open.clientPort);
      ok = echoed && open.clientAddress == kSelfTestLoopback && open.clientPort != 0;
    }
    report_.check("(a) TLS ClientHello routed by SNI, bytes echoed by the gate", ok, detail);
    if (fd >= 0) close(fd);

    report_.check("(a) closing the client closes the stream at the gate", waitNoStreams(), "");
  }

  // Opens a tunnel with the ticket; the descriptor (or -1) is returned
  // through `fd` even when the handshake fails.
  bool openTunnel(int& fd, RecordChannel& channel) {
    fd = ConnectLoopback(port_);
    if (fd < 0) {
      error_ = "connect";
      return false;
    }
    return GateHandshake(fd, HandshakeKind::Tunnel, ticketId_, ticketSecret_, channel, error_);
  }

  bool lastOpenIsTicketTunnel() {
    const std::vector<OpenRequest> opened = gate_.streamSnapshot();
    return !opened.empty() && opened.back().kind == StreamKind::Rdp &&
           opened.back().extra == ticketId_;
  }

  // (c) and (d): a ticket announced by the gate, used four times, refused
  // the fifth time and still listed.
  void tickets() {
    ticketId_ = kx::RandomBytes(kTicketIdBytes);
    ticketSecret_ = kx::RandomBytes(kTicketSecretBytes);
    gate_.send(JsonObject({{"t", "ticket"},
                           {"id", kx::HexEncode(ticketId_, false)},
                           {"secret", kx::HexEncode(ticketSecret_, false)},
                           {"expiresAt", kx::NowUnix() + kTicketLifetimeS}}));
    report_.check("(c) the gate's ticket is registered at the hub",
                  WaitUntil([this] { return status().get("tickets").size() == 1; }, kWaitMs), "");

    tunnelEcho();
    tunnelUses();
  }

  void tunnelEcho() {
    int fd = -1;
    RecordChannel channel;
    const bool handshake = openTunnel(fd, channel);
    const Bytes sent = TextBytes(kTunnelBytes);
    bool ok = false;
    if (handshake) {
      Bytes sealed;
      const bool written =
          channel.sendAll(sent.data(), sent.size(), sealed) && SendAll(fd, sealed.data(), sealed.size());
      Bytes received;
      const int64_t start = kx::MonotonicMs();
      Bytes buffer(kTunnelReadBytes);
      std::string channelError;
      while (written && received.size() < sent.size()) {
        if (kx::MonotonicMs() - start >= kEchoLimitMs) break;
        const int n = RecvWithTimeout(fd, buffer.data(), buffer.size(), kTunnelReadMs);
        if (n <= 0) break;
        const bool fed = channel.feed(
            buffer.data(), static_cast<size_t>(n),
            [&received](const uint8_t* p, size_t length) { received.insert(received.end(), p, p + length); },
            channelError);
        if (!fed) break;
      }
      ok = written && received == sent;
    }
    const bool rdp = lastOpenIsTicketTunnel();
    report_.check("(c) tunnel handshake with the ticket, Open Rdp at the gate, bytes echoed",
                  handshake && ok && rdp,
                  !handshake ? error_ : (rdp ? "" : "no Open Rdp with the ticket id"));
    if (fd >= 0) close(fd);
    waitNoStreams();
  }

  void tunnelUses() {
    const size_t base = gate_.streamSnapshot().size();
    std::vector<int> kept;
    std::string failure;
    for (int use = 2; use <= kTicketUses; ++use) {
      int fd = -1;
      RecordChannel channel;
      const bool ok = openTunnel(fd, channel);
      if (fd >= 0) kept.push_back(fd);  // open until (d3), also after a failed handshake
      if (!ok) {
        failure = "use " + std::to_string(use) + ": " + error_;
        break;
      }
    }
    bool ok = failure.empty();
    if (ok && !WaitUntil([&] { return gate_.streamSnapshot().size() == base + kTicketUses - 1; },
                         kWaitMs)) {
      ok = false;
      failure = "the gate did not get an Open Rdp per use";
    }
    report_.check(
        "(d) uses 2..4 of the ticket each handshake and open an RDP stream at the gate", ok,
        failure);

    report_.check("(d) the 5th use of the ticket is refused",
                  HandshakeRefused(port_, HandshakeKind::Tunnel, ticketId_, ticketSecret_), "");

    const kx::json::Value reply = status();
    const kx::json::Value& listed = reply.get("tickets");
    report_.check("(d) the ticket is still listed until it expires, with 4 uses",
                  listed.size() == 1 && listed.at(0).get("uses").asInt(0) == kTicketUses, "");
    for (int fd : kept) close(fd);
    waitNoStreams();
  }

  // (e): foreign server names and junk are closed without a byte.
  void refusals() {
    report_.check("(e) TLS with a wrong SNI suffix is closed",
                  RefusalProbe(port_, BuildClientHello(gate_.gateIdHex + "." + kOtherSuffix)), "");
    const std::string stranger = kx::HexEncode(kx::RandomBytes(kTicketIdBytes), false);
    report_.check("(e) TLS for a gate that is not linked is closed",
                  RefusalProbe(port_, BuildClientHello(stranger + "." + suffix_)), "");
    report_.check("(e) plain junk is closed", RefusalProbe(port_, TextBytes(kJunk)), "");
  }

  // (f): pings answered both ways.
  void keepalive() {
    gate_.send(JsonObject({{"t", "ping"}}));
    report_.check("(f) gate ping -> hub pong",
                  WaitUntil([this] { return gate_.pongs.load() > 0; }, kWaitMs), "");
    // The test hub pings after 1.5 s of silence; earlier checks may have
    // seen pings already.
    const bool pinged = WaitUntil([this] { return gate_.pings.load() > 0; }, kKeepaliveWaitMs);
    report_.check("(f) hub pings a silent link (test keepalive 1.5 s)", pinged,
                  "pings " + std::to_string(gate_.pings.load()));
  }

  // (g): 5 MB each way through one Https stream. A sender thread writes
  // while this thread reads the echo: the gate echoes only within its credit
  // and the hub forwards only within the gate's window, so neither side may
  // wait for the other to finish first.
  void bulk() {
    const Bytes hello = BuildClientHello(gateName_);
    Bytes data(kBulkBytes);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i >> 12) + 7 * i);

    const int fd = ConnectLoopback(port_);
    const bool helloSent = fd >= 0 && SendAll(fd, hello.data(), hello.size());
    std::atomic<bool> dataSent{false};
    std::thread sender([&] {
      if (helloSent) dataSent = SendAll(fd, data.data(), data.size());
    });

    const size_t expected = hello.size() + data.size();
    Bytes received;
    received.reserve(expected);
    Bytes buffer(kBulkReadBytes);
    const int64_t start = kx::MonotonicMs();
    while (helloSent && received.size() < expected && kx::MonotonicMs() - start < kBulkLimitMs) {
      const int n = RecvWithTimeout(fd, buffer.data(), buffer.size(), kBulkReadMs);
      if (n == 0) break;
      if (n > 0) received.insert(received.end(), buffer.begin(), buffer.begin() + n);
    }
    // A sender still blocked on a stalled stream returns at once.
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
    sender.join();
    const long long elapsed = static_cast<long long>(kx::MonotonicMs() - start);
    if (fd >= 0) close(fd);

    const bool complete = received.size() == expected &&
                          std::equal(hello.begin(), hello.end(), received.begin()) &&
                          std::equal(data.begin(), data.end(), received.begin() + hello.size());
    const int violations = gate_.windowViolations.load();
    char detail[128];
    std::snprintf(detail, sizeof detail, "%zu bytes each way in %lld ms, window violations %d",
                  received.size(), elapsed, violations);
    report_.check("(g) 5 MB echoed through an Https stream under the credit window",
                  helloSent && dataSent && complete && violations == 0, detail);
    waitNoStreams();
  }

  // (h): the operator unlinks the gate.
  void unlink() {
    const kx::json::Value reply =
        hub_.command(JsonObject({{"cmd", "unlink"}, {"gateId", gate_.gateIdHex}}));
    bool ok = reply.get("ok").asBool(false) && reply.get("wasConnected").asBool(false) &&
              WaitUntil([this] { return gate_.unlinked.load(); }, kWaitMs);
    ok = ok && hub_.command(JsonObject({{"cmd", "gates"}})).get("gates").size() == 0;
    report_.check("(h) operator unlink -> {\"t\":\"unlinked\"} at the gate, gate removed", ok, "");
    gate_.disconnect();
  }

  // (i): handshakes for an unknown gate id are closed unanswered and the
  // address runs into the failure rate limit.
  void unknownIds() {
    const Bytes foreign = kx::RandomBytes(kTicketIdBytes);
    int closed = 0;
    int answered = 0;
    for (int attempt = 0; attempt < kForeignAttempts; ++attempt) {
      const int fd = ConnectLoopback(port_);
      if (fd < 0) break;
      HandshakeClient client;
      Bytes hello;
      std::string error;
      if (client.begin(HandshakeKind::Link, foreign, kx::RandomBytes(kForeignSecretBytes), hello,
                       error) &&
          SendAll(fd, hello.data(), hello.size())) {
        uint8_t buffer[kServerHelloSize];
        const int n = RecvWithTimeout(fd, buffer, sizeof buffer, kForeignReadMs);
        if (n == 0) ++closed;
        if (n > 0) ++answered;
      }
      close(fd);
    }
    report_.check("(i) unknown ids are closed without a ServerHello and counted per address",
                  closed == kForeignAttempts && answered == 0,
                  "closed " + std::to_string(closed) + ", answered " + std::to_string(answered));

    const int64_t refused = status().get("counters").get("refusedRate").asInt(0);
    report_.check("(i) the address is rate limited after 8 failures", refused > 0,
                  "refusedRate " + std::to_string(refused));
  }

  Hub& hub_;
  FakeGate& gate_;
  const std::string suffix_;
  const std::string gateName_;
  const uint16_t port_;
  std::string& error_;
  Report& report_;

  std::string code_;
  kx::json::Value claimReply_;
  bool linked_ = false;
  Bytes ticketId_;
  Bytes ticketSecret_;
};

}  // namespace

bool RunHubChecks(Hub& hub, FakeGate& gate, const std::string& suffix, std::string& error,
                  Report& report) {
  return HubChecks(hub, gate, suffix, error, report).run();
}

}  // namespace kx::cloud
