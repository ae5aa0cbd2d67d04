// Smoothed round-trip time and retransmission time-out of one path.
#pragma once

#include <cstdint>
#include <limits>

namespace kx::stream {

inline constexpr int64_t kRttMinSampleUs = 50;
inline constexpr int64_t kRtoInitialUs = 200000;
inline constexpr int64_t kRtoMinUs = 15000;
inline constexpr int64_t kRtoMaxUs = 500000;

// No lock of its own. The session's `datagramRtt` lives on the receive
// thread and `bulkRtt` is fed there too; the reliable-channel code reads
// rto() under the session's reliable lock.
class RttEstimator {
 public:
  // A negative sample is ignored; a sample below 50 us counts as 50. The
  // first sample sets srtt = s and rttvar = s / 2; later ones smooth with
  // gains 1/4 (rttvar) and 1/8 (srtt) in truncating integer arithmetic.
  void addSample(int64_t us);
  // 200000 before the first sample, else srtt + 4 x rttvar within
  // 15000..500000.
  int64_t rto() const;

  bool hasSample() const { return hasSample_; }
  int64_t srtt() const { return srtt_; }
  int64_t rttvar() const { return rttvar_; }
  // The largest int64 until the first sample.
  int64_t minRtt() const { return minRtt_; }

 private:
  bool hasSample_ = false;
  int64_t srtt_ = 0;
  int64_t rttvar_ = 0;
  int64_t minRtt_ = std::numeric_limits<int64_t>::max();
};

}  // namespace kx::stream
