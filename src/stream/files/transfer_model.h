// The records of file transfer as the embedding application sees them, the
// narrow link it sends through, transfer ids and the texts of states,
// reasons, sizes and rates.
//
// Plain values and pure functions: no lock, no state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "stream/codec/messages.h"
#include "stream/session/session.h"  // Role

namespace kx::stream {

// What file transfer needs of a stream session: a reliable send and the size
// of the bulk channel's queue. Both are called from the transfer's worker
// thread (and `announce`'s caller) with the transfer's state lock held, so an
// implementation must not call back into the transfer.
class TransferLink {
 public:
  virtual ~TransferLink() = default;
  // Queues one whole message on a reliable channel; false when it cannot be
  // sent (the session is closed).
  virtual bool send(uint8_t channel, const uint8_t* data, size_t len) = 0;
  // Channel-2 bytes queued or not yet acknowledged.
  virtual uint64_t bulkBytesPending() = 0;
};

struct FileTransferOptions {
  std::filesystem::path incomingDir;  // empty: nothing is accepted
  std::filesystem::path outboxDir;    // empty: no outbox
  bool acceptIncoming = false;
  bool sendEnabled = false;
  uint64_t maxIncomingSize = 0;  // 0: no limit
  uint32_t maxIncoming = 0;      // 0 refuses every offer (reason 2)
  int32_t outboxSettleMs = 0;
};

enum class TransferState : uint8_t {
  Queued = 0,
  Offered = 1,
  Active = 2,
  Finishing = 3,
  Done = 4,
  Failed = 5,
  Cancelled = 6,
};

struct TransferInfo {
  uint32_t id = 0;  // bit 31 set when the host side made it
  bool outgoing = false;
  std::string name;  // relative, '/' between elements
  uint64_t size = 0;
  uint64_t done = 0;  // acknowledged (sender) or written (receiver)
  TransferState state = TransferState::Queued;
  std::string message;  // empty, or why it failed or was cancelled
  std::filesystem::path path;  // source (sender) or final target (receiver)
  int64_t startedUs = 0;
  int64_t endedUs = 0;
};

struct FileTransferStatus {
  bool peerKnown = false;
  bool peerAccepts = false;
  uint64_t activeCount = 0;
  uint64_t queuedCount = 0;
  uint64_t activeBytes = 0;
  uint64_t activeDone = 0;
  double rateBps = 0;  // bits per second over the last two seconds
  uint64_t doneCount = 0;
  uint64_t failedCount = 0;
  uint64_t bytesReceived = 0;
  uint64_t bytesSent = 0;
  bool hasLast = false;
  TransferInfo last;
};

// One file the outbox has seen, keyed by its full path.
struct OutboxEntry {
  uint64_t size = 0;
  std::filesystem::file_time_type mtime{};
  int64_t firstSeenUs = 0;  // when size or time last changed
  int64_t notBeforeUs = 0;  // no new try before this
  bool queued = false;      // a transfer for it is queued or running
  // Both the move into "Sent" and the copy failed: the file is not sent
  // again until its size or time change.
  bool moveFailed = false;
};

// The next transfer id from `counter` (advanced): its low 31 bits, never 0,
// with bit 31 set for the host. Runs 1, 2, 3, ... and wraps to 1 after
// 2147483647.
uint32_t NextTransferId(uint32_t& counter, Role role);

// True when a cancel for `id` names a transfer this end sends: the host's
// ids have bit 31 set, the viewer's do not.
bool IsOwnTransferId(uint32_t id, Role role);

// "queued", "offered", ..., "cancelled"; "?" for any other value.
const char* TransferStateName(TransferState state);

// The sender's text for a refusal or failed result with this reason;
// "refused" for values outside 1 to 7.
const char* TransferReasonText(TransferReason reason);

// "1023 B", "1 KB", "1.0 MB", "1.00 GB".
std::string FormatBytes(uint64_t n);

// "0 KB/s", "1.0 MB/s" from bits per second.
std::string FormatRate(double bitsPerSecond);

}  // namespace kx::stream
