// File transfer: life cycle, the worker loop, dispatch of the file messages,
// events, history, counters and the rate.
#include "stream/files/file_transfer.h"

#include <chrono>

#include "base/log.h"
#include "stream/session/clock.h"
#include "stream/files/names.h"

namespace kx::stream {

namespace {

// Capabilities travel on channel 0 and are recognised there only by their first byte; every file
// message goes on kBulkChannel.
constexpr uint8_t kCapabilitiesChannel = 0;
// Only FileData counts toward this limit; other bulk messages are always queued.
constexpr uint64_t kInboundDataLimit = 16777216;  // FileData bytes waiting for the worker
// Compared with ">", so progress goes out at intervals of at least 100000 µs; rate samples follow
// the same rule.
constexpr int64_t kProgressEveryUs = 99999;       // "more than" this
constexpr int64_t kRateSampleEveryUs = 99999;
// Samples older than this are dropped, but the newest one is always kept.
constexpr int64_t kRateWindowUs = 2000000;
constexpr size_t kHistoryLimit = 50;
// Wait choices of chooseWaitMs: short while streaming, medium while waiting on the peer, long when
// idle.
constexpr int kStreamingWaitMs = 4;
constexpr int kWaitingWaitMs = 50;
constexpr int kIdleWaitMs = 250;

}  // namespace

// An empty clock falls back to NowUs, so clock() is always callable.
FileTransfer::FileTransfer(Clock clockFn, WorkerMode workerMode)
    : clock(clockFn ? std::move(clockFn) : Clock(NowUs)), mode(workerMode) {}

FileTransfer::~FileTransfer() { stop(); }

// The session fields are written under stateMutex because the worker reads them under that lock.
// The flags are reset before running is set, so capabilities from an earlier run are forgotten
// before any message is taken.
bool FileTransfer::start(TransferLink* link, Role endRole, const FileTransferOptions& opts, Callback cb) {
  std::lock_guard<std::mutex> life(lifeMutex);
  if (link == nullptr || running) return false;
  {
    std::lock_guard<std::mutex> state(stateMutex);
    session = link;
    role = endRole;
    options = opts;
    callback = std::move(cb);
    capabilitiesSent = false;
  }
  stopRequested = false;
  peerKnown = false;
  peerAccepts = false;
  announced = false;
  running = true;
  // In Manual mode no thread is made: runPass drives the passes and stop runs finalPass.
  if (mode == WorkerMode::Thread) worker = std::thread([this] { workerLoop(); });
  Log(LogLevel::Info, "file transfer: ready, incoming '%s'%s, outbox '%s'", LogText(opts.incomingDir.native()).c_str(),
      opts.acceptIncoming ? "" : " (refused)", LogText(opts.outboxDir.native()).c_str());
  return true;
}

// The link is created before the inner start because that call takes lifeMutex itself. Moving the
// unique_ptr into sessionLink keeps the object at the same address, so the pointer the worker
// already uses stays valid.
bool FileTransfer::start(Session* s, Role endRole, const FileTransferOptions& opts, Callback cb) {
  if (s == nullptr || running) return false;
  auto link = std::make_unique<SessionLink>(*s);
  if (!start(link.get(), endRole, opts, std::move(cb))) return false;
  std::lock_guard<std::mutex> life(lifeMutex);
  sessionLink = std::move(link);
  return true;
}

void FileTransfer::stop() {
  // This check comes before lifeMutex: the callback runs on the worker, and joining from there
  // would wait forever. running stays true until a stop from another thread joins the worker.
  if (workerId.load() == std::this_thread::get_id()) {
    // Called from the callback: the worker cannot join itself.
    stopRequested = true;
    return;
  }
  std::lock_guard<std::mutex> life(lifeMutex);
  if (!running) return;
  stopRequested = true;
  wakeWorker();
  if (worker.joinable()) {
    worker.join();
  } else {
    // Manual mode: no thread exists, so the final pass runs on the caller's thread.
    finalPass();
  }
  running = false;
}

void FileTransfer::announce() {
  {
    std::lock_guard<std::mutex> state(stateMutex);
    announcedUs = clock();
    announced = true;
    // capabilitiesSent is set only by a successful send, so a second announce retries after a
    // failed one.
    sendCapabilities();
  }
  wakeWorker();
}

void FileTransfer::sendCapabilities() {
  if (session == nullptr || capabilitiesSent) return;
  FileCapabilities caps;
  // Accepting is advertised only when an incoming folder is also set.
  caps.accepts = options.acceptIncoming && !options.incomingDir.empty();
  caps.maxIncoming = options.maxIncoming;
  caps.maxSize = options.maxIncomingSize;
  const std::vector<uint8_t> bytes = EncodeFileCapabilities(caps);
  capabilitiesSent = session->send(kCapabilitiesChannel, bytes.data(), bytes.size());
}

bool FileTransfer::onChannelMessage(uint8_t channel, const uint8_t* data, size_t len) {
  // After stop, bulk messages are still claimed but dropped; capabilities are left to the caller.
  if (!running) return channel == kBulkChannel;
  if (channel == kBulkChannel) {
    {
      std::lock_guard<std::mutex> queue(queueMutex);
      const bool isData = len > 0 && data[0] == static_cast<uint8_t>(MessageType::FileData);
      if (isData) {
        // A peer that ignores the window must not grow this without bound;
        // the dropped chunk ends its transfer with an offset mismatch.
        if (inboundDataBytes + len > kInboundDataLimit) return true;
        inboundDataBytes += len;
      }
      inbound.push_back({channel, std::vector<uint8_t>(data, data + len)});
    }
    wake.notify_one();
    return true;
  }
  // Capabilities are handled here on the receive thread rather than queued; peerCaps is guarded by
  // peerMutex and the two flags are atomic, so status reads them without stateMutex.
  if (channel == kCapabilitiesChannel && len > 0 && data[0] == static_cast<uint8_t>(MessageType::FileCapabilities)) {
    FileCapabilities caps;
    if (DecodeFileCapabilities(data, len, caps)) {
      {
        std::lock_guard<std::mutex> peer(peerMutex);
        peerCaps = caps;
      }
      peerAccepts = caps.accepts;
      peerKnown = true;
      Log(LogLevel::Info, "file transfer: peer %s incoming files", caps.accepts ? "accepts" : "refuses");
      wakeWorker();
    }
    return true;
  }
  // Other channels, or channel 0 with another first byte, belong to the caller.
  return false;
}

void FileTransfer::cancelAll() {
  {
    std::lock_guard<std::mutex> state(stateMutex);
    // Only a flag is set here; the worker runs endAll at its next pass, and the flag also makes
    // workerLoop skip its wait.
    cancelAllRequested = true;
  }
  wakeWorker();
}

void FileTransfer::wakeWorker() {
  // Taking the lock once orders this wake after a waiter's check of its
  // condition, so the wake is not lost.
  { std::lock_guard<std::mutex> queue(queueMutex); }
  wake.notify_one();
}

bool FileTransfer::sendMessage(const std::vector<uint8_t>& bytes) {
  if (session == nullptr) return false;
  return session->send(kBulkChannel, bytes.data(), bytes.size());
}

bool FileTransfer::sendCancel(uint32_t id, TransferReason reason) {
  return sendMessage(EncodeFileCancel(FileCancel{id, reason}));
}

// stopRequested is checked at the top of each turn, so a stop takes effect after the current pass.
// The wait is skipped, under queueMutex, when messages or requests are pending; wakeWorker takes
// the same lock, so a wake cannot fall between the check and the wait.
void FileTransfer::workerLoop() {
  workerId = std::this_thread::get_id();
  for (;;) {
    if (stopRequested) {
      finalPass();
      workerId = std::thread::id();
      return;
    }
    const int waitMs = pass();
    std::unique_lock<std::mutex> queue(queueMutex);
    if (inbound.empty() && !stopRequested && !cancelAllRequested) {
      // No predicate: a spurious or timed-out wake just leads to another pass.
      wake.wait_for(queue, std::chrono::milliseconds(waitMs));
    }
  }
}

int FileTransfer::runPass() {
  // Returns 0 in Thread mode as well, so the worker thread alone drives passes there.
  if (mode != WorkerMode::Manual || !running || stopRequested) return 0;
  return pass();
}

// The batch is taken under queueMutex alone, then dispatched under stateMutex alone, so the two
// locks are never held together and the receive thread can queue while dispatch runs. One nowUs
// serves the whole pass. Dispatch comes before pumpSend, so accepts and progress from this batch
// count before streaming. Events and the callback are copied out and called with no lock, so the
// callback may call status, snapshot, sendFiles or stop.
int FileTransfer::pass() {
  std::deque<InboundMessage> batch;
  {
    std::lock_guard<std::mutex> queue(queueMutex);
    batch.swap(inbound);
    inboundDataBytes = 0;
  }
  const int64_t nowUs = clock();
  std::vector<TransferInfo> ready;
  Callback notify;
  {
    std::lock_guard<std::mutex> state(stateMutex);
    for (const InboundMessage& message : batch) dispatch(message, nowUs);
    // exchange clears the flag, so one cancelAll ends the transfers once, with events.
    if (cancelAllRequested.exchange(false)) endAll(nowUs, "cancelled", false);
    pumpSend(nowUs);
    scanOutbox(nowUs);
    sendProgressDue(nowUs);
    sampleRate(nowUs);
    ready.swap(events);
    notify = callback;
  }
  if (notify) {
    for (const TransferInfo& info : ready) notify(info);
  }
  std::lock_guard<std::mutex> state(stateMutex);
  // The wait is chosen after the callbacks, which may have queued files.
  return chooseWaitMs();
}

void FileTransfer::finalPass() {
  std::lock_guard<std::mutex> state(stateMutex);
  // stopping is true and the events are dropped, so the callback sees nothing of the final pass.
  endAll(clock(), "the session ended", true);
  events.clear();
}

void FileTransfer::endAll(int64_t nowUs, const char* text, bool stopping) {
  if (active) {
    // A cancel is sent only when the active transfer has left Queued; the peer has not seen one
    // still queued.
    if (active->state != TransferState::Queued) sendCancel(active->id, TransferReason::Cancelled);
    finishOutgoing(TransferState::Cancelled, text, nowUs);
  }
  while (!queued.empty()) {
    std::unique_ptr<OutgoingTransfer> transfer = std::move(queued.front());
    queued.pop_front();
    transfer->state = TransferState::Cancelled;
    transfer->message = text;
    if (!stopping) pushEvent(*transfer);
    recordFinished(*transfer);
    // Outbox files go back to waiting for the retry delay instead of being sent again at once.
    if (transfer->fromOutbox) outboxRetryLater(*transfer, nowUs);
  }
  // Each round ends the first entry; the loop needs finishIncoming to take it out of `incoming`.
  while (!incoming.empty()) {
    finishIncoming(*incoming.begin()->second, TransferState::Cancelled, text, nowUs, true,
                   TransferReason::Cancelled);
  }
}

// The first byte picks the message type; a message that fails to decode, or has an unknown type,
// is ignored.
void FileTransfer::dispatch(const InboundMessage& message, int64_t nowUs) {
  const std::vector<uint8_t>& m = message.bytes;
  if (m.empty()) return;
  switch (static_cast<MessageType>(m[0])) {
    case MessageType::FileOffer: {
      FileOffer offer;
      if (DecodeFileOffer(m.data(), m.size(), offer)) onOffer(offer, nowUs);
      break;
    }
    case MessageType::FileAccept: {
      FileAccept accept;
      if (DecodeFileAccept(m.data(), m.size(), accept)) onAccept(accept, nowUs);
      break;
    }
    case MessageType::FileReject: {
      FileReject reject;
      if (DecodeFileReject(m.data(), m.size(), reject)) onReject(reject, nowUs);
      break;
    }
    case MessageType::FileData: {
      FileData data;
      if (DecodeFileData(m.data(), m.size(), data)) onChunk(data, nowUs);
      break;
    }
    case MessageType::FileProgress: {
      FileProgress progress;
      if (DecodeFileProgress(m.data(), m.size(), progress)) onProgress(progress);
      break;
    }
    case MessageType::FileEnd: {
      FileEnd end;
      if (DecodeFileEnd(m.data(), m.size(), end)) onFinish(end, nowUs);
      break;
    }
    case MessageType::FileResult: {
      FileResult result;
      if (DecodeFileResult(m.data(), m.size(), result)) onResult(result, nowUs);
      break;
    }
    case MessageType::FileCancel: {
      FileCancel cancel;
      if (!DecodeFileCancel(m.data(), m.size(), cancel)) break;
      // FileCancel travels both ways: an id allocated by this end's role means the peer cancels
      // something we send, any other id something we receive.
      if (IsOwnTransferId(cancel.id, role)) {
        onCancelOutgoing(cancel.id, nowUs);
      } else {
        onCancelIncoming(cancel.id, nowUs);
      }
      break;
    }
    default:
      break;
  }
}

void FileTransfer::sendProgressDue(int64_t nowUs) {
  for (auto& [id, transfer] : incoming) {
    // Example: last progress at 1000000 µs; at 1099999 the difference 99999 is not more than the
    // limit, at 1100000 a progress message goes out, provided more bytes arrived.
    if (transfer->received > transfer->lastProgressBytes && nowUs - transfer->lastProgressUs > kProgressEveryUs) {
      sendMessage(EncodeFileProgress(FileProgress{id, transfer->received}));
      transfer->lastProgressUs = nowUs;
      transfer->lastProgressBytes = transfer->received;
    }
  }
}

void FileTransfer::sampleRate(int64_t nowUs) {
  // Each sample holds the running total rateTotal. Example: samples at 0 and 2100000 µs; the first
  // is older than 2 s and goes, leaving one sample, so status reports no rate.
  if (rateSamples.empty() || nowUs - rateSamples.back().us > kRateSampleEveryUs) {
    rateSamples.push_back({nowUs, rateTotal});
  }
  while (rateSamples.size() > 1 && nowUs - rateSamples.front().us > kRateWindowUs) rateSamples.pop_front();
}

int FileTransfer::chooseWaitMs() {
  if (active) {
    // Streaming until the end message is sent polls every 4 ms; waiting on incoming data or on an
    // active transfer still Queued, 50 ms; otherwise 250 ms.
    if (active->state == TransferState::Active && !active->endSent) return kStreamingWaitMs;
    return (!incoming.empty() || active->state == TransferState::Queued) ? kWaitingWaitMs : kIdleWaitMs;
  }
  return incoming.empty() ? kIdleWaitMs : kWaitingWaitMs;
}

void FileTransfer::pushEvent(const TransferInfo& info) { events.push_back(info); }

void FileTransfer::recordFinished(const TransferInfo& info) {
  // Every state other than Done counts as failed, cancellations included.
  if (info.state == TransferState::Done) {
    ++doneCount;
  } else {
    ++failedCount;
  }
  history.push_back(info);
  while (history.size() > kHistoryLimit) history.pop_front();
  const bool hasMessage = !info.message.empty();
  Log(LogLevel::Info, "file transfer: %s '%s' %s (%s%s%s)", info.outgoing ? "sent" : "received",
      LogText(info.name).c_str(), TransferStateName(info.state), FormatBytes(info.done).c_str(),
      hasMessage ? ": " : "", hasMessage ? LogText(info.message).c_str() : "");
}

FileTransferStatus FileTransfer::status() {
  FileTransferStatus s;
  // The peer flags are read before stateMutex; they are atomic.
  s.peerKnown = peerKnown;
  s.peerAccepts = peerAccepts;
  std::lock_guard<std::mutex> state(stateMutex);
  auto count = [&s](const TransferInfo& t) {
    if (t.state == TransferState::Queued) {
      ++s.queuedCount;
    } else if (t.state == TransferState::Offered || t.state == TransferState::Active ||
               t.state == TransferState::Finishing) {
      ++s.activeCount;
      s.activeBytes += t.size;
      s.activeDone += t.done;
    }
  };
  if (active) count(*active);
  for (const auto& t : queued) count(*t);
  for (const auto& [id, t] : incoming) count(*t);
  s.doneCount = doneCount;
  s.failedCount = failedCount;
  s.bytesReceived = bytesReceived;
  s.bytesSent = bytesSent;
  if (rateSamples.size() > 1 && rateSamples.back().us > rateSamples.front().us) {
    // Bits per second from the oldest and newest samples. Example: 250000 bytes over 1000000 µs
    // gives 250000 × 8000000 / 1000000 = 2000000.
    s.rateBps = static_cast<double>(rateSamples.back().total - rateSamples.front().total) * 8000000.0 /
                static_cast<double>(rateSamples.back().us - rateSamples.front().us);
  }
  if (!history.empty()) {
    s.hasLast = true;
    s.last = history.back();
  }
  return s;
}

// Copies taken under stateMutex, so the caller may keep them while the worker goes on.
std::vector<TransferInfo> FileTransfer::snapshot() {
  std::lock_guard<std::mutex> state(stateMutex);
  std::vector<TransferInfo> out;
  if (active) out.push_back(*active);
  for (const auto& t : queued) out.push_back(*t);
  for (const auto& [id, t] : incoming) out.push_back(*t);
  out.insert(out.end(), history.begin(), history.end());
  return out;
}

}  // namespace kx::stream
