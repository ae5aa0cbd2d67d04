/*
 * Works out channel 2's sleep time and which datagrams join a batch, both against the bulk
 * bucket's kBulkStepBytes threshold.
 */
#include "stream/session/bulk_batch.h"

namespace kx::stream {

int64_t BulkWaitUs(TokenBucket& bucket, int64_t nowUs) {
  const int64_t wait = bucket.waitFor(kBulkStepBytes, nowUs);
  return wait < kBulkBatchWaitUs ? kBulkBatchWaitUs : wait;
}

bool BulkBatch::admit(uint64_t cost) {
  // Any nonzero wait means the copy cannot release another datagram now.
  if (count_ >= max_ || budget_.waitFor(kBulkStepBytes, nowUs_) >= 1) return false;
  budget_.consume(cost, nowUs_);
  ++count_;
  bytes_ += cost;
  return true;
}

}  // namespace kx::stream
