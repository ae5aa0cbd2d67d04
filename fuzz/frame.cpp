// Parses arbitrary bytes as a record plaintext of link frames, then reads
// each frame's payload the way the hub does.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cloud/link/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<kx::cloud::Frame> frames;
  if (!kx::cloud::ParseFrames(data, size, frames)) return 0;
  for (const kx::cloud::Frame& frame : frames) {
    if (frame.payload < data || frame.payload + frame.length > data + size) __builtin_trap();
    uint8_t code = 0;
    uint32_t credit = 0;
    kx::cloud::OpenRequest request;
    switch (frame.type) {
      case kx::cloud::FrameType::Close: kx::cloud::ReadCloseCode(frame.payload, frame.length, code); break;
      case kx::cloud::FrameType::Window: kx::cloud::ReadWindowCredit(frame.payload, frame.length, credit); break;
      case kx::cloud::FrameType::Open: kx::cloud::ParseOpenPayload(frame.payload, frame.length, request); break;
      default: break;
    }
  }
  return 0;
}
