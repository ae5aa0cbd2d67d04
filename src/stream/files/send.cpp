// File transfer: the sender. Offers the active transfer when the peer allows
// it, streams it in chunks against the receiver's progress and the session's
// bulk queue, and handles accept, refusal, progress, result and cancel.
// Everything here runs with stateMutex held.
#include <algorithm>

#include "stream/files/file_transfer.h"

namespace kx::stream {

namespace {

// Each FileData carries at most this many bytes; the last chunk carries the remainder.
constexpr size_t kChunkBytes = 32768;
constexpr uint64_t kMaxUnacked = 4194303;      // less than 4 MiB in flight
constexpr uint64_t kMaxPendingEstimate = 786431;  // less than 768 KiB queued
// The queue estimate adds 8 bytes per whole 1100 bytes of data: a 32768-byte chunk counts 32768 +
// 8*29 = 33000.
constexpr uint64_t kOverheadPer = 1100;        // 8 bytes of framing per 1100 of data
constexpr uint64_t kOverheadBytes = 8;
// After announcing, the peer has 3 s to make its capabilities known before the offer fails.
constexpr int64_t kCapabilitiesWaitUs = 3000000;

constexpr const char* kSendingDisabled = "sending files is disabled on this side";
constexpr const char* kPeerRefuses = "the other side does not accept files";
constexpr const char* kTooLarge = "the file is larger than the other side allows";
constexpr const char* kCannotOpen = "cannot open the file for reading";
constexpr const char* kSessionClosed = "the session is closed";
constexpr const char* kNoPeerSupport = "the other side does not support file transfer (it needs Kestrix 1.21 or newer)";
constexpr const char* kReadError = "read error (the file changed or vanished while sending)";
constexpr const char* kResumePastEnd = "the other side asked to resume past the end";
constexpr const char* kCancelledByPeer = "cancelled by the other side";

bool Has(OfferFlags flags, OfferFlags bit) { return (flags & bit) == bit; }

}  // namespace

// Only one outgoing transfer runs at a time, and its id is given when it leaves the queue, not
// when it is queued.
void FileTransfer::startNextOutgoing(int64_t nowUs) {
  if (active || queued.empty()) return;
  active = std::move(queued.front());
  queued.pop_front();
  active->id = NextTransferId(idCounter, role);
  active->startedUs = nowUs;
}

// Offered and Finishing do nothing here: they wait for the peer's accept or result.
void FileTransfer::pumpSend(int64_t nowUs) {
  if (!active) startNextOutgoing(nowUs);
  if (!active) return;
  if (active->state == TransferState::Queued) {
    offerActive(nowUs);
  } else if (active->state == TransferState::Active && !active->endSent) {
    streamActive(nowUs);
  }
}

void FileTransfer::offerActive(int64_t nowUs) {
  OutgoingTransfer& t = *active;
  if (!options.sendEnabled) return failActive(kSendingDisabled, nowUs);
  // Until this side has announced itself, the offer just waits.
  if (!announced) return;
  if (!peerKnown) {
    if (nowUs - announcedUs > kCapabilitiesWaitUs) failActive(kNoPeerSupport, nowUs);
    return;
  }
  if (!peerAccepts) return failActive(kPeerRefuses, nowUs);
  uint64_t peerMaxSize = 0;
  {
    // peerCaps is read under peerMutex, in addition to stateMutex.
    std::lock_guard<std::mutex> peer(peerMutex);
    peerMaxSize = peerCaps.maxSize;
  }
  // A peer maximum of 0 means no limit.
  if (peerMaxSize != 0 && peerMaxSize < t.size) return failActive(kTooLarge, nowUs);

  uint64_t mtime = 0;
  // An empty-folder transfer carries no data, so nothing is opened and it is offered with mtime 0.
  if (!Has(t.flags, OfferFlags::EmptyDirectory)) {
    struct stat st;
    UniqueFd fd = OpenRegularForReading(t.path, st);
    if (!fd) return failActive(kCannotOpen, nowUs);
    t.file = BufferedFile(std::move(fd));
    // Times at or before the epoch go out as 0, which the receiver takes as no time to set.
    mtime = st.st_mtim.tv_sec > 0 ? static_cast<uint64_t>(st.st_mtim.tv_sec) : 0;
  }
  FileOffer offer;
  offer.id = t.id;
  offer.size = t.size;
  offer.mtime = mtime;
  offer.flags = t.flags;
  offer.name = t.name;
  if (!sendMessage(EncodeFileOffer(offer))) return failActive(kSessionClosed, nowUs);
  t.state = TransferState::Offered;
  pushEvent(t);
}

// The session's pending count is read once and then grown locally by each chunk's estimated size,
// so one call cannot overfill the bulk queue.
void FileTransfer::streamActive(int64_t nowUs) {
  OutgoingTransfer& t = *active;
  uint64_t pending = session != nullptr ? session->bulkBytesPending() : 0;
  // The checks use <=, so the window can overshoot each limit by up to one chunk.
  while (t.sent - t.acked <= kMaxUnacked && pending <= kMaxPendingEstimate) {
    if (t.sent < t.size) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(t.size - t.sent, kChunkBytes));
      readBuffer.resize(n);
      // A short read means the file shrank or failed after the offer announced its size.
      if (t.file.read(readBuffer.data(), n) < n) return failActive(kReadError, nowUs);
      FileData data;
      data.id = t.id;
      data.offset = t.sent;
      data.data = readBuffer.data();
      data.length = n;
      if (!sendMessage(EncodeFileData(data))) return failActive(kSessionClosed, nowUs);
      t.sent += n;
      bytesSent += n;
      pending += n + kOverheadBytes * (n / kOverheadPer);
      continue;
    }
    // Once everything is sent, FileEnd carries the total; a zero-size file gets here on the first
    // pass. Finishing then waits for the result.
    if (!sendMessage(EncodeFileEnd(FileEnd{t.id, t.sent}))) return failActive(kSessionClosed, nowUs);
    t.endSent = true;
    t.state = TransferState::Finishing;
    return;
  }
}

void FileTransfer::onAccept(const FileAccept& accept, int64_t nowUs) {
  if (!active || active->id != accept.id || active->state != TransferState::Offered) return;
  OutgoingTransfer& t = *active;
  // The offset is where the receiver wants data from; an empty folder has no open file, so there
  // is nothing to seek.
  if (accept.offset > t.size || (t.file.isOpen() && !t.file.seek(accept.offset))) {
    return failActive(kResumePastEnd, nowUs);
  }
  t.sent = t.acked = t.done = accept.offset;
  t.state = TransferState::Active;
  pushEvent(t);
}

void FileTransfer::onReject(const FileReject& reject, int64_t nowUs) {
  if (!active || active->id != reject.id) return;
  finishOutgoing(TransferState::Failed, TransferReasonText(reject.reason), nowUs);
}

void FileTransfer::onProgress(const FileProgress& progress) {
  if (!active || active->id != progress.id) return;
  OutgoingTransfer& t = *active;
  // Only progress that moves forward and stays within what was sent counts; stale or repeated
  // reports are ignored, and rateTotal gains just the new bytes.
  if (progress.received <= t.acked || progress.received > t.sent) return;
  rateTotal += progress.received - t.acked;
  t.acked = t.done = progress.received;
}

void FileTransfer::onResult(const FileResult& result, int64_t nowUs) {
  if (!active || active->id != result.id) return;
  if (result.ok) {
    // On success, bytes never acknowledged by progress are counted now; the min keeps the
    // subtraction from wrapping.
    rateTotal += active->size - std::min(active->acked, active->size);
    finishOutgoing(TransferState::Done, "", nowUs);
  } else {
    finishOutgoing(TransferState::Failed, TransferReasonText(result.reason), nowUs);
  }
}

void FileTransfer::onCancelOutgoing(uint32_t id, int64_t nowUs) {
  if (!active || active->id != id) return;
  finishOutgoing(TransferState::Cancelled, kCancelledByPeer, nowUs);
}

void FileTransfer::failActive(const char* text, int64_t nowUs) {
  // The peer holds a transfer from the offer on: tell it, so that it frees
  // the slot and removes its ".part" file instead of waiting for ever.
  const TransferState s = active->state;
  // A Queued transfer was never offered, so the peer has nothing to cancel.
  if (s == TransferState::Offered || s == TransferState::Active || s == TransferState::Finishing) {
    sendCancel(active->id, TransferReason::Cancelled);
  }
  finishOutgoing(TransferState::Failed, text, nowUs);
}

void FileTransfer::finishOutgoing(TransferState state, const std::string& message, int64_t nowUs) {
  // Taking the transfer out of `active` frees the slot, so the next pumpSend can start the next
  // queued transfer.
  std::unique_ptr<OutgoingTransfer> t = std::move(active);
  t->file.close();
  t->state = state;
  t->message = message;
  t->endedUs = nowUs;
  if (state == TransferState::Done) t->done = t->size;
  pushEvent(*t);
  recordFinished(*t);
  if (t->fromOutbox) {
    if (state == TransferState::Done) {
      outboxFinished(*t, nowUs);
    } else {
      outboxRetryLater(*t, nowUs);
    }
  }
}

}  // namespace kx::stream
