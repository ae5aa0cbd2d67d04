// Start, stop, the handshake between two real sessions, the state texts and
// the time-outs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>

#include "stream/session/clock.h"
#include "stream/session/raw_peer.h"
#include "stream/session/record_walk.h"
#include "stream/session/session.h"
#include "stream/session/session_recorder.h"

namespace kx::stream::test {
namespace {

constexpr uint32_t kConnId = 0x5E55A10B;

int Count(const std::vector<std::pair<int, std::string>>& states, SessionState state,
          const std::string& reason) {
  int n = 0;
  for (const auto& s : states) n += s.first == static_cast<int>(state) && s.second == reason;
  return n;
}

TEST(SessionStart, RefusalsLeaveTheSessionIdleAndRetryable) {
  Session session;
  std::string error;
  // Default keys are all zeros in both directions.
  SessionConfig unkeyed;
  EXPECT_FALSE(session.start(unkeyed, {}, error));
  EXPECT_EQ(error, "session keys must differ by direction");
  EXPECT_EQ(session.state(), SessionState::Idle);

  UdpSocket holder;
  ASSERT_TRUE(holder.open(0, error)) << error;
  SessionConfig config = KeyedConfig(Role::Host, kConnId);
  config.localPort = holder.boundPort();
  EXPECT_FALSE(session.start(config, {}, error));
  EXPECT_EQ(error.rfind("bind(" + std::to_string(holder.boundPort()) + ") failed: ", 0), 0u)
      << error;
  EXPECT_EQ(session.state(), SessionState::Idle);

  ASSERT_NE(StartOnFreePort(session, config, {}, error), 0) << error;
  EXPECT_EQ(session.state(), SessionState::Connecting);
  EXPECT_FALSE(session.start(config, {}, error));
  EXPECT_EQ(error, "session already started");
  session.stop(0);
  EXPECT_FALSE(session.start(config, {}, error));
  EXPECT_EQ(error, "session already started");
  EXPECT_EQ(session.state(), SessionState::Closed);
}

TEST(SessionStop, IdleSessionStaysIdleWithoutCallbacks) {
  Recorder recorder;  // outlives the session, whose stop still reports
  Session session;
  session.stop(0);
  session.stop(1);
  EXPECT_EQ(session.state(), SessionState::Idle);
  EXPECT_TRUE(recorder.statesCopy().empty());
}

TEST(SessionStop, WithoutPeerSendsNoCloseAndReportsOnce) {
  std::string error;
  RawPeer peer;
  SessionConfig config = KeyedConfig(Role::Host, kConnId);
  ASSERT_TRUE(peer.open(config, Role::Viewer, error)) << error;
  config.candidates = {peer.endpoint()};
  Recorder recorder;  // outlives the session, whose stop still reports
  Session session;
  ASSERT_NE(StartOnFreePort(session, config, recorder.callbacks(), error), 0) << error;
  std::vector<uint8_t> body;
  ASSERT_TRUE(peer.receiveRecord(kRecordHello, body, kWaitMs));  // hellos go to the candidate

  session.stop(7);
  session.stop(7);
  auto states = recorder.statesCopy();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(Count(states, SessionState::Closed, "closed locally"), 1);
  // Hellos already in flight may still arrive, but no Close.
  EXPECT_FALSE(peer.receiveRecord(kRecordClose, body, 300));
}

TEST(SessionStop, ConnectedSendsThreeClosesWithConsecutiveSequenceNumbers) {
  std::string error;
  RawPeer peer;
  SessionConfig config = KeyedConfig(Role::Host, kConnId);
  ASSERT_TRUE(peer.open(config, Role::Viewer, error)) << error;
  Recorder recorder;  // outlives the session, whose stop still reports
  Session session;
  uint16_t port = StartOnFreePort(session, config, recorder.callbacks(), error);
  ASSERT_NE(port, 0) << error;
  peer.sendHello(Loopback(port));
  ASSERT_TRUE(recorder.waitForState(SessionState::Connected));

  session.stop(5);
  std::vector<uint64_t> closeSeqs;
  RawPeer::Datagram d;
  std::vector<uint8_t> body;
  while (closeSeqs.size() < 3 && peer.receiveRecord(kRecordClose, body, kWaitMs, &d)) {
    EXPECT_EQ(body, std::vector<uint8_t>{5});
    EXPECT_EQ(d.header.kind, kDataKind);
    closeSeqs.push_back(d.header.sequence);
  }
  ASSERT_EQ(closeSeqs.size(), 3u);
  EXPECT_EQ(closeSeqs[1], closeSeqs[0] + 1);
  EXPECT_EQ(closeSeqs[2], closeSeqs[0] + 2);
  EXPECT_EQ(Count(recorder.statesCopy(), SessionState::Closed, "closed locally"), 1);
}

// The descriptor of this process's UDP socket bound to `port`, or -1.
int UdpSocketOnPort(uint16_t port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    int type = 0;
    socklen_t typeLength = sizeof type;
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_DGRAM ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
      continue;
    }
    if (Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&bound), static_cast<int>(length)).port() == port) {
      return fd;
    }
  }
  return -1;
}

// A receive call that fails closes the session with "socket error", from
// either live state; only the receive thread ends, and stop later neither
// reports again nor hangs. An eventfd in the socket's place fails every
// receive with ENOTSOCK (a closed TCP socket would read as an end instead);
// its count starts at 1 so that it polls readable, as the receive thread
// reads only a socket that polls so.
TEST(SessionSocketError, ClosesWithSocketErrorAndStopStaysQuiet) {
  for (const bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "connected" : "connecting");
    std::string error;
    RawPeer peer;
    SessionConfig config = KeyedConfig(Role::Host, kConnId);
    ASSERT_TRUE(peer.open(config, Role::Viewer, error)) << error;
    Recorder recorder;  // outlives the session, whose stop still reports
    Session session;
    const uint16_t port = StartOnFreePort(session, config, recorder.callbacks(), error);
    ASSERT_NE(port, 0) << error;
    if (connected) {
      peer.sendHello(Loopback(port));
      ASSERT_TRUE(recorder.waitForState(SessionState::Connected));
    }
    const int socketFd = UdpSocketOnPort(port);
    ASSERT_GE(socketFd, 0);
    const int failing = ::eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(failing, 0);
    ASSERT_EQ(::dup3(failing, socketFd, O_CLOEXEC), socketFd);
    ::close(failing);

    ASSERT_TRUE(recorder.waitForState(SessionState::Closed));
    EXPECT_EQ(session.state(), SessionState::Closed);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for a stray report
    const auto before = recorder.statesCopy();
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before.back(), std::make_pair(static_cast<int>(SessionState::Closed), std::string("socket error")));
    EXPECT_EQ(Count(before, SessionState::Closed, "socket error"), 1);

    session.stop(0);
    EXPECT_EQ(recorder.statesCopy(), before) << "stop after the error reports nothing";
    EXPECT_EQ(session.state(), SessionState::Closed);
  }
}

// A host and a viewer that know each other's address.
struct SessionPair {
  Recorder hostEvents;  // declared first: they outlive the sessions
  Recorder viewerEvents;
  Session host;
  Session viewer;
  uint16_t hostPort = 0;
  uint16_t viewerPort = 0;

  // Starts both; the viewer knows the host's address and the host learns
  // the viewer's from its Hello.
  bool start(std::string& error, SessionConfig base = KeyedConfig(Role::Host, kConnId)) {
    SessionConfig hostConfig = base;
    hostConfig.role = Role::Host;
    hostPort = StartOnFreePort(host, hostConfig, hostEvents.callbacks(), error);
    if (hostPort == 0) return false;
    SessionConfig viewerConfig = base;
    viewerConfig.role = Role::Viewer;
    viewerConfig.candidates = {Loopback(hostPort)};
    viewerPort = StartOnFreePort(viewer, viewerConfig, viewerEvents.callbacks(), error);
    return viewerPort != 0;
  }
  bool connected() {
    return hostEvents.waitForState(SessionState::Connected) &&
           viewerEvents.waitForState(SessionState::Connected);
  }
};

TEST(SessionHandshake, TwoSessionsConnectPingAndCloseByPeer) {
  std::string error;
  SessionPair pair;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(pair.start(error)) << error;
  ASSERT_TRUE(pair.connected());
  EXPECT_EQ(Count(pair.hostEvents.statesCopy(), SessionState::Connected,
                  "handshake with 127.0.0.1:" + std::to_string(pair.viewerPort)),
            1);
  EXPECT_EQ(Count(pair.viewerEvents.statesCopy(), SessionState::Connected,
                  "handshake with 127.0.0.1:" + std::to_string(pair.hostPort)),
            1);

  // Pings and pongs give both sides a round trip well below the default.
  for (Session* s : {&pair.host, &pair.viewer}) {
    EXPECT_TRUE(PollUntil([&] {
      SessionStats st = s->stats();
      return st.srttUs > 0 && st.srttUs < 100000 && st.minRttUs <= st.srttUs;
    }));
  }
  SessionStats hostStats = pair.host.stats();
  EXPECT_EQ(hostStats.peerAddress, "127.0.0.1:" + std::to_string(pair.viewerPort));
  EXPECT_GT(hostStats.datagramsReceived, 0u);
  EXPECT_GT(hostStats.bytesReceived, hostStats.datagramsReceived * kRecordOverhead);
  EXPECT_GE(hostStats.datagramSize, 1200u);  // path-MTU probing may have raised it
  EXPECT_LE(hostStats.datagramSize, 1472u);
  EXPECT_EQ(hostStats.decryptFailures, 0u);

  // A keyframe request from the viewer reaches the host both ways.
  uint8_t request = 20;
  ASSERT_TRUE(pair.viewer.send(0, &request, 1));
  ASSERT_TRUE(pair.hostEvents.waitFor([&] { return !pair.hostEvents.messages.empty(); }));
  EXPECT_EQ(pair.hostEvents.keyframeRequests, 1);

  pair.viewer.stop(0);
  ASSERT_TRUE(pair.hostEvents.waitForState(SessionState::Closed));
  pair.host.stop(0);
  EXPECT_EQ(pair.host.state(), SessionState::Closed);
  auto hostStates = pair.hostEvents.statesCopy();
  EXPECT_EQ(Count(hostStates, SessionState::Closed, "closed by peer"), 1);
  EXPECT_EQ(Count(hostStates, SessionState::Closed, "closed locally"), 0);
  EXPECT_EQ(Count(pair.viewerEvents.statesCopy(), SessionState::Closed, "closed locally"), 1);
  std::string log = testing::internal::GetCapturedStderr();
  for (std::string line : {
           "stream session 5E55A10B: connecting -> connected (handshake with 127.0.0.1:" +
               std::to_string(pair.viewerPort) + ")",
           std::string("stream session 5E55A10B: connected -> closed (closed by peer)"),
           std::string("stream session 5E55A10B: connected -> closed (closed locally)"),
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST(SessionTimeouts, HandshakeAndSilence) {
  std::string error;
  {
    SessionConfig config = KeyedConfig(Role::Viewer, kConnId);
    config.handshakeTimeoutMs = 300;
    Recorder recorder;  // outlives the session, whose stop still reports
    Session session;
    int64_t started = NowUs();
    ASSERT_NE(StartOnFreePort(session, config, recorder.callbacks(), error), 0) << error;
    ASSERT_TRUE(recorder.waitForState(SessionState::Closed));
    EXPECT_GE(NowUs() - started, 300000);
    EXPECT_EQ(Count(recorder.statesCopy(), SessionState::Closed, "handshake timed out"), 1);
  }
  {
    SessionConfig config = KeyedConfig(Role::Host, kConnId);
    config.silenceTimeoutMs = 300;
    RawPeer peer;
    ASSERT_TRUE(peer.open(config, Role::Viewer, error)) << error;
    Recorder recorder;  // outlives the session, whose stop still reports
    Session session;
    uint16_t port = StartOnFreePort(session, config, recorder.callbacks(), error);
    ASSERT_NE(port, 0) << error;
    int64_t lastHeard = NowUs();
    peer.sendHello(Loopback(port));
    ASSERT_TRUE(recorder.waitForState(SessionState::Closed));
    EXPECT_GE(NowUs() - lastHeard, 300000);
    auto states = recorder.statesCopy();
    EXPECT_EQ(Count(states, SessionState::Connected, "handshake with " + peer.endpoint().toString()),
              1);
    EXPECT_EQ(Count(states, SessionState::Closed, "peer went silent"), 1);
  }
}

TEST(SessionStop, FromInsideACallbackAndFromTwoThreadsAtOnce) {
  std::string error;
  std::atomic<bool> stoppedInside{false};
  SessionPair pair;
  SessionConfig hostConfig = KeyedConfig(Role::Host, kConnId);
  Session::Callbacks callbacks = pair.hostEvents.callbacks();
  auto record = callbacks.onMessage;
  callbacks.onMessage = [&](uint8_t channel, const uint8_t* data, size_t len) {
    // On the receive thread: stop must not try to join it.
    pair.host.stop(3);
    stoppedInside = true;
    record(channel, data, len);
  };
  pair.hostPort = StartOnFreePort(pair.host, hostConfig, callbacks, error);
  ASSERT_NE(pair.hostPort, 0) << error;
  SessionConfig viewerConfig = KeyedConfig(Role::Viewer, kConnId);
  viewerConfig.candidates = {Loopback(pair.hostPort)};
  ASSERT_NE(StartOnFreePort(pair.viewer, viewerConfig, pair.viewerEvents.callbacks(), error), 0);
  ASSERT_TRUE(pair.viewerEvents.waitForState(SessionState::Connected));
  uint8_t byte = 1;
  ASSERT_TRUE(pair.viewer.send(1, &byte, 1));
  ASSERT_TRUE(pair.hostEvents.waitFor([&] { return !pair.hostEvents.messages.empty(); }));
  EXPECT_TRUE(stoppedInside.load());
  EXPECT_EQ(pair.host.state(), SessionState::Closed);
  ASSERT_TRUE(pair.viewerEvents.waitForState(SessionState::Closed));
  EXPECT_EQ(Count(pair.viewerEvents.statesCopy(), SessionState::Closed, "closed by peer"), 1);

  // Two threads stopping the viewer-side session at once: one report, no
  // double join.
  Recorder otherEvents;
  Session other;
  SessionConfig config = KeyedConfig(Role::Viewer, kConnId);
  ASSERT_NE(StartOnFreePort(other, config, otherEvents.callbacks(), error), 0) << error;
  std::thread a([&] { other.stop(0); });
  std::thread b([&] { other.stop(0); });
  a.join();
  b.join();
  EXPECT_EQ(Count(otherEvents.statesCopy(), SessionState::Closed, "closed locally"), 1);
}

}  // namespace
}  // namespace kx::stream::test
