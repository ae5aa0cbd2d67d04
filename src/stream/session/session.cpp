// Session life cycle: start, stop, states, setters, statistics and the
// receive thread.
#include "stream/session/session.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "stream/session/clock.h"
#include "stream/session/pacer.h"
#include "stream/session/record_walk.h"
#include "stream/session/thread_priority.h"
#include "stream/codec/wire.h"

namespace kx::stream {

namespace {

constexpr uint32_t kStartVideoMin = 1000000;
constexpr uint32_t kStartVideoMax = 20000000;
constexpr uint32_t kStartVideoRate = 5000000;
constexpr double kMaxLossTolerance = 0.1;
constexpr size_t kReceiveBufferSize = kDatagramBufferSize;
constexpr int kMaxDatagramsPerPass = 256;
constexpr int kReceiveBatch = 32;
constexpr int kCloseCopies = 3;
constexpr const char* kThreadTaskName = "Games";

}  // namespace

const char* SessionStateWord(SessionState state) {
  switch (state) {
    case SessionState::Idle: return "idle";
    case SessionState::Connecting: return "connecting";
    case SessionState::Connected: return "connected";
    case SessionState::Closed: return "closed";
  }
  return "unknown";
}

Session::Session() = default;

Session::~Session() {
  stop(0);
  joinThreads();
}

bool Session::start(const SessionConfig& config, Callbacks callbacks, std::string& error) {
  if (state_.load() != SessionState::Idle) {
    error = "session already started";
    return false;
  }
  // Equal direction keys (the all-zero defaults among them) would let a
  // datagram be reflected back to its sender and accepted.
  if (config.hostToViewer == config.viewerToHost) {
    error = "session keys must differ by direction";
    return false;
  }
  config_ = config;
  callbacks_ = std::move(callbacks);
  bool host = config_.role == Role::Host;
  const auto& sealKey = host ? config_.hostToViewer : config_.viewerToHost;
  const auto& openKey = host ? config_.viewerToHost : config_.hostToViewer;
  if (!sealer_.init(sealKey.data(), error) || !opener_.init(openKey.data(), error)) return false;
  if (!socket_.open(config_.localPort, error)) return false;
  socket_.setDontFragment(config_.probeMtu);

  int64_t now = NowUs();
  datagramSize_ = kMinDatagramSize;
  // With direct candidates the relays wait relayDelayMs (64-bit product).
  relays_.reset(config_.connId, static_cast<uint8_t>(config_.role),
                config_.candidates.empty() ? 0 : int64_t{config_.relayDelayMs} * 1000);
  for (const RelaySpec& relay : config_.relays) relays_.add(relay.address, relay.token, relay.name);
  mtu_.reset(config_.connId);
  resetMtuProbing(now);
  viaRelay_ = false;
  relayName_.clear();
  {
    std::lock_guard<std::mutex> media(mediaMutex_);
    rateController_.setRange(kStartVideoMin, kStartVideoMax, kStartVideoRate);
    rateController_.lossTolerance = std::min(kMaxLossTolerance, fecCeiling_ / 2);
    videoRate_ = rateController_.rate;
  }
  uint32_t cap = BulkCapFor(config_.fileRateLimit);
  bulkCap_ = cap;
  bulkRate_ = std::min(cap, kBulkStartRate);
  {
    std::lock_guard<std::mutex> queue(queueMutex_);
    // Burst 64000 and 16000 bytes at these start rates.
    BucketSetting pacer = PacerSetting(videoRate_.load());
    pacer_.setRate(pacer.bitsPerSecond, pacer.burstBytes);
    BucketSetting bulk = BulkBucketSetting(bulkRate_.load());
    bulkBucket_.setRate(bulk.bitsPerSecond, bulk.burstBytes);
  }
  bulkQueued_ = 0;
  bulkBytesTotal_ = 0;
  bulkBytesStep_ = 0;
  bulkFragmentsStep_ = 0;
  bulkMinSample_ = kNoBulkSample;
  bulkStep_.reset();
  bulkQueueDelayUs_ = 0;
  {
    std::lock_guard<std::mutex> reliable(reliableMutex_);
    bulkRtt_ = RttEstimator();
  }
  startUs_ = now;
  lastReceiveUs_ = now;
  state_ = SessionState::Connecting;
  stopFlag_ = false;
  std::lock_guard<std::mutex> join(joinMutex_);
  receiveThread_ = std::thread([this] { receiveLoop(); });
  sendThread_ = std::thread([this] { sendLoop(); });
  return true;
}

void Session::stop(uint8_t reason) {
  SessionState state = state_.load();
  if ((state == SessionState::Connecting || state == SessionState::Connected) &&
      !closeSent_.exchange(true)) {
    Endpoint peer;
    bool known = false;
    {
      std::lock_guard<std::mutex> lock(peerMutex_);
      peer = peer_;
      known = peerKnown_;
    }
    if (known) {
      // Numbers taken at once, so the send thread cannot slip a datagram
      // in between and the copies stay consecutive.
      uint64_t first = nextSendSeq_.fetch_add(kCloseCopies);
      for (int i = 0; i < kCloseCopies; ++i) {
        OutDatagram d;
        Writer writer(d.records(), kMinDatagramSize - kRecordOverhead);
        writer.putU8(kRecordClose);
        writer.putLeb128(1);
        writer.putU8(reason);
        d.recordLength = writer.length();
        sealAndSend(d, peer, first + i);
      }
    }
    setState(SessionState::Closed, "closed locally");
  }
  stopFlag_ = true;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queueCv_.notify_all();
  }
  // The eventfd wakes the receive thread; the socket's own wake-up stands
  // in where no eventfd could be made.
  socket_.wake();
  receiveWake_.post();
  joinThreads();
}

void Session::joinThreads() {
  // Each thread is taken out under the lock by exactly one caller and joined
  // outside it, so a callback that calls stop on the receive thread while
  // another thread is joining it cannot deadlock.
  std::thread toJoin[2];
  {
    std::lock_guard<std::mutex> lock(joinMutex_);
    std::thread* threads[2] = {&receiveThread_, &sendThread_};
    for (int i = 0; i < 2; ++i) {
      if (threads[i]->joinable() && threads[i]->get_id() != std::this_thread::get_id()) {
        toJoin[i] = std::move(*threads[i]);
      }
    }
  }
  for (std::thread& t : toJoin) {
    if (t.joinable()) t.join();
  }
}

void Session::setState(SessionState state, const std::string& reason) {
  // Closed is final: no later change may leave it, also when two threads
  // race to change the state.
  SessionState old = state_.load();
  do {
    if (old == state || old == SessionState::Closed) return;
  } while (!state_.compare_exchange_weak(old, state));
  Log(LogLevel::Info, "stream session %08X: %s -> %s (%s)", config_.connId, SessionStateWord(old),
      SessionStateWord(state), reason.c_str());
  if (callbacks_.onState) callbacks_.onState(static_cast<int>(state), reason);
}

void Session::closeFromInside(const std::string& reason) {
  setState(SessionState::Closed, reason);
  stopFlag_ = true;
  std::lock_guard<std::mutex> lock(queueMutex_);
  queueCv_.notify_all();
}

void Session::receiveLoop() {
  RaiseThreadPriority(kThreadTaskName);
  receiveThreadId_ = std::this_thread::get_id();
  // Datagrams are read kReceiveBatch at a time, one system call each.
  std::vector<uint8_t> storage(kReceiveBatch * kReceiveBufferSize);
  ReceiveSlot slots[kReceiveBatch];
  for (int i = 0; i < kReceiveBatch; ++i) {
    slots[i].buffer = storage.data() + i * kReceiveBufferSize;
    slots[i].capacity = kReceiveBufferSize;
  }
  int64_t deadline = 0;  // the first pass runs the timers at once
  bool drained = false;   // the last read found the socket empty
  while (!stopFlag_.load()) {
    receivePasses_.fetch_add(1, std::memory_order_relaxed);
    int got = drained ? 0 : socket_.recvBatch(slots, kReceiveBatch);
    if (got == 0) {
      // Nothing queued: sleep until the timers are due, a datagram arrives,
      // or another thread (stop among them) posts a wake-up. Each read is
      // a system call, so the socket is read only when it says it holds one.
      int ready = socket_.waitReadable(deadline - NowUs(), receiveWake_.fd());
      if ((ready & kWokenByEvent) != 0) receiveWake_.drain();
      if (ready < 0) {
        got = -1;
      } else if ((ready & kReadable) != 0) {
        got = socket_.recvBatch(slots, kReceiveBatch);
      }
    }
    drained = got >= 0 && got < kReceiveBatch;
    int handled = 0;
    while (got > 0) {
      int i = 0;
      for (; i < got && !stopFlag_.load(); ++i) {
        onDatagram(slots[i].buffer, slots[i].length, slots[i].source, NowUs());
      }
      handled += i;
      // A short batch emptied the socket.
      if (got < kReceiveBatch || handled >= kMaxDatagramsPerPass || stopFlag_.load()) break;
      got = socket_.recvBatch(slots, std::min(kReceiveBatch, kMaxDatagramsPerPass - handled));
      drained = got >= 0 && got < std::min(kReceiveBatch, kMaxDatagramsPerPass - handled);
    }
    // More may have come while these were handled: under a stream of
    // datagrams a read finds them at once, sparing the poll before it.
    if (handled > 0) drained = false;
    if (got < 0 && !stopFlag_.load()) {
      // Only this thread ends; the send thread idles until stop.
      setState(SessionState::Closed, "socket error");
      break;
    }
    sendAcks();
    runTimers(NowUs());
    if (state_.load() == SessionState::Closed) break;
    // While the deadline is worked out other threads see none, so one that
    // adds timed work meanwhile wakes this thread rather than trusting a
    // deadline that may not have seen it.
    receiveDeadlineUs_ = kNoDeadline;
    deadline = nextTimerDeadline(NowUs());
    receiveDeadlineUs_ = deadline;
  }
  RestoreThreadPriority();
}

void Session::wakeReceiveBy(int64_t dueUs) {
  if (onReceiveThread()) return;
  if (dueUs < receiveDeadlineUs_.load()) receiveWake_.post();
}

void Session::setFileRateLimit(uint32_t bitsPerSecond) {
  uint32_t r = BulkCapFor(bitsPerSecond);
  bulkCap_ = r;
  // A higher cap only lets later rate steps rise further.
  if (r < bulkRate_.load()) {
    bulkRate_ = r;
    std::lock_guard<std::mutex> lock(queueMutex_);
    BucketSetting bulk = BulkBucketSetting(r);
    bulkBucket_.setRate(bulk.bitsPerSecond, bulk.burstBytes);
  }
  // The next rate step may have work again (a cap that lifts the floor).
  wakeReceiveBy(NowUs());
}

void Session::setBitrateRange(uint32_t min, uint32_t max, uint32_t start) {
  std::lock_guard<std::mutex> lock(mediaMutex_);
  rateController_.setRange(min, max, start == 0 ? rateController_.rate : start);
  videoRate_ = rateController_.rate;
}

void Session::setFecRange(double floor, double ceiling) {
  std::lock_guard<std::mutex> lock(mediaMutex_);
  fecFloor_ = floor;
  fecCeiling_ = std::max(ceiling, floor);
  rateController_.lossTolerance = std::min(kMaxLossTolerance, fecCeiling_ / 2);
}

void Session::setPlayoutDelay(int64_t us) {
  std::lock_guard<std::mutex> lock(mediaMutex_);
  playoutDelayUs_ = us;
  playoutTargetUs_ = us;
  // At once, not at the next timer pass: frames waiting now are judged by it.
  assembler_.setPlayoutTargetUs(us);
}

SessionStats Session::stats() {
  SessionStats copy;
  {
    std::lock_guard<std::mutex> lock(statsMutex_);
    copy = stats_;
  }
  copy.datagramSize = datagramSize_.load();
  copy.bulkRate = bulkRate_.load();
  copy.bulkBytesSent = bulkBytesTotal_.load();
  copy.shardsResent = shardsResent_.load();
  return copy;
}

}  // namespace kx::stream
