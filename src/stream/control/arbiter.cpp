/*
 * Decides whether the host or one participant controls the shared desktop, from an ordered
 * participant list, a queue of pending control requests and a list of peer pointer positions. Each
 * public operation checks its preconditions, changes that state, then appends encoded messages to
 * the caller's ArbiterOutput through shared helpers: setController and announceController for a
 * change of control, refuse for a turned-down request, broadcastParticipants for the roster and
 * flushPointers for rate-limited pointer lists. Time enters only through nowUs; expireRequests is
 * the periodic call that ages out requests and sends pointer updates held back by the interval.
 */
#include "stream/control/arbiter.h"

#include <algorithm>

#include "stream/launch/launch_params.h"

namespace kx::stream {

bool ControlArbiter::addParticipant(int32_t id, std::string_view label, uint8_t role,
                                    uint64_t context) {
  // Id 0 is kept for the host, and refusing duplicates keeps findConst's first match the only
  // match.
  if (id == 0 || findConst(id) != nullptr || participants.size() >= kMaxParticipants) {
    return false;
  }
  Participant p;
  p.id = id;
  // Cut by bytes: the label is opaque here, the message carries at most 64.
  p.label = std::string(label.substr(0, kMaxParticipantLabel));
  p.role = role;
  p.context = context;
  // The participant stays unconnected, so it is left out of rosters and announcements until
  // participantJoined.
  participants.push_back(std::move(p));
  return true;
}

void ControlArbiter::participantJoined(int32_t id, uint8_t viaRelay, int64_t nowUs,
                                       ArbiterOutput& out) {
  Participant* p = find(id);
  // A repeated join is ignored, so it neither resends the roster nor resets joinedUs.
  if (p == nullptr || p->connected) return;
  p->connected = true;
  p->viaRelay = viaRelay;
  p->joinedUs = nowUs;
  // A lead joining while nobody controls and the host has not locked control takes it at once; the
  // roster goes out first, still naming controller 0, then the ControlChanged.
  const bool takes = controller == 0 && !hostLocked && p->role == kParticipantLead;
  broadcastParticipants(out);
  if (takes) setController(id, ControlReason::Joined, out);
}

void ControlArbiter::removeParticipant(int32_t id, int64_t nowUs, ArbiterOutput& out) {
  const auto it = std::find_if(participants.begin(), participants.end(),
                               [id](const Participant& p) { return p.id == id; });
  if (it == participants.end()) return;
  const bool wasConnected = it->connected;
  // Erasing shifts the vector, so any pointer earlier obtained from find no longer points at its
  // participant.
  participants.erase(it);
  dropPending(id);
  dropPointer(id);
  // Only a connected participant's pointer could have reached others, so only then must the next
  // pointer list go out without it.
  if (wasConnected) pointersDirty = true;

  // A non-controller leaving needs no control change; the flush may send the changed pointer list
  // now if the interval has passed.
  if (controller != id) {
    if (wasConnected) broadcastParticipants(out);
    flushPointers(nowUs, out);
    return;
  }
  if (leaderLeft == kLeaderLeftNext) {
    // Stale requests ahead of the successor go without a refusal: their
    // owners are gone, unconnected or cannot control.
    while (!requests.empty()) {
      const int32_t next = requests.front().id;
      requests.erase(requests.begin());
      // Queue entries are taken oldest first; ids that have left, are unconnected or are not leads
      // are dropped until one can take control.
      if (!isConnectedLead(next)) continue;
      dropPending(next);
      if (wasConnected) broadcastParticipants(out);
      setController(next, ControlReason::LeaderLeft, out);
      flushPointers(nowUs, out);
      return;
    }
  }
  // With policy "host" the waiting requests stay queued for the next leader.
  hostLocked = false;
  if (wasConnected) broadcastParticipants(out);
  setController(0, ControlReason::LeaderLeft, out);
  flushPointers(nowUs, out);
}

void ControlArbiter::requestControl(int32_t id, int64_t nowUs, ArbiterOutput& out) {
  const Participant* p = findConst(id);
  // Unknown, unconnected or already-controlling ids get no reply at all.
  if (p == nullptr || !p->connected || controller == id) return;
  // A participant who is not a lead is refused with a message, whatever the state.
  if (p->role != kParticipantLead) {
    refuse(id, out);
    return;
  }
  // With no controller nothing is queued: the request is granted, or refused while the host holds
  // the lock.
  if (controller == 0) {
    if (hostLocked) {
      refuse(id, out);
    } else {
      setController(id, ControlReason::Requested, out);
    }
    return;
  }
  if (hasPending(id)) return;  // asking again changes nothing
  // The time is kept for expireRequests; only the current controller is told of the request, with
  // the asker's label.
  requests.push_back({id, nowUs});
  ControlRequested m;
  m.id = static_cast<uint32_t>(id);
  m.label = p->label;
  out.messages.push_back({controller, EncodeControlRequested(m)});
}

void ControlArbiter::passControl(int32_t from, int32_t to, ArbiterOutput& out) {
  // Only the current controller may pass control; the host (0) never passes through here.
  if (from == 0 || from != controller) return;
  // Handing back to the host does not lock it, so a lead may take control again by asking.
  if (to == 0) {
    hostLocked = false;
    setController(0, ControlReason::Offered, out);
    return;
  }
  if (!isConnectedLead(to)) return;
  // A target who had asked gets reason Requested, one who had not gets Offered; its queue entry
  // goes either way.
  const ControlReason reason = hasPending(to) ? ControlReason::Requested : ControlReason::Offered;
  dropPending(to);
  setController(to, reason, out);
}

void ControlArbiter::denyRequest(int32_t from, int32_t to, ArbiterOutput& out) {
  // Denial needs the controller as sender and a target that is really waiting; a self-denial is
  // ignored.
  if (from == 0 || from != controller || to == 0 || to == from || !hasPending(to)) return;
  dropPending(to);
  if (isConnected(to)) refuse(to, out);
}

void ControlArbiter::hostTakes(ArbiterOutput& out) {
  hostLocked = true;
  // Refusals are appended before the ControlChanged, so the askers learn of the refusal first.
  refuseAllPending(out);
  controller = 0;
  announceController(ControlReason::HostTook, out);
}

bool ControlArbiter::adminSet(int32_t id, ArbiterOutput& out) {
  if (id != 0) {
    if (!isConnectedLead(id)) return false;
    dropPending(id);
    // Naming the current controller again sends nothing yet still reports success.
    if (controller != id) setController(id, ControlReason::Admin, out);
    return true;
  }
  hostLocked = true;
  refuseAllPending(out);
  setController(0, ControlReason::Admin, out);
  return true;
}

void ControlArbiter::updatePointer(int32_t id, const Msg36& pointer, int64_t nowUs,
                                   ArbiterOutput& out) {
  // Pointers from unconnected participants and from the controller are not shared.
  if (!isConnected(id) || controller == id) return;
  const auto it = std::find_if(pointers.begin(), pointers.end(),
                               [id](const PeerPointer& p) { return p.id == static_cast<uint32_t>(id); });
  // One entry per participant: an existing one is overwritten, otherwise a new one is appended.
  PeerPointer& entry = it != pointers.end() ? *it : pointers.emplace_back();
  entry.id = static_cast<uint32_t>(id);
  entry.x = pointer.x;
  entry.y = pointer.y;
  entry.visible = pointer.visible;
  pointersDirty = true;
  // Inside the interval the position waits, marked dirty, and a later update or expireRequests
  // sends only the latest.
  flushPointers(nowUs, out);
}

void ControlArbiter::expireRequests(int64_t nowUs, ArbiterOutput& out) {
  // Requests are appended in call order, so with nondecreasing nowUs the front is oldest. Example:
  // timeout 30,000,000, asked at 1,000,000, now 31,000,000 gives 30,000,000, so it is refused.
  while (!requests.empty() && nowUs - requests.front().us >= requestTimeoutUs) {
    const int32_t id = requests.front().id;
    requests.erase(requests.begin());
    if (isConnected(id)) refuse(id, out);
  }
  flushPointers(nowUs, out);
}

Participant* ControlArbiter::find(int32_t id) {
  return const_cast<Participant*>(findConst(id));
}

const Participant* ControlArbiter::findConst(int32_t id) const {
  for (const Participant& p : participants) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

bool ControlArbiter::isConnected(int32_t id) const {
  const Participant* p = findConst(id);
  return p != nullptr && p->connected;
}

size_t ControlArbiter::connectedCount() const {
  return static_cast<size_t>(std::count_if(participants.begin(), participants.end(),
                                           [](const Participant& p) { return p.connected; }));
}

bool ControlArbiter::isConnectedLead(int32_t id) const {
  const Participant* p = findConst(id);
  return p != nullptr && p->connected && p->role == kParticipantLead;
}

bool ControlArbiter::hasPending(int32_t id) const {
  return std::any_of(requests.begin(), requests.end(),
                     [id](const PendingControlRequest& r) { return r.id == id; });
}

void ControlArbiter::setController(int32_t id, ControlReason reason, ArbiterOutput& out) {
  controller = id;
  // Any participant taking control ends the host lock; passing to 0 leaves the lock as it was.
  if (id != 0) hostLocked = false;
  announceController(reason, out);
  // The controller's own pointer is the desktop's; it is not shared.
  dropPointer(id);
}

void ControlArbiter::announceController(ControlReason reason, ArbiterOutput& out) {
  // When one call changes control twice, these fields describe the last change.
  out.controlChanged = true;
  out.controller = controller;
  out.reason = reason;
  ControlChanged m;
  m.controller = static_cast<uint32_t>(controller);
  m.reason = reason;
  // The message is encoded once and the same bytes queued for every connected participant.
  const std::vector<uint8_t> bytes = EncodeControlChanged(m);
  for (const Participant& p : participants) {
    if (p.connected) out.messages.push_back({p.id, bytes});
  }
}

void ControlArbiter::refuse(int32_t id, ArbiterOutput& out) {
  ControlRefused m;
  m.id = static_cast<uint32_t>(id);
  out.messages.push_back({id, EncodeControlRefused(m)});
  // Besides the message, the owner gets the id in refused for its own handling.
  out.refused.push_back(id);
}

void ControlArbiter::refuseAllPending(ArbiterOutput& out) {
  std::vector<PendingControlRequest> waiting;
  // Swapping empties the queue first, so it stays empty even though refuse never touches it.
  waiting.swap(requests);
  for (const PendingControlRequest& r : waiting) {
    if (isConnected(r.id)) refuse(r.id, out);
  }
}

void ControlArbiter::broadcastParticipants(ArbiterOutput& out) {
  ParticipantList list;
  // The entries are shared, but each connected recipient gets its own encoding carrying its id in
  // recipient.
  list.controller = static_cast<uint32_t>(controller);
  for (const Participant& p : participants) {
    if (!p.connected) continue;
    ParticipantEntry e;
    e.id = static_cast<uint32_t>(p.id);
    e.role = p.role;
    e.viaRelay = p.viaRelay;
    e.label = p.label;
    list.entries.push_back(std::move(e));
  }
  for (const Participant& p : participants) {
    if (!p.connected) continue;
    list.recipient = static_cast<uint32_t>(p.id);
    out.messages.push_back({p.id, EncodeParticipantList(list)});
  }
}

void ControlArbiter::flushPointers(int64_t nowUs, ArbiterOutput& out) {
  // Example: interval 50,000, last flush at 1,000,000, update at 1,030,000 waits; a call at
  // 1,050,000 sends it. The initial lastFlushUs is half the minimum, so this subtraction cannot
  // overflow.
  if (!pointersDirty || nowUs - lastFlushUs < pointerIntervalUs) return;
  pointersDirty = false;
  lastFlushUs = nowUs;
  for (const Participant& p : participants) {
    if (!p.connected) continue;
    PointerList list;
    for (const PeerPointer& pointer : pointers) {
      // Each recipient gets every shared pointer except its own.
      if (pointer.id != static_cast<uint32_t>(p.id)) list.pointers.push_back(pointer);
    }
    out.messages.push_back({p.id, EncodePointerList(list)});
  }
  // A hidden pointer is sent once, then forgotten.
  std::erase_if(pointers, [](const PeerPointer& p) { return p.visible == 0; });
}

void ControlArbiter::dropPending(int32_t id) {
  std::erase_if(requests, [id](const PendingControlRequest& r) { return r.id == id; });
}

void ControlArbiter::dropPointer(int32_t id) {
  std::erase_if(pointers, [id](const PeerPointer& p) { return p.id == static_cast<uint32_t>(id); });
}

}  // namespace kx::stream
