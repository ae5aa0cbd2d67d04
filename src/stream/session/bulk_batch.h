// Which channel-2 fragments leave together in one pass of the send thread:
// those the bulk bucket would let out one after another at the same moment,
// up to a batch's size, so that they can share one system call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stream/session/token_bucket.h"

namespace kx::stream {

// A fragment may leave while the bulk bucket holds this many bytes.
inline constexpr uint64_t kBulkStepBytes = 1200;
// The most channel-2 datagrams the send thread sends in one go.
inline constexpr size_t kBulkBatchMax = 32;
// Channel 2 alone wakes the send thread at most this often: what the bucket
// earns meanwhile (within its burst, so the rate is the same) leaves in
// batches rather than a datagram or two per wake-up.
inline constexpr int64_t kBulkBatchWaitUs = 1000;

// How long the send thread may sleep when channel 2 alone waits on a bucket
// that holds fewer than kBulkStepBytes: until it does, but no less than
// kBulkBatchWaitUs. The bucket is refilled to `nowUs` (the caller holds the
// send-queue lock).
int64_t BulkWaitUs(TokenBucket& bucket, int64_t nowUs);

// No lock: it works on its own copy of the bucket, taken under the session's
// send-queue lock; the caller charges the real bucket with bytes() once the
// batch has gone. O(1) per call, no allocation.
class BulkBatch {
 public:
  // `maxDatagrams` of 0 admits nothing.
  BulkBatch(const TokenBucket& bucket, int64_t nowUs, size_t maxDatagrams)
      : budget_(bucket), nowUs_(nowUs), max_(maxDatagrams) {}

  // True when one more datagram of `cost` bytes may join: the batch is not
  // full and the bucket, less what the batch took so far, would not make a
  // datagram wait (it holds kBulkStepBytes, or its rate is 0). Then `cost`
  // is counted, as consuming it one datagram at a time would.
  bool admit(uint64_t cost);

  size_t count() const { return count_; }
  uint64_t bytes() const { return bytes_; }

 private:
  TokenBucket budget_;
  int64_t nowUs_;
  size_t max_;
  size_t count_ = 0;
  uint64_t bytes_ = 0;
};

}  // namespace kx::stream
