#include <cstddef>
#include <cstdint>

#include "stream/paths/relay_manager.h"

// Relay answers come from anywhere on the network. The first input byte picks
// the source (one of two relays, one sharing the other's address, or a
// stranger); the rest is the datagram.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  kx::stream::Endpoint a, b, stranger;
  kx::stream::ParseEndpoint("127.0.0.1:9001", 0, a);
  kx::stream::ParseEndpoint("[::1]:9002", 0, b);
  kx::stream::ParseEndpoint("10.0.0.1:9003", 0, stranger);
  std::array<uint8_t, kx::stream::kRelayTokenSize> token{};
  token.fill(0x11);

  kx::stream::RelayManager relays;
  relays.reset(0x12345678, 1, 0);
  relays.add(a, token, "a");
  relays.add(b, token, "b");
  relays.add(a, token, "a2");
  relays.probe(1000000, 0, [](const kx::stream::Endpoint&, const uint8_t*, size_t) {});

  const kx::stream::Endpoint& source = data[0] % 3 == 0 ? a : data[0] % 3 == 1 ? b : stranger;
  const uint8_t* datagram = data + 1;
  size_t len = size - 1;
  bool taken = relays.onAnswer(datagram, len, source, 1000000 + data[0]);
  bool relayByte = len > 0 && datagram[0] >= 16 && datagram[0] <= 19;
  if (taken != relayByte) __builtin_trap();
  // Only an answer to the relay's own nonce may set a round trip.
  for (const kx::stream::RelayState& r : relays.relays()) {
    if (r.rttUs == 0 || r.rttUs < -1) __builtin_trap();
    if (r.peerPresent && !r.bound) __builtin_trap();
  }
  if (relays.relays()[0].bound || relays.relays()[0].rttUs != -1) __builtin_trap();
  return 0;
}
