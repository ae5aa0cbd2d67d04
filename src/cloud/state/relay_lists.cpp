/*
 * Joins two relay lists into launch-parameter entries, each carrying the same token, and keeps one
 * entry per address.
 */
#include "cloud/state/relay_lists.h"

#include <algorithm>

namespace kx::stream {

std::vector<RelayParam> MergeRelayLists(const std::vector<kx::cloud::Relay>& first,
                                        const std::vector<kx::cloud::Relay>& second,
                                        const std::string& token) {
  std::vector<RelayParam> merged;
  // The first list is walked to its end before the second, which is what lets its entries win on a
  // shared address.
  for (const auto* list : {&first, &second}) {
    for (const kx::cloud::Relay& relay : *list) {
      const bool listed = std::any_of(merged.begin(), merged.end(), [&](const RelayParam& r) {
        return r.address == relay.address;
      });
      if (relay.address.empty() || listed) continue;
      merged.push_back({relay.address, token, relay.name});
    }
  }
  return merged;
}

}  // namespace kx::stream
