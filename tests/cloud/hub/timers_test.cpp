// The hub's timer pass with shortened limits: connections that never get
// going, silent links and their pings, the lastSeen refresh and the
// periodic save.

#include "cloud/hub/test_util.h"
#include "cloud/state/store.h"

namespace kx::cloud {
namespace {

using namespace testing;

class HubTimers : public ::testing::Test {
 protected:
  // Limits a test does not look at stay long enough that a slow machine
  // never runs into them.
  void SetUp() override {
    t.hub.timerEveryMs = 20;
    t.hub.handshakeLimitMs = 5000;
    t.hub.helloLimitMs = 5000;
    t.hub.controlLimitMs = 200;
    t.hub.pingAfterMs = 150;
    t.hub.silenceLimitMs = 800;
    gate = MakeGate(1);
    WriteGates(t.dir, {gate});
  }
  TestHub t;
  GateRecord gate;
};

TEST_F(HubTimers, ConnectionsThatNeverFinishTheirStartAreJunk) {
  t.hub.handshakeLimitMs = 200;
  LogCapture log(t.dir);
  t.start();
  Client silent(t.port());
  Client halfMagic(t.port());
  halfMagic.write(std::string("JV"));
  LinkPeer noFinish(t.port());
  HandshakeClient hc;
  Bytes hello;
  std::string err;
  ASSERT_TRUE(hc.begin(HandshakeKind::Link, IdBytes(gate.id), IdBytes(gate.secret), hello, err));
  noFinish.tcp.write(hello);

  for (Client* c : {&silent, &halfMagic, &noFinish.tcp}) {
    EXPECT_TRUE(c->waitClosed());
    EXPECT_TRUE(log.waitFor("connection from " + c->peer() + " closed: no handshake in time"));
  }
  EXPECT_EQ(t.counters().junk, 3u);
}

TEST_F(HubTimers, LinkWithoutHelloIsClosed) {
  t.hub.helloLimitMs = 200;
  LogCapture log(t.dir);
  t.start();
  LinkPeer noHello(t.port());
  ASSERT_TRUE(noHello.link(gate));
  EXPECT_TRUE(noHello.tcp.waitClosed());
  EXPECT_TRUE(log.waitFor("link from " + noHello.tcp.peer() + " closed: no hello in time"));
  EXPECT_EQ(t.counters().junk, 0u);
}

TEST_F(HubTimers, SilentControlConnectionIsClosedWithoutReply) {
  LogCapture log(t.dir);
  t.start();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = t.dir + "/control.sock";
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  char c;
  pollfd p{fd, POLLIN, 0};
  ASSERT_GT(::poll(&p, 1, kDeadlineMs), 0);
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
  ::close(fd);
  EXPECT_TRUE(log.waitFor("connection from control closed: control timeout"));
  EXPECT_EQ(t.counters().junk, 0u);
}

TEST_F(HubTimers, SilentLinkIsPingedThenDropped) {
  LogCapture log(t.dir);
  t.start();
  LinkPeer g(t.port());
  // The hub's silence starts when it reads the hello, after this.
  int64_t since = NowMs();
  ASSERT_EQ(g.linkAndHello(gate).get("t").asString(), "welcome");
  // Pings come no more often than pingAfterMs: over 800 ms of silence that
  // is at most five (a hub that pinged on every timer pass sends dozens).
  int pings = 0;
  while (auto f = g.nextFrame()) {
    if (f->type == FrameType::Control && f->control().dump() == "{\"t\":\"ping\"}") ++pings;
  }
  EXPECT_TRUE(g.tcp.closed);
  EXPECT_GE(pings, 2);
  EXPECT_LE(pings, 5);
  EXPECT_GE(NowMs() - since, 800);
  EXPECT_TRUE(log.waitFor("link from " + g.tcp.peer() + " closed: silent for too long"));
}

TEST_F(HubTimers, LinkThatAnswersPingsStaysUp) {
  t.start();
  LinkPeer g(t.port());
  ASSERT_EQ(g.linkAndHello(gate).get("t").asString(), "welcome");
  int64_t end = NowMs() + 2 * 800;
  kx::json::Value pong;
  pong.set("t", "pong");
  while (NowMs() < end) {
    kx::json::Value ping = g.expectControl("ping", 700);
    ASSERT_EQ(ping.get("t").asString(), "ping");
    g.sendControl(pong);
  }
  EXPECT_FALSE(g.tcp.closed);
  EXPECT_EQ(t.hub.snapshot().links, 1u);
}

TEST_F(HubTimers, LastSeenIsRefreshedAndSavedPeriodically) {
  t.hub.lastSeenEveryMs = 100;
  t.hub.saveEveryMs = 100;
  t.start();
  LinkPeer g(t.port());
  ASSERT_EQ(g.linkAndHello(gate).get("t").asString(), "welcome");
  {
    std::lock_guard<std::mutex> lock(t.hub.lock);
    t.hub.store->gates.at(gate.id).lastSeen = 0;
    t.hub.saveState();
  }
  // The timer pass writes lastSeen again and the periodic save stores it.
  EXPECT_TRUE(WaitFor([&] {
    StateStore disk(t.dir);
    std::string err;
    return disk.load(err) && disk.gates.count(gate.id) && disk.gates.at(gate.id).lastSeen > 0;
  }));
}

}  // namespace
}  // namespace kx::cloud
