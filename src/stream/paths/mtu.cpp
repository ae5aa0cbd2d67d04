/*
 * Builds and reads the MTU probe and probe-ack records, and runs PathMtuProber, a state machine
 * the caller drives. step() says which probe size to queue, nextStepDueUs() says when to call
 * step() again, and onAck() passes an acknowledged size to raise(). A round either re-checks the
 * current size (when above 1200) or tries the next size in kProbeSteps. Each size gets three
 * probes, spaced by ProbeIntervalUs, before the round ends.
 */
#include "stream/paths/mtu.h"

#include "base/log.h"
#include "stream/codec/wire.h"

namespace kx::stream {

namespace {

constexpr uint64_t kProbeSteps[] = {1400, 1452, 1472};
constexpr uint32_t kProbesPerSize = 3;
constexpr int64_t kProbeIntervalUs = 200000;
// 3 x srtt must exceed 400001. Example: srtt 200000 gives an interval of 300000, while srtt 100000
// keeps 200000.
constexpr int64_t kSlowPathRtt3 = 400001;  // 3 x srtt above this: probe every 1.5 srtt
constexpr int64_t kRetryShortUs = 3000000;  // after a failed first step
constexpr int64_t kRetryLongUs = 30000000;  // after a failed higher step, and at the top
constexpr uint64_t kProbeRecordTail = 32;   // body length = size - 32
constexpr uint64_t kProbeBodyZeros = 34;    // zeros = size - 34
constexpr uint64_t kSealOverhead = 29;      // header and tag

// The first step strictly above `size`: 1200 gives 1400, 1452 gives 1472, and 1472 gives 0 (the
// top).
uint64_t NextStep(uint64_t size) {
  for (uint64_t step : kProbeSteps) {
    if (step > size) return step;
  }
  return 0;
}

bool ProbeSizeInRange(uint64_t size) { return size >= kBaseDatagramSize && size <= kMaxDatagramSize; }

int64_t ProbeIntervalUs(int64_t srttUs) {
  return 3 * srttUs > kSlowPathRtt3 ? 3 * srttUs / 2 : kProbeIntervalUs;
}

}  // namespace

// Example for size 1400: type 1 byte, LEB128 of 1368 2 bytes, size 2 bytes, and 1366 zeros make
// 1371 = 1400 - 29. The length check holds only for a writer that was empty at entry.
bool WriteMtuProbeRecord(Writer& writer, uint64_t size) {
  if (!ProbeSizeInRange(size)) return false;
  static constexpr uint8_t kZeros[kMaxDatagramSize] = {};
  writer.putU8(kMtuProbeRecordType);
  writer.putLeb128(size - kProbeRecordTail);
  writer.putU16(static_cast<uint16_t>(size));
  writer.putBytes(kZeros, size - kProbeBodyZeros);
  return !writer.overflowed() && writer.length() == size - kSealOverhead;
}

void WriteMtuProbeAckRecord(Writer& writer, uint16_t size) {
  writer.putU8(kMtuProbeAckRecordType);
  writer.putLeb128(2);
  writer.putU16(size);
}

// Both record bodies start with the uint16 size, so the ack reader serves here too.
uint16_t MtuProbeSizeToAnswer(const uint8_t* body, size_t len) {
  uint16_t size = MtuProbeAckSize(body, len);
  return ProbeSizeInRange(size) ? size : 0;
}

uint16_t MtuProbeAckSize(const uint8_t* body, size_t len) {
  Reader reader(body, len);
  uint16_t size = reader.getU16();
  return reader.failed() ? 0 : size;
}

void PathMtuProber::reset(uint32_t connId) { *this = PathMtuProber(connId); }

void PathMtuProber::onPathChange(int64_t nowUs) {
  datagramSize_ = kBaseDatagramSize;
  inFlight_ = 0;
  probesSent_ = 0;
  recheck_ = false;
  nextRoundUs_ = nowUs;
}

int64_t PathMtuProber::nextStepDueUs(int64_t srttUs) const {
  // A new round starts with lastProbeUs_ = 0: its first probe is due at once.
  if (inFlight_ == 0) return nextRoundUs_;
  return lastProbeUs_ + ProbeIntervalUs(srttUs);
}

uint64_t PathMtuProber::step(int64_t nowUs, int64_t srttUs) {
  if (inFlight_ == 0) {
    if (nowUs < nextRoundUs_) return 0;
    probesSent_ = 0;
    lastProbeUs_ = 0;
    // Above 1200 a round first makes sure the current size still passes.
    recheck_ = datagramSize_ > kBaseDatagramSize;
    // Example: at 1452 a round re-sends 1452; at 1200 it starts at 1400.
    inFlight_ = recheck_ ? datagramSize_ : kProbeSteps[0];
  }
  int64_t interval = ProbeIntervalUs(srttUs);
  if (nowUs - lastProbeUs_ < interval) return 0;

  if (probesSent_ < kProbesPerSize) {
    lastProbeUs_ = nowUs;
    probesSent_++;
    probesQueued_++;
    return inFlight_;
  }
  if (!recheck_) {
    inFlight_ = 0;
    // Three unanswered probes end the round: a retry in 3 s when still at 1200, otherwise in 30 s.
    nextRoundUs_ = nowUs + (datagramSize_ <= kBaseDatagramSize ? kRetryShortUs : kRetryLongUs);
    return 0;
  }
  Log(LogLevel::Warn, "stream session %08X: datagrams of %zu bytes no longer pass; back to %zu",
      connId_, static_cast<size_t>(inFlight_), static_cast<size_t>(kBaseDatagramSize));
  // lastProbeUs_ is kept, so the first 1400 probe waits one interval.
  datagramSize_ = kBaseDatagramSize;
  recheck_ = false;
  inFlight_ = kProbeSteps[0];
  probesSent_ = 0;
  return 0;
}

void PathMtuProber::onAck(uint64_t size, int64_t nowUs) {
  // Acks for any other size, or arriving with no round under way, are ignored.
  if (inFlight_ == 0 || size != inFlight_) return;
  raise(size, nowUs);
}

void PathMtuProber::raise(uint64_t size, int64_t nowUs) {
  // A passed re-check leaves the size as it is and climbs from there. At 1472, NextStep returns 0
  // and the next round comes 30 s later.
  if (recheck_) {
    recheck_ = false;  // the current size still passes
  } else if (size > datagramSize_) {
    datagramSize_ = size;
    Log(LogLevel::Info, "stream session %08X: path takes %zu-byte datagrams (shards of %zu bytes)",
        connId_, static_cast<size_t>(size), static_cast<size_t>(size - kShardOverhead));
  }
  probesSent_ = 0;
  lastProbeUs_ = 0;
  uint64_t next = NextStep(datagramSize_);
  if (next != 0) {
    inFlight_ = next;
  } else {
    inFlight_ = 0;
    nextRoundUs_ = nowUs + kRetryLongUs;
  }
}

}  // namespace kx::stream
