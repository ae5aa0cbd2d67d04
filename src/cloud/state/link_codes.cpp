// The store's pending link codes: finding by id, taking, purging, minting.
#include <algorithm>

#include "base/crypto.h"
#include "cloud/state/link_code.h"
#include "cloud/state/store.h"

namespace kx::cloud {

LinkCode* StateStore::findCodeById(const uint8_t* id, size_t length, int64_t now) {
  for (LinkCode& c : codes) {
    if (now >= c.expiresAt) continue;
    const std::vector<uint8_t> candidate = CodeId(c.code);
    // The id is derived from a secret the claimant must know, so it is not
    // compared with an early exit that would leak how much of it matched.
    if (ConstantTimeEqual(candidate.data(), candidate.size(), id, length)) return &c;
  }
  return nullptr;
}

LinkCode* StateStore::findCodeById(const std::vector<uint8_t>& id, int64_t now) {
  return findCodeById(id.data(), id.size(), now);
}

bool StateStore::takeCode(std::string_view code) {
  // No expiry test: the claim found the code by id, with the test, moments
  // before.
  const std::string wanted = NormaliseCode(code);
  auto it = std::find_if(codes.begin(), codes.end(),
                         [&](const LinkCode& c) { return MatchesCode(c.code, wanted); });
  if (it == codes.end()) return false;
  codes.erase(it);
  return true;
}

void StateStore::purgeExpiredCodes(int64_t now) {
  std::erase_if(codes, [now](const LinkCode& c) { return c.expiresAt <= now; });
}

LinkCode StateStore::mintCode(std::string_view label, int64_t now, std::string_view orgId,
                              const std::function<std::string()>& draw) {
  purgeExpiredCodes(now);
  // Two pending codes that normalise alike would make a claim ambiguous.
  std::string text;
  do {
    text = draw();
  } while (std::any_of(codes.begin(), codes.end(), [&](const LinkCode& c) { return SameCode(text, c.code); }));
  LinkCode c;
  c.code = std::move(text);
  c.label = std::string(label);
  c.createdAt = now;
  c.expiresAt = now + kLinkCodeLifetime;
  c.orgId = std::string(orgId);
  codes.push_back(c);
  return c;
}

}  // namespace kx::cloud
