// Where relays, path-MTU probing, receiver feedback, rate control and media
// frames plug into the session. The relay, MTU and rate logic lives in its
// own classes (relay_manager, path_mtu, receiver_stats, rate_controller,
// bulk_rate, pacer); these bodies feed them and apply what they decide.
// Media frames live in media.cpp.
#include <algorithm>

#include "stream/rate/feedback.h"
#include "stream/session/pacer.h"
#include "stream/session/record_walk.h"
#include "stream/session/session.h"
#include "stream/codec/wire.h"

namespace kx::stream {

namespace {

constexpr int64_t kNoSampleRttUs = 100000;
constexpr uint32_t kRateDecreasing = 2;
constexpr double kPressureLossShare = 0.5;  // of the FEC floor

}  // namespace

bool Session::onRelayAnswer(const uint8_t* data, size_t len, const Endpoint& source, int64_t now) {
  return relays_.onAnswer(data, len, source, now);
}

const RelayState* Session::findRelay(const Endpoint& address) const {
  return relays_.find(address);
}

int64_t Session::relayDelay(size_t index) const { return relays_.delay(index); }

void Session::probeRelays(int64_t now) {
  relays_.probe(now, startUs_, [&](const Endpoint& to, const uint8_t* data, size_t len) {
    sendTo(to, data, len, now);
  });
}

void Session::resetMtuProbing(int64_t now) {
  mtu_.onPathChange(now);
  datagramSize_ = mtu_.datagramSize();
}

void Session::stepMtuProbe(int64_t now) {
  uint64_t size = mtu_.step(now, srttCopy_.load());
  datagramSize_ = mtu_.datagramSize();
  if (size != 0) sendMtuProbe(size, now);
}

void Session::sendMtuProbe(uint64_t size, int64_t now) {
  // Its own datagram with room beyond the current size: the probe is larger.
  OutDatagramPtr d = newDatagram(kDataKind);
  Writer w(d->records(), kDatagramBufferSize - kRecordOverhead);
  if (!WriteMtuProbeRecord(w, size)) return;
  d->recordLength = w.length();
  d->enqueuedUs = now;
  enqueueControl(std::move(d));
}

void Session::onMtuRecord(uint8_t type, const uint8_t* body, size_t len, int64_t now,
                          Answered& answered) {
  if (type == kRecordMtuProbe) {
    uint16_t size = MtuProbeSizeToAnswer(body, len);
    if (size == 0 || answered.probe) return;
    answered.probe = true;
    sendRecords([&](Writer& w) { WriteMtuProbeAckRecord(w, size); }, kDataKind);
    return;
  }
  uint16_t size = MtuProbeAckSize(body, len);
  if (size == 0) return;
  mtu_.onAck(size, now);
  datagramSize_ = mtu_.datagramSize();
}

void Session::onFeedbackRecord(const uint8_t* body, size_t len, int64_t now) {
  Feedback report;
  if (!ReadFeedback(body, len, report)) return;
  lastFeedbackReceivedUs_ = now;
  int64_t srtt = kNoSampleRttUs;
  int64_t minRtt = kNoSampleRttUs;
  {
    std::lock_guard<std::mutex> lock(reliableMutex_);
    if (datagramRtt_.hasSample()) {
      srtt = datagramRtt_.srtt();
      minRtt = datagramRtt_.minRtt();
    }
  }
  uint32_t rate;
  {
    std::lock_guard<std::mutex> lock(mediaMutex_);
    rateController_.onFeedback(report, now, srtt, minRtt);
    rate = rateController_.rate;
  }
  videoRate_ = rate;
  {
    // Taken after the media lock is released: the two are never nested.
    std::lock_guard<std::mutex> lock(queueMutex_);
    BucketSetting pacer = PacerSetting(rate);
    pacer_.setRate(pacer.bitsPerSecond, pacer.burstBytes);
  }
  if (callbacks_.onFeedback) callbacks_.onFeedback(report);
}

void Session::noteReceivedSequence(uint64_t seq) { receiverStats_.onSequence(seq); }

void Session::sendFeedback(int64_t now) {
  Feedback report = receiverStats_.buildFeedback(now);
  sendRecords([&](Writer& w) { WriteFeedbackRecord(w, report); }, kDataKind);
}

void Session::updateBulkRate(int64_t now) {
  int64_t interval = 0;
  if (!bulkStep_.due(now, interval)) return;
  BulkStepInput in;
  in.sentBytes = bulkBytesStep_.exchange(0);
  in.fragments = bulkFragmentsStep_.exchange(0);
  {
    std::lock_guard<std::mutex> lock(reliableMutex_);
    in.retransmissions = bulkSender_.retransmissions();
    in.baseRttUs = datagramRtt_.hasSample() ? datagramRtt_.minRtt() : kNoSampleRttUs;
    if (bulkRtt_.hasSample()) in.baseRttUs = std::min(in.baseRttUs, bulkRtt_.minRtt());
  }
  in.minSampleUs = bulkMinSample_;
  bulkMinSample_ = kNoBulkSample;
  if (config_.role == Role::Host && in.sentBytes != 0) {
    std::lock_guard<std::mutex> lock(mediaMutex_);
    in.pressure = rateController_.state == kRateDecreasing ||
                  rateController_.lossEma > kPressureLossShare * fecFloor_;
  }
  in.rate = bulkRate_.load();
  in.cap = bulkCap_.load();
  uint32_t result = bulkStep_.step(now, interval, in);
  bulkQueueDelayUs_ = bulkStep_.queueDelayUs();
  // setFileRateLimit may have lowered the cap (and the rate) meanwhile on
  // another thread: never store a rate above the cap it set.
  result = std::min(result, bulkCap_.load());
  uint32_t expected = in.rate;
  if (result == expected || !bulkRate_.compare_exchange_strong(expected, result)) return;
  std::lock_guard<std::mutex> lock(queueMutex_);
  BucketSetting bulk = BulkBucketSetting(result);
  bulkBucket_.setRate(bulk.bitsPerSecond, bulk.burstBytes);
  queueCv_.notify_all();
}

void Session::runMediaTimers(int64_t now) {
  if (config_.role != Role::Host) {
    if (now - lastFeedbackSentUs_ > kFeedbackIntervalUs) {
      lastFeedbackSentUs_ = now;
      sendFeedback(now);
    }
    runFrameAssembler(now);
    return;
  }
  if (lastFeedbackReceivedUs_ != 0 && now - lastFeedbackReceivedUs_ > kFeedbackTimeoutUs) {
    std::lock_guard<std::mutex> lock(mediaMutex_);
    rateController_.onFeedbackTimeout(now);
    videoRate_ = rateController_.rate;
  }
}

}  // namespace kx::stream
