/*
 * Keeps the relays in configuration order and drives them from the session's timer and receive
 * paths. probe() sends probes and bind requests through the caller's SendFn, and nextProbeDueUs()
 * says when probe() next has work. onAnswer() matches replies to a relay by source address, then
 * by nonce or token. usable() lists the relays whose delay has passed. delay() ranks relays
 * through RanksBefore, so a round trip measured later shifts when each relay becomes usable.
 */
#include "stream/paths/relay_manager.h"

#include <algorithm>
#include <limits>

#include "base/crypto.h"
#include "base/log.h"
#include "stream/codec/wire.h"

namespace kx::stream {

namespace {

constexpr int64_t kRelayStaggerUs = 250000;
// Gaps are compared with >, so a probe is sent once 300000 us have passed.
constexpr int64_t kProbeGapUs = 299999;  // a probe every 300 ms ...
constexpr int64_t kBindGapUs = 499999;   // ... a bind request every 500 ms
constexpr uint64_t kNonceMix = 0x9E3779B97F4A7C15ULL;
constexpr uint8_t kBindRefused = 2;  // this status and above

// True when relay a ranks before relay b.
bool RanksBefore(const RelayState& a, size_t ia, const RelayState& b, size_t ib) {
  bool aAnswered = a.rttUs >= 0;
  bool bAnswered = b.rttUs >= 0;
  if (aAnswered != bAnswered) return aAnswered;
  if (aAnswered && a.rttUs != b.rttUs) return a.rttUs < b.rttUs;
  // Ties fall to configuration order, so the ranking is strict and each relay gets a distinct
  // delay.
  return ia < ib;
}

}  // namespace

void RelayManager::reset(uint32_t connId, uint8_t role, int64_t baseDelayUs) {
  connId_ = connId;
  role_ = role;
  baseDelayUs_ = baseDelayUs;
  relays_.clear();
}

void RelayManager::add(const Endpoint& address, const std::array<uint8_t, kRelayTokenSize>& token,
                       const std::string& name) {
  RelayState relay;
  relay.address = address;
  relay.token = token;
  relay.name = name;
  relays_.push_back(std::move(relay));
}

// Example with base 0: A unanswered (index 0), B at 20 ms (index 1) and C at 10 ms (index 2) give
// C 0, B 250000 and A 500000.
int64_t RelayManager::delay(size_t index) const {
  int64_t before = 0;
  for (size_t j = 0; j < relays_.size(); j++) {
    if (j != index && RanksBefore(relays_[j], j, relays_[index], index)) before++;
  }
  return baseDelayUs_ + kRelayStaggerUs * before;
}

void RelayManager::probe(int64_t nowUs, int64_t startUs, const SendFn& send) {
  for (size_t i = 0; i < relays_.size(); i++) {
    RelayState& relay = relays_[i];
    if (relay.rttUs < 0 && nowUs - relay.lastProbeUs > kProbeGapUs) {
      relay.lastProbeUs = nowUs;
      relay.probeSentUs = nowUs;
      // Distinct per relay and per probe, so that a late answer to an earlier
      // probe, or one relay's answer replayed as another's, does not match.
      relay.probeNonce = uint64_t{connId_} ^ (static_cast<uint64_t>(nowUs) * kNonceMix) ^
                         (static_cast<uint64_t>(i + 1) << 56);
      // 1 type byte plus the 8-byte nonce.
      uint8_t datagram[kRelayProbeSize];
      Writer writer(datagram, sizeof datagram);
      writer.putU8(kRelayProbe);
      writer.putU64(relay.probeNonce);
      send(relay.address, datagram, writer.length());
    }
    // Bind requests continue after a binding until the relay reports the peer present.
    if (!relay.peerPresent && nowUs - startUs >= delay(i) && nowUs - relay.lastBindUs > kBindGapUs) {
      relay.lastBindUs = nowUs;
      uint8_t datagram[kRelayBindSize];
      Writer writer(datagram, sizeof datagram);
      writer.putU8(kRelayBind);
      writer.putBytes(relay.token.data(), relay.token.size());
      writer.putU8(role_);
      send(relay.address, datagram, writer.length());
    }
  }
}

int64_t RelayManager::nextProbeDueUs(int64_t startUs) const {
  int64_t due = std::numeric_limits<int64_t>::max();
  for (size_t i = 0; i < relays_.size(); i++) {
    const RelayState& relay = relays_[i];
    // The first moments at which probe()'s two tests come out true.
    if (relay.rttUs < 0) due = std::min(due, relay.lastProbeUs + kProbeGapUs + 1);
    if (!relay.peerPresent) {
      // Example: delay 250000 and lastBindUs 0 give max(250000, 500000) = 500000.
      due = std::min(due, std::max(startUs + delay(i), relay.lastBindUs + kBindGapUs + 1));
    }
  }
  return due;
}

bool RelayManager::onAnswer(const uint8_t* data, size_t len, const Endpoint& source,
                            int64_t nowUs) {
  if (len == 0) return false;
  uint8_t type = data[0];
  if (type < kRelayProbe || type > kRelayBindAnswer) return false;
  if (type == kRelayProbe || type == kRelayBind) return true;  // our own kind, reflected

  // Several relays may share an address; the last one in order gets the answer.
  RelayState* relay = nullptr;
  for (RelayState& candidate : relays_) {
    if (candidate.address == source) relay = &candidate;
  }
  if (relay == nullptr) return true;

  Reader reader(data + 1, len - 1);
  if (type == kRelayProbeAnswer) {
    uint64_t nonce = reader.getU64();
    // Only the first matching answer sets the round trip.
    if (len != kRelayProbeSize || nonce != relay->probeNonce || relay->rttUs >= 0) return true;
    relay->rttUs = std::max<int64_t>(nowUs - relay->probeSentUs, 1);
    Log(LogLevel::Info, "stream session %08X: relay %s answers in %.1f ms", connId_,
        relay->name.c_str(), static_cast<double>(relay->rttUs) / 1000.0);
    return true;
  }

  const uint8_t* token = reader.getBytes(kRelayTokenSize);
  uint8_t status = reader.getU8();
  // The length check rejects longer datagrams; reader.failed() catches shorter ones.
  if (len != kRelayBindSize || reader.failed() ||
      !ConstantTimeEqual(token, kRelayTokenSize, relay->token.data(), kRelayTokenSize)) {
    return true;
  }
  // A refusal changes no state, so probe() asks again after the next bind gap.
  if (status >= kBindRefused) {
    Log(LogLevel::Warn, "stream session %08X: relay %s refused the binding", connId_,
        relay->name.c_str());
    return true;
  }
  if (!relay->bound) {
    Log(LogLevel::Info, "stream session %08X: bound at relay %s", connId_, relay->name.c_str());
  }
  relay->bound = true;
  // Status 0 clears peerPresent again.
  relay->peerPresent = status == 1;
  return true;
}

std::vector<Endpoint> RelayManager::usable(int64_t nowUs, int64_t startUs) const {
  std::vector<Endpoint> result;
  for (size_t i = 0; i < relays_.size(); i++) {
    const RelayState& relay = relays_[i];
    if ((relay.bound || relay.peerPresent) && nowUs - startUs >= delay(i)) {
      result.push_back(relay.address);
    }
  }
  return result;
}

const RelayState* RelayManager::find(const Endpoint& address) const {
  for (const RelayState& relay : relays_) {
    if (relay.address == address) return &relay;
  }
  return nullptr;
}

}  // namespace kx::stream
