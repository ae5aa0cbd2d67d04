// Why control of a multi-party session changed hands. The values travel in
// message 35 and, by name, in peer-control "control" events.
#pragma once

#include <cstdint>

namespace kx::stream {

enum class ControlReason : uint8_t {
  Offered = 1,
  Requested = 2,
  HostTook = 3,
  LeaderLeft = 4,
  Admin = 5,
  Joined = 6,
};

// "offered", "requested", "hostTook", "leaderLeft", "admin", "joined";
// "unknown" for every other value, 0 included. Never null.
const char* ControlReasonName(ControlReason reason);

}  // namespace kx::stream
