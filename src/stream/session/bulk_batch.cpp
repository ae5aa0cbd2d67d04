#include "stream/session/bulk_batch.h"

namespace kx::stream {

bool BulkBatch::admit(uint64_t cost) {
  if (count_ >= max_ || budget_.waitFor(kBulkStepBytes, nowUs_) >= 1) return false;
  budget_.consume(cost, nowUs_);
  ++count_;
  bytes_ += cost;
  return true;
}

}  // namespace kx::stream
