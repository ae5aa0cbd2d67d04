#include "cloud/hub/change.h"

#include <utility>

#include "base/crypto.h"
#include "cloud/hub/hub.h"
#include "cloud/state/store.h"

namespace kx::cloud {

StoreChange::StoreChange(Hub& hub)
    : hub_(hub),
      gates_(hub.store->gates),
      codes_(hub.store->codes),
      orgs_(hub.store->orgs),
      credentials_(hub.store->credentials) {}

StoreChange::~StoreChange() {
  // The copy holds link secrets and private keys of its own.
  for (auto& [id, gate] : gates_) SecureClear(gate.linkSecret);
  for (auto& [id, org] : orgs_) SecureClear(org.signingKey.privateKeyPem);
}

void StoreChange::logEvent(std::string_view orgId, std::string_view actor, std::string_view type,
                           std::string_view gateId, std::string_view member,
                           std::string_view detail) {
  events_.push_back(Event{std::string(orgId), std::string(actor), std::string(type),
                          std::string(gateId), std::string(member), std::string(detail)});
}

void StoreChange::afterSave(std::function<void()> action) { actions_.push_back(std::move(action)); }

bool StoreChange::commit(std::string& err) {
  StateStore& store = *hub_.store;
  if (!hub_.saveState()) {
    err = hub_.lastSaveError();
    // What the change did is undone; the copy is now the store's own, so
    // swapping leaves the failed state in the copy to be wiped.
    std::swap(store.gates, gates_);
    std::swap(store.codes, codes_);
    std::swap(store.orgs, orgs_);
    std::swap(store.credentials, credentials_);
    events_.clear();
    actions_.clear();
    return false;
  }
  for (const Event& e : events_) store.logEvent(e.orgId, e.actor, e.type, e.gateId, e.member, e.detail);
  events_.clear();
  std::vector<std::function<void()>> actions = std::move(actions_);
  actions_.clear();
  for (auto& action : actions) action();
  hub_.shipNewManifests();
  hub_.wake();
  return true;
}

}  // namespace kx::cloud
