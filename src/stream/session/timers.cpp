// The handshake's Hellos and the timer pass of the receive thread.
#include <algorithm>

#include "stream/session/record_walk.h"
#include "stream/session/session.h"
#include "stream/codec/wire.h"

namespace kx::stream {

namespace {

// Reported as the smoothed and minimum round trip until datagramRtt_ has a sample; both
// srttOrDefault and updateSnapshot use it.
constexpr int64_t kNoSampleRttUs = 100000;

}  // namespace

void Session::sendHellos(int64_t now) {
  // Direct candidates come first, then the relays usable now. Once the peer is known (read under
  // peerMutex_), only that one address is greeted.
  std::vector<Endpoint> targets = config_.candidates;
  for (const Endpoint& relay : relays_.usable(now, startUs_)) targets.push_back(relay);
  {
    std::lock_guard<std::mutex> lock(peerMutex_);
    if (peerKnown_) targets.assign(1, peer_);
  }
  for (const Endpoint& target : targets) {
    OutDatagram d;
    // Each target gets a freshly built datagram stamped with the current session time.
    writeHelloDatagram(d, kRecordHello, static_cast<uint64_t>(now));
    sealAndSend(d, target);
  }
}

// The Hello body has a fixed layout: type, LEB128 length kHelloBodySize, version, role byte,
// connection id and a 64-bit time. recordLength takes what the Writer wrote.
void Session::writeHelloDatagram(OutDatagram& d, uint8_t type, uint64_t time) const {
  d.kind = kHandshakeKind;
  Writer w(d.records(), kFragmentRecordSpace);
  w.putU8(type);
  w.putLeb128(kHelloBodySize);
  w.putU32(kHelloVersion);
  w.putU8(static_cast<uint8_t>(config_.role));
  w.putU32(config_.connId);
  w.putU64(time);
  d.recordLength = w.length();
}

// Only the Connecting and Connected states run timers, which matches nextTimerDeadline returning
// kNoDeadline for every other state.
void Session::runTimers(int64_t now) {
  SessionState state = state_.load();
  if (state == SessionState::Connecting) {
    if (!relays_.empty()) probeRelays(now);
    // The test is strictly greater, as NextTimerDeadline expects when it adds 1 to lastHelloUs +
    // kHelloIntervalUs. With 99999 this sends a Hello every 100 ms.
    if (now - lastHelloUs_ > kHelloIntervalUs) {
      lastHelloUs_ = now;
      sendHellos(now);
    }
    // 64-bit product: a large time-out must not wrap.
    if (now - startUs_ > static_cast<int64_t>(config_.handshakeTimeoutMs) * 1000) {
      closeFromInside("handshake timed out");
    }
  } else if (state == SessionState::Connected) {
    runConnectedTimers(now);
  }
}

int64_t Session::srttOrDefault() {
  std::lock_guard<std::mutex> lock(reliableMutex_);
  return datagramRtt_.hasSample() ? datagramRtt_.srtt() : kNoSampleRttUs;
}

void Session::runConnectedTimers(int64_t now) {
  // The silence check comes first and returns, so no ping, resend or probe goes out on a session
  // that is being closed.
  if (now - lastReceiveUs_ > static_cast<int64_t>(config_.silenceTimeoutMs) * 1000) {
    closeFromInside("peer went silent");
    return;
  }
  if (now - lastPingUs_ > kPingIntervalUs) {
    lastPingUs_ = now;
    // Each Ping carries a fresh counter and the time it was sent.
    uint32_t counter = ++pingCounter_;
    sendRecords(
        [&](Writer& w) {
          w.putU8(kRecordPing);
          w.putLeb128(kPingBodySize);
          w.putU32(counter);
          w.putU64(static_cast<uint64_t>(now));
        },
        kDataKind);
  }
  flushReliable(now);
  if (config_.probeMtu) stepMtuProbe(now);
  updateBulkRate(now);
  // Cached so that nextTimerDeadline can compute the MTU step's due time from it without calling
  // into the RTT estimator.
  srttCopy_ = srttOrDefault();
  runMediaTimers(now);
  // Runs last, so the snapshot reflects everything this pass did.
  updateSnapshot();
}

// Copies each field that runTimers tests into TimerFields, reading each shared one under the lock
// that guards it, and leaves the arithmetic to NextTimerDeadline.
int64_t Session::nextTimerDeadline(int64_t now) {
  TimerFields f;
  SessionState state = state_.load();
  if (state == SessionState::Connecting) {
    f.connecting = true;
    f.startUs = startUs_;
    f.lastHelloUs = lastHelloUs_;
    f.handshakeTimeoutUs = static_cast<int64_t>(config_.handshakeTimeoutMs) * 1000;
    if (!relays_.empty()) f.relayDueUs = relays_.nextProbeDueUs(startUs_);
    return NextTimerDeadline(f, now);
  }
  if (state != SessionState::Connected) return kNoDeadline;
  f.lastReceiveUs = lastReceiveUs_;
  f.silenceTimeoutUs = static_cast<int64_t>(config_.silenceTimeoutMs) * 1000;
  f.lastPingUs = lastPingUs_;
  {
    std::lock_guard<std::mutex> lock(reliableMutex_);
    int64_t rto = datagramRtt_.rto();
    // The earlier of the two reliable channels' due times, both computed with the same
    // retransmission time-out.
    f.reliableDueUs = std::min(senders_[0].nextDue(rto), senders_[1].nextDue(rto));
  }
  if (config_.probeMtu) f.mtuDueUs = mtu_.nextStepDueUs(srttCopy_.load());
  // Bulk counts as quiet when nothing is queued, nothing was sent this step and no minimum sample
  // is pending. nextStepDueUs takes that flag along with the rate and the cap.
  bool bulkQuiet = bulkQueued_.load() == 0 && bulkBytesStep_.load() == 0 &&
                   bulkMinSample_ == kNoBulkSample;
  f.bulkStepDueUs = bulkStep_.nextStepDueUs(bulkQuiet, bulkRate_.load(), bulkCap_.load());
  // Any role other than Host takes the viewer's timers.
  f.viewer = config_.role != Role::Host;
  f.lastFeedbackSentUs = lastFeedbackSentUs_;
  f.lastFeedbackReceivedUs = lastFeedbackReceivedUs_;
  {
    std::lock_guard<std::mutex> lock(mediaMutex_);
    f.framesPending = assembler_.pendingFrames() != 0;
    f.lastRateDecreaseUs = rateController_.lastDecreaseUs;
  }
  return NextTimerDeadline(f, now);
}

// Values are read into a local SessionStats, each under the lock that guards it, so no two of the
// three locks are ever held at the same time.
void Session::updateSnapshot() {
  // Gathered under the other locks first: the statistics lock is taken last
  // and alone.
  SessionStats fresh;
  {
    std::lock_guard<std::mutex> lock(reliableMutex_);
    bool sampled = datagramRtt_.hasSample();
    fresh.srttUs = sampled ? datagramRtt_.srtt() : kNoSampleRttUs;
    fresh.minRttUs = sampled ? datagramRtt_.minRtt() : kNoSampleRttUs;
    fresh.retransmissions = senders_[0].retransmissions() + senders_[1].retransmissions();
    fresh.bulkRetransmissions = bulkSender_.retransmissions();
    fresh.bulkBytesPending = bulkSender_.pendingBytes();
  }
  {
    std::lock_guard<std::mutex> lock(mediaMutex_);
    fresh.videoBitrate = rateController_.rate;
    fresh.lossRate = rateController_.lossEma;
    // The host reports the rate controller's last queue delay; a viewer reports the delay its
    // receiver statistics measured.
    fresh.queueDelayUs = config_.role == Role::Host ? rateController_.lastQueueDelayUs
                                                    : receiverStats_.queueDelayUs();
    const FrameAssembler::Counters& c = assembler_.counters();
    fresh.framesDelivered = c.framesDelivered;
    fresh.framesSkipped = c.framesSkipped;
    fresh.shardsReceived = c.shardsReceived;
    fresh.duplicateShards = c.duplicateShards;
    fresh.lateShards = c.lateShards;
    fresh.shardsRecovered = c.shardsRecovered;
    fresh.nacksSent = c.nacksSent;
  }
  std::lock_guard<std::mutex> lock(statsMutex_);
  stats_.srttUs = fresh.srttUs;
  stats_.minRttUs = fresh.minRttUs;
  stats_.videoBitrate = fresh.videoBitrate;
  stats_.lossRate = fresh.lossRate;
  stats_.queueDelayUs = fresh.queueDelayUs;
  stats_.framesDelivered = fresh.framesDelivered;
  stats_.framesSkipped = fresh.framesSkipped;
  stats_.shardsReceived = fresh.shardsReceived;
  stats_.duplicateShards = fresh.duplicateShards;
  stats_.lateShards = fresh.lateShards;
  stats_.shardsRecovered = fresh.shardsRecovered;
  stats_.nacksSent = fresh.nacksSent;
  stats_.retransmissions = fresh.retransmissions;
  stats_.bulkRetransmissions = fresh.bulkRetransmissions;
  stats_.bulkBytesPending = fresh.bulkBytesPending;
  // These two come from outside any of the locks taken above.
  stats_.bulkQueueDelayUs = bulkQueueDelayUs_;
  stats_.mtuProbesSent = mtu_.probesQueued();
}

}  // namespace kx::stream
