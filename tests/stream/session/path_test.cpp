// End to end over loopback: two sessions that reach each other only through a
// small relay written here, and path-MTU probing on loopback and behind a
// lower link MTU in a network namespace of the test's own.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "stream/session/raw_peer.h"
#include "stream/session/session.h"
#include "stream/session/session_recorder.h"

namespace kx::stream::test {
namespace {

constexpr uint32_t kConnId = 0x0E1A7E57;

// Pairs the two sides that bound with one token and forwards their datagrams
// to each other; answers probes and binds as a relay does. In refusing mode
// every bind is refused.
class TestRelay {
 public:
  ~TestRelay() {
    stop_ = true;
    socket_.wake();
    if (thread_.joinable()) thread_.join();
  }
  bool start(bool refuse, std::string& error) {
    refuse_ = refuse;
    if (!socket_.open(0, error)) return false;
    thread_ = std::thread([this] { loop(); });
    return true;
  }
  uint16_t port() const { return socket_.boundPort(); }
  int forwarded() const { return forwarded_.load(); }

 private:
  void loop() {
    uint8_t buffer[2048];
    while (!stop_) {
      Endpoint from;
      int got = socket_.recvFrom(buffer, sizeof buffer, from, 5);
      if (got <= 0) continue;
      size_t len = static_cast<size_t>(got);
      if (buffer[0] == 16 && len == 9) {
        buffer[0] = 17;
        socket_.sendTo(from, buffer, 9);
      } else if (buffer[0] == 18 && len == 18) {
        std::string token(reinterpret_cast<const char*>(buffer + 1), 16);
        uint8_t role = buffer[17];
        uint8_t status = 2;
        if (!refuse_ && (role == 1 || role == 2)) {
          Side& side = sides_[token];
          (role == 1 ? side.host : side.viewer) = from;
          status = !side.host.empty() && !side.viewer.empty() ? 1 : 0;
        }
        buffer[0] = 19;
        buffer[17] = status;
        socket_.sendTo(from, buffer, 18);
      } else {
        for (auto& [token, side] : sides_) {
          const Endpoint* to = from == side.host     ? &side.viewer
                               : from == side.viewer ? &side.host
                                                     : nullptr;
          if (to != nullptr && !to->empty()) {
            socket_.sendTo(*to, buffer, len);
            forwarded_++;
            break;
          }
        }
      }
    }
  }
  struct Side {
    Endpoint host, viewer;
  };
  UdpSocket socket_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> forwarded_{0};
  bool refuse_ = false;
  std::map<std::string, Side> sides_;  // relay thread only
};

struct Pair {
  Recorder hostEvents;  // declared first: they outlive the sessions
  Recorder viewerEvents;
  Session host;
  Session viewer;
  uint16_t hostPort = 0;

  // Both sides get `base`; with `direct` the viewer also has the host's
  // address as a candidate.
  bool start(const SessionConfig& base, bool direct, std::string& error) {
    SessionConfig h = base;
    h.role = Role::Host;
    hostPort = StartOnFreePort(host, h, hostEvents.callbacks(), error);
    if (hostPort == 0) return false;
    SessionConfig v = base;
    v.role = Role::Viewer;
    if (direct) v.candidates = {Loopback(hostPort)};
    return StartOnFreePort(viewer, v, viewerEvents.callbacks(), error) != 0;
  }
};

RelaySpec Relay(uint16_t port, const std::string& name) {
  RelaySpec relay;
  relay.address = Loopback(port);
  relay.token.fill(0x5A);
  relay.name = name;
  return relay;
}

TEST(SessionRelay, ConnectsThroughARelay) {
  std::string error;
  TestRelay relay;
  ASSERT_TRUE(relay.start(false, error)) << error;
  SessionConfig base = KeyedConfig(Role::Host, kConnId);
  base.relays = {Relay(relay.port(), "test-relay")};
  base.probeMtu = false;

  testing::internal::CaptureStderr();
  Pair pair;
  ASSERT_TRUE(pair.start(base, false, error)) << error;
  bool connected = pair.hostEvents.waitForState(SessionState::Connected) &&
                   pair.viewerEvents.waitForState(SessionState::Connected);
  // A message crosses the relay too.
  uint8_t hello[3] = {1, 2, 3};
  bool delivered = connected && pair.viewer.send(0, hello, sizeof hello) &&
                   pair.hostEvents.waitFor([&] { return !pair.hostEvents.messages.empty(); });
  SessionStats hostStats = pair.host.stats();
  SessionStats viewerStats = pair.viewer.stats();
  pair.viewer.stop(0);
  pair.host.stop(0);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(connected) << log;
  EXPECT_TRUE(delivered);
  EXPECT_GT(relay.forwarded(), 0);

  std::string relayText = Loopback(relay.port()).toString();
  for (const SessionStats& s : {hostStats, viewerStats}) {
    EXPECT_TRUE(s.viaRelay);
    EXPECT_EQ(s.relayName, "test-relay");
    EXPECT_GT(s.relayRttUs, 0);
    EXPECT_EQ(s.peerAddress, relayText);
  }
  for (const std::string& line : std::vector<std::string>{
           "relay test-relay answers in ", "bound at relay test-relay",
        "path goes through relay test-relay (" + relayText + ", probe rtt "}) {
    EXPECT_NE(log.find("stream session 0E1A7E57: " + line), std::string::npos) << line;
  }
}

TEST(SessionRelay, RefusedBindingIsLoggedAndNeverUsed) {
  std::string error;
  TestRelay relay;
  ASSERT_TRUE(relay.start(true, error)) << error;
  SessionConfig base = KeyedConfig(Role::Host, kConnId);
  base.relays = {Relay(relay.port(), "picky")};
  base.handshakeTimeoutMs = 1500;

  testing::internal::CaptureStderr();
  Pair pair;
  ASSERT_TRUE(pair.start(base, false, error)) << error;
  bool closed = pair.viewerEvents.waitForState(SessionState::Closed);
  pair.viewer.stop(0);
  pair.host.stop(0);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(closed);
  EXPECT_EQ(pair.viewerEvents.statesCopy().front().second, "handshake timed out");
  size_t first = log.find("stream session 0E1A7E57: relay picky refused the binding");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(log.find("refused the binding", first + 1), std::string::npos)
      << "every refusal is logged";
  EXPECT_EQ(relay.forwarded(), 0);
  EXPECT_FALSE(pair.viewer.stats().viaRelay);
}

// Waits until both sides' datagram size is `size` and at least `probes`
// probe datagrams were queued on each.
bool SettlesAt(Pair& pair, uint64_t size, uint32_t probes) {
  return PollUntil([&] {
    for (Session* s : {&pair.host, &pair.viewer}) {
      SessionStats st = s->stats();
      if (st.datagramSize != size || st.mtuProbesSent < probes) return false;
    }
    return true;
  });
}

TEST(SessionPathMtu, ClimbsTo1472OnLoopback) {
  std::string error;
  testing::internal::CaptureStderr();
  Pair pair;
  ASSERT_TRUE(pair.start(KeyedConfig(Role::Host, kConnId), true, error)) << error;
  bool settled = SettlesAt(pair, 1472, 3);
  pair.viewer.stop(0);
  pair.host.stop(0);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(settled) << log;
  size_t at = 0;
  for (const char* line : {"path takes 1400-byte datagrams (shards of 1330 bytes)",
                           "path takes 1452-byte datagrams (shards of 1382 bytes)",
                           "path takes 1472-byte datagrams (shards of 1402 bytes)"}) {
    at = log.find(line, at);
    EXPECT_NE(at, std::string::npos) << line << " (in this order)";
  }
}

TEST(SessionPathMtu, ProbingOffStaysAt1200) {
  std::string error;
  SessionConfig base = KeyedConfig(Role::Host, kConnId);
  base.probeMtu = false;
  Pair pair;
  ASSERT_TRUE(pair.start(base, true, error)) << error;
  ASSERT_TRUE(pair.hostEvents.waitForState(SessionState::Connected));
  // Long enough for several probing steps had they been on.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(pair.host.stats().datagramSize, 1200u);
  EXPECT_EQ(pair.host.stats().mtuProbesSent, 0u);
}

// Brings `lo` of the calling thread's network namespace up with `mtu`.
bool LoopbackUpWithMtu(int mtu, std::string& error) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ifr.ifr_mtu = mtu;
  ok = ok && ::ioctl(fd, SIOCSIFMTU, &ifr) == 0;
  if (!ok) error = std::string("ioctl on lo: ") + std::strerror(errno);
  ::close(fd);
  return ok;
}

// lo with MTU 1428: 1400 bytes and 28 of IPv4 and UDP headers fit, 1452 do
// not. Both sessions are made on a thread that moved into a namespace of its
// own, so their sockets live there.
TEST(SessionPathMtu, SettlesAt1400BehindALinkMtuOf1428) {
  std::string skip;
  std::thread worker([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skip = std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
      return;
    }
    std::string error;
    if (!LoopbackUpWithMtu(1428, error)) {
      skip = error;
      return;
    }
    testing::internal::CaptureStderr();
    Pair pair;
    bool started = pair.start(KeyedConfig(Role::Host, kConnId), true, error);
    // 1400 passes with its first probe; 1452 fails three times.
    bool settled = started && SettlesAt(pair, 1400, 4);
    if (settled) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    SessionStats host = pair.host.stats();
    SessionStats viewer = pair.viewer.stats();
    pair.viewer.stop(0);
    pair.host.stop(0);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started) << error;
    ASSERT_TRUE(settled) << log;
    EXPECT_EQ(host.datagramSize, 1400u);
    EXPECT_EQ(viewer.datagramSize, 1400u);
    EXPECT_EQ(log.find("path takes 1452-byte"), std::string::npos) << log;
    EXPECT_NE(log.find("path takes 1400-byte"), std::string::npos);
  });
  worker.join();
  if (!skip.empty()) GTEST_SKIP() << "needs a network namespace of its own: " << skip;
}

}  // namespace
}  // namespace kx::stream::test
