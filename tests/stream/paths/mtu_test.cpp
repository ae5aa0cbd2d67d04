/*
 * Tests the path MTU probe records and the PathMtuProber, which climbs from 1200-byte datagrams
 * through 1400, 1452 and 1472. The record tests write a probe with WriteMtuProbeRecord and parse
 * it back with Reader. They also check which probe bodies MtuProbeSizeToAnswer and MtuProbeAckSize
 * accept. The prober tests drive step() on a 10 ms grid of timer passes through RunPasses and feed
 * answers through onAck. They then check datagramSize, sizeInFlight, stderr log lines and when
 * retries, back-offs and re-checks go out. Each prober run begins with onPathChange, and all times
 * are in microseconds.
 */
#include "stream/paths/mtu.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stream/codec/wire.h"

namespace kx::stream {
namespace {

// The interval stays at its 200 ms floor until 1.5 times the round trip exceeds it, as
// IntervalFollowsSlowRoundTrips checks with 133334 giving 200001.
constexpr int64_t kSrtt = 100000;  // probe interval 200 ms
constexpr int64_t kT0 = 50000000;

// Runs timer passes every 10 ms from `from` up to `to` (inclusive) and
// returns the probes the prober asked for, with their times.
struct Probe {
  int64_t at;
  uint64_t size;
};
// step() returns 0 on passes that send nothing, so only nonzero sizes are kept; `to` is included
// only when it lies on the 10 ms grid counted from `from`.
std::vector<Probe> RunPasses(PathMtuProber& p, int64_t from, int64_t to, int64_t srtt = kSrtt) {
  std::vector<Probe> probes;
  for (int64_t now = from; now <= to; now += 10000) {
    uint64_t size = p.step(now, srtt);
    if (size != 0) probes.push_back({now, size});
  }
  return probes;
}

TEST(PathMtuRecords, ProbeDatagramIsExactlyItsSize) {
  // For each accepted size the record is 29 bytes shorter than the probe size, and its body is 3
  // bytes shorter still, since a type byte and a two-byte length come first.
  for (uint64_t size : {1200u, 1400u, 1452u, 1472u}) {
    // Filling with 0xEE lets the padding check below tell written zeros from leftover bytes.
    std::vector<uint8_t> space(1536, 0xEE);
    Writer writer(space.data(), space.size());
    ASSERT_TRUE(WriteMtuProbeRecord(writer, size));
    EXPECT_EQ(writer.length() + 29, size);
    Reader reader(space.data(), writer.length());
    EXPECT_EQ(reader.getU8(), 13);
    size_t bodyLen = reader.getLength(4096);
    EXPECT_EQ(bodyLen, size - 32);
    EXPECT_EQ(reader.position(), 3u) << "two-byte length";
    const uint8_t* body = reader.getBytes(bodyLen);
    ASSERT_FALSE(reader.failed());
    EXPECT_EQ(MtuProbeSizeToAnswer(body, bodyLen), size);
    // Body bytes after the first two are padding and must all be zero.
    for (size_t i = 2; i < bodyLen; i++) ASSERT_EQ(body[i], 0) << i;
  }
  // Sizes out of range write nothing; too small a writer overflows.
  uint8_t small[1500];
  Writer w(small, sizeof small);
  // 1199 and 1473 lie just outside the accepted 1200 to 1472, so nothing is written and the writer
  // keeps length 0.
  EXPECT_FALSE(WriteMtuProbeRecord(w, 1199));
  EXPECT_FALSE(WriteMtuProbeRecord(w, 1473));
  EXPECT_EQ(w.length(), 0u);
  // 1370 bytes of room is one short of the 1371-byte record (1400 - 29) that a 1400-byte probe
  // needs, so the write fails by overflow.
  Writer tight(small, 1400 - 30);
  EXPECT_FALSE(WriteMtuProbeRecord(tight, 1400));
  EXPECT_TRUE(tight.overflowed());
}

TEST(PathMtuRecords, WhichProbesAreAnswered) {
  // Only the first two body bytes carry the size: extra bytes are accepted, as in the 1472 case,
  // while a body shorter than two bytes answers 0.
  const struct {
    std::vector<uint8_t> body;
    uint16_t answer;
  } cases[] = {
      {{0xAF, 0x04}, 0},  // 1199
      {{0xB0, 0x04}, 1200},
      {{0xC0, 0x05, 0, 0}, 1472},
      {{0xC1, 0x05}, 0},  // 1473
      {{0xB0}, 0},        // short body
      {{}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MtuProbeSizeToAnswer(c.body.data(), c.body.size()), c.answer);
  }
  uint8_t buffer[8];
  Writer w(buffer, sizeof buffer);
  // An ack record is type byte 14, a length of 2 and two size bytes; MtuProbeAckSize reads from
  // after the two header bytes and needs both size bytes.
  WriteMtuProbeAckRecord(w, 1452);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + w.length()),
            (std::vector<uint8_t>{14, 2, 0xAC, 0x05}));
  EXPECT_EQ(MtuProbeAckSize(buffer + 2, 2), 1452);
  EXPECT_EQ(MtuProbeAckSize(buffer + 2, 1), 0);
}

TEST(PathMtuProber, ClimbsOneStepPerAnswer) {
  // The id given to the constructor appears as eight hex digits in each log line.
  PathMtuProber p(0x0000BEEF);
  p.onPathChange(kT0);
  testing::internal::CaptureStderr();
  std::vector<uint64_t> sizes;
  int64_t now = kT0;
  for (uint64_t expect : {1400u, 1452u, 1472u}) {
    // Each answer arrives 10 ms after its probe, and the step at that same pass already returns
    // the next size up.
    uint64_t size = p.step(now, kSrtt);
    EXPECT_EQ(size, expect) << "the next step goes out at the next pass";
    now += 10000;
    p.onAck(size, now);
    sizes.push_back(p.datagramSize());
  }
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(sizes, (std::vector<uint64_t>{1400, 1452, 1472}));
  // In each line the shard size is 70 bytes below the datagram size.
  for (const char* line : {"stream session 0000BEEF: path takes 1400-byte datagrams (shards of 1330 bytes)",
                           "stream session 0000BEEF: path takes 1452-byte datagrams (shards of 1382 bytes)",
                           "stream session 0000BEEF: path takes 1472-byte datagrams (shards of 1402 bytes)"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  // One probe per size was queued, three in all, because each was answered on the first try.
  EXPECT_EQ(p.probesQueued(), 3u);

  // At the top: quiet for 30 s, then a re-check of 1472 that passes.
  EXPECT_TRUE(RunPasses(p, now + 10000, now + 29990000).empty());
  auto probes = RunPasses(p, now + 30000000, now + 30000000);
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].size, 1472u);
  p.onAck(1472, now + 30010000);
  EXPECT_EQ(p.datagramSize(), 1472u);
  // A passed re-check at 1472 leaves nothing in flight, since no larger size follows it.
  EXPECT_EQ(p.sizeInFlight(), 0u);
}

TEST(PathMtuProber, UnansweredSizeBacksOff) {
  // Nothing passes above 1200: three probes 200 ms apart, then 3 s quiet.
  PathMtuProber p;
  p.onPathChange(kT0);
  auto probes = RunPasses(p, kT0, kT0 + 3600000);
  ASSERT_GE(probes.size(), 4u);
  EXPECT_EQ(probes[0].at, kT0);
  EXPECT_EQ(probes[1].at, kT0 + 200000);
  EXPECT_EQ(probes[2].at, kT0 + 400000);
  // Given up at +600 ms; next round 3 s later.
  EXPECT_EQ(probes[3].at, kT0 + 3600000);
  // Every probe, the 3.6 s retry included, is 1400, because the size never advanced past 1200.
  for (const Probe& pr : probes) EXPECT_EQ(pr.size, 1400u);
  EXPECT_EQ(p.datagramSize(), 1200u);

  // 1400 passes, 1452 never: the next round waits 30 s and re-checks 1400.
  PathMtuProber q;
  q.onPathChange(kT0);
  // The first step sends 1400 and is answered 1 ms later, so the climb moves on to 1452, starting
  // at the pass at +10 ms.
  q.step(kT0, kSrtt);
  q.onAck(1400, kT0 + 1000);
  auto at1452 = RunPasses(q, kT0 + 10000, kT0 + 30610000);
  ASSERT_EQ(at1452.size(), 4u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(at1452[i].size, 1452u);
  // The three 1452 probes fall at +10, +210 and +410 ms; giving up one interval after the last
  // sets the start of the 30 s wait.
  EXPECT_EQ(at1452[2].at, kT0 + 410000);
  EXPECT_EQ(at1452[3].at, kT0 + 30610000) << "30 s after giving up at +610 ms";
  EXPECT_EQ(at1452[3].size, 1400u) << "a re-check of the current size";
  q.onAck(1400, kT0 + 30620000);
  EXPECT_EQ(q.datagramSize(), 1400u);
  EXPECT_EQ(q.sizeInFlight(), 1452u) << "after a good re-check the climb goes on";
}

TEST(PathMtuProber, FailedRecheckFallsBackTo1200) {
  PathMtuProber p(7);
  p.onPathChange(kT0);
  int64_t now = kT0;
  // Answering each probe in the pass it went out reaches 1472 within three passes, with the last
  // answer at now - 10000.
  for (uint64_t size : {1400u, 1452u, 1472u}) {
    ASSERT_EQ(p.step(now, kSrtt), size);
    p.onAck(size, now);
    now += 10000;
  }
  // The re-check falls due 30 s after that last answer.
  int64_t recheck = now - 10000 + 30000000;
  testing::internal::CaptureStderr();
  // In 800 ms at a 200 ms interval there are three failed re-checks of 1472, the fallback at +600
  // ms and then the restarted climb's first 1400 probe.
  auto probes = RunPasses(p, recheck, recheck + 800000);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(probes.size(), 4u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(probes[i].size, 1472u);
  EXPECT_NE(log.find("stream session 00000007: datagrams of 1472 bytes no longer pass; back to 1200"),
            std::string::npos);
  EXPECT_EQ(p.datagramSize(), 1200u);
  // Found one interval after the third probe; 1400 goes out at the next pass.
  EXPECT_EQ(probes[3].size, 1400u);
  EXPECT_EQ(probes[3].at, probes[2].at + 210000);
}

TEST(PathMtuProber, IntervalFollowsSlowRoundTrips) {
  const struct {
    int64_t srtt, interval;
  } cases[] = {{100000, 200000}, {133333, 200000}, {133334, 200001}, {300000, 450000}};
  for (const auto& c : cases) {
    PathMtuProber p;
    p.onPathChange(0);
    // Nothing was sent since the path started at 0, so the first probe at 1 s goes out at once.
    ASSERT_EQ(p.step(1000000, c.srtt), 1400u);
    EXPECT_EQ(p.step(1000000 + c.interval - 1, c.srtt), 0u) << c.srtt;
    EXPECT_EQ(p.step(1000000 + c.interval, c.srtt), 1400u) << c.srtt;
  }
}

TEST(PathMtuProber, LateAndForeignAnswersIgnored) {
  PathMtuProber p;
  p.onPathChange(kT0);
  p.onAck(1400, kT0);  // nothing in flight yet
  EXPECT_EQ(p.datagramSize(), 1200u);
  ASSERT_EQ(p.step(kT0, kSrtt), 1400u);
  p.onAck(1452, kT0 + 1000);  // not the size in flight
  EXPECT_EQ(p.datagramSize(), 1200u);
  p.onAck(1400, kT0 + 2000);
  EXPECT_EQ(p.datagramSize(), 1400u);
  p.onAck(1400, kT0 + 3000);  // a second answer of the earlier round
  // After the 1400 answer, 1452 is already held as the size in flight, so the repeated 1400 answer
  // matches nothing and is dropped.
  EXPECT_EQ(p.sizeInFlight(), 1452u);
  EXPECT_EQ(p.datagramSize(), 1400u);
}

TEST(PathMtuProber, PathChangeStartsOver) {
  PathMtuProber p;
  p.onPathChange(kT0);
  p.step(kT0, kSrtt);
  p.onAck(1400, kT0);
  p.step(kT0 + 10000, kSrtt);
  p.onAck(1452, kT0 + 20000);
  ASSERT_EQ(p.datagramSize(), 1452u);
  // A path change resets to 1200 and forgets the size in flight; an answer for the old round is
  // then ignored, and the climb restarts at 1400 on the next pass.
  p.onPathChange(kT0 + 30000);
  EXPECT_EQ(p.datagramSize(), 1200u);
  p.onAck(1472, kT0 + 40000);  // the old round's answer
  EXPECT_EQ(p.datagramSize(), 1200u);
  EXPECT_EQ(p.step(kT0 + 40000, kSrtt), 1400u);
}

// A timer pass that sleeps until nextStepDueUs() probes exactly as one that
// steps every microsecond: same sizes at the same times. Each probe of 1400
// or 1452 is answered 5 ms later; 1472 never is.
TEST(PathMtuProber, SleepingUntilTheDueTimeProbesAsSteppingEveryMicrosecond) {
  // kNone marks that no answer is pending, and it never wins the min() that picks the sleeping
  // run's next wake time.
  constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
  for (int64_t srtt : {int64_t{100000}, int64_t{300000}}) {
    auto run = [&](bool sleep) {
      PathMtuProber p;
      p.reset(1);
      p.onPathChange(kT0);
      std::vector<Probe> probes;
      int64_t ackAt = kNone;
      uint64_t ackSize = 0;
      for (int64_t now = kT0; now <= kT0 + 5000000;) {
        // The answer is fed before the step of the same microsecond, so both runs see events in
        // the same order.
        if (now == ackAt) {
          p.onAck(ackSize, now);
          ackAt = kNone;
        }
        uint64_t size = p.step(now, srtt);
        if (size != 0) {
          probes.push_back({now, size});
          // At most one answer is pending at a time; a probe sent while one is pending is never
          // answered.
          if (size < 1472 && ackAt == kNone) {
            ackAt = now + 5000;
            ackSize = size;
          }
        }
        // The sleeping run jumps to the earlier of the prober's due time and the pending answer,
        // but always moves at least 1 µs so the loop ends.
        now = sleep ? std::max(now + 1, std::min(p.nextStepDueUs(srtt), ackAt)) : now + 1;
      }
      return probes;
    };
    std::vector<Probe> every = run(false), sleeping = run(true);
    ASSERT_GE(every.size(), 5u);
    ASSERT_EQ(every.size(), sleeping.size()) << srtt;
    for (size_t i = 0; i < every.size(); ++i) {
      EXPECT_EQ(every[i].at, sleeping[i].at) << i;
      EXPECT_EQ(every[i].size, sleeping[i].size) << i;
    }
  }
}

}  // namespace
}  // namespace kx::stream
