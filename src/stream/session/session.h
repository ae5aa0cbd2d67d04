// An encrypted UDP session between one host and one viewer of a remote
// display: handshake, sealed datagrams, three reliable ordered channels,
// unreliable records, an optional network emulation on the send path, and
// statistics. It owns two threads: a receive thread (intake, acknowledgements
// and every timer) and a send thread (the send queues under pacing, and
// channel 2 in batches).
//
// Datagrams are sealed and sent on several threads: the send thread (what
// the queues release, channel 2's batches); the thread that built a control
// or unreliable datagram when nothing of its priority waits in the queues
// (the receive thread's acknowledgements and timer records, an application
// thread's packed channel-0/1 fragments and unreliable records); and stop's
// Closes on the calling thread. The sealer serialises them under its own
// lock, and each takes its sequence number from one atomic counter. Emulated
// datagrams are sealed on those threads and leave from the send thread once
// their delay has passed.
//
// Locks, always taken in this order when nested: reliable -> send-queue ->
// (emulation | peer) -> statistics. No session lock is held while a
// callback runs or a datagram is sealed (the sealer's own aside). Without
// the network emulation none is held while a datagram is sent either, and
// the statistics lock is taken alone: channel 2's batch (sendFileFragments)
// holds the reliable lock only while it picks its fragments, and seals and
// sends after. With the emulation on, sendTo holds the emulation lock
// across the socket send and counts the datagram under the statistics lock
// inside it, and the send thread sends the delayed datagrams that have come
// due under the send-queue and emulation locks.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stream/record/aead_channel.h"
#include "stream/rate/bulk_rate.h"
#include "stream/net/endpoint.h"
#include "stream/media/frame_assembler.h"
#include "stream/media/frame_history.h"
#include "stream/reliable/message_reassembly.h"
#include "stream/reliable/message_store.h"
#include "stream/media/nack_resends.h"
#include "stream/session/network_emulation.h"
#include "stream/paths/mtu.h"
#include "stream/rate/controller.h"
#include "stream/rate/receiver_stats.h"
#include "stream/paths/relay_manager.h"
#include "stream/reliable/records.h"
#include "stream/reliable/receiver.h"
#include "stream/reliable/sender.h"
#include "stream/record/replay_window.h"
#include "stream/reliable/rtt_estimator.h"
#include "stream/session/bulk_batch.h"
#include "stream/session/send_queues.h"
#include "stream/paths/session_types.h"
#include "stream/session/token_bucket.h"
#include "stream/net/udp_socket.h"
#include "stream/net/wake_event.h"
#include "stream/session/timer_deadline.h"

namespace kx::stream {

class Writer;
struct Feedback;       // the viewer's receiver report (host)

// Datagram size at the start and after every path change.
inline constexpr uint64_t kMinDatagramSize = 1200;
// Record space of a datagram that carries channel fragments, whatever size
// path-MTU probing has reached: 1200 less header and tag.
inline constexpr size_t kFragmentRecordSpace = kMinDatagramSize - kRecordOverhead;

// Channel 2 hands out a new fragment only this far beyond its lowest
// unacknowledged one: the receiver stores no more ahead of a gap, and what
// it drops comes back only as resends, which the rate step reads as loss.
inline constexpr uint64_t kBulkSendWindow = kMaxPendingFragments;

enum class SessionState : int { Idle = 0, Connecting = 1, Connected = 2, Closed = 3 };

// "idle", "connecting", "connected", "closed".
const char* SessionStateWord(SessionState state);

struct SessionConfig {
  Role role = Role::Viewer;
  uint32_t connId = 0;  // the same on both sides
  std::array<uint8_t, kDirectionKeySize> hostToViewer{};
  std::array<uint8_t, kDirectionKeySize> viewerToHost{};
  uint16_t localPort = 0;  // 0: the system chooses
  std::vector<Endpoint> candidates;
  std::vector<RelaySpec> relays;
  int32_t relayDelayMs = 1500;
  int32_t handshakeTimeoutMs = 10000;
  int32_t silenceTimeoutMs = 8000;
  bool probeMtu = true;
  uint32_t fileRateLimit = 0;  // channel-2 cap in bit/s; 0 = 400000000
};

// A snapshot; counters are never reset.
struct SessionStats {
  int64_t srttUs = 0;
  int64_t minRttUs = 0;
  uint32_t videoBitrate = 0;
  double lossRate = 0;
  int64_t queueDelayUs = 0;
  uint64_t datagramsSent = 0;
  uint64_t datagramsReceived = 0;
  uint64_t bytesSent = 0;
  uint64_t bytesReceived = 0;
  uint64_t decryptFailures = 0;
  uint64_t sendErrors = 0;
  uint64_t videoDatagramsDropped = 0;
  uint64_t shardsResent = 0;
  uint64_t retransmissions = 0;
  uint64_t framesDelivered = 0;
  uint64_t framesSkipped = 0;
  uint64_t shardsReceived = 0;
  uint64_t duplicateShards = 0;
  uint64_t lateShards = 0;
  uint64_t shardsRecovered = 0;
  uint64_t nacksSent = 0;
  std::string peerAddress;
  uint64_t datagramSize = 0;
  uint32_t mtuProbesSent = 0;
  bool viaRelay = false;
  std::string relayName;
  int64_t relayRttUs = 0;
  uint32_t bulkRate = 0;
  int64_t bulkQueueDelayUs = 0;
  uint64_t bulkBytesSent = 0;
  uint64_t bulkRetransmissions = 0;
  uint64_t bulkBytesPending = 0;
};

class Session {
 public:
  // Each may be empty. None runs while a session lock is held, so a callback
  // may call the session, stop() included (but must not destroy it).
  struct Callbacks {
    std::function<void(const ReceivedFrame&)> onFrame;
    std::function<void(uint8_t channel, const uint8_t* data, size_t len)> onMessage;
    std::function<void(uint32_t, uint64_t, uint8_t kind, const uint8_t* data, size_t len)>
        onUnreliable;
    std::function<void()> onKeyframeRequest;
    std::function<void(int state, const std::string& reason)> onState;
    std::function<void(const Feedback&)> onFeedback;
  };

  Session();
  // stop(0), then joins what is still running. Never call it on one of the
  // session's own threads (from a callback).
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens the socket on config.localPort and starts both threads in state
  // Connecting. False with an error text: "session already started" (also
  // after a stop), "session keys must differ by direction", the cipher's or
  // the socket's text; after a key or socket failure the session stays Idle
  // and start may be tried again.
  bool start(const SessionConfig& config, Callbacks callbacks, std::string& error);
  // Sends three Close datagrams when a peer is known, closes with "closed
  // locally" (once), and ends both threads, joining each one except the
  // calling thread. Any thread, also several at once; an Idle session stays
  // Idle.
  void stop(uint8_t reason);

  // A reliable message of 1..1048576 bytes on channel 0..2; false for other
  // sizes or channels and when the session is idle or closed. While
  // connecting the fragments wait for the handshake. Never blocks on I/O.
  bool send(uint8_t channel, const uint8_t* data, size_t len);
  // One record 6 in a datagram of its own, only while connected; a payload
  // larger than the datagram size less 45 bytes is dropped silently. At most
  // 16 wait; the oldest give way.
  void sendUnreliable(uint32_t a, uint64_t b, uint8_t kind, const uint8_t* data, size_t len);
  // Channel 2's bytes queued or unacknowledged.
  uint64_t bulkBytesPending();
  // Host: one encoded frame as media shards with FEC, only while connected;
  // nothing for an empty frame or one above 3072 data shards. When queued
  // video older than 60 ms had to give way, onKeyframeRequest runs on the
  // calling thread before this returns (no lock held).
  void sendFrame(const uint8_t* data, size_t size, const FrameInfo& info);

  void setFileRateLimit(uint32_t bitsPerSecond);
  void setBitrateRange(uint32_t min, uint32_t max, uint32_t start);
  void setFecRange(double floor, double ceiling);
  void setPlayoutDelay(int64_t us);
  void setNetworkEmulation(const NetworkEmulation& emulation);

  SessionStats stats();
  SessionState state() const { return state_.load(); }

 private:
  friend class SessionTestPeer;

  // Per received datagram: at most one of each answer, so one datagram
  // cannot make the session queue dozens of them.
  struct Answered {
    bool helloAck = false;
    bool pong = false;
    bool probe = false;
  };

  // life cycle (session.cpp)
  void setState(SessionState state, const std::string& reason);
  void closeFromInside(const std::string& reason);
  void receiveLoop();
  void joinThreads();

  // datagrams and records (intake.cpp)
  void onDatagram(uint8_t* data, size_t len, const Endpoint& source, int64_t now);
  void handleRecords(const uint8_t* records, size_t len, const Endpoint& source, int64_t now,
                     bool handshake);
  // False ends the walk (Close).
  bool handleRecord(uint8_t type, const uint8_t* body, size_t len, const Endpoint& source,
                    int64_t now, Answered& answered);
  void onHello(uint8_t type, const uint8_t* body, size_t len, const Endpoint& source, int64_t now,
               Answered& answered);
  void onPathChange(const Endpoint& source, int64_t now);

  // handshake and timers (timers.cpp)
  void sendHellos(int64_t now);
  // A handshake datagram with one Hello or HelloAck record.
  void writeHelloDatagram(OutDatagram& d, uint8_t type, uint64_t time) const;
  void runTimers(int64_t now);
  void runConnectedTimers(int64_t now);
  // When the timer pass can next act (receive thread, after a pass).
  int64_t nextTimerDeadline(int64_t now);
  // Any thread that gave a timer an earlier due time than the receive
  // thread may be sleeping towards: wakes it. Nothing on the receive thread
  // itself, which works the deadline out again after every pass.
  void wakeReceiveBy(int64_t dueUs);
  bool onReceiveThread() const { return std::this_thread::get_id() == receiveThreadId_.load(); }
  void updateSnapshot();
  int64_t srttOrDefault();

  // send path (send.cpp)
  void sendRecords(const std::function<void(Writer&)>& write, uint8_t kind);
  // The datagram sendRecords would send, or null when the batch overflowed
  // or wrote nothing.
  OutDatagramPtr buildRecords(const std::function<void(Writer&)>& write, uint8_t kind) const;
  OutDatagramPtr newDatagram(uint8_t kind) const;
  // Control datagrams leave at once from the calling thread when none waits
  // in the control queue and the peer is known, else they are queued for the
  // send thread; no session lock may be held by the caller.
  void enqueueControl(OutDatagramPtr d);
  // Copies the peer under the peer lock; false while it is not yet known.
  bool knownPeer(Endpoint& peer);
  bool sealAndSend(OutDatagram& d, const Endpoint& target);
  // With a sequence number the caller took from nextSendSeq_.
  bool sealAndSend(OutDatagram& d, const Endpoint& target, uint64_t seq);
  // Writes the header and seals in place; the sealed length, 0 on failure.
  size_t seal(OutDatagram& d, uint64_t seq, int64_t now);
  // Seals `count` datagrams with consecutive sequence numbers and sends them
  // with as few system calls as the socket allows.
  void sealAndSendBatch(OutDatagram* datagrams, size_t count, const Endpoint& target);
  void sendTo(const Endpoint& target, const uint8_t* data, size_t len, int64_t now);
  // sendTo for each slot, one statistics update for all of them.
  void sendBatchTo(const Endpoint& target, SendSlot* slots, size_t count, int64_t now);
  void sendLoop();
  // Counts datagrams handed to the socket, and those it refused.
  void countSent(size_t datagrams, size_t bytes, size_t refused);

  // reliable channels (reliable.cpp)
  void flushReliable(int64_t now);
  void sendAcks();
  // One channel-2 fragment when one is due, whatever the bulk bucket holds:
  // sendFileFragments with a batch of one (tests hand fragments out by it).
  bool sendFileFragment(int64_t now, const Endpoint& peer, size_t& bytesOut);
  // Send thread: the due channel-2 fragments the batch admits (resends
  // first, then new ones within kBulkSendWindow), built in `out` (room for
  // kBulkBatchMax) and sent together; false when none was due.
  bool sendFileFragments(int64_t now, const Endpoint& peer, BulkBatch& batch, OutDatagram* out);
  int64_t nextBulkSendTime(int64_t now);
  int64_t bulkRto();  // reliable lock held
  void onFragmentRecord(const uint8_t* body, size_t len);
  void onAckRecord(const uint8_t* body, size_t len, int64_t now);
  void onSelectiveAckRecord(const uint8_t* body, size_t len, int64_t now);
  // Channel 2's acknowledgement: apply(int64_t& sample) runs it on the
  // sender under the reliable lock; when it moved the send window over
  // fragments held back, the send thread is woken; then the sample is taken.
  template <typename Apply>
  void onBulkAck(const Apply& apply);
  void onBulkSample(int64_t sample);
  void deliverMessage(uint8_t channel, const std::vector<uint8_t>& message);

  // Seams for the relay, path-MTU, rate-control and media work; each is a
  // narrow hook with a minimal body until that work lands (seams.cpp).
  bool onRelayAnswer(const uint8_t* data, size_t len, const Endpoint& source, int64_t now);
  const RelayState* findRelay(const Endpoint& address) const;
  int64_t relayDelay(size_t index) const;
  void probeRelays(int64_t now);
  void resetMtuProbing(int64_t now);
  void sendMtuProbe(uint64_t size, int64_t now);
  void sendFeedback(int64_t now);
  void stepMtuProbe(int64_t now);
  void onMtuRecord(uint8_t type, const uint8_t* body, size_t len, int64_t now, Answered& answered);
  void onShardRecord(const uint8_t* body, size_t len, int64_t now);
  void onFeedbackRecord(const uint8_t* body, size_t len, int64_t now);
  void onNackRecord(const uint8_t* body, size_t len, int64_t now);
  void noteReceivedSequence(uint64_t seq);
  void updateBulkRate(int64_t now);
  void runMediaTimers(int64_t now);

  // media frames (media.cpp)
  // False when the shard's record does not fit the current datagram size.
  bool queueShard(const Shard& shard, bool retransmission);
  // After a record walk: hands the frames its shards completed to onFrame,
  // or drops them when the walk ended early.
  void deliverWalkFrames(bool deliver);
  void runFrameAssembler(int64_t now);

  // configuration and callbacks
  SessionConfig config_;
  Callbacks callbacks_;
  // socket; the receive thread's wake-up, the deadline it sleeps towards
  // (kNoDeadline while it works one out) and its id
  UdpSocket socket_;
  WakeEvent receiveWake_;
  std::atomic<int64_t> receiveDeadlineUs_{0};
  std::atomic<std::thread::id> receiveThreadId_{};
  // Passes the receive loop has made: a loop that stops sleeping shows here.
  std::atomic<uint64_t> receivePasses_{0};
  // sealing (any thread, under its own lock); opening and the replay
  // window (receive thread only)
  AeadChannel sealer_;
  AeadChannel opener_;
  ReplayWindow replay_;
  uint64_t highestReceived_ = 0;  // the replay window's highest, receive thread only
  // state and stop flag
  std::atomic<SessionState> state_{SessionState::Idle};
  std::atomic<bool> stopFlag_{false};
  std::atomic<bool> closeSent_{false};
  // threads; joinMutex_ makes sure each is joined once, never by itself
  std::mutex joinMutex_;
  std::thread receiveThread_;
  std::thread sendThread_;
  // peer
  std::mutex peerMutex_;
  Endpoint peer_;
  bool peerKnown_ = false;
  // next send sequence number
  std::atomic<uint64_t> nextSendSeq_{1};
  // send queues
  std::mutex queueMutex_;
  std::condition_variable queueCv_;
  SendQueues queues_;
  // pacer, bulk bucket, bulk rate and counters (rate control sets them)
  TokenBucket pacer_;
  TokenBucket bulkBucket_;
  std::atomic<uint32_t> bulkRate_{2000000};
  std::atomic<uint32_t> bulkCap_{400000000};
  std::atomic<uint64_t> bulkQueued_{0};
  // Grows with every release of held-back channel-2 fragments (onBulkAck;
  // send-queue lock): the send thread compares it across a pass that found
  // nothing to send, so a release that came while it held no lock does not
  // wait for the next resend time.
  uint64_t bulkReleases_ = 0;
  std::atomic<uint64_t> bulkBytesTotal_{0};
  std::atomic<uint64_t> bulkBytesStep_{0};
  std::atomic<uint64_t> bulkFragmentsStep_{0};
  int64_t bulkMinSample_ = std::numeric_limits<int64_t>::max();  // receive thread
  int64_t bulkQueueDelayUs_ = 0;                                 // receive thread
  BulkRateStepper bulkStep_;                                     // receive thread
  // reliable channels; the estimators too, as the send thread reads them
  std::mutex reliableMutex_;
  ReliableSender senders_[kBulkChannel];  // channels 0 and 1
  MessageStore bulkStore_;                 // channel 2's messages (outlives bulkSender_)
  SliceSender bulkSender_{0, kBulkSendWindow};  // channel 2: messages kept whole
  ReliableReceiver receivers_[kReliableChannels];
  MessageReassembly reassembly_[kReliableChannels];  // receive thread only
  RttEstimator bulkRtt_;
  // datagram round trip and its copy for other threads
  RttEstimator datagramRtt_;
  std::atomic<int64_t> srttCopy_{100000};
  // timers (receive thread)
  int64_t startUs_ = 0;
  int64_t lastHelloUs_ = 0;
  int64_t lastPingUs_ = 0;
  int64_t lastReceiveUs_ = 0;
  int64_t lastFeedbackSentUs_ = 0;
  int64_t lastFeedbackReceivedUs_ = 0;
  uint32_t pingCounter_ = 0;
  // datagram size and path-MTU probing
  std::atomic<uint64_t> datagramSize_{1200};
  PathMtuProber mtu_;  // receive thread; datagramSize_ follows it
  // relays (receive thread)
  RelayManager relays_;
  bool viaRelay_ = false;
  std::string relayName_;
  int64_t relayRttUs_ = 0;
  // media
  std::mutex mediaMutex_;
  int64_t playoutDelayUs_ = 80000;
  RateController rateController_;
  std::atomic<uint32_t> videoRate_{5000000};
  double fecFloor_ = 0.1;
  double fecCeiling_ = 0.2;
  std::atomic<uint64_t> shardsResent_{0};
  int64_t playoutTargetUs_ = 80000;
  FrameHistory history_;           // host
  FrameAssembler assembler_;       // viewer
  NackWindow nackWindow_;          // host, receive thread
  int64_t lastKeyframeRequestUs_ = 0;       // viewer, receive thread
  std::vector<ReceivedFrame> walkFrames_;  // viewer, receive thread: one walk's frames
  // receiver statistics (viewer, receive thread)
  ReceiverStats receiverStats_;
  // statistics
  std::mutex statsMutex_;
  SessionStats stats_;
  // The address stats_.peerAddress was formatted from: formatting it for
  // every datagram would cost more than the rest of the statistics.
  Endpoint statsPeer_;
  bool statsPeerSet_ = false;
  // emulation
  std::mutex emulationMutex_;
  EmulatedLink emulation_;
};

}  // namespace kx::stream
