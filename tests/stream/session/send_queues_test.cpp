// The send queues' strict priority and limits, with an explicit "now".
#include "stream/session/send_queues.h"

#include <gtest/gtest.h>

#include <string>

namespace kx::stream {
namespace {

OutDatagramPtr Tagged(uint8_t tag, uint64_t records = 100) {
  auto d = std::make_unique<OutDatagram>();
  d->records()[0] = tag;
  d->recordLength = records;
  return d;
}

std::string Drain(SendQueues& queues, TokenBucket& pacer, int64_t now) {
  std::string order;
  int64_t wait = 0;
  while (OutDatagramPtr d = queues.next(pacer, now, wait)) order += static_cast<char>(d->records()[0]);
  return order;
}

TEST(SendQueues, StrictPriorityControlUnreliableVideoFragment) {
  SendQueues queues;
  TokenBucket unlimited;  // rate 0 never holds back
  OutDatagramPtr f = Tagged('f');
  ASSERT_TRUE(queues.pushFragment(f));
  queues.pushVideo(Tagged('v'), false);
  queues.pushVideo(Tagged('r'), true);  // a retransmission jumps the video queue
  queues.pushUnreliable(Tagged('u'));
  queues.pushControl(Tagged('c'));
  queues.pushControl(Tagged('d'));
  EXPECT_EQ(Drain(queues, unlimited, 1), "cdurvf");
  int64_t wait = 0;
  EXPECT_EQ(queues.next(unlimited, 1, wait), nullptr);
  EXPECT_EQ(wait, kIdleWaitUs);
}

TEST(SendQueues, UnreliableKeepsTheNewest16AndFragmentsStopAt16) {
  SendQueues queues;
  for (int i = 0; i < 17; ++i) queues.pushUnreliable(Tagged(static_cast<uint8_t>('A' + i)));
  EXPECT_EQ(queues.unreliableSize(), 16u);
  TokenBucket unlimited;
  EXPECT_EQ(Drain(queues, unlimited, 1), "BCDEFGHIJKLMNOPQ");  // the first one queued gave way

  for (int i = 0; i < 16; ++i) {
    OutDatagramPtr d = Tagged('f');
    ASSERT_TRUE(queues.pushFragment(d));
  }
  OutDatagramPtr extra = Tagged('x');
  EXPECT_FALSE(queues.pushFragment(extra));
  EXPECT_NE(extra, nullptr);  // still the caller's
}

TEST(SendQueues, PacerHoldsVideoButNeverControl) {
  SendQueues queues;
  TokenBucket pacer;
  pacer.setRate(8000000, 1500);  // 1 byte per us, burst 1500
  int64_t now = 1000;
  queues.pushVideo(Tagged('a', 1171), false);
  queues.pushVideo(Tagged('b', 1171), false);
  queues.pushControl(Tagged('c'));
  EXPECT_EQ(Drain(queues, pacer, now), "ca");  // 1200 of the 1500-byte burst
  int64_t wait = 0;
  EXPECT_EQ(queues.next(pacer, now, wait), nullptr);
  EXPECT_EQ(wait, 900);  // 1200 needed, 300 left, 1 byte per us
  queues.pushControl(Tagged('d'));
  EXPECT_EQ(Drain(queues, pacer, now), "d");
  EXPECT_EQ(Drain(queues, pacer, now + 900), "b");
}

}  // namespace
}  // namespace kx::stream
