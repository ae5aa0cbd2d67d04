// Who controls the shared desktop of a multi-party session: the host or one
// of up to eight remote participants. A pure state machine on the host: each
// operation takes a fact (joined, asked, passed, left, pointer moved, host
// took over, time passed) and appends to an ArbiterOutput the encoded
// messages to send, to whom, and the change of control, if any. It does no
// input, no networking and reads no clock.
//
// No lock: one owner calls every operation from one thread or under its own
// lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "stream/codec/messages.h"

namespace kx::stream {

inline constexpr size_t kMaxParticipants = 8;
inline constexpr size_t kMaxParticipantLabel = 64;
// Policy value of ControlArbiter::leaderLeft: the first waiting lead takes
// over; any other value hands control back to the host.
inline constexpr uint8_t kLeaderLeftNext = 1;
inline constexpr int64_t kDefaultRequestTimeoutUs = 30'000'000;
inline constexpr int64_t kDefaultPointerIntervalUs = 50'000;

struct Participant {
  int32_t id = 0;         // non-zero, unique within the arbiter
  std::string label;      // at most 64 bytes
  uint8_t role = 0;       // 1 lead (may control), 2 watch
  uint8_t viaRelay = 0;   // 0 directly, 1 through a relay, as the caller says
  bool connected = false;
  uint64_t context = 0;   // the caller's; never used here
  int64_t joinedUs = 0;   // 0 before joining
};

struct PendingControlRequest {
  int32_t id = 0;
  int64_t us = 0;  // when it was asked
};

// One encoded message for participant `id`.
struct ArbiterMessage {
  int32_t id = 0;
  std::vector<uint8_t> bytes;
};

// Operations only append to it and set its fields; the owner clears it.
struct ArbiterOutput {
  std::vector<ArbiterMessage> messages;  // in the order produced
  bool controlChanged = false;
  int32_t controller = 0;  // of the last change; 0 is the host
  ControlReason reason{};
  std::vector<int32_t> refused;  // participants whose request was refused
};

class ControlArbiter {
 public:
  uint8_t leaderLeft = 0;
  int64_t requestTimeoutUs = kDefaultRequestTimeoutUs;
  int64_t pointerIntervalUs = kDefaultPointerIntervalUs;
  std::vector<Participant> participants;  // in order of adding
  int32_t controller = 0;                 // 0 is the host
  bool hostLocked = false;                // the host keeps control
  std::vector<PendingControlRequest> requests;  // oldest first
  std::vector<PeerPointer> pointers;      // at most one per participant
  bool pointersDirty = false;
  // Far in the past, so that the first pointer goes out at once.
  int64_t lastFlushUs = std::numeric_limits<int64_t>::min() / 2;

  // False when id is 0, already present, or 8 participants are held;
  // otherwise appends it unconnected. No message.
  bool addParticipant(int32_t id, std::string_view label, uint8_t role, uint64_t context);

  // Each of these does nothing when its id is absent or the operation does
  // not apply in the current state.
  void participantJoined(int32_t id, uint8_t viaRelay, int64_t nowUs, ArbiterOutput& out);
  void removeParticipant(int32_t id, int64_t nowUs, ArbiterOutput& out);
  void requestControl(int32_t id, int64_t nowUs, ArbiterOutput& out);
  void passControl(int32_t from, int32_t to, ArbiterOutput& out);
  void denyRequest(int32_t from, int32_t to, ArbiterOutput& out);
  // Locks control to the host and announces it, even when the host already
  // had control.
  void hostTakes(ArbiterOutput& out);
  // A non-zero id: false unless it is a connected lead. 0: locks control to
  // the host and announces it; always true.
  bool adminSet(int32_t id, ArbiterOutput& out);
  // A position reported by a participant who does not control; positions
  // faster than pointerIntervalUs are merged, the latest going out.
  void updatePointer(int32_t id, const Msg36& pointer, int64_t nowUs, ArbiterOutput& out);
  // The periodic tick: refuses requests older than requestTimeoutUs and
  // sends pending pointers.
  void expireRequests(int64_t nowUs, ArbiterOutput& out);

  // Null when absent; the pointer lives until the participant list changes.
  Participant* find(int32_t id);
  const Participant* findConst(int32_t id) const;
  bool isConnected(int32_t id) const;
  size_t connectedCount() const;

 private:
  bool isConnectedLead(int32_t id) const;
  bool hasPending(int32_t id) const;
  void setController(int32_t id, ControlReason reason, ArbiterOutput& out);
  void announceController(ControlReason reason, ArbiterOutput& out);
  void refuse(int32_t id, ArbiterOutput& out);
  void refuseAllPending(ArbiterOutput& out);
  void broadcastParticipants(ArbiterOutput& out);
  void flushPointers(int64_t nowUs, ArbiterOutput& out);
  void dropPending(int32_t id);
  void dropPointer(int32_t id);
};

}  // namespace kx::stream
