// Feeds arbitrary bytes to a client-side record channel keyed from a fixed
// handshake, in chunks whose size the first input byte picks. Seeds are
// records sealed by the hub side with the same keys.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cloud/link/record_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  kx::cloud::HandshakeResult handshake;
  for (size_t i = 0; i < handshake.keys.hostToViewer.size(); ++i) {
    handshake.keys.hostToViewer[i] = static_cast<uint8_t>(i);
    handshake.keys.viewerToHost[i] = static_cast<uint8_t>(100 + i);
  }
  handshake.connectionId = 0x11223344;
  kx::cloud::RecordChannel channel;
  std::string error;
  if (!channel.init(handshake, false, error)) __builtin_trap();
  const size_t chunk = data[0] == 0 ? size : data[0];
  size_t total = 0;
  for (size_t at = 1; at < size; at += chunk) {
    const size_t n = size - at < chunk ? size - at : chunk;
    if (!channel.feed(data + at, n, [&](const uint8_t*, size_t length) { total += length; },
                      error)) {
      break;
    }
  }
  return 0;
}
