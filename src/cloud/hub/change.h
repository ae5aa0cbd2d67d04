// One change of the state store that a caller is told about (a cabinet
// route, the control socket's code and unlink, a claim): it is saved before
// anyone hears of it. The change is made in memory as usual; commit() saves
// the store at once and only then writes the change's journal lines, runs
// what was held back for after the save (telling a gate it is unlinked) and
// ships new manifests. When the save fails, the records go back to what they
// were when the change began, so memory never holds what the disk does not
// and nothing was said that would have to be taken back.
//
// Locking: construct, use and commit with Hub::lock held the whole time, so
// no other change interleaves and the copy taken at construction is exactly
// what a failed save restores. Changes made outside a StoreChange (counters,
// last-seen times) keep the hub's rule: a failed save is logged and retried
// by the timer pass.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/state/records.h"

namespace kx::cloud {

class Hub;

class StoreChange {
 public:
  // Copies the store's records (gates, codes, organisations, credentials).
  // The hub must be started; the caller holds hub.lock.
  explicit StoreChange(Hub& hub);
  // Wipes the secrets held by the copy. A change never committed is left
  // in memory as it is (for the timer pass to save), its journal lines and
  // held-back actions dropped.
  ~StoreChange();
  StoreChange(const StoreChange&) = delete;
  StoreChange& operator=(const StoreChange&) = delete;

  // A journal line to write once the change is saved (StateStore::logEvent).
  void logEvent(std::string_view orgId, std::string_view actor, std::string_view type,
                std::string_view gateId, std::string_view member, std::string_view detail);
  // Something to do once the change is saved, in the order queued, before
  // manifests are shipped. Runs with hub.lock held.
  void afterSave(std::function<void()> action);

  // Saves the store now. Saved: writes the journal lines, runs the queued
  // actions, ships each live link the current manifest it has not had,
  // wakes the loop and returns true. Not saved: puts the records back,
  // drops lines and actions and returns false with `err` = the store's
  // message ("cannot write <path>: <reason>"); the hub has logged "state
  // not saved" and stays dirty. Call at most once.
  bool commit(std::string& err);

 private:
  struct Event {
    std::string orgId, actor, type, gateId, member, detail;
  };

  Hub& hub_;
  std::map<std::string, Gate> gates_;
  std::vector<LinkCode> codes_;
  std::map<std::string, Org> orgs_;
  std::map<std::string, std::vector<Credential>> credentials_;
  std::vector<Event> events_;
  std::vector<std::function<void()>> actions_;
};

}  // namespace kx::cloud
