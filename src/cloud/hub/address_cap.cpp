/*
 * Caps waiting connections per address: admit counts each in counts_ up to limit_ and release
 * uncounts it, while refusal logging is rate-limited per address through loggedAt_, which prune
 * trims.
 */
#include "cloud/hub/address_cap.h"

namespace kx::cloud {

AddressCap::Verdict AddressCap::admit(const std::string& ip, int64_t now) {
  size_t& held = counts_[ip];
  if (held < limit_) {
    ++held;
    return Verdict::Admit;
  }
  // The first refusal of an address always logs; after that, e.g. logged at 1000 with logEveryMs
  // 5000, the next logged refusal comes at 6000.
  auto [it, fresh] = loggedAt_.try_emplace(ip, now);
  if (fresh) return Verdict::RefuseAndLog;
  if (now - it->second >= logEveryMs_) {
    it->second = now;
    return Verdict::RefuseAndLog;
  }
  return Verdict::Refuse;
}

void AddressCap::release(const std::string& ip) {
  auto it = counts_.find(ip);
  if (it == counts_.end()) return;
  // An address with nothing waiting costs no memory.
  if (--it->second == 0) counts_.erase(it);
}

void AddressCap::prune(int64_t now) {
  for (auto it = loggedAt_.begin(); it != loggedAt_.end();) {
    if (now - it->second >= logEveryMs_) {
      it = loggedAt_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace kx::cloud
