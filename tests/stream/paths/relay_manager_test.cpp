/*
 * Tests RelayManager, which probes configured relays for round trips, ranks them to stagger bind
 * requests, and tracks binding state from the relays' answers. A Fixture builds a manager with
 * relays on local ports 9001 upward and records every datagram its send callback receives. It also
 * builds probe answers (type 17) and bind answers (type 19) as a relay would. Tests call probe()
 * with the current and start times and feed answers through onAnswer() from a relay's address.
 * They then inspect relays(), delay(), usable() and find(). The last test checks that waking only
 * at nextProbeDueUs() sends exactly what waking every microsecond does.
 */
#include "stream/paths/relay_manager.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kx::stream {
namespace {

constexpr int64_t kStart = 10000000;
constexpr uint32_t kConnId = 0xA1B2C3D4;

// A parse failure fails the calling test, but the endpoint is still returned.
Endpoint Addr(uint16_t port) {
  Endpoint e;
  EXPECT_TRUE(ParseEndpoint("127.0.0.1", port, e));
  return e;
}

// Every byte of the token is `fill`, so the tokens of relays built by the Fixture differ at each
// position.
std::array<uint8_t, kRelayTokenSize> Token(uint8_t fill) {
  std::array<uint8_t, kRelayTokenSize> t;
  t.fill(fill);
  return t;
}

struct Sent {
  Endpoint to;
  std::vector<uint8_t> bytes;
};

// A manager with relays on ports 9001.. and a recorder of what it sends.
struct Fixture {
  RelayManager relays;
  std::vector<Sent> sent;
  // The callback captures `this`, so a Fixture must stay where it was built for sends to land in
  // its own `sent`.
  RelayManager::SendFn send = [this](const Endpoint& to, const uint8_t* d, size_t n) {
    sent.push_back({to, std::vector<uint8_t>(d, d + n)});
  };

  // Relay i gets port 9001 + i, a token filled with i + 1 and the name r<i>; baseDelay is the wait
  // before the first-ranked relay, and role is carried in bind requests.
  explicit Fixture(size_t count, int64_t baseDelay = 0, uint8_t role = 1) {
    relays.reset(kConnId, role, baseDelay);
    for (size_t i = 0; i < count; i++) {
      relays.add(Addr(static_cast<uint16_t>(9001 + i)), Token(static_cast<uint8_t>(i + 1)),
                 "r" + std::to_string(i));
    }
  }
  std::vector<uint8_t> probeAnswer(size_t i) const {
    // The answer copies the relay's current probe nonce, low byte first, so it matches only the
    // latest probe sent to that relay.
    uint64_t nonce = relays.relays()[i].probeNonce;
    std::vector<uint8_t> d = {17};
    for (int b = 0; b < 8; b++) d.push_back(static_cast<uint8_t>(nonce >> (8 * b)));
    return d;
  }
  bool answer(size_t i, const std::vector<uint8_t>& d, int64_t now) {
    return relays.onAnswer(d.data(), d.size(), relays.relays()[i].address, now);
  }
  bool bindAnswer(size_t i, uint8_t status, int64_t now) {
    // A bind answer is type 19, the relay's token and a status byte; the tests use 0 for bound, 1
    // for bound with the peer present, and other values as refusals.
    std::vector<uint8_t> d = {19};
    for (uint8_t b : relays.relays()[i].token) d.push_back(b);
    d.push_back(status);
    return answer(i, d, now);
  }
  size_t sentOfType(uint8_t type) const {
    size_t n = 0;
    // The first byte of each sent datagram is its message type.
    for (const Sent& s : sent) n += !s.bytes.empty() && s.bytes[0] == type;
    return n;
  }
};

TEST(RelayManager, DelayRanksFastestFirst) {
  struct Case {
    const char* name;
    int64_t base;
    std::vector<int64_t> rtts;  // -1: not answered
    std::vector<int64_t> delays;
  };
  // Ranks are spaced 250 ms apart from the base delay. Answered relays come first, ordered by
  // round trip, and ties and unanswered relays keep configuration order. For example, round trips
  // of 50, 20 and 30 ms give ranks 2, 0 and 1, so delays of 500, 0 and 250 ms.
  const Case cases[] = {
      {"no candidates: first relay at once", 0, {-1, -1}, {0, 250000}},
      {"with candidates: 1.5 s, then 1.75 s", 1500000, {-1, -1}, {1500000, 1750000}},
      {"equal round trips: configuration order", 0, {30000, 30000}, {0, 250000}},
      {"the faster relay first", 0, {50000, 20000, 30000}, {500000, 0, 250000}},
      {"an answered relay before an unanswered one, however slow", 0, {-1, 900000}, {250000, 0}},
  };
  for (const Case& c : cases) {
    Fixture f(c.rtts.size(), c.base);
    for (size_t i = 0; i < c.rtts.size(); i++) {
      // relays() is read-only, so the round trips are written through const_cast to set up a
      // ranking without running probes.
      const_cast<RelayState&>(f.relays.relays()[i]).rttUs = c.rtts[i];
    }
    for (size_t i = 0; i < c.rtts.size(); i++) {
      EXPECT_EQ(f.relays.delay(i), c.delays[i]) << c.name << " relay " << i;
    }
  }
}

TEST(RelayManager, ProbesUntilAnswered) {
  Fixture f(2);
  // The first call sends each relay a 9-byte type 16 probe: the type and an 8-byte nonce.
  f.relays.probe(kStart, kStart, f.send);
  ASSERT_EQ(f.sentOfType(16), 2u);
  const Sent& probe = f.sent[0];
  ASSERT_EQ(probe.bytes.size(), 9u);
  // The nonce is the connection id XOR the send time times a fixed constant XOR a top-byte value
  // of 1 for the first relay; the check that follows shows the two relays' nonces differ.
  uint64_t expectNonce = uint64_t{kConnId} ^ (uint64_t{kStart} * 0x9E3779B97F4A7C15ULL) ^
                         (uint64_t{1} << 56);
  uint64_t nonce = 0;
  for (int b = 0; b < 8; b++) nonce |= uint64_t{probe.bytes[1 + b]} << (8 * b);
  EXPECT_EQ(nonce, expectNonce);
  EXPECT_NE(f.relays.relays()[0].probeNonce, f.relays.relays()[1].probeNonce);

  f.sent.clear();
  f.relays.probe(kStart + 299999, kStart, f.send);
  EXPECT_EQ(f.sentOfType(16), 0u) << "every 300 ms, not sooner";

  // Relay 0 answers its probe 40 ms later; later answers change nothing.
  auto answer = f.probeAnswer(0);
  // rttUs is the answer time minus the probe's send time, here 40000 µs.
  EXPECT_TRUE(f.answer(0, answer, kStart + 40000));
  EXPECT_EQ(f.relays.relays()[0].rttUs, 40000);
  EXPECT_TRUE(f.answer(0, answer, kStart + 90000));
  EXPECT_EQ(f.relays.relays()[0].rttUs, 40000);

  // At exactly 300 ms probing resumes but skips relay 0, which now has a round trip.
  f.relays.probe(kStart + 300000, kStart, f.send);
  ASSERT_EQ(f.sentOfType(16), 1u) << "only the unanswered relay is probed again";
  EXPECT_EQ(f.sent.back().to, f.relays.relays()[1].address);
}

TEST(RelayManager, ProbeAnswersThatDoNotCount) {
  Fixture f(1);
  f.relays.probe(kStart, kStart, f.send);
  auto good = f.probeAnswer(0);
  std::vector<uint8_t> stale = good;
  stale[1] ^= 1;  // the nonce of another probe
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  std::vector<uint8_t> shorter(good.begin(), good.end() - 1);
  // Each malformed answer is still claimed (true) but leaves the round trip unmeasured at -1.
  for (const auto& d : {stale, longer, shorter}) {
    EXPECT_TRUE(f.answer(0, d, kStart + 1000));
    EXPECT_EQ(f.relays.relays()[0].rttUs, -1);
  }
  // The right answer from a stranger's address.
  EXPECT_TRUE(f.relays.onAnswer(good.data(), good.size(), Addr(7777), kStart + 1000));
  EXPECT_EQ(f.relays.relays()[0].rttUs, -1);
  // Answer in the same microsecond: the round trip is at least 1.
  EXPECT_TRUE(f.answer(0, good, kStart));
  EXPECT_EQ(f.relays.relays()[0].rttUs, 1);
}

TEST(RelayManager, WhatCountsAsARelayMessage) {
  Fixture f(1);
  const Endpoint from = f.relays.relays()[0].address;
  const struct {
    std::vector<uint8_t> bytes;
    bool relay;
  } cases[] = {
      {{1, 2, 3}, false}, {{2}, false}, {{15}, false}, {{20}, false}, {{16}, true},
      {{17}, true},       {{18}, true}, {{19}, true},  {{255}, false},
  };
  // onAnswer claims exactly types 16 to 19, whatever their content, and returns false for every
  // other first byte.
  for (const auto& c : cases) {
    EXPECT_EQ(f.relays.onAnswer(c.bytes.data(), c.bytes.size(), from, kStart), c.relay)
        << int{c.bytes[0]};
  }
  // An empty datagram is not claimed.
  EXPECT_FALSE(f.relays.onAnswer(nullptr, 0, from, kStart));
  RelayManager none;
  uint8_t probe = 17;
  EXPECT_TRUE(none.onAnswer(&probe, 1, from, kStart)) << "no relays: still consumed";
}

TEST(RelayManager, BindingAndRefusal) {
  // Role 2 is the value that appears in the last byte of the bind request.
  Fixture f(1, 0, 2);
  // With no base delay the only relay is asked at once: an 18-byte type 18 request holding its
  // token (filled with 1) and the role.
  f.relays.probe(kStart, kStart, f.send);
  ASSERT_EQ(f.sentOfType(18), 1u);
  const Sent& bind = f.sent.back();
  ASSERT_EQ(bind.bytes.size(), 18u);
  EXPECT_EQ(std::vector<uint8_t>(bind.bytes.begin() + 1, bind.bytes.begin() + 17),
            std::vector<uint8_t>(16, 1));
  EXPECT_EQ(bind.bytes[17], 2) << "the sender's role";

  f.relays.probe(kStart + 499999, kStart, f.send);
  EXPECT_EQ(f.sentOfType(18), 1u) << "every 500 ms, not sooner";

  testing::internal::CaptureStderr();
  // Status 2 and status 7 are both refusals; each one is logged, and the relay stays unbound.
  EXPECT_TRUE(f.bindAnswer(0, 2, kStart + 1000));
  EXPECT_TRUE(f.bindAnswer(0, 7, kStart + 2000));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("stream session A1B2C3D4: relay r0 refused the binding"), std::string::npos);
  // A second "refused" further into the log shows both refusals were logged.
  EXPECT_NE(log.find("refused", log.find("refused") + 1), std::string::npos) << "logged each time";
  EXPECT_FALSE(f.relays.relays()[0].bound);

  // A wrong token changes nothing.
  std::vector<uint8_t> wrong = {19};
  wrong.insert(wrong.end(), 16, 9);
  wrong.push_back(0);
  EXPECT_TRUE(f.answer(0, wrong, kStart + 3000));
  EXPECT_FALSE(f.relays.relays()[0].bound);

  testing::internal::CaptureStderr();
  // Status 0 binds the relay; the duplicate at 5 ms is accepted but not logged again, and the peer
  // is not yet present.
  EXPECT_TRUE(f.bindAnswer(0, 0, kStart + 4000));
  EXPECT_TRUE(f.bindAnswer(0, 0, kStart + 5000));
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("stream session A1B2C3D4: bound at relay r0"), std::string::npos);
  EXPECT_EQ(log.find("bound at", log.find("bound at") + 1), std::string::npos) << "logged once";
  EXPECT_TRUE(f.relays.relays()[0].bound);
  EXPECT_FALSE(f.relays.relays()[0].peerPresent);

  f.relays.probe(kStart + 500000, kStart, f.send);
  EXPECT_EQ(f.sentOfType(18), 2u) << "bind requests go on after bound";

  // Status 1 also marks the peer present, which stops bind requests to this relay even 1.5 s
  // later.
  EXPECT_TRUE(f.bindAnswer(0, 1, kStart + 600000));
  EXPECT_TRUE(f.relays.relays()[0].peerPresent);
  f.relays.probe(kStart + 2000000, kStart, f.send);
  EXPECT_EQ(f.sentOfType(18), 2u) << "the peer is there: no more bind requests";
}

TEST(RelayManager, BindWaitsForTheRelayDelay) {
  // With a 1.5 s base delay and no round trips, relay 0 ranks first at 1.5 s and relay 1 follows
  // 250 ms later; neither is asked a microsecond early.
  Fixture f(2, 1500000);
  f.relays.probe(kStart + 1499999, kStart, f.send);
  EXPECT_EQ(f.sentOfType(18), 0u);
  f.relays.probe(kStart + 1500000, kStart, f.send);
  ASSERT_EQ(f.sentOfType(18), 1u);
  EXPECT_EQ(f.sent.back().to, f.relays.relays()[0].address);
  f.relays.probe(kStart + 1750000, kStart, f.send);
  EXPECT_EQ(f.sentOfType(18), 2u);
  EXPECT_EQ(f.sent.back().to, f.relays.relays()[1].address);
}

TEST(RelayManager, UsableRelays) {
  Fixture f(3);
  // No relay is bound yet, so none is usable however long ago the start was.
  EXPECT_TRUE(f.relays.usable(kStart + 10000000, kStart).empty());
  f.bindAnswer(1, 0, kStart);  // bound
  f.bindAnswer(2, 1, kStart);  // bound, peer present
  // Ranking by index: relay 1 waits 250 ms, relay 2 500 ms.
  EXPECT_TRUE(f.relays.usable(kStart + 249999, kStart).empty());
  // Unbound relay 0 still holds rank 0, so relay 1 becomes usable at 250 ms and relay 2 joins at
  // 500 ms. The list keeps configuration order, and being bound is enough without peer presence.
  EXPECT_EQ(f.relays.usable(kStart + 250000, kStart), std::vector<Endpoint>{Addr(9002)});
  EXPECT_EQ(f.relays.usable(kStart + 500000, kStart), (std::vector<Endpoint>{Addr(9002), Addr(9003)}));
}

TEST(RelayManager, SharedAddressAnswersGoToTheLaterRelay) {
  RelayManager relays;
  relays.reset(kConnId, 1, 0);
  relays.add(Addr(9001), Token(1), "first");
  relays.add(Addr(9001), Token(2), "second");
  std::vector<uint8_t> bind = {19};
  bind.insert(bind.end(), 16, 2);
  bind.push_back(0);
  // The answer carries the second relay's token and binds that relay only.
  relays.onAnswer(bind.data(), bind.size(), Addr(9001), kStart);
  EXPECT_FALSE(relays.relays()[0].bound);
  EXPECT_TRUE(relays.relays()[1].bound);
  // The first relay's token is not even looked at.
  bind.assign(1, 19);
  bind.insert(bind.end(), 16, 1);
  bind.push_back(0);
  // The address resolves to the second relay, whose token differs, so this answer binds nothing.
  relays.onAnswer(bind.data(), bind.size(), Addr(9001), kStart);
  EXPECT_FALSE(relays.relays()[0].bound);
  ASSERT_NE(relays.find(Addr(9001)), nullptr);
  EXPECT_EQ(relays.find(Addr(9001))->name, "first") << "the path names the first";
  // An address that belongs to no relay finds nothing.
  EXPECT_EQ(relays.find(Addr(9003)), nullptr);
}

// Probing only at nextProbeDueUs() sends what probing every microsecond
// sends, at the same times: relay 0 answers its first probe 30 ms later and
// reports the peer present at 2 s; relay 1 never answers.
TEST(RelayManager, ProbingAtTheDueTimeSendsAsProbingEveryMicrosecond) {
  auto run = [](bool sleep) {
    // Base delay 500 ms and role 2. Relay 1 never answers, so it is probed every 300 ms and asked
    // to bind every 500 ms until the run ends.
    Fixture f(2, 500000, 2);
    std::vector<std::pair<int64_t, Sent>> log;
    bool answered = false, present = false;
    for (int64_t now = kStart; now <= kStart + 3000000;) {
      if (!answered && now == kStart + 30000) {
        f.answer(0, f.probeAnswer(0), now);
        answered = true;
      }
      if (!present && now == kStart + 2000000) {
        f.bindAnswer(0, 1, now);
        present = true;
      }
      // Clearing before each probe() call keeps only what that call sent, tagged with its time.
      f.sent.clear();
      f.relays.probe(now, kStart, f.send);
      for (const Sent& s : f.sent) log.push_back({now, s});
      // The wake time is the manager's due time, pulled earlier to any scripted answer still ahead
      // so the sleeping run does not skip it.
      int64_t next = f.relays.nextProbeDueUs(kStart);
      for (int64_t event : {kStart + 30000, kStart + 2000000}) {
        if (event > now) next = std::min(next, event);
      }
      // Moving at least 1 µs ensures the loop always advances.
      now = sleep ? std::max(now + 1, next) : now + 1;
    }
    return log;
  };
  auto every = run(false), sleeping = run(true);
  ASSERT_GE(every.size(), 10u);
  ASSERT_EQ(every.size(), sleeping.size());
  for (size_t i = 0; i < every.size(); ++i) {
    EXPECT_EQ(every[i].first, sleeping[i].first) << i;
    EXPECT_EQ(every[i].second.to, sleeping[i].second.to) << i;
    EXPECT_EQ(every[i].second.bytes, sleeping[i].second.bytes) << i;
  }
}

}  // namespace
}  // namespace kx::stream
