// Intake of sealed datagrams by one real session, driven byte by byte from a
// raw peer: header and replay checks, opening, the record walk, the
// handshake records, peer moves and reassembly limits.
#include <gtest/gtest.h>

#include <algorithm>

#include "stream/session/raw_peer_fixture.h"
#include "stream/session/record_walk.h"
#include "stream/session/session.h"
#include "stream/session/session_recorder.h"
#include "stream/codec/wire.h"

namespace kx::stream::test {
namespace {

// The raw peer waits for the session after this many datagrams, so a small
// socket buffer never drops a flood.
constexpr size_t kFloodBatch = 32;

// Builds an unreliable record whose first field is `a`, whose other two fields are zero and which
// has the given payload; the tests tell delivered records apart by `a`.
std::vector<uint8_t> U(uint32_t a, const std::vector<uint8_t>& payload = {}) {
  return Record(kRecordUnreliable, UnreliableBody(a, 0, 0, payload));
}

class SessionIntake : public HostAndRawPeer {
 protected:
  // Copies `a` from each unreliable record the recorder has seen, in order, holding its mutex
  // because the session's thread appends to the list.
  std::vector<uint32_t> unreliableAs() {
    std::lock_guard<std::mutex> lock(events_.mutex);
    std::vector<uint32_t> out;
    for (const auto& u : events_.unreliable) out.push_back(u.a);
    return out;
  }
};

TEST_F(SessionIntake, ForeignReplayedAndTamperedDatagramsAreDropped) {
  connect();
  sync();
  SessionStats before = session_.stats();

  // Another connection id, sealed correctly for that header: dropped before
  // any decryption, so not counted as a failure either.
  peer_.sendRaw(peer_.seal(kDataKind, kConnId + 1, peer_.nextSeq(), U(1)), to_);
  // seal takes the number but does not advance it, so the counter is moved by hand and both sends
  // of `once` carry the same number.
  std::vector<uint8_t> once = peer_.seal(kDataKind, kConnId, peer_.nextSeq(), U(2));
  peer_.setNextSeq(peer_.nextSeq() + 1);
  peer_.sendRaw(once, to_);
  peer_.sendRaw(once, to_);  // replay
  std::vector<uint8_t> tampered = peer_.seal(kDataKind, kConnId, peer_.nextSeq(), U(3));
  // Flips one bit past the header, inside the sealed part, so opening fails; this is the single
  // decryption failure counted below.
  tampered[kRecordHeaderSize + 2] ^= 0x01;
  peer_.sendRaw(tampered, to_);
  // The tampered number was never accepted: a genuine datagram may use it.
  peer_.sendRaw(peer_.seal(kDataKind, kConnId, peer_.nextSeq(), U(4)), to_);
  peer_.setNextSeq(peer_.nextSeq() + 1);
  sync();

  EXPECT_EQ(unreliableAs(), (std::vector<uint32_t>{2, 4}));
  SessionStats after = session_.stats();
  // Only the tampered datagram counts here: the foreign one never reaches decryption, and the
  // replay is refused by its number.
  EXPECT_EQ(after.decryptFailures - before.decryptFailures, 1u);
  EXPECT_EQ(after.datagramsReceived - before.datagramsReceived, 3u);  // 2, 4 and the sync
}

// 5000 is taken first; 3976 lies 1024 below and falls outside, 3977 is just inside, its second
// copy is a replay, and 4999 is inside.
TEST_F(SessionIntake, ReplayWindowSpans1024SequenceNumbers) {
  connect();
  const uint64_t top = 5000;
  struct Row {
    uint64_t seq;
    uint32_t a;
  } rows[] = {{top, 10}, {top - 1024, 11}, {top - 1023, 12}, {top - 1023, 13}, {top - 1, 14}};
  for (const Row& row : rows) peer_.sendRaw(peer_.seal(kDataKind, kConnId, row.seq, U(row.a)), to_);
  // Moves the raw peer past 5000 so the sync datagram is neither old nor a replay.
  peer_.setNextSeq(top + 1);
  sync();
  EXPECT_EQ(unreliableAs(), (std::vector<uint32_t>{10, 12, 14}));
}

TEST_F(SessionIntake, HandshakeDatagramsCarryOnlyHelloRecords) {
  // A Hello in a data datagram completes the handshake.
  peer_.send(kDataKind, Record(kRecordHello, HelloBody(2, kConnId, 1)), to_);
  ASSERT_TRUE(events_.waitForState(SessionState::Connected));
  // A handshake datagram carrying a Ping and an unreliable record must yield neither a Pong nor a
  // delivered record.
  peer_.send(kHandshakeKind, Join({Record(kRecordPing, PingBody(77, 1)), U(5)}), to_);
  std::vector<uint8_t> seen = sync();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), kRecordPong), 0);
  EXPECT_TRUE(unreliableAs().empty());
}

TEST_F(SessionIntake, InvalidHellosChangeNothing) {
  std::vector<uint8_t> shortBody = HelloBody(2, kConnId, 1);
  // One byte short of a valid Hello body.
  shortBody.pop_back();
  struct Row {
    const char* fault;
    std::vector<uint8_t> body;
  } rows[] = {
      {"own role", HelloBody(1, kConnId, 1)},
      {"version 2", HelloBody(2, kConnId, 1, 2)},
      {"other connection id", HelloBody(2, kConnId + 1, 1)},
      {"short body", shortBody},
  };
  // Each invalid body goes out both as Hello and as HelloAck; none may draw an answer, connect the
  // session or report a state.
  for (const Row& row : rows) {
    peer_.send(kHandshakeKind, Record(kRecordHello, row.body), to_);
    peer_.send(kHandshakeKind, Record(kRecordHelloAck, row.body), to_);
  }
  std::vector<uint8_t> seen = sync();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), kRecordHelloAck), 0);
  EXPECT_EQ(session_.state(), SessionState::Connecting);
  EXPECT_TRUE(events_.statesCopy().empty());
}

TEST_F(SessionIntake, HelloAckWithoutEchoedTimeConnectsWithoutRoundTripSample) {
  peer_.send(kHandshakeKind, Record(kRecordHelloAck, HelloBody(2, kConnId, 0)), to_);
  ASSERT_TRUE(events_.waitForState(SessionState::Connected));
  sync();
  // Polled because the stats are filled in by the session's thread; 100000 is what the session
  // shows when no sample has come in.
  ASSERT_TRUE(PollUntil([&] { return session_.stats().srttUs != 0; }));
  EXPECT_EQ(session_.stats().srttUs, 100000);
  // An echoed time does give one.
  peer_.send(kHandshakeKind, Record(kRecordHelloAck, HelloBody(2, kConnId, 1)), to_);
  sync();
  EXPECT_TRUE(PollUntil([&] { return session_.stats().srttUs != 100000; }));
}

TEST_F(SessionIntake, PingsCountFromOneAndAnyPongGivesASample) {
  peer_.send(kHandshakeKind, Record(kRecordHelloAck, HelloBody(2, kConnId, 0)), to_);
  ASSERT_TRUE(events_.waitForState(SessionState::Connected));
  std::vector<uint8_t> ping;
  ASSERT_TRUE(peer_.receiveRecord(kRecordPing, ping, kWaitMs));
  // The Ping body is the counter, here 1, then an 8-byte send time that the Pong echoes.
  Reader reader(ping.data(), ping.size());
  EXPECT_EQ(reader.getU32(), 1u);
  uint64_t sentAt = reader.getU64();
  ASSERT_FALSE(reader.failed());
  // The counter is not compared: a Pong with another one still counts.
  peer_.send(kDataKind, Record(kRecordPong, PingBody(999, sentAt)), to_);
  EXPECT_TRUE(PollUntil([&] {
    int64_t srtt = session_.stats().srttUs;
    return srtt != 0 && srtt != 100000;
  }));
}

// Five Hellos in one handshake datagram and twenty Pings in one data datagram must each draw
// exactly one answer.
TEST_F(SessionIntake, OneAnswerOfEachKindPerDatagram) {
  std::vector<uint8_t> hellos, pings;
  for (int i = 0; i < 5; ++i) {
    auto r = Record(kRecordHello, HelloBody(2, kConnId, 1 + i));
    hellos.insert(hellos.end(), r.begin(), r.end());
  }
  for (uint32_t i = 0; i < 20; ++i) {
    auto r = Record(kRecordPing, PingBody(i, 1));
    pings.insert(pings.end(), r.begin(), r.end());
  }
  peer_.send(kHandshakeKind, hellos, to_);
  peer_.send(kDataKind, pings, to_);
  // The sync returns the record types the raw peer received, which are counted below.
  std::vector<uint8_t> seen = sync();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), kRecordHelloAck), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), kRecordPong), 1);
}

TEST_F(SessionIntake, RecordWalkStopsAtMalformedLengthsAndClose) {
  connect();
  // Ten continuation bytes and a final byte: a length one byte longer than the walk reads, so the
  // walk stops and U(100) is never delivered.
  std::vector<uint8_t> elevenByteLength = {kRecordUnreliable, 0x80, 0x80, 0x80, 0x80, 0x80,
                                           0x80,              0x80, 0x80, 0x80, 0x80, 0x00};
  // Nine 0xFF bytes then 0x01 decode to a length near 2^64, which must not wrap into a small one;
  // U(101) is lost.
  std::vector<uint8_t> lengthNear2To64 = {kRecordUnreliable, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                          0xFF,              0xFF, 0xFF, 0xFF, 0x01};
  // The record claims 40 body bytes but only 3 follow.
  std::vector<uint8_t> pastTheEnd = {kRecordUnreliable, 40, 1, 2, 3};
  struct Row {
    const char* fault;
    std::vector<uint8_t> records;
  } rows[] = {
      {"11-byte length", Join({U(1), elevenByteLength, U(100)})},
      {"length near 2^64", Join({U(2), lengthNear2To64, U(101)})},
      {"body past the end", Join({U(3), pastTheEnd})},
      {"skipped types", Join({Record(0, {1}), Record(12, {}), Record(16, {1, 2}), U(4)})},
      {"short unreliable body", Join({Record(kRecordUnreliable, std::vector<uint8_t>(12)), U(5)})},
  };
  for (const Row& row : rows) peer_.send(kDataKind, row.records, to_);
  sync();
  // Each row delivers what comes before its malformed part; unknown types and a short unreliable
  // body are skipped and the walk goes on to the next record.
  EXPECT_EQ(unreliableAs(), (std::vector<uint32_t>{1, 2, 3, 4, 5}));

  // A Close ends the walk: U(6) before it is delivered, U(102) after it is not.
  peer_.send(kDataKind, Join({U(6), Record(kRecordClose, {9}), U(102)}), to_);
  ASSERT_TRUE(events_.waitForState(SessionState::Closed));
  EXPECT_EQ(unreliableAs(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
  auto states = events_.statesCopy();
  // The two reported states are Connected and then Closed.
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[1].second, "closed by peer");
}

TEST_F(SessionIntake, UnreliableRecordsPassThroughAsSent) {
  connect();
  peer_.send(kDataKind,
             Join({Record(kRecordUnreliable,
                          UnreliableBody(0xDEADBEEF, 0x0123456789ABCDEFULL, 9, {'x', 'y', 'z'})),
                   Record(kRecordUnreliable, UnreliableBody(7, 8, 255, {}))}),
             to_);
  sync();
  std::lock_guard<std::mutex> lock(events_.mutex);
  ASSERT_EQ(events_.unreliable.size(), 2u);
  EXPECT_EQ(events_.unreliable[0].a, 0xDEADBEEFu);
  EXPECT_EQ(events_.unreliable[0].b, 0x0123456789ABCDEFULL);
  EXPECT_EQ(events_.unreliable[0].kind, 9);
  EXPECT_EQ(events_.unreliable[0].payload, (std::vector<uint8_t>{'x', 'y', 'z'}));
  EXPECT_EQ(events_.unreliable[1].kind, 255);
  // An empty payload still arrives as a record, with its kind kept as sent.
  EXPECT_TRUE(events_.unreliable[1].payload.empty());
}

TEST_F(SessionIntake, NewerDatagramFromElsewhereMovesThePeerLateOneDoesNot) {
  connect();
  RawPeer second;
  ASSERT_TRUE(second.open(config_, Role::Viewer, error_)) << error_;
  // Starts the second peer above every number already used, so its datagram is newer and moves the
  // peer.
  second.setNextSeq(1000);
  testing::internal::CaptureStderr();
  sync(second, second);  // the Pong goes to the new address
  std::string log = testing::internal::GetCapturedStderr();
  char expected[128];
  snprintf(expected, sizeof expected, "stream session %08X: peer moved %s -> %s", kConnId,
           peer_.endpoint().toString().c_str(), second.endpoint().toString().c_str());
  EXPECT_NE(log.find(expected), std::string::npos) << log;

  peer_.setNextSeq(500);  // late: below what the session has seen
  // A datagram numbered below what was seen, from the old address, while the answer is awaited at
  // the second peer; stats still report the last source.
  sync(peer_, second);
  EXPECT_EQ(session_.stats().peerAddress, peer_.endpoint().toString());  // last source
}

TEST_F(SessionIntake, OversizedMessageIsDroppedWithItsTailAndTheNextOneKept) {
  connect();
  // 1 MiB is 1048576 bytes: 953 x 1100 = 1048300 fits and 954 x 1100 = 1049400 crosses it.
  const size_t full = 1100;
  uint32_t seq = 0;
  std::vector<std::vector<uint8_t>> datagrams;
  // Each fragment goes in its own datagram on channel 0, with sequence numbers running on across
  // messages; the third field is 1 for every fragment but the last.
  auto message = [&](size_t fragments, uint8_t fill, size_t lastSize) {
    for (size_t i = 0; i < fragments; ++i) {
      bool last = i + 1 == fragments;
      std::vector<uint8_t> bytes(last ? lastSize : full, fill);
      datagrams.push_back(Record(kRecordFragment, FragmentRecordBody(0, seq++, last ? 0 : 1, bytes)));
    }
  };
  // 953 full fragments fit in 1 MiB; the 954th crosses it.
  message(955, 'A', 10);    // crosses at a middle fragment: the tail is dropped too
  message(1, 'B', 2);       // kept whole
  message(954, 'C', full);  // crosses at its last fragment
  message(1, 'D', 3);
  testing::internal::CaptureStderr();
  for (size_t i = 0; i < datagrams.size(); ++i) {
    peer_.send(kDataKind, datagrams[i], to_);
    // Waits for the session every 32 datagrams, as kFloodBatch requires.
    if (i % kFloodBatch == kFloodBatch - 1) sync();
  }
  sync();
  std::string log = testing::internal::GetCapturedStderr();
  std::lock_guard<std::mutex> lock(events_.mutex);
  ASSERT_EQ(events_.messages.size(), 2u);
  EXPECT_EQ(events_.messages[0].data, std::vector<uint8_t>(2, 'B'));
  EXPECT_EQ(events_.messages[1].data, std::vector<uint8_t>(3, 'D'));
  size_t warnings = 0;
  for (size_t at = log.find("oversized message on channel 0 dropped"); at != std::string::npos;
       at = log.find("oversized message on channel 0 dropped", at + 1)) {
    ++warnings;
  }
  // One warning per oversized message, not one per dropped fragment: A and C each give one.
  EXPECT_EQ(warnings, 2u);
}

}  // namespace
}  // namespace kx::stream::test
