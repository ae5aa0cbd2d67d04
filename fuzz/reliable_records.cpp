// Walks the input as framed records (type byte, LEB128 length, body) and
// hands records 7, 8 and 15 to their body readers, then to the receivers,
// the message reassembly and a sender with fragments in flight, as the
// session's intake does. Ends by writing the acknowledgements owed.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "stream/reliable/message_reassembly.h"
#include "stream/reliable/records.h"
#include "stream/reliable/sender.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kx::stream;
  ReliableSender sender;
  for (int k = 0; k < 40; ++k) sender.enqueue(std::vector<uint8_t>(k % 7 + 1, 0));
  sender.flush(1000, 15000, [](uint32_t, const std::vector<uint8_t>&) { return true; });
  ReliableReceiver receivers[kReliableChannels];
  MessageReassembly reassembly[kReliableChannels];
  Reader r(data, size);
  int64_t now = 2000;
  while (r.remaining() > 0) {
    const uint8_t type = r.getU8();
    const size_t n = r.getLength(size);
    const uint8_t* body = r.getBytes(n);
    if (r.failed()) break;
    now += 1000;
    int64_t sample = 0;
    if (FragmentBody f; type == 7 && ReadFragmentBody(body, n, f)) {
      std::vector<uint8_t> message;
      receivers[f.channel].onFragment(f.seq, f.fragment, f.length, [&](const uint8_t* d, size_t l) {
        reassembly[f.channel].add(d, l, message);
        if (reassembly[f.channel].buffered() > kMaxMessageBytes) __builtin_trap();
      });
      if (receivers[f.channel].heldCount() > kMaxPendingFragments) __builtin_trap();
    } else if (AckBody a; type == 8 && ReadAckBody(body, n, a)) {
      sender.onAckBulk(a.base, a.bits, now, sample);
    } else if (SelectiveAckBody s; type == 15 && ReadSelectiveAckBody(body, n, s)) {
      sender.onSelectiveAck(s.base, s.bitmap, s.bitCount, now, sample);
    }
    if (sample > now) __builtin_trap();
  }
  uint8_t space[1171];
  Writer w(space, sizeof space);
  WriteOwedAcks(w, receivers);
  if (w.overflowed()) __builtin_trap();
  return 0;
}
