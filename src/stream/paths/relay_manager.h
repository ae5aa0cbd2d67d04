// The session's side of its relays: probes that measure each relay's round
// trip, bind requests with the relay's token, the intake of the relays'
// answers, and the ranking that decides when each relay may be used (the
// fastest first, the others 250 ms apart).
//
// Relay datagrams are plain (not sealed), little-endian:
//   16 RelayProbe        9 bytes: 16, uint64 nonce              (to the relay)
//   17 RelayProbeAnswer  9 bytes: 17, uint64 nonce echoed       (from the relay)
//   18 RelayBind        18 bytes: 18, 16-byte token, uint8 role (to the relay)
//   19 RelayBindAnswer  18 bytes: 19, token echoed, uint8 status: 0 bound,
//                                 1 bound and the peer too, 2+ refused
//
// No lock: the session's receive thread owns it. Times are session
// microseconds passed in by the caller.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "stream/net/endpoint.h"
#include "stream/paths/session_types.h"

namespace kx::stream {

inline constexpr uint8_t kRelayProbe = 16;
inline constexpr uint8_t kRelayProbeAnswer = 17;
inline constexpr uint8_t kRelayBind = 18;
inline constexpr uint8_t kRelayBindAnswer = 19;
inline constexpr size_t kRelayProbeSize = 9;
inline constexpr size_t kRelayBindSize = 18;

// One configured relay as the session tracks it.
struct RelayState {
  Endpoint address;
  std::array<uint8_t, kRelayTokenSize> token{};
  std::string name;  // for log lines and statistics
  uint64_t probeNonce = 0;
  int64_t probeSentUs = 0;
  int64_t lastProbeUs = 0;
  int64_t rttUs = -1;  // -1 until the relay answered a probe
  int64_t lastBindUs = 0;
  bool bound = false;
  bool peerPresent = false;
};

class RelayManager {
 public:
  // Sends one plain datagram to a relay's address; the session's sendTo.
  using SendFn = std::function<void(const Endpoint& to, const uint8_t* data, size_t len)>;

  // Forgets every relay. `connId` goes into probe nonces and log lines,
  // `role` (1 host, 2 viewer) into bind requests; `baseDelayUs` is how long
  // after the start even the first-ranked relay waits (the configured relay
  // delay when direct candidates exist, else 0).
  void reset(uint32_t connId, uint8_t role, int64_t baseDelayUs);
  // Appends a relay, in configuration order.
  void add(const Endpoint& address, const std::array<uint8_t, kRelayTokenSize>& token,
           const std::string& name);

  // How long after the start relay `index` may be used: the base delay plus
  // 250 ms for every relay ranked before it (answered before unanswered,
  // then by round trip, then by configuration order).
  int64_t delay(size_t index) const;
  // The relay states to probe and bind at now (the session started at
  // `startUs`): a probe every 300 ms until the relay answers one, a bind
  // request every 500 ms once its delay has passed until the peer is there.
  void probe(int64_t nowUs, int64_t startUs, const SendFn& send);
  // The earliest time at which probe() would send anything (the largest
  // int64 when no relay waits for a probe answer or for the peer).
  int64_t nextProbeDueUs(int64_t startUs) const;
  // Intake of a datagram from `source`: true when its first byte is 16 to 19
  // (a relay message, consumed whatever its content), false otherwise.
  // Answers that match no relay, nonce or token, or come too late, change
  // nothing; a refused binding logs a warning each time.
  bool onAnswer(const uint8_t* data, size_t len, const Endpoint& source, int64_t nowUs);
  // Relays that Hellos go to at now: bound or with the peer present, and
  // their delay passed; in configuration order.
  std::vector<Endpoint> usable(int64_t nowUs, int64_t startUs) const;

  // The first relay with that address, or null. The pointer lives until the
  // next reset or add.
  const RelayState* find(const Endpoint& address) const;
  const std::vector<RelayState>& relays() const { return relays_; }
  bool empty() const { return relays_.empty(); }

 private:
  uint32_t connId_ = 0;
  uint8_t role_ = 2;
  int64_t baseDelayUs_ = 0;
  std::vector<RelayState> relays_;
};

}  // namespace kx::stream
