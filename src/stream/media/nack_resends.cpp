/*
 * Decides which stored shards answer a nack, charging their payload sizes to a 100 ms window that
 * persists across nacks, so all nacks in one window together stay within one budget.
 */
#include "stream/media/nack_resends.h"

#include "stream/media/records.h"

namespace kx::stream {

namespace {

constexpr int kRateDecreasing = 2;
constexpr int64_t kCongestedQueueDelayUs = 20000;
// rate / 80 is the bytes of a 100 ms share; above this share the budget
// becomes 15 % of it.
constexpr uint64_t kRateShareDivisor = 80;
constexpr uint64_t kShareForBaseBudget = 106666;
constexpr uint64_t kBudgetPercent = 15;

}  // namespace

uint64_t NackBudgetBytes(uint64_t rate) {
  const uint64_t share = rate / kRateShareDivisor;
  // Example: 10,000,000 bit/s gives a share of 125000 bytes and a budget of 18750; 8,000,000 gives
  // 100000, not above the threshold, so 16000.
  return share > kShareForBaseBudget ? share * kBudgetPercent / 100 : kNackBaseBudget;
}

std::vector<Shard> ChooseNackResends(const uint8_t* body, size_t len, int64_t nowUs,
                                     const FrameHistory& history, NackWindow& window,
                                     const NackRateView& rate) {
  std::vector<Shard> chosen;
  NackList list;
  if (!ReadNackBody(body, len, list)) return chosen;
  // The stale window is reset before the congestion check, so even a refused nack starts a fresh
  // window.
  if (nowUs - window.startUs > kNackWindowUs) {
    window.startUs = nowUs;
    window.bytes = 0;
  }
  if (rate.state == kRateDecreasing && rate.lastQueueDelayUs > kCongestedQueueDelayUs) {
    return chosen;
  }
  const uint64_t budget = NackBudgetBytes(rate.rate);
  for (const NackPair& p : list.pairs) {
    const Shard* s = history.findShard(list.frameId, p.block, p.shard);
    if (s == nullptr) continue;
    if (window.bytes + s->payload.size() > budget) break;
    window.bytes += s->payload.size();
    chosen.push_back(*s);
  }
  return chosen;
}

}  // namespace kx::stream
