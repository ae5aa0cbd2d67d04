#include "cloud/selftest/fake_gate.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <iterator>
#include <future>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/codec.h"
#include "base/text.h"
#include "cloud/selftest/test_support.h"
#include "cloud/selftest/util.h"
#include "cloud/state/link_code.h"

namespace kx::cloud {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kStepMs = 3000;

struct OwnedFrame {
  uint32_t streamId = 0;
  FrameType type = FrameType::Data;
  Bytes payload;
  std::string text() const { return std::string(payload.begin(), payload.end()); }
};

// The hub's end of one connection, scripted by the test: the hub side of the
// handshake, then frames in both directions over a hub-side record channel.
class HubPeer {
 public:
  ~HubPeer() {
    if (fd >= 0) close(fd);
  }

  // Reads the ClientHello and answers it with `secret`; false when anything
  // is missing or the ClientFinish does not verify.
  bool handshake(const Bytes& secret) {
    Bytes hello(kClientHelloSize);
    if (!RecvExact(fd, hello.data(), hello.size())) return false;
    std::array<uint8_t, kHandshakeIdSize> id{};
    if (!PeekClientHello(hello.data(), hello.size(), kind, id)) return false;
    this->id.assign(id.begin(), id.end());
    HandshakeServer server;
    Bytes serverHello;
    std::string error;
    if (!server.onClientHello(hello.data(), secret, serverHello, error)) return false;
    if (!SendAll(fd, serverHello.data(), serverHello.size())) return false;
    Bytes finish(kClientFinishSize);
    HandshakeResult result;
    if (!RecvExact(fd, finish.data(), finish.size()) || !server.verifyFinish(finish.data(), result)) {
      return false;
    }
    return channel.init(result, true, error);
  }

  void sendFrame(uint32_t streamId, FrameType type, const Bytes& payload) {
    Bytes plain;
    AppendFrame(plain, streamId, type, payload.data(), payload.size());
    Bytes out;
    ASSERT_TRUE(channel.send(plain.data(), plain.size(), out));
    ASSERT_TRUE(SendAll(fd, out.data(), out.size()));
  }
  void sendControl(const kx::json::Value& message) {
    Bytes out;
    SealControl(channel, message, out);
    ASSERT_FALSE(out.empty());
    ASSERT_TRUE(SendAll(fd, out.data(), out.size()));
  }
  void open(uint32_t streamId, const std::string& host) {
    OpenRequest request;
    request.kind = StreamKind::Https;
    request.clientAddress = "127.0.0.1";
    request.clientPort = 50000;
    request.extra.assign(host.begin(), host.end());
    Bytes payload = EncodeOpenPayload(request);
    sendFrame(streamId, FrameType::Open, payload);
  }

  // Collects frames from the gate until `done` holds for what arrived or
  // `ms` passed; returns whether `done` held.
  bool readUntil(const std::function<bool()>& done, int ms) {
    const int64_t deadline = kx::MonotonicMs() + ms;
    Bytes buffer(65536);
    while (!done()) {
      const int64_t left = deadline - kx::MonotonicMs();
      if (left <= 0) return false;
      const int n = RecvWithTimeout(fd, buffer.data(), buffer.size(), static_cast<int>(left));
      if (n <= 0) return done();
      std::string error;
      const bool ok = channel.feed(
          buffer.data(), static_cast<size_t>(n),
          [this](const uint8_t* p, size_t length) {
            std::vector<Frame> parsed;
            EXPECT_TRUE(ParseFrames(p, length, parsed));
            for (const Frame& f : parsed) {
              frames.push_back({f.streamId, f.type, Bytes(f.payload, f.payload + f.length)});
            }
          },
          error);
      if (!ok) {
        ADD_FAILURE() << error;
        return false;
      }
    }
    return true;
  }
  // The payloads of every Data frame from the gate, joined.
  Bytes data() const {
    Bytes out;
    for (const OwnedFrame& f : frames) {
      if (f.type == FrameType::Data) out.insert(out.end(), f.payload.begin(), f.payload.end());
    }
    return out;
  }
  // The credit of every well-formed Window frame from the gate, in order.
  std::vector<uint32_t> grants() const {
    std::vector<uint32_t> out;
    for (const OwnedFrame& f : frames) {
      uint32_t credit = 0;
      if (f.type == FrameType::Window &&
          ReadWindowCredit(f.payload.data(), f.payload.size(), credit)) {
        out.push_back(credit);
      }
    }
    return out;
  }
  std::vector<kx::json::Value> controls() const {
    std::vector<kx::json::Value> out;
    for (const OwnedFrame& f : frames) {
      kx::json::Value v;
      if (f.type == FrameType::Control && kx::json::Parse(f.text(), v)) out.push_back(v);
    }
    return out;
  }

  int fd = -1;
  HandshakeKind kind = HandshakeKind::Link;
  Bytes id;
  RecordChannel channel;
  std::vector<OwnedFrame> frames;
};

// A listener on 127.0.0.1 standing in for the hub.
class FakeGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uint16_t port = 0;
    listener = testing::ListenLoopback(port);
    ASSERT_GE(listener, 0);
    gate = std::make_unique<FakeGate>(port);
  }
  void TearDown() override {
    gate.reset();
    close(listener);
  }

  // Accepts the gate's next connection (bounded).
  bool accept(HubPeer& peer) {
    pollfd entry{listener, POLLIN, 0};
    if (poll(&entry, 1, kStepMs) <= 0) return false;
    peer.fd = ::accept(listener, nullptr, nullptr);
    return peer.fd >= 0;
  }

  // Links the gate with a known secret; the peer has read the hello and sent
  // a welcome.
  void Link(HubPeer& peer) {
    gate->linkSecret = Bytes(32, 0x5a);
    auto linked = std::async(std::launch::async, [this] {
      std::string error;
      return gate->connectAndLink(error) ? std::string() : error;
    });
    ASSERT_TRUE(accept(peer));
    ASSERT_TRUE(peer.handshake(gate->linkSecret));
    ASSERT_TRUE(peer.readUntil([&] { return !peer.controls().empty(); }, kStepMs));
    peer.sendControl(JsonObject({{"t", "welcome"}, {"hub", "selftest"}}));
    EXPECT_EQ(linked.get(), "");
    peer.frames.clear();
  }

  int listener = -1;
  std::unique_ptr<FakeGate> gate;
};

Bytes Sha(const std::string& text) {
  Bytes out(32);
  SHA256(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out.data());
  return out;
}

TEST(FakeGateHelpers, ClientHelloLayout) {
  const std::string host(40, 'h');
  const Bytes hello = BuildClientHello(host);
  ASSERT_EQ(hello.size(), 101u);
  const Bytes head(hello.begin(), hello.begin() + 11);
  EXPECT_EQ(head, (Bytes{0x16, 0x03, 0x01, 0x00, 0x60, 0x01, 0x00, 0x00, 0x5c, 0x03, 0x03}));
  const Bytes middle(hello.begin() + 43, hello.begin() + 61);
  EXPECT_EQ(middle, (Bytes{0x00, 0x00, 0x02, 0x13, 0x01, 0x01, 0x00, 0x00, 0x31, 0x00, 0x00, 0x00,
                           0x2d, 0x00, 0x2b, 0x00, 0x00, 0x28}));
  EXPECT_EQ(std::string(hello.begin() + 61, hello.end()), host);
  // The random bytes differ per hello.
  const Bytes again = BuildClientHello(host);
  EXPECT_NE(Bytes(hello.begin() + 11, hello.begin() + 43),
            Bytes(again.begin() + 11, again.begin() + 43));
}

TEST(FakeGateHelpers, ClaimSecretUsesTheNormalisedCode) {
  const Bytes expected = Sha("kestrix-cloud claimABCDEFGHJKMN");
  EXPECT_EQ(ClaimSecret("ABCD-EFGH-JKMN"), expected);
  EXPECT_EQ(ClaimSecret("abcd efgh-jkmn"), expected);
  EXPECT_NE(ClaimSecret("ABCD-EFGH-JKMP"), expected);
  // Different labels: a claim secret never doubles as the code's id.
  EXPECT_NE(Bytes(expected.begin(), expected.begin() + 16), CodeId("ABCD-EFGH-JKMN"));
}

// What the hub does after the claim's handshake, and what claim() returns.
TEST_F(FakeGateTest, ClaimOutcomes) {
  const std::string secretHex(64, 'c');
  struct Case {
    const char* what;
    bool refuseHandshake;
    kx::json::Value answer;  // null: close without a message
    bool ok;
    const char* error;
    size_t secretBytes;
  } cases[] = {
      {"claimed", false, JsonObject({{"t", "claimed"}, {"linkSecret", secretHex}}), true, "", 32},
      {"an error reply is still a reply", false,
       JsonObject({{"t", "error"}, {"code", "gate_exists"}}), true, "", 0},
      {"closed without a message", false, kx::json::Value(), false, "no reply to the claim", 0},
      {"code refused at the handshake", true, kx::json::Value(), false, "no ServerHello", 0},
      {"short link secret", false, JsonObject({{"t", "claimed"}, {"linkSecret", "abcd"}}), false,
       "claimed without a proper link secret", 0},
      {"link secret not hex", false,
       JsonObject({{"t", "claimed"}, {"linkSecret", std::string(64, 'x')}}), false,
       "claimed without a proper link secret", 0},
  };
  const std::string code = "abcd-efgh-jkmn";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gate->linkSecret.clear();
    auto claimed = std::async(std::launch::async, [&] {
      kx::json::Value reply;
      std::string error;
      const bool ok = gate->claim(code, reply, error);
      return std::make_tuple(ok, reply, error);
    });
    HubPeer peer;
    ASSERT_TRUE(accept(peer));
    if (c.refuseHandshake) {
      Bytes hello(kClientHelloSize);
      EXPECT_TRUE(RecvExact(peer.fd, hello.data(), hello.size()));
    } else {
      ASSERT_TRUE(peer.handshake(ClaimSecret(code)));
      EXPECT_EQ(peer.kind, HandshakeKind::Claim);
      EXPECT_EQ(peer.id, CodeId(code));
      ASSERT_TRUE(peer.readUntil([&] { return !peer.controls().empty(); }, kStepMs));
      const kx::json::Value claim = peer.controls()[0];
      EXPECT_EQ(claim.dump(),
                JsonObject({{"t", "claim"},
                            {"code", code},
                            {"gateId", gate->gateIdHex},
                            {"machine", "selftest-gate"},
                            {"platform", "linux"},
                            {"version", "1.22.0"},
                            {"thumbprint", kFakeGateThumbprint}})
                    .dump());
      if (c.answer.type != kx::json::Value::Type::Null) peer.sendControl(c.answer);
    }
    close(peer.fd);
    peer.fd = -1;
    const auto [ok, reply, error] = claimed.get();
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(gate->linkSecret.size(), c.secretBytes);
    if (c.ok) {
      EXPECT_EQ(reply.dump(), c.answer.dump());
    }
  }
}

TEST_F(FakeGateTest, LinkWithoutASecretFailsAndLeavesNoLink) {
  auto linked = std::async(std::launch::async, [this] {
    std::string error;
    const bool ok = gate->connectAndLink(error);
    return std::make_pair(ok, error);
  });
  HubPeer peer;
  ASSERT_TRUE(accept(peer));
  const auto [ok, error] = linked.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "no secret");
  // The gate closed its end: the hub sees end of stream, not a silent link.
  char byte;
  EXPECT_EQ(RecvWithTimeout(peer.fd, &byte, 1, kStepMs), 0);
}

TEST_F(FakeGateTest, LinkSaysHelloAndWaitsForTheWelcome) {
  gate->linkSecret = Bytes(32, 0x5a);
  auto linked = std::async(std::launch::async, [this] {
    std::string error;
    return gate->connectAndLink(error);
  });
  HubPeer peer;
  ASSERT_TRUE(accept(peer));
  ASSERT_TRUE(peer.handshake(gate->linkSecret));
  EXPECT_EQ(peer.kind, HandshakeKind::Link);
  EXPECT_EQ(peer.id, gate->gateId);
  ASSERT_TRUE(peer.readUntil([&] { return !peer.controls().empty(); }, kStepMs));
  EXPECT_EQ(peer.controls()[0].dump(),
            "{\"t\":\"hello\",\"gateId\":\"" + gate->gateIdHex +
                "\",\"version\":\"1.22.0\",\"platform\":\"linux\",\"machine\":\"selftest-gate\","
                "\"listenPort\":7440,\"rdpPort\":3389,\"thumbprint\":\"" +
                kFakeGateThumbprint + "\"}");
  // Something other than a welcome does not end the wait.
  peer.sendControl(JsonObject({{"t", "pong"}}));
  peer.sendControl(JsonObject({{"t", "welcome"}, {"publicHost", "x.test"}}));
  EXPECT_TRUE(linked.get());
  EXPECT_EQ(gate->welcomeSnapshot().get("publicHost").asString(), "x.test");
}

TEST_F(FakeGateTest, ControlMessagesAreCountedAndAnswered) {
  HubPeer peer;
  ASSERT_NO_FATAL_FAILURE(Link(peer));

  peer.sendControl(JsonObject({{"t", "ping"}}));
  ASSERT_TRUE(peer.readUntil([&] { return peer.controls().size() == 1; }, kStepMs));
  EXPECT_EQ(peer.controls()[0].dump(), "{\"t\":\"pong\"}");
  EXPECT_EQ(gate->pings, 1);

  peer.sendControl(JsonObject({{"t", "pong"}}));
  peer.sendControl(JsonObject({{"t", "control"}, {"id", 7}}));
  peer.sendControl(JsonObject({{"t", "unlinked"}}));
  peer.sendControl(JsonObject({{"t", "no-such-type"}}));
  ASSERT_TRUE(WaitUntil([&] { return gate->unlinked.load(); }, kStepMs));
  EXPECT_EQ(gate->pongs, 1);
  const std::vector<kx::json::Value> controls = gate->controlSnapshot();
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controls[0].get("id").asInt(), 7);
}

TEST_F(FakeGateTest, ManifestsAreAckedOrRejected) {
  HubPeer peer;
  ASSERT_NO_FATAL_FAILURE(Link(peer));
  struct Case {
    const char* reason;
    kx::json::Value manifest;
    const char* answer;
  } cases[] = {
      {"", JsonObject({{"t", "manifest"}, {"manifest", JsonObject({{"version", 12}})}}),
       "{\"t\":\"manifestAck\",\"version\":12}"},
      {"", JsonObject({{"t", "manifest"}}), "{\"t\":\"manifestAck\",\"version\":0}"},
      {"bad_key", JsonObject({{"t", "manifest"}, {"manifest", JsonObject({{"version", 13}})}}),
       "{\"t\":\"manifestReject\",\"reason\":\"bad_key\"}"},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    gate->setRejectReason(c.reason);
    peer.sendControl(c.manifest);
    ASSERT_TRUE(peer.readUntil([&] { return peer.controls().size() == seen + 1; }, kStepMs));
    EXPECT_EQ(peer.controls()[seen].dump(), c.answer);
    ++seen;
  }
  const auto manifests = gate->manifestSnapshot();
  ASSERT_EQ(manifests.size(), 3u);
  EXPECT_EQ(manifests[0].get("manifest").get("version").asInt(), 12);
}

// The echo never exceeds the stream's credit, comes in frames of at most
// 16379 bytes, and resumes with the hub's next Window frame. Every Data frame
// from the hub is granted back at once, in full.
TEST_F(FakeGateTest, EchoStaysWithinTheCredit) {
  HubPeer peer;
  ASSERT_NO_FATAL_FAILURE(Link(peer));
  peer.open(3, "gate.test");
  Bytes sent;
  const size_t frames = 20;
  for (size_t i = 0; i < frames; ++i) {
    Bytes chunk(kMaxDataPayload);
    for (size_t j = 0; j < chunk.size(); ++j) chunk[j] = static_cast<uint8_t>(i * 31 + j * 7);
    peer.sendFrame(3, FrameType::Data, chunk);
    sent.insert(sent.end(), chunk.begin(), chunk.end());
  }
  auto echoed = [&] {
    Bytes out;
    for (const OwnedFrame& f : peer.frames) {
      if (f.type == FrameType::Data) out.insert(out.end(), f.payload.begin(), f.payload.end());
    }
    return out;
  };
  auto granted = [&] {
    size_t total = 0;
    for (const OwnedFrame& f : peer.frames) {
      uint32_t credit = 0;
      if (f.type == FrameType::Window && ReadWindowCredit(f.payload.data(), f.payload.size(), credit)) {
        EXPECT_EQ(f.streamId, 3u);
        EXPECT_EQ(credit, kMaxDataPayload);
        total += credit;
      }
    }
    return total;
  };
  ASSERT_TRUE(peer.readUntil(
      [&] { return echoed().size() >= kInitialStreamWindow && granted() == sent.size(); }, kStepMs));
  // Nothing beyond the credit, even given time.
  peer.readUntil([] { return false; }, 300);
  EXPECT_EQ(echoed().size(), kInitialStreamWindow);
  for (const OwnedFrame& f : peer.frames) {
    if (f.type == FrameType::Data) {
      EXPECT_LE(f.payload.size(), kMaxDataPayload);
    }
  }

  peer.sendFrame(3, FrameType::Window, U32Payload(100000));
  ASSERT_TRUE(peer.readUntil([&] { return echoed().size() == sent.size(); }, kStepMs));
  EXPECT_EQ(echoed(), sent);
  EXPECT_EQ(gate->windowViolations, 0);
}

// A Data frame beyond what is left of the stream's window counts one
// violation, yet is granted back in full and still echoed; the window is
// then that frame's length. A frame that exactly fills the window is none.
TEST_F(FakeGateTest, DataBeyondTheWindowIsCountedGrantedAndEchoed) {
  HubPeer peer;
  ASSERT_NO_FATAL_FAILURE(Link(peer));
  peer.open(3, "gate.test");
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard<std::mutex> hold(gate->stateMutex);
        return gate->streams.count(3) == 1;
      },
      kStepMs));
  {
    // Every frame is granted back at once, so one record can never exceed a
    // fresh window: start as if the hub had left only 100 bytes of it.
    std::lock_guard<std::mutex> hold(gate->stateMutex);
    gate->streams[3].window = 100;
  }
  struct Step {
    size_t bytes;
    int32_t violations;
    uint32_t windowAfter;
  } steps[] = {
      {1000, 1, 1000},  // 900 beyond the 100 left
      {1000, 1, 1000},  // exactly the window: no violation (not >=)
      {1001, 2, 1001},  // one byte beyond
  };
  Bytes sent;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(step.bytes);
    Bytes chunk(step.bytes);
    for (size_t j = 0; j < chunk.size(); ++j) chunk[j] = static_cast<uint8_t>(i * 13 + j * 5);
    peer.sendFrame(3, FrameType::Data, chunk);
    sent.insert(sent.end(), chunk.begin(), chunk.end());
    ASSERT_TRUE(peer.readUntil(
        [&] { return peer.data().size() == sent.size() && peer.grants().size() == i + 1; },
        kStepMs));
    EXPECT_EQ(peer.grants().back(), step.bytes);
    EXPECT_EQ(gate->windowViolations, step.violations);
    std::lock_guard<std::mutex> hold(gate->stateMutex);
    EXPECT_EQ(gate->streams[3].window, step.windowAfter);
  }
  EXPECT_EQ(peer.data(), sent);
}

TEST_F(FakeGateTest, StreamsOpenAndCloseMalformedFramesAreDropped) {
  HubPeer peer;
  ASSERT_NO_FATAL_FAILURE(Link(peer));
  peer.open(5, "a.test");
  peer.sendFrame(5, FrameType::Open, Bytes{0x03, 0x09, 0x00, 0x00});  // kind 9: ignored
  peer.sendFrame(5, FrameType::Window, Bytes{1, 2});                  // not 4 bytes: ignored
  peer.sendFrame(9, FrameType::Data, Bytes{1, 2, 3});                 // unknown stream: ignored
  peer.sendFrame(0, FrameType::Control, Bytes{0x03, 'n', 'o', 't'});  // not JSON: ignored
  peer.sendFrame(5, FrameType::Close, U8Payload(0));
  peer.sendControl(JsonObject({{"t", "pong"}}));  // a marker that everything before was read
  ASSERT_TRUE(WaitUntil([&] { return gate->pongs.load() == 1; }, kStepMs));

  const auto opened = gate->streamSnapshot();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].kind, StreamKind::Https);
  EXPECT_EQ(std::string(opened[0].extra.begin(), opened[0].extra.end()), "a.test");
  EXPECT_EQ(opened[0].clientAddress, "127.0.0.1");
  EXPECT_EQ(opened[0].clientPort, 50000);
  EXPECT_EQ(gate->streamCount(), 0u);
  // Nothing was sent back for any of it.
  peer.readUntil([] { return false; }, 200);
  EXPECT_TRUE(peer.frames.empty());
}

// The reader ends when the hub closes the link; a later disconnect, and a
// relink with a fresh record channel, still work.
TEST_F(FakeGateTest, HubClosingTheLinkThenRelink) {
  {
    HubPeer peer;
    ASSERT_NO_FATAL_FAILURE(Link(peer));
  }
  HubPeer second;
  ASSERT_NO_FATAL_FAILURE(Link(second));
  second.sendControl(JsonObject({{"t", "ping"}}));
  ASSERT_TRUE(second.readUntil([&] { return second.controls().size() == 1; }, kStepMs));
  const int64_t start = kx::MonotonicMs();
  gate->disconnect();
  gate->disconnect();
  EXPECT_LT(kx::MonotonicMs() - start, 1000);
  gate->send(JsonObject({{"t", "ping"}}));  // no link: dropped
}

}  // namespace
}  // namespace kx::cloud
