// The session's side of the reliable channels: splitting and queueing
// messages, placing fragments into datagrams, acknowledgements, and
// delivering reassembled messages.
#include <algorithm>
#include <memory>

#include "base/log.h"
#include "stream/session/clock.h"
#include "stream/session/record_walk.h"
#include "stream/reliable/records.h"
#include "stream/session/session.h"
#include "stream/codec/wire.h"

namespace kx::stream {

namespace {

// Fragments larger than this take a datagram of their own.
constexpr size_t kPackedFragmentMax = 256;
constexpr int64_t kBulkIdleRecheckUs = 5000;
constexpr int64_t kBulkMinRecheckUs = 200;
constexpr uint8_t kKeyframeRequestMessage = 20;

void PutFragmentRecord(Writer& w, uint8_t channel, uint32_t seq,
                       const std::vector<uint8_t>& bytes) {
  WriteFragmentRecord(w, channel, seq, bytes.data(), bytes.size());
}

}  // namespace

bool Session::send(uint8_t channel, const uint8_t* data, size_t len) {
  if (len == 0 || len > kMaxMessageBytes || channel >= kReliableChannels) return false;
  SessionState state = state_.load();
  if (state == SessionState::Idle || state == SessionState::Closed) return false;
  bool bulkWasIdle = false;
  if (channel == kBulkChannel) {
    // One copy of the message, its fragments cut from it as they are sent:
    // no heap block per fragment.
    std::shared_ptr<const uint8_t> message = bulkStore_.copy(data, len);
    if (!message) {
      // No slab to be had: a heap copy of its own.
      auto copy = std::make_shared<const std::vector<uint8_t>>(data, data + len);
      message = std::shared_ptr<const uint8_t>(copy, copy->data());
    }
    std::lock_guard<std::mutex> lock(reliableMutex_);
    bulkWasIdle = bulkSender_.queued() == 0;
    ForEachFragment(len, [&](size_t at, size_t n, uint8_t flag) {
      MessageSlice slice;
      slice.message = message;
      slice.offset = static_cast<uint32_t>(at);
      slice.length = static_cast<uint32_t>(n);
      slice.flag = flag;
      bulkSender_.enqueue(std::move(slice));
    });
    bulkQueued_ = bulkSender_.queued();
  } else {
    std::vector<std::vector<uint8_t>> fragments = SplitMessage(data, len);
    std::lock_guard<std::mutex> lock(reliableMutex_);
    for (std::vector<uint8_t>& fragment : fragments) senders_[channel].enqueue(std::move(fragment));
  }
  if (channel == kBulkChannel) {
    {
      std::lock_guard<std::mutex> lock(queueMutex_);
      queueCv_.notify_one();
    }
    // From idle the rate steps start again on their 100 ms grid.
    if (bulkWasIdle) wakeReceiveBy(NowUs());
  } else if (state_.load() == SessionState::Connected) {
    flushReliable(NowUs());
  }
  return true;
}

void Session::flushReliable(int64_t now) {
  // Packed datagrams are queued (or sent) once the reliable lock is
  // released, in the order they were closed.
  std::vector<OutDatagramPtr> packed;
  std::unique_lock<std::mutex> lock(reliableMutex_);
  int64_t rto = datagramRtt_.rto();
  for (uint8_t channel = 0; channel < kBulkChannel; ++channel) {
    OutDatagramPtr packing;
    auto closePacking = [&] {
      if (!packing) return;
      packing->enqueuedUs = now;
      packed.push_back(std::move(packing));
    };
    senders_[channel].flush(now, rto, [&](uint32_t seq, const std::vector<uint8_t>& bytes) {
      if (bytes.size() > kPackedFragmentMax) {
        OutDatagramPtr d = newDatagram(kDataKind);
        Writer w(d->records(), kFragmentRecordSpace);
        PutFragmentRecord(w, channel, seq, bytes);
        d->recordLength = w.length();
        d->enqueuedUs = now;
        std::lock_guard<std::mutex> queue(queueMutex_);
        // A full fragment queue ends this channel's flush; the fragment
        // stays due and leaves when the queue drains.
        if (!queues_.pushFragment(d)) return false;
        queueCv_.notify_one();
        return true;
      }
      size_t need = FragmentRecordSize(bytes.size());
      if (packing && kFragmentRecordSpace - packing->recordLength < need) closePacking();
      if (!packing) packing = newDatagram(kDataKind);
      Writer w(packing->records() + packing->recordLength,
               kFragmentRecordSpace - packing->recordLength);
      PutFragmentRecord(w, channel, seq, bytes);
      packing->recordLength += w.length();
      return true;
    });
    closePacking();
  }
  // The send thread was woken for each datagram queued; with nothing queued
  // it has nothing to do. A caller other than the receive thread may have
  // handed out fragments whose resends the receive thread must time.
  int64_t due = onReceiveThread() ? kNoDeadline
                                  : std::min(senders_[0].nextDue(rto), senders_[1].nextDue(rto));
  lock.unlock();
  for (OutDatagramPtr& d : packed) enqueueControl(std::move(d));
  if (due != kNoDeadline) wakeReceiveBy(due);
}

void Session::sendAcks() {
  OutDatagramPtr d;
  {
    std::lock_guard<std::mutex> lock(reliableMutex_);
    bool owed = false;
    for (const ReliableReceiver& r : receivers_) owed = owed || r.ackOwed();
    if (!owed) return;
    d = buildRecords([&](Writer& w) { WriteOwedAcks(w, receivers_); }, kDataKind);
  }
  if (d) enqueueControl(std::move(d));
}

int64_t Session::bulkRto() {
  return std::max(bulkRtt_.hasSample() ? bulkRtt_.rto() : 0, datagramRtt_.rto());
}

bool Session::sendFileFragment(int64_t now, const Endpoint& peer, size_t& bytesOut) {
  BulkBatch one(TokenBucket(), now, 1);  // a bucket of rate 0 holds nothing back
  OutDatagram d;
  bool sent = sendFileFragments(now, peer, one, &d);
  bytesOut = one.bytes();
  return sent;
}

bool Session::sendFileFragments(int64_t now, const Endpoint& peer, BulkBatch& batch,
                                OutDatagram* out) {
  size_t n = 0;
  {
    std::lock_guard<std::mutex> lock(reliableMutex_);
    bulkSender_.flush(now, bulkRto(), [&](uint32_t seq, const MessageSlice& slice) {
      if (!batch.admit(FragmentRecordSize(slice.size()) + kRecordOverhead)) return false;
      OutDatagram& d = out[n++];
      d.kind = kDataKind;
      d.stamp = false;
      Writer w(d.records(), kFragmentRecordSpace);
      WriteFragmentRecord(w, kBulkChannel, seq, slice.flag, slice.data(), slice.length);
      d.recordLength = w.length();
      d.enqueuedUs = now;
      return true;
    });
    bulkQueued_ = bulkSender_.queued();
  }
  if (n == 0) return false;
  sealAndSendBatch(out, n, peer);
  bulkBytesTotal_ += batch.bytes();
  bulkBytesStep_ += batch.bytes();
  bulkFragmentsStep_ += n;
  return true;
}

int64_t Session::nextBulkSendTime(int64_t now) {
  int64_t due;
  {
    std::lock_guard<std::mutex> lock(reliableMutex_);
    due = bulkSender_.nextDue(bulkRto());
  }
  if (due == std::numeric_limits<int64_t>::max()) return now + kBulkIdleRecheckUs;
  return std::max(due, now + kBulkMinRecheckUs);
}

uint64_t Session::bulkBytesPending() {
  std::lock_guard<std::mutex> lock(reliableMutex_);
  return bulkSender_.pendingBytes();
}

void Session::onFragmentRecord(const uint8_t* body, size_t len) {
  FragmentBody record;
  if (!ReadFragmentBody(body, len, record)) return;
  uint8_t channel = record.channel;
  // Released fragments go straight into the reassembly (receive thread
  // only), so none is copied on its way; what that completes is logged or
  // delivered, in order, once the lock is released.
  struct Completed {
    bool oversized = false;
    std::vector<uint8_t> message;
  };
  std::vector<Completed> completed;
  {
    std::lock_guard<std::mutex> lock(reliableMutex_);
    receivers_[channel].onFragment(
        record.seq, record.fragment, record.length, [&](const uint8_t* data, size_t size) {
          Completed c;
          switch (reassembly_[channel].add(data, size, c.message)) {
            case MessageReassembly::Result::kOversized:
              c.oversized = true;
              completed.push_back(std::move(c));
              break;
            case MessageReassembly::Result::kMessage:
              completed.push_back(std::move(c));
              break;
            case MessageReassembly::Result::kNone:
              break;
          }
        });
  }
  // Delivery runs without any session lock, so a callback may send.
  for (const Completed& c : completed) {
    if (c.oversized) {
      Log(LogLevel::Warn, "stream session %08X: oversized message on channel %u dropped",
          config_.connId, static_cast<unsigned>(channel));
    } else {
      deliverMessage(channel, c.message);
    }
  }
}

void Session::deliverMessage(uint8_t channel, const std::vector<uint8_t>& message) {
  if (config_.role == Role::Host && channel == 0 && message[0] == kKeyframeRequestMessage &&
      callbacks_.onKeyframeRequest) {
    callbacks_.onKeyframeRequest();
  }
  if (callbacks_.onMessage) callbacks_.onMessage(channel, message.data(), message.size());
}

void Session::onAckRecord(const uint8_t* body, size_t len, int64_t now) {
  AckBody ack;
  if (!ReadAckBody(body, len, ack)) return;
  if (ack.channel == kBulkChannel) {
    onBulkAck([&](int64_t& sample) { bulkSender_.onAckBulk(ack.base, ack.bits, now, sample); });
    return;
  }
  std::lock_guard<std::mutex> lock(reliableMutex_);
  senders_[ack.channel].onAck(ack.base, ack.bits);
}

void Session::onSelectiveAckRecord(const uint8_t* body, size_t len, int64_t now) {
  SelectiveAckBody ack;
  if (!ReadSelectiveAckBody(body, len, ack)) return;
  if (ack.channel == kBulkChannel) {
    onBulkAck([&](int64_t& sample) {
      bulkSender_.onSelectiveAck(ack.base, ack.bitmap, ack.bitCount, now, sample);
    });
    return;
  }
  int64_t ignored = -1;  // channels 0 and 1 take no round-trip sample
  std::lock_guard<std::mutex> lock(reliableMutex_);
  senders_[ack.channel].onSelectiveAck(ack.base, ack.bitmap, ack.bitCount, 0, ignored);
}

template <typename Apply>
void Session::onBulkAck(const Apply& apply) {
  int64_t sample = -1;
  bool released = false;
  {
    std::lock_guard<std::mutex> lock(reliableMutex_);
    const bool heldBack = bulkSender_.newHeldBack();
    apply(sample);
    bulkQueued_ = bulkSender_.queued();
    released = heldBack && !bulkSender_.newHeldBack();
  }
  if (released) {
    // The send thread may send again before the sent fragments' resend
    // times; the count tells it so should it be between its look and its
    // wait.
    std::lock_guard<std::mutex> lock(queueMutex_);
    ++bulkReleases_;
    queueCv_.notify_one();
  }
  onBulkSample(sample);
}

void Session::onBulkSample(int64_t sample) {
  if (sample < 0) return;
  {
    std::lock_guard<std::mutex> lock(reliableMutex_);
    bulkRtt_.addSample(sample);
  }
  bulkMinSample_ = std::min(bulkMinSample_, sample);
}

}  // namespace kx::stream
