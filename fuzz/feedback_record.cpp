#include <cstddef>
#include <cstdint>
#include <cstring>

#include "stream/rate/feedback.h"
#include "stream/rate/receiver_stats.h"
#include "stream/codec/wire.h"

// A record 9 body read and written back must give the same 44 bytes; the same
// input read as datagram sequence numbers must keep the loss counts sane and
// finish quickly whatever the jumps.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kx::stream::Feedback report;
  if (kx::stream::ReadFeedback(data, size, report)) {
    uint8_t again[2 + kx::stream::kFeedbackBodySize];
    kx::stream::Writer writer(again, sizeof again);
    kx::stream::WriteFeedbackRecord(writer, report);
    if (writer.overflowed() || std::memcmp(again + 2, data, kx::stream::kFeedbackBodySize) != 0) {
      __builtin_trap();
    }
  }
  kx::stream::ReceiverStats stats;
  kx::stream::Reader reader(data, size);
  int64_t now = 0;
  for (int i = 0; reader.remaining() >= 8; i++) {
    uint64_t seq = reader.getU64();
    stats.onSequence(seq);
    stats.onShard(now, static_cast<uint32_t>(seq), seq & 0xFFFF);
    if (i % 3 == 2) {
      now += 20000;
      kx::stream::Feedback fb = stats.buildFeedback(now);
      if (fb.received > fb.expected) __builtin_trap();
    }
  }
  return 0;
}
