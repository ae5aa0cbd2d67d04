/*
 * Four datagram queues in strict priority: control, then unreliable, both unpaced, then video and
 * large fragments, which share the pacer bucket. Producers push; the send loop calls next, which
 * hands back one datagram or sets how long to wait.
 */
#include "stream/session/send_queues.h"

namespace kx::stream {

void SendQueues::pushUnreliable(OutDatagramPtr d) {
  while (unreliable_.size() >= kMaxUnreliableQueued) unreliable_.pop_front();
  unreliable_.push_back(std::move(d));
}

void SendQueues::pushVideo(OutDatagramPtr d, bool front) {
  if (front) {
    video_.push_front(std::move(d));
  } else {
    video_.push_back(std::move(d));
  }
}

bool SendQueues::pushFragment(OutDatagramPtr& d) {
  // On refusal the datagram is not moved and stays with the caller.
  if (fragment_.size() >= kMaxFragmentsQueued) return false;
  fragment_.push_back(std::move(d));
  return true;
}

OutDatagramPtr SendQueues::next(TokenBucket& pacer, int64_t nowUs, int64_t& waitUs) {
  waitUs = kIdleWaitUs;
  for (auto* queue : {&control_, &unreliable_}) {
    if (queue->empty()) continue;
    OutDatagramPtr d = std::move(queue->front());
    queue->pop_front();
    waitUs = 0;
    return d;
  }
  // Video goes before large fragments; both share the pacer so a burst of
  // either cannot starve acknowledgements, which are never paced.
  auto* paced = !video_.empty() ? &video_ : !fragment_.empty() ? &fragment_ : nullptr;
  if (paced == nullptr) return nullptr;
  uint64_t cost = paced->front()->cost();
  int64_t wait = pacer.waitFor(cost, nowUs);
  // Too few tokens: the datagram stays at the front and the wait tells the caller when to look
  // again.
  if (wait >= 1) {
    waitUs = wait;
    return nullptr;
  }
  pacer.consume(cost, nowUs);
  OutDatagramPtr d = std::move(paced->front());
  paced->pop_front();
  waitUs = 0;
  return d;
}

}  // namespace kx::stream
