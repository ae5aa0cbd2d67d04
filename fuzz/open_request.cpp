// Parses arbitrary bytes as an Open body; whatever is accepted must survive
// an encode and parse round trip unchanged. (The bytes themselves may differ:
// a varint can carry redundant continuation groups.)
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cloud/link/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kx::cloud::OpenRequest request;
  if (!kx::cloud::ParseOpenPayload(data, size, request)) return 0;
  const std::vector<uint8_t> payload = kx::cloud::EncodeOpenPayload(request);
  uint64_t length = 0;
  size_t used = 0;
  kx::cloud::OpenRequest again;
  if (!kx::cloud::ReadVarint(payload.data(), payload.size(), length, used) ||
      length != payload.size() - used ||
      !kx::cloud::ParseOpenPayload(payload.data() + used, payload.size() - used, again) ||
      again.kind != request.kind || again.clientAddress != request.clientAddress ||
      again.clientPort != request.clientPort || again.extra != request.extra) {
    __builtin_trap();
  }
  return 0;
}
