// The send path: building and queueing datagrams, sealing, the send thread
// with its strict priority, and the last step every datagram takes, which
// counts it and applies the network emulation.
#include <algorithm>

#include "stream/session/clock.h"
#include "stream/session/record_walk.h"
#include "stream/session/session.h"
#include "stream/session/thread_priority.h"
#include "stream/codec/wire.h"

namespace kx::stream {

namespace {

constexpr int64_t kMinWaitUs = 200;
// A bucket at a tiny rate may ask for a wait beyond what the clock can add;
// the loop looks again after this long instead.
constexpr int64_t kMaxTimedWaitUs = 1000000;
constexpr size_t kUnreliableHeadSize = 13;
constexpr const char* kThreadTaskName = "Games";

}  // namespace

OutDatagramPtr Session::newDatagram(uint8_t kind) const {
  auto d = std::make_unique<OutDatagram>();
  d->kind = kind;
  return d;
}

bool Session::knownPeer(Endpoint& peer) {
  std::lock_guard<std::mutex> lock(peerMutex_);
  peer = peer_;
  return peerKnown_;
}

void Session::enqueueControl(OutDatagramPtr d) {
  Endpoint peer;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    // Control goes first of all queues, so with none of it waiting this
    // datagram would be the send thread's next: it leaves from here and
    // spares the hand-over. Queued ones are never overtaken.
    if (queues_.controlSize() != 0 || !knownPeer(peer)) {
      queues_.pushControl(std::move(d));
      queueCv_.notify_one();
      return;
    }
  }
  sealAndSend(*d, peer);
}

OutDatagramPtr Session::buildRecords(const std::function<void(Writer&)>& write,
                                     uint8_t kind) const {
  OutDatagramPtr d = newDatagram(kind);
  Writer w(d->records(), datagramSize_.load() - kRecordOverhead);
  write(w);
  // A batch that overflowed is never sent, not even in part.
  if (w.overflowed() || w.length() == 0) return nullptr;
  d->recordLength = w.length();
  d->enqueuedUs = NowUs();
  return d;
}

void Session::sendRecords(const std::function<void(Writer&)>& write, uint8_t kind) {
  OutDatagramPtr d = buildRecords(write, kind);
  if (d) enqueueControl(std::move(d));
}

bool Session::sealAndSend(OutDatagram& d, const Endpoint& target) {
  return sealAndSend(d, target, nextSendSeq_.fetch_add(1));
}

bool Session::sealAndSend(OutDatagram& d, const Endpoint& target, uint64_t seq) {
  int64_t now = NowUs();
  size_t sealed = seal(d, seq, now);
  if (sealed == 0) return false;  // the sequence number stays used up
  sendTo(target, d.buffer.data(), sealed, now);
  return true;
}

size_t Session::seal(OutDatagram& d, uint64_t seq, int64_t now) {
  RecordHeader header;
  header.kind = d.kind;
  header.connectionId = config_.connId;
  header.sequence = seq;
  WriteRecordHeader(d.buffer.data(), header);
  if (d.stamp) {
    uint32_t stamp = static_cast<uint32_t>(now);
    uint8_t* at = d.records() + d.stampOffset;
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(stamp >> (8 * i));
  }
  return sealer_.seal(d.buffer.data(), d.recordLength, d.buffer.size());
}

void Session::sealAndSendBatch(OutDatagram* datagrams, size_t count, const Endpoint& target) {
  SendSlot slots[kBulkBatchMax];
  uint64_t seq = nextSendSeq_.fetch_add(count);
  int64_t now = NowUs();
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t sealed = seal(datagrams[i], seq + i, now);
    if (sealed == 0) continue;  // its sequence number stays used up
    slots[n].data = datagrams[i].buffer.data();
    slots[n].length = sealed;
    ++n;
  }
  sendBatchTo(target, slots, n, now);
}

void Session::countSent(size_t datagrams, size_t bytes, size_t refused) {
  std::lock_guard<std::mutex> lock(statsMutex_);
  stats_.datagramsSent += datagrams;
  stats_.bytesSent += bytes;
  stats_.sendErrors += refused;
}

void Session::sendBatchTo(const Endpoint& target, SendSlot* slots, size_t count, int64_t now) {
  if (count == 0) return;
  {
    std::unique_lock<std::mutex> emulation(emulationMutex_);
    if (emulation_.active()) {
      // Each datagram takes its own way through the emulated link.
      emulation.unlock();
      for (size_t i = 0; i < count; ++i) sendTo(target, slots[i].data, slots[i].length, now);
      return;
    }
  }
  int sent = socket_.sendBatch(target, slots, static_cast<int>(count));
  size_t bytes = 0;
  for (size_t i = 0; i < count; ++i) bytes += slots[i].length;
  countSent(count, bytes, count - static_cast<size_t>(sent));
}

void Session::sendTo(const Endpoint& target, const uint8_t* data, size_t len, int64_t now) {
  std::unique_lock<std::mutex> emulation(emulationMutex_);
  if (!emulation_.active()) {
    emulation.unlock();
    countSent(1, len, socket_.sendTo(target, data, len) ? 0 : 1);
    return;
  }
  // Emulated: a datagram that is then dropped or delayed still counts as sent.
  EmulatedLink::Verdict verdict = emulation_.admit(target, data, len, now);
  countSent(1, len, 0);
  if (verdict == EmulatedLink::Verdict::SendNow && !socket_.sendTo(target, data, len)) {
    countSent(0, 0, 1);
  }
  emulation.unlock();
  if (verdict == EmulatedLink::Verdict::Delayed) {
    // Under the queue lock, so the send thread cannot miss the wake-up
    // between its look at the emulation queue and its wait.
    std::lock_guard<std::mutex> queue(queueMutex_);
    queueCv_.notify_all();
  }
}

void Session::sendUnreliable(uint32_t a, uint64_t b, uint8_t kind, const uint8_t* data,
                             size_t len) {
  if (state_.load() != SessionState::Connected) return;
  OutDatagramPtr d = newDatagram(kDataKind);
  Writer w(d->records(), datagramSize_.load() - kRecordOverhead);
  w.putU8(kRecordUnreliable);
  w.putLeb128(len + kUnreliableHeadSize);
  w.putU32(a);
  w.putU64(b);
  w.putU8(kind);
  w.putBytes(data, len);
  if (w.overflowed()) return;  // too large for one datagram: dropped unreported
  d->recordLength = w.length();
  d->enqueuedUs = NowUs();
  Endpoint peer;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    // With nothing of higher or equal priority waiting it would leave next:
    // it leaves from here.
    if (queues_.controlSize() != 0 || queues_.unreliableSize() != 0 || !knownPeer(peer)) {
      queues_.pushUnreliable(std::move(d));
      queueCv_.notify_one();
      return;
    }
  }
  sealAndSend(*d, peer);
}

void Session::setNetworkEmulation(const NetworkEmulation& emulation) {
  std::lock_guard<std::mutex> lock(emulationMutex_);
  emulation_.configure(emulation);
}

void Session::sendLoop() {
  RaiseThreadPriority(kThreadTaskName);
  // Channel-2 datagrams are built here, batch after batch.
  std::vector<OutDatagram> bulkBatch(kBulkBatchMax);
  std::unique_lock<std::mutex> lock(queueMutex_);
  while (!stopFlag_.load()) {
    int64_t now = NowUs();
    {
      std::lock_guard<std::mutex> emulation(emulationMutex_);
      EmulatedLink::Delayed due;
      while (emulation_.popDue(now, due)) {
        socket_.sendTo(due.target, due.bytes.data(), due.bytes.size());
      }
    }
    Endpoint peer;
    const bool known = knownPeer(peer);
    int64_t wait = kIdleWaitUs;
    if (known) {
      OutDatagramPtr d = queues_.next(pacer_, now, wait);
      if (d) {
        lock.unlock();
        sealAndSend(*d, peer);
        d.reset();
        lock.lock();
        continue;
      }
      if (bulkQueued_.load() != 0) {
        int64_t w = bulkBucket_.waitFor(kBulkStepBytes, now);
        if (w < 1) {
          // What the bucket lets out now leaves in one batch.
          BulkBatch batch(bulkBucket_, now, kBulkBatchMax);
          const uint64_t releases = bulkReleases_;
          lock.unlock();
          bool sent = sendFileFragments(now, peer, batch, bulkBatch.data());
          int64_t next = sent ? 0 : nextBulkSendTime(now);
          lock.lock();
          if (sent) {
            bulkBucket_.consume(batch.bytes(), now);
            continue;
          }
          // The window moved while this pass held no lock: its wake-up came
          // before the wait below and would be lost.
          if (bulkReleases_ != releases) continue;
          if (next > now) wait = std::min(wait, next - now);
        } else {
          wait = std::min(wait, BulkWaitUs(bulkBucket_, now));
        }
      }
    }
    {
      std::lock_guard<std::mutex> emulation(emulationMutex_);
      if (emulation_.hasDelayed()) wait = std::min(wait, emulation_.firstDueUs() - now);
    }
    if (stopFlag_.load()) break;
    if (wait == kIdleWaitUs) {
      // Nothing timed: whatever gives this thread work notifies it.
      queueCv_.wait(lock);
    } else {
      wait = std::clamp(wait, kMinWaitUs, kMaxTimedWaitUs);
      queueCv_.wait_for(lock, std::chrono::microseconds(wait));
    }
  }
  lock.unlock();
  RestoreThreadPriority();
}

}  // namespace kx::stream
