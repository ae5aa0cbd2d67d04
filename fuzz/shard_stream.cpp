// Feeds a stream of shard bodies (each: a step byte, a LEB128 length, the
// body) through the shard header reader into one frame assembler, polling
// its timers as the step byte says, and checks the bounds the receive
// thread relies on.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "stream/media/frame_assembler.h"
#include "stream/media/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kx::stream;
  FrameAssembler assembler;
  std::vector<ReceivedFrame> frames;
  std::vector<NackList> nacks;
  Reader r(data, size);
  int64_t now = 1000000;
  while (r.remaining() > 0) {
    const uint8_t step = r.getU8();
    const size_t n = r.getLength(size);
    const uint8_t* body = r.getBytes(n);
    if (r.failed()) break;
    now += int64_t{step} * 500;
    Reader shard(body, n);
    ShardHeader h;
    if (shard.getShardHeader(h)) {
      assembler.onShard(h, body + shard.position(), shard.remaining(), now, frames);
    }
    bool needKeyframe = false;
    if (step & 1) assembler.poll(now, int64_t{step >> 1} * 1000, frames, nacks, needKeyframe);
    if (step == 0xfe) assembler.awaitKeyframe();
    if (assembler.pendingFrames() > kMaxPendingFrames) __builtin_trap();
    if (assembler.pendingBytes() > kMaxPendingBytes) __builtin_trap();
    for (const ReceivedFrame& f : frames) {
      if (f.data.size() > size_t{kMaxBlocksPerFrame} * kMaxDataShardsPerBlock * kMaxShardPayload) {
        __builtin_trap();
      }
    }
    for (const NackList& list : nacks) {
      uint8_t space[1171];
      Writer w(space, sizeof space);
      if (list.pairs.size() > kMaxPairsPerNack || !AppendNackRecord(w, list)) __builtin_trap();
    }
    frames.clear();
    nacks.clear();
  }
  return 0;
}
