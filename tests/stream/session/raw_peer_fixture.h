// A host session started on a free port with a raw viewer peer beside it:
// the fixture of the tests that drive one session byte by byte.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream/session/raw_peer.h"
#include "stream/session/record_walk.h"
#include "stream/session/session.h"
#include "stream/session/session_recorder.h"

namespace kx::stream::test {

class HostAndRawPeer : public ::testing::Test {
 public:
  static constexpr uint32_t kConnId = 0x1234ABCD;
  // Sync pings use counters from here so they never match a session's own.
  static constexpr uint32_t kSyncCounterBase = 0x40000000;

 protected:
  void SetUp() override {
    config_ = KeyedConfig(Role::Host, kConnId);
    ASSERT_TRUE(peer_.open(config_, Role::Viewer, error_)) << error_;
    uint16_t port = StartOnFreePort(session_, config_, events_.callbacks(), error_);
    ASSERT_NE(port, 0) << error_;
    to_ = Loopback(port);
  }

  void connect() {
    peer_.sendHello(to_);
    ASSERT_TRUE(events_.waitForState(SessionState::Connected));
  }

  // Sends a Ping from `from` and waits for its Pong at `at`: the session has
  // handled everything sent before. Returns the record types that reached
  // `at` before that Pong (the session's own pings aside).
  std::vector<uint8_t> sync(RawPeer& from, RawPeer& at) {
    uint32_t counter = kSyncCounterBase + syncs_++;
    from.send(kDataKind, Record(kRecordPing, PingBody(counter, 1)), to_);
    std::vector<uint8_t> seen;
    RawPeer::Datagram d;
    while (at.receive(d, kWaitMs)) {
      bool done = false;
      WalkRecords(d.records.data(), d.records.size(),
                  [&](uint8_t type, const uint8_t* body, size_t len) {
                    if (type == kRecordPong && len >= 4 &&
                        (body[0] | body[1] << 8 | body[2] << 16 | uint32_t(body[3]) << 24) ==
                            counter) {
                      done = true;
                    } else if (type != kRecordPing) {
                      seen.push_back(type);
                    }
                    return true;
                  });
      if (done) return seen;
    }
    ADD_FAILURE() << "no pong for sync ping " << counter;
    return seen;
  }
  std::vector<uint8_t> sync() { return sync(peer_, peer_); }

  std::string error_;
  SessionConfig config_;
  Recorder events_;  // outlives the session, whose stop still reports
  Session session_;
  RawPeer peer_;
  Endpoint to_;
  uint32_t syncs_ = 0;
};

}  // namespace kx::stream::test
