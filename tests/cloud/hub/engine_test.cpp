// The hub's life cycle on loopback: start and its failures, the bound port,
// accepting, the control socket's framing, stop with a save, statistics and
// a crypto failure confined to one connection.

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>

#include "cloud/hub/test_util.h"
#include "cloud/state/store.h"

namespace kx::cloud {
namespace {

using namespace testing;

TEST(HubStart, RefusesBadSettingsWithTheirTexts) {
  struct Case {
    const char* what;
    std::function<void(HubConfig&)> change;
    std::string want;
  } cases[] = {
      {"host name as bind", [](HubConfig& c) { c.bind = "localhost"; },
       "bind is not an IP literal: localhost"},
      {"no domain suffix", [](HubConfig& c) { c.domainSuffix.clear(); }, "domainSuffix"},
      {"state dir too long for a socket",
       [](HubConfig& c) { c.stateDir += "/" + std::string(120, 'd'); },
       "the state directory path is too long for a Unix socket"},
  };
  for (const Case& c : cases) {
    TestHub t;
    c.change(t.config);
    std::string err;
    EXPECT_FALSE(t.hub.start(t.config, err)) << c.what;
    EXPECT_NE(err.find(c.want), std::string::npos) << c.what << ": " << err;
  }
}

TEST(HubStart, PortZeroBindsAFreePortDualStackAndReplacesAStaleSocket) {
  TestHub t;
  t.config.bind.clear();  // every address, IPv4 through the IPv6 socket
  std::ofstream(t.dir + "/control.sock") << "left by a crashed run";
  LogCapture log(t.dir);
  t.start();
  ASSERT_NE(t.port(), 0);
  EXPECT_TRUE(log.has("hub 'Kestrix Cloud': listening on TCP " + std::to_string(t.port()) +
                      ", gates *.gw.example.net, 0 linked, state " + t.dir + "/state.json"));

  // An IPv4 client is reported with its dotted address, not a mapped one.
  Client junk(t.port());
  junk.write(std::string("hello there"));
  EXPECT_TRUE(junk.waitClosed());
  EXPECT_TRUE(log.waitFor("connection from " + junk.peer() + " closed: not TLS and not JVX1"));
  EXPECT_EQ(t.counters().accepted, 1u);
  EXPECT_EQ(t.counters().junk, 1u);
}

TEST(HubControlSocket, AnswersOneLineAndCloses) {
  TestHub t;
  t.start();
  struct Case {
    std::string line;
    std::string reply;
  } cases[] = {
      {"{}\n", "{\"ok\":false,\"error\":\"unknown_command\"}\n"},
      {"[1,2]\n", "{\"ok\":false,\"error\":\"bad_request\"}\n"},
      {"status please\n", "{\"ok\":false,\"error\":\"bad_request\"}\n"},
      {"{}\nanything after the line is ignored", "{\"ok\":false,\"error\":\"unknown_command\"}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(AskControl(t.dir, c.line), c.reply) << c.line;
  // Control connections are not TCP traffic.
  EXPECT_EQ(t.counters().accepted, 0u);
}

TEST(HubControlSocket, ClosesALineThatNeverEnds) {
  TestHub t;
  LogCapture log(t.dir);
  t.start();
  std::string longLine(65537, 'x');
  EXPECT_EQ(AskControl(t.dir, longLine), "");
  EXPECT_TRUE(log.waitFor("connection from control closed: control line too long"));
  // 65536 bytes before the newline are still a line.
  EXPECT_EQ(AskControl(t.dir, std::string(65536, ' ') + "\n"),
            "{\"ok\":false,\"error\":\"bad_request\"}\n");
}

TEST(HubStop, ReturnsPromptlyAndSavesADirtyStore) {
  TestHub t;
  t.start();
  {
    std::lock_guard<std::mutex> g(t.hub.lock);
    t.hub.store->gates["00000000000000000000000000000001"].id = "00000000000000000000000000000001";
    t.hub.store->gates["00000000000000000000000000000001"].linkSecret = std::string(64, 'a');
    t.hub.markDirty(false);
  }
  int64_t began = NowMs();
  t.stop();
  EXPECT_LT(NowMs() - began, 2000);
  EXPECT_NE(ReadText(t.dir + "/state.json").find("00000000000000000000000000000001"),
            std::string::npos);
}

TEST(HubStats, FreshHubLogsZeros) {
  TestHub t;
  LogCapture log(t.dir);
  t.start();
  t.hub.logStats();
  EXPECT_TRUE(log.has(
      "links 0, streams 0, tickets 0, connections 0 | accepted 0, https 0 (refused 0), tunnels 0 "
      "(refused 0), handshakes ok 0 / failed 0 / rate-limited 0, claims 0, junk 0 | 0.0 MB to "
      "gates, 0.0 MB from gates"));
}

// A random source that fails for 16-byte draws (the hub's handshake nonce)
// and serves the rest, so the key pair is made and then kx::Error is thrown.
int NonceFails(unsigned char* buf, int num) {
  return num == 16 ? 0 : RAND_OpenSSL()->bytes(buf, num);
}
int StatusOk() { return 1; }
RAND_METHOD kFailingRand = {nullptr, NonceFails, nullptr, nullptr, NonceFails, StatusOk};

TEST(HubErrors, CryptoFailureClosesOnlyThatConnection) {
  TestHub t;
  GateRecord gate = MakeGate(1);
  WriteGates(t.dir, {gate});
  LogCapture log(t.dir);
  t.start();

  // The client's key pair and nonce are drawn before the source fails.
  HandshakeClient client;
  Bytes hello;
  std::string err;
  ASSERT_TRUE(client.begin(HandshakeKind::Link, IdBytes(gate.id), IdBytes(gate.secret), hello, err));
  Client victim(t.port());
  ASSERT_TRUE(RAND_set_rand_method(&kFailingRand));
  victim.write(hello);
  bool closed = victim.waitClosed();
  RAND_set_rand_method(nullptr);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(log.waitFor("connection from " + victim.peer() + ": "));
  EXPECT_TRUE(log.has("connection from " + victim.peer() + " closed: internal error"));

  // The hub goes on serving.
  LinkPeer ok(t.port());
  EXPECT_EQ(ok.linkAndHello(gate).get("t").asString(), "welcome");
}

}  // namespace
}  // namespace kx::cloud
