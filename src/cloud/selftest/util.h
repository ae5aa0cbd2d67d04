// The self test's small tools: the report that prints one result line per
// check, the bounded polling wait, blocking loopback socket helpers and a
// JSON object builder. Shared by the hub checks, the fake gate and the
// cabinet checks, and the temporary directories of the runs; nothing
// outside the self test uses them.
//
// Thread safety: Report is used by the test thread only. The socket helpers
// and WaitUntil hold no state and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

#include "base/json.h"

namespace kx::cloud {

// Every socket made by ConnectLoopback gives up a send (and the connect)
// after this long without progress, so a peer that stops reading fails the
// check instead of hanging the run.
inline constexpr int kLoopbackSendTimeoutMs = 10000;
// RecvExact's limit for the whole read.
inline constexpr int kRecvExactTimeoutMs = 5000;

// The running tally of one self-test run.
struct Report {
  int32_t passed = 0;
  int32_t failed = 0;

  // Prints "PASS" or "FAIL", two blanks, the name and, when `detail` is not
  // empty, " - " and the detail, as one line on standard output; flushes it
  // and counts it.
  void check(const std::string& name, bool ok, const std::string& detail);
};

// Polls `predicate` every 20 ms until it holds or `ms` milliseconds have
// passed, then evaluates it once more. Returns whether it held; a limit of 0
// or less still evaluates it once. Runs the predicate on the calling thread.
bool WaitUntil(const std::function<bool()>& predicate, int ms);

// A blocking TCP socket (close-on-exec, no-delay, send time-out
// kLoopbackSendTimeoutMs) connected to 127.0.0.1:port. Returns the
// descriptor, which the caller owns, or -1 when the socket cannot be made or
// the connect fails or times out.
int ConnectLoopback(uint16_t port);

// Sends all `length` bytes with MSG_NOSIGNAL, repeating interrupted calls.
// Returns false on any other error (a send time-out included); the bytes
// already written are then lost to the caller. A length of 0 succeeds.
bool SendAll(int fd, const void* data, size_t length);

// One recv of at most `size` bytes after waiting at most `timeoutMs` for
// input. Returns -1 on time-out or error, 0 when the peer closed, else the
// byte count.
int RecvWithTimeout(int fd, void* buffer, size_t size, int timeoutMs);

// Reads exactly `length` bytes within kRecvExactTimeoutMs in all. Returns
// false on time-out, error or end of stream; the buffer then holds a part.
bool RecvExact(int fd, void* buffer, size_t length);

// A TCP port on 127.0.0.1 that was free a moment ago, or 0 when none could
// be had. Another process may take it before the caller binds it, so the
// caller's bind must be able to fail.
uint16_t FreeLoopbackPort();

// A new private directory made from a mkdtemp template such as
// "/tmp/name.XXXXXX". Returns its path, or "" when it cannot be made.
std::string MakeTempDirectory(const char* pattern);

// Removes a directory tree; errors are ignored, as a failed clean-up does
// not change a run's result.
void RemoveTree(const std::string& path);

// An object with the given members in order; a repeated key replaces the
// earlier value in its place.
kx::json::Value JsonObject(std::initializer_list<std::pair<const char*, kx::json::Value>> members);

}  // namespace kx::cloud
