// Length-prefixed AES-256-GCM records over a TCP byte stream: the layer every
// link-protocol byte travels in after the handshake.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/byte_buffer.h"
#include "cloud/link/handshake.h"
#include "stream/record/aead_channel.h"
#include "stream/record/replay_window.h"

namespace kx::cloud {

// A record's plaintext is at most this long; on the wire it is preceded by a
// 16-bit length L = plaintext + 29, so 29 <= L <= 16413.
inline constexpr size_t kMaxRecordPlaintext = 16384;
inline constexpr size_t kRecordLengthSize = 2;
inline constexpr uint8_t kLinkRecordKind = 2;

// The output buffers a record can be sealed into. OutBytes grows without
// zero-filling, so a record is written into it exactly once.
template <class Buffer>
concept RecordOutput =
    std::same_as<Buffer, std::vector<uint8_t>> || std::same_as<Buffer, kx::OutBytes>;

// No lock of its own: the owner serialises every call (the hub holds its
// mutex); the AeadChannel mutexes nest inside. Not copyable.
class RecordChannel {
 public:
  // Called once per authenticated record, in order, with its plaintext. The
  // bytes live in a buffer the channel owns and are valid only during the
  // call; the callback must not feed or destroy this channel.
  using RecordCallback = std::function<void(const uint8_t* plaintext, size_t length)>;

  RecordChannel() = default;
  ~RecordChannel();
  RecordChannel(const RecordChannel&) = delete;
  RecordChannel& operator=(const RecordChannel&) = delete;

  // Keys the channel from a completed handshake: the hub side seals with
  // hostToViewer and opens with viewerToHost, the client side the reverse.
  // Returns false with "AES-256-GCM initialisation failed" (the channel is
  // then not ready).
  bool init(const HandshakeResult& handshake, bool hubSide, std::string& error);

  bool ready() const { return ready_; }

  // Appends one sealed record of `length` (<= 16384) bytes to `out`,
  // encrypting straight from `data` into place. Returns false, appending
  // nothing, when not ready, too long, or sealing fails. `data` must not
  // point into `out`.
  template <RecordOutput Buffer>
  bool send(const uint8_t* data, size_t length, Buffer& out);

  // Appends `data` as records of at most 16384 bytes each, in order; empty
  // data still makes one empty record. Returns false when not ready or a
  // record fails; the records appended before the failure stay in `out`.
  template <RecordOutput Buffer>
  bool sendAll(const uint8_t* data, size_t length, Buffer& out);

  // Appends one record whose plaintext is `head` followed by `body` (a frame
  // header and its payload, say) without joining them first. Fails as send
  // does, also when headLength + bodyLength > 16384. Neither piece may point
  // into `out`.
  template <RecordOutput Buffer>
  bool sendJoined(const uint8_t* head, size_t headLength, const uint8_t* body, size_t bodyLength,
                  Buffer& out);

  // Takes received bytes and calls `onRecord` for every record they
  // complete; a partial record stays buffered for the next call. Complete
  // records are opened where they lie in `data`. Returns false with "channel
  // not initialised", "malformed record length", "record header rejected" or
  // "record failed authentication" (the records before the bad one were
  // delivered); the connection must then be closed.
  bool feed(const uint8_t* data, size_t length, const RecordCallback& onRecord,
            std::string& error);

 private:
  template <class Buffer>
  bool sealInto(const uint8_t* head, size_t headLength, const uint8_t* body, size_t bodyLength,
                Buffer& out);
  bool openRecord(const uint8_t* packet, size_t recordLength, const RecordCallback& onRecord,
                  std::string& error);
  uint8_t* plaintextRoom(size_t length);

  bool ready_ = false;
  uint32_t connectionId_ = 0;
  kx::stream::AeadChannel sealChannel_;
  kx::stream::AeadChannel openChannel_;
  uint64_t nextSendSequence_ = 0;
  kx::stream::ReplayWindow replayWindow_;
  std::vector<uint8_t> input_;  // at most one partial record between feeds
  // Opened plaintexts land here, so received bytes need not be copied to be
  // decrypted. Grown on demand up to one record: an idle link keeps a small
  // one. Wiped after every record, since control records carry secrets.
  std::unique_ptr<uint8_t[]> plaintext_;
  size_t plaintextCapacity_ = 0;
};

extern template bool RecordChannel::send(const uint8_t*, size_t, std::vector<uint8_t>&);
extern template bool RecordChannel::send(const uint8_t*, size_t, kx::OutBytes&);
extern template bool RecordChannel::sendAll(const uint8_t*, size_t, std::vector<uint8_t>&);
extern template bool RecordChannel::sendAll(const uint8_t*, size_t, kx::OutBytes&);
extern template bool RecordChannel::sendJoined(const uint8_t*, size_t, const uint8_t*, size_t,
                                               std::vector<uint8_t>&);
extern template bool RecordChannel::sendJoined(const uint8_t*, size_t, const uint8_t*, size_t,
                                               kx::OutBytes&);

}  // namespace kx::cloud
