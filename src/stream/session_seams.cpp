// Hooks where relays, path-MTU probing, rate control and media frames plug
// into the session. Each body is the least that keeps the session sound
// until that work lands; the comment says what goes there.
#include "stream/session.h"

namespace kx::stream {

namespace {
constexpr size_t kFeedbackBodySize = 44;
}  // namespace

bool Session::onRelayAnswer(const uint8_t*, size_t, const Endpoint&, int64_t) {
  // Plain relay datagrams (first byte 16..19): probe and bind answers are
  // matched to the relay states here. A sealed datagram starts with 1 or 2,
  // so nothing else is taken.
  return false;
}

RelayState* Session::findRelay(const Endpoint& address) {
  for (RelayState& relay : relays_) {
    if (relay.address == address) return &relay;
  }
  return nullptr;
}

int64_t Session::relayDelay(size_t) const {
  // The round-trip ranking that spaces several relays 250 ms apart goes
  // here; the base delay applies only when direct candidates exist.
  return config_.candidates.empty() ? 0 : static_cast<int64_t>(config_.relayDelayMs) * 1000;
}

void Session::probeRelays(int64_t) {
  // Relay probes (every 300 ms until answered) and bind requests (every
  // 500 ms until the peer is present) go here.
}

void Session::resetMtuProbing(int64_t) {
  // Path change: the size in flight, probe count and re-check flag are
  // cleared and the next round starts at once.
}

void Session::stepMtuProbe(int64_t) {
  // One path-MTU probing step (1400, 1452, 1472 and re-checks) goes here.
}

void Session::onMtuRecord(uint8_t, const uint8_t*, size_t, int64_t, Answered&) {
  // Record 13 is answered with a record 14 (at most one per datagram, see
  // Answered::probe); a record 14 for the size in flight raises the size.
}

void Session::onShardRecord(const uint8_t*, size_t, int64_t) {
  // Viewer: the shard header is read, receiver statistics note the arrival
  // and the frame assembler takes the shard under the media lock.
}

void Session::onFeedbackRecord(const uint8_t*, size_t len, int64_t now) {
  // Host: the rate controller takes the report, the pacer follows the new
  // video rate, and onFeedback is called.
  if (len >= kFeedbackBodySize) lastFeedbackReceivedUs_ = now;
}

void Session::onNackRecord(const uint8_t*, size_t, int64_t) {
  // Host: shards named in the nack are resent from the frame history within
  // the nack budget.
}

void Session::noteReceivedSequence(uint64_t) {
  // Viewer: the receiver statistics count the sequence number for loss.
}

void Session::updateBulkRate(int64_t) {
  // The channel-2 rate step every 100 ms goes here; until then channel 2
  // keeps the rate start gave it (min(cap, 2 Mbit/s)).
  bulkMinSample_ = std::numeric_limits<int64_t>::max();
}

void Session::runMediaTimers(int64_t) {
  // Viewer: feedback every 20 ms, the frame assembler's timers, nacks and
  // keyframe requests. Host: the rate controller's feedback time-out.
}

}  // namespace kx::stream
