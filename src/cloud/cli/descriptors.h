// The descriptor budget of serve: how many descriptors its connection caps
// need, and the caps that fit when the process may not have that many. The
// caps are the only bound on what the hub and the cabinet open per
// connection, so sizing them under the open-file limit means a cap is always
// reached before the descriptor table is full, and accept never fails for
// want of descriptors.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx::cloud {

// The connection caps serve sets before it starts anything.
struct ConnectionCaps {
  size_t publicConns = 0;   // Hub::maxConns
  size_t controlConns = 0;  // Hub::maxControlConns
  size_t cabinetConns = 0;  // the cabinet's HTTP server; 0 when there is no cabinet
};

struct DescriptorPlan {
  uint64_t needed = 0;     // descriptors the wanted caps need, those already open included
  uint64_t softLimit = 0;  // the soft limit to run with: `needed`, or the limit when that is lower
  bool fits = true;        // the wanted caps fit; otherwise `caps` are lowered to fit the limit
  ConnectionCaps caps;     // the caps to run with
};

// Each cabinet connection counts its socket and one descriptor its handler
// may hold meanwhile (a static page, the account server's socket).
inline constexpr uint64_t kDescriptorsPerCabinetConn = 2;

// Descriptors serve holds whatever its caps are, with `inUse` already open
// (state.lock among them) and with or without a cabinet: the state and
// journal files written at once, the log's spare and a line being written, the
// hub's wake-up pipe, epoll set, listeners and accept spare, the cabinet
// server's listener, epoll set and wake-up, and a reserve for the libraries
// (name resolution, the TLS trust store).
uint64_t FixedDescriptors(uint64_t inUse, bool cabinet);

// Pure: the plan for an open-file limit `limit` (the hard limit, or the
// soft one when it cannot be raised) with `inUse` descriptors open and the
// `wanted` caps. When they do not fit, the control socket keeps its own
// budget (up to a quarter of what is left), and the rest is shared by the
// public table and the cabinet in the proportion of the descriptors the
// wanted caps ask; every cap stays at least 1, so a limit too small for
// even that gives a plan over the limit with fits false.
DescriptorPlan PlanDescriptors(uint64_t limit, uint64_t inUse, const ConnectionCaps& wanted);

// Descriptors open in this process now (read from /proc/self/fd; 3 when
// that cannot be read).
uint64_t CountOpenDescriptors();

}  // namespace kx::cloud
