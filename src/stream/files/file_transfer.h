// File transfer between the two ends of one stream session: each end runs
// one FileTransfer, which offers queued files to the peer, streams them in
// chunks against the peer's progress and the session's bulk queue, receives
// the peer's files into its incoming folder, and sends the settled files of
// an outbox folder by itself.
//
// Threads and locks: the owner's threads call the public operations; the
// session's receive thread calls onChannelMessage; a worker thread does the
// rest and calls the callback with no lock held. queueMutex guards the
// inbound queue; stateMutex the transfers, history, counters, rate samples,
// the outbox map, announcedUs and capabilitiesSent; peerMutex (a leaf) the
// peer's capabilities. queueMutex and stateMutex are never held together.
// The link is called with stateMutex held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stream/codec/messages.h"
#include "stream/files/session_link.h"
#include "stream/files/transfer_io.h"
#include "stream/files/transfer_model.h"

namespace kx::stream {

// A transfer this end sends.
struct OutgoingTransfer : TransferInfo {
  BufferedFile file;  // the source, open from the offer on
  uint64_t sent = 0;   // bytes handed to the session
  uint64_t acked = 0;  // bytes the receiver confirmed
  bool endSent = false;
  bool fromOutbox = false;
  std::filesystem::path outboxRoot;
  OfferFlags flags = OfferFlags::None;
};

// A transfer this end receives.
struct IncomingTransfer : TransferInfo {
  BufferedFile file;  // the ".part" file
  std::filesystem::path partPath;
  uint64_t received = 0;
  uint64_t lastProgressBytes = 0;
  int64_t lastProgressUs = 0;
  int64_t mtime = 0;  // Unix seconds from the offer; 0 for none
  OfferFlags flags = OfferFlags::None;
  UniqueFd folder;       // the target's folder, opened without following links
  std::string partName;  // leaf names within `folder`
  std::string targetName;
};

class FileTransfer {
 public:
  using Clock = std::function<int64_t()>;
  using Callback = std::function<void(const TransferInfo&)>;
  // Thread: start runs the worker on its own thread. Manual: no thread; the
  // owner calls runPass for each pass and stop runs the final pass.
  enum class WorkerMode { Thread, Manual };

  // `clock` gives "now" in microseconds (the session clock by default).
  explicit FileTransfer(Clock clock = {}, WorkerMode mode = WorkerMode::Thread);
  // stop(), then everything is released.
  ~FileTransfer();
  FileTransfer(const FileTransfer&) = delete;
  FileTransfer& operator=(const FileTransfer&) = delete;

  // False when `session` is null or the object is running. The link is not
  // owned and must outlive the run (until stop returns).
  bool start(TransferLink* session, Role role, const FileTransferOptions& options, Callback callback);
  // The same through a stream session (not owned; it must outlive the run).
  bool start(Session* session, Role role, const FileTransferOptions& options, Callback callback);
  // Ends every transfer (cancels sent, ".part" files removed, no callback)
  // and joins the worker. Safe twice and from two threads; from the
  // callback it only asks the worker to stop.
  void stop();
  // The session is up: sends our capabilities (again, when that failed) and
  // lets offers go out; the wait for the peer's capabilities starts now.
  void announce();
  // Hands one reliable message to file transfer; true when it is ours
  // (channel 2, or channel 0 starting with byte 70).
  bool onChannelMessage(uint8_t channel, const uint8_t* data, size_t len);
  // Queues files and folders; unusable entries are skipped silently.
  void sendFiles(const std::vector<std::filesystem::path>& paths);
  // Ends every transfer of both directions at the worker's next pass.
  void cancelAll();
  FileTransferStatus status();
  // The active transfer, the queued ones, the incoming ones by id, then the
  // history, oldest first.
  std::vector<TransferInfo> snapshot();
  // Sends on channel 2; false without a session or when the send fails.
  bool sendMessage(const std::vector<uint8_t>& bytes);
  // Turns the outbox scan on or off (on from construction).
  void setOutboxEnabled(bool on) { outboxEnabled = on; }
  // Manual mode: one worker pass on the caller's thread; returns the wait
  // in ms the worker would take next. Does nothing (returns 0) when stopped.
  int runPass();

 private:
  struct InboundMessage {
    uint8_t channel = 0;
    std::vector<uint8_t> bytes;
  };
  struct RateSample {
    int64_t us = 0;
    uint64_t total = 0;
  };

  // file_transfer.cpp: life cycle, worker, dispatch, records.
  void workerLoop();
  int pass();
  void finalPass();
  void sendCapabilities();  // stateMutex held
  void wakeWorker();
  void dispatch(const InboundMessage& message, int64_t nowUs);
  void endAll(int64_t nowUs, const char* text, bool stopping);
  void sendProgressDue(int64_t nowUs);
  void sampleRate(int64_t nowUs);
  int chooseWaitMs();
  void pushEvent(const TransferInfo& info);
  void recordFinished(const TransferInfo& info);
  bool sendCancel(uint32_t id, TransferReason reason);

  // send.cpp: the sender.
  void startNextOutgoing(int64_t nowUs);
  void pumpSend(int64_t nowUs);
  void offerActive(int64_t nowUs);
  void streamActive(int64_t nowUs);
  void onAccept(const FileAccept& accept, int64_t nowUs);
  void onReject(const FileReject& reject, int64_t nowUs);
  void onProgress(const FileProgress& progress);
  void onResult(const FileResult& result, int64_t nowUs);
  void onCancelOutgoing(uint32_t id, int64_t nowUs);
  void failActive(const char* text, int64_t nowUs);
  void finishOutgoing(TransferState state, const std::string& message, int64_t nowUs);

  // receive.cpp: the receiver.
  void onOffer(const FileOffer& offer, int64_t nowUs);
  void rejectOffer(const FileOffer& offer, TransferReason reason);
  void onChunk(const FileData& data, int64_t nowUs);
  void onFinish(const FileEnd& end, int64_t nowUs);
  void onCancelIncoming(uint32_t id, int64_t nowUs);
  void finishIncoming(IncomingTransfer& transfer, TransferState state, const std::string& message,
                      int64_t nowUs, bool notify, TransferReason reason);

  // outbox.cpp: collecting files and the outbox.
  std::unique_ptr<OutgoingTransfer> makeOutgoing(const std::filesystem::path& p, std::string name,
                                                 uint64_t size, OfferFlags flags);
  void scanOutbox(int64_t nowUs);
  void outboxFinished(const OutgoingTransfer& transfer, int64_t nowUs);
  void outboxRetryLater(const OutgoingTransfer& transfer, int64_t nowUs);

  const Clock clock;
  const WorkerMode mode;

  TransferLink* session = nullptr;
  std::unique_ptr<SessionLink> sessionLink;  // when started with a Session
  Role role = Role::Viewer;
  FileTransferOptions options;
  Callback callback;

  std::atomic<bool> running{false};
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> peerKnown{false};
  std::atomic<bool> peerAccepts{false};
  std::atomic<bool> announced{false};
  std::atomic<bool> outboxEnabled{true};

  std::mutex peerMutex;
  FileCapabilities peerCaps;  // guarded by peerMutex

  int64_t announcedUs = 0;         // guarded by stateMutex
  bool capabilitiesSent = false;  // guarded by stateMutex

  std::mutex lifeMutex;  // serialises start and stop
  std::thread worker;
  std::atomic<std::thread::id> workerId{};  // lets stop tell the worker's own thread

  std::mutex queueMutex;
  std::condition_variable wake;
  std::deque<InboundMessage> inbound;
  uint64_t inboundDataBytes = 0;  // FileData bytes in `inbound`

  std::vector<TransferInfo> events;  // worker only
  std::vector<uint8_t> readBuffer;

  std::mutex stateMutex;
  std::deque<std::unique_ptr<OutgoingTransfer>> queued;
  std::unique_ptr<OutgoingTransfer> active;
  std::map<uint32_t, std::unique_ptr<IncomingTransfer>> incoming;
  std::deque<TransferInfo> history;
  std::atomic<bool> cancelAllRequested{false};
  uint32_t idCounter = 0;
  uint64_t doneCount = 0;
  uint64_t failedCount = 0;
  uint64_t bytesReceived = 0;
  uint64_t bytesSent = 0;
  std::deque<RateSample> rateSamples;
  uint64_t rateTotal = 0;
  std::map<std::filesystem::path, OutboxEntry> outbox;
  int64_t lastOutboxScanUs = 0;
};

}  // namespace kx::stream
