/*
 * Turns plaintexts into length-prefixed sealed records and reassembles incoming records from a
 * byte stream. On the wire, each record is a 2-byte little-endian length followed by a packet of
 * record header and sealed plaintext; the header carries the link record kind, the connection id
 * and a send sequence number that starts at 1. init picks the seal and open keys by side, so each
 * side seals with the key the other opens with. feed keeps a partial record across calls in
 * input_, checks each header, the replay window and authentication, passes the plaintext to a
 * callback in a reused buffer, and then wipes it.
 */
#include "cloud/link/record_channel.h"

#include <algorithm>
#include <cstring>

#include "base/crypto.h"
#include "stream/record/header.h"

namespace kx::cloud {
namespace {

// The smallest record is the overhead alone, carrying an empty plaintext.
constexpr size_t kMinRecordLength = kx::stream::kRecordOverhead;
constexpr size_t kMaxRecordLength = kMaxRecordPlaintext + kx::stream::kRecordOverhead;
// Sequence numbering restarts at 1 for each init.
constexpr uint64_t kFirstSequence = 1;
// The smallest plaintext buffer: control records and the hub's small frames
// fit, so idle links never grow it.
constexpr size_t kMinPlaintextRoom = 512;

// Little-endian: the bytes 10 00 read as 16.
size_t ReadRecordLength(const uint8_t* p) {
  return static_cast<size_t>(p[0]) | static_cast<size_t>(p[1]) << 8;
}

bool RecordLengthAllowed(size_t length) {
  return length >= kMinRecordLength && length <= kMaxRecordLength;
}

}  // namespace

bool RecordChannel::init(const HandshakeResult& handshake, bool hubSide, std::string& error) {
  ready_ = false;
  // The hub seals with hostToViewer and opens with viewerToHost, and the client does the reverse,
  // so each side's seal key is the other's open key.
  const auto& sealKey = hubSide ? handshake.keys.hostToViewer : handshake.keys.viewerToHost;
  const auto& openKey = hubSide ? handshake.keys.viewerToHost : handshake.keys.hostToViewer;
  // On failure ready_ stays false, so send and feed refuse to work.
  if (!sealChannel_.init(sealKey.data(), error) || !openChannel_.init(openKey.data(), error)) {
    return false;
  }
  connectionId_ = handshake.connectionId;
  nextSendSequence_ = kFirstSequence;
  ready_ = true;
  return true;
}

RecordChannel::~RecordChannel() {
  if (plaintext_) kx::SecureZeroBytes(plaintext_.get(), plaintextCapacity_);
}

template <class Buffer>
bool RecordChannel::sealInto(const uint8_t* head, size_t headLength, const uint8_t* body,
                             size_t bodyLength, Buffer& out) {
  // Appends after whatever out already holds; a failed seal shrinks it back to this size.
  const size_t start = out.size();
  const size_t sealedLength = headLength + bodyLength + kx::stream::kRecordOverhead;
  out.resize(start + kRecordLengthSize + sealedLength);
  uint8_t* frame = out.data() + start;
  // Low byte first: a 100-byte plaintext gives a prefix of 100 + kRecordOverhead, split into two
  // bytes.
  frame[0] = static_cast<uint8_t>(sealedLength);
  frame[1] = static_cast<uint8_t>(sealedLength >> 8);
  uint8_t* packet = frame + kRecordLengthSize;
  // The number is spent even when sealing fails: a sequence number is never
  // used twice under one key.
  kx::stream::WriteRecordHeader(packet, {kLinkRecordKind, connectionId_, nextSendSequence_++});
  // Head and body are sealed as one plaintext without first copying them together.
  if (sealChannel_.sealFrom(packet, head, headLength, body, bodyLength, sealedLength) !=
      sealedLength) {
    out.resize(start);
    return false;
  }
  return true;
}

template <RecordOutput Buffer>
bool RecordChannel::send(const uint8_t* data, size_t length, Buffer& out) {
  // send refuses oversized input; sendAll splits it into records instead.
  if (!ready_ || length > kMaxRecordPlaintext) return false;
  return sealInto(data, length, nullptr, 0, out);
}

template <RecordOutput Buffer>
bool RecordChannel::sendAll(const uint8_t* data, size_t length, Buffer& out) {
  if (!ready_) return false;
  size_t offset = 0;
  // A do-while, so a length of 0 still sends one empty record. For example, 2 *
  // kMaxRecordPlaintext + 1 bytes become three records, the last holding 1 byte.
  do {
    const size_t piece = std::min(length - offset, kMaxRecordPlaintext);
    // If a later piece fails, the records already sealed stay in out.
    if (!sealInto(data + offset, piece, nullptr, 0, out)) return false;
    offset += piece;
  } while (offset < length);
  return true;
}

template <RecordOutput Buffer>
bool RecordChannel::sendJoined(const uint8_t* head, size_t headLength, const uint8_t* body,
                               size_t bodyLength, Buffer& out) {
  // bodyLength is compared with the room left rather than summed with headLength, so the check
  // cannot overflow.
  if (!ready_ || headLength > kMaxRecordPlaintext ||
      bodyLength > kMaxRecordPlaintext - headLength) {
    return false;
  }
  return sealInto(head, headLength, body, bodyLength, out);
}

// Explicit instantiations for the two buffer types the templates are used with in this file.
template bool RecordChannel::send(const uint8_t*, size_t, std::vector<uint8_t>&);
template bool RecordChannel::send(const uint8_t*, size_t, kx::OutBytes&);
template bool RecordChannel::sendAll(const uint8_t*, size_t, std::vector<uint8_t>&);
template bool RecordChannel::sendAll(const uint8_t*, size_t, kx::OutBytes&);
template bool RecordChannel::sendJoined(const uint8_t*, size_t, const uint8_t*, size_t,
                                        std::vector<uint8_t>&);
template bool RecordChannel::sendJoined(const uint8_t*, size_t, const uint8_t*, size_t,
                                        kx::OutBytes&);

uint8_t* RecordChannel::plaintextRoom(size_t length) {
  // The existing buffer is reused whenever it is large enough.
  if (plaintext_ && length <= plaintextCapacity_) return plaintext_.get();
  size_t capacity = kMinPlaintextRoom;
  while (capacity < length) capacity *= 2;
  // Doubles from 512 until the length fits: 3000 gives 4096. The cap is enough because an allowed
  // record never holds more than kMaxRecordPlaintext.
  capacity = std::min(capacity, kMaxRecordPlaintext);
  // The old buffer is wiped before it is released.
  if (plaintext_) kx::SecureZeroBytes(plaintext_.get(), plaintextCapacity_);
  plaintext_ = std::make_unique_for_overwrite<uint8_t[]>(capacity);
  plaintextCapacity_ = capacity;
  return plaintext_.get();
}

// The checks of one complete record, in order; on success its plaintext
// goes to the callback and is wiped afterwards.
bool RecordChannel::openRecord(const uint8_t* packet, size_t recordLength,
                               const RecordCallback& onRecord, std::string& error) {
  kx::stream::RecordHeader header;
  // Header checks run before decryption; the replay check only reads the window, and update
  // happens later.
  if (!kx::stream::ParseRecordHeader(packet, recordLength, header) ||
      header.kind != kLinkRecordKind || header.connectionId != connectionId_ ||
      !replayWindow_.check(header.sequence)) {
    error = "record header rejected";
    return false;
  }
  // RecordLengthAllowed ensures recordLength is at least the overhead, so this cannot underflow.
  const size_t length = recordLength - kx::stream::kRecordOverhead;
  uint8_t* plaintext = plaintextRoom(length);
  if (openChannel_.openInto(packet, recordLength, plaintext, length) < 0) {
    // A forged tag on a genuine ciphertext still decrypts it.
    kx::SecureZeroBytes(plaintext, length);
    error = "record failed authentication";
    return false;
  }
  // Only an authenticated record may move the window.
  replayWindow_.update(header.sequence);
  // The plaintext is valid only during the callback; it is wiped right after.
  onRecord(plaintext, length);
  kx::SecureZeroBytes(plaintext, length);
  return true;
}

bool RecordChannel::feed(const uint8_t* data, size_t length, const RecordCallback& onRecord,
                         std::string& error) {
  if (!ready_) {
    error = "channel not initialised";
    return false;
  }
  // Empty input changes nothing, not even a pending partial record.
  if (length == 0) return true;
  if (!input_.empty()) {
    // Finish the record an earlier call began, taking only the bytes it
    // lacks; the rest is walked in place below.
    if (input_.size() < kRecordLengthSize) {
      // Takes only the missing prefix bytes: if input_ already holds 1 byte, 1 more is taken.
      const size_t take = std::min(length, kRecordLengthSize - input_.size());
      input_.insert(input_.end(), data, data + take);
      data += take;
      length -= take;
      if (input_.size() < kRecordLengthSize) return true;
    }
    const size_t recordLength = ReadRecordLength(input_.data());
    // A partial record's length is judged as soon as its prefix is complete.
    if (!RecordLengthAllowed(recordLength)) {
      error = "malformed record length";
      return false;
    }
    // Takes bytes only up to the end of this record; later records stay in data for the loop
    // below.
    const size_t take = std::min(length, kRecordLengthSize + recordLength - input_.size());
    input_.insert(input_.end(), data, data + take);
    data += take;
    length -= take;
    // The record is still incomplete; its bytes wait in input_ for the next call.
    if (input_.size() < kRecordLengthSize + recordLength) return true;
    if (!openRecord(input_.data() + kRecordLengthSize, recordLength, onRecord, error)) return false;
    // Emptied only after the record has been opened, so the loop below starts at a record
    // boundary.
    input_.clear();
  }
  while (length >= kRecordLengthSize) {
    const size_t recordLength = ReadRecordLength(data);
    // Judged before the record is complete, so a bad length cannot make us
    // wait for bytes that will never form a record.
    if (!RecordLengthAllowed(recordLength)) {
      error = "malformed record length";
      return false;
    }
    // A record cut short ends the walk; its bytes are saved below.
    if (length - kRecordLengthSize < recordLength) break;
    if (!openRecord(data + kRecordLengthSize, recordLength, onRecord, error)) return false;
    data += kRecordLengthSize + recordLength;
    length -= kRecordLengthSize + recordLength;
  }
  // Saves the tail, including a lone first prefix byte, for the next call to complete.
  if (length != 0) input_.assign(data, data + length);
  return true;
}

}  // namespace kx::cloud
