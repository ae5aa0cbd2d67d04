// Length-prefixed AES-256-GCM records over a TCP byte stream: the layer every
// link-protocol byte travels in after the handshake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cloud/link/handshake.h"
#include "stream/aead_channel.h"
#include "stream/replay_window.h"

namespace kx::cloud {

// A record's plaintext is at most this long; on the wire it is preceded by a
// 16-bit length L = plaintext + 29, so 29 <= L <= 16413.
inline constexpr size_t kMaxRecordPlaintext = 16384;
inline constexpr size_t kRecordLengthSize = 2;
inline constexpr uint8_t kLinkRecordKind = 2;

// No lock of its own: the owner serialises every call (the hub holds its
// mutex); the AeadChannel mutexes nest inside. Not copyable.
class RecordChannel {
 public:
  // Called once per authenticated record, in order, with its plaintext. The
  // bytes live in the channel's input buffer and are valid only during the
  // call; the callback must not feed or destroy this channel.
  using RecordCallback = std::function<void(const uint8_t* plaintext, size_t length)>;

  RecordChannel() = default;
  RecordChannel(const RecordChannel&) = delete;
  RecordChannel& operator=(const RecordChannel&) = delete;

  // Keys the channel from a completed handshake: the hub side seals with
  // hostToViewer and opens with viewerToHost, the client side the reverse.
  // Returns false with "AES-256-GCM initialisation failed" (the channel is
  // then not ready).
  bool init(const HandshakeResult& handshake, bool hubSide, std::string& error);

  bool ready() const { return ready_; }

  // Appends one sealed record of `length` (<= 16384) bytes to `out`. Returns
  // false, appending nothing, when not ready, too long, or sealing fails.
  // `data` must not point into `out`.
  bool send(const uint8_t* data, size_t length, std::vector<uint8_t>& out);

  // Appends `data` as records of at most 16384 bytes each, in order; empty
  // data still makes one empty record. Returns false when not ready or a
  // record fails; the records appended before the failure stay in `out`.
  bool sendAll(const uint8_t* data, size_t length, std::vector<uint8_t>& out);

  // Takes received bytes and calls `onRecord` for every record they
  // complete; a partial record stays buffered for the next call. Returns
  // false with "channel not initialised", "malformed record length", "record
  // header rejected" or "record failed authentication"; the connection must
  // then be closed.
  bool feed(const uint8_t* data, size_t length, const RecordCallback& onRecord,
            std::string& error);

 private:
  bool sealInto(const uint8_t* data, size_t length, std::vector<uint8_t>& out);

  bool ready_ = false;
  uint32_t connectionId_ = 0;
  kx::stream::AeadChannel sealChannel_;
  kx::stream::AeadChannel openChannel_;
  uint64_t nextSendSequence_ = 0;
  kx::stream::ReplayWindow replayWindow_;
  std::vector<uint8_t> input_;  // at most one partial record between feeds
};

}  // namespace kx::cloud
