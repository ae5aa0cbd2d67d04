#include "cloud/link/record_channel.h"

#include <algorithm>
#include <cstring>

#include "stream/record_header.h"

namespace kx::cloud {
namespace {

constexpr size_t kMinRecordLength = kx::stream::kRecordOverhead;
constexpr size_t kMaxRecordLength = kMaxRecordPlaintext + kx::stream::kRecordOverhead;
constexpr uint64_t kFirstSequence = 1;

}  // namespace

bool RecordChannel::init(const HandshakeResult& handshake, bool hubSide, std::string& error) {
  ready_ = false;
  const auto& sealKey = hubSide ? handshake.keys.hostToViewer : handshake.keys.viewerToHost;
  const auto& openKey = hubSide ? handshake.keys.viewerToHost : handshake.keys.hostToViewer;
  if (!sealChannel_.init(sealKey.data(), error) || !openChannel_.init(openKey.data(), error)) {
    return false;
  }
  connectionId_ = handshake.connectionId;
  nextSendSequence_ = kFirstSequence;
  ready_ = true;
  return true;
}

bool RecordChannel::sealInto(const uint8_t* data, size_t length, std::vector<uint8_t>& out) {
  const size_t start = out.size();
  const size_t sealedLength = length + kx::stream::kRecordOverhead;
  out.resize(start + kRecordLengthSize + sealedLength);
  uint8_t* frame = out.data() + start;
  frame[0] = static_cast<uint8_t>(sealedLength);
  frame[1] = static_cast<uint8_t>(sealedLength >> 8);
  uint8_t* packet = frame + kRecordLengthSize;
  // The number is spent even when sealing fails: a sequence number is never
  // used twice under one key.
  kx::stream::WriteRecordHeader(packet, {kLinkRecordKind, connectionId_, nextSendSequence_++});
  if (length != 0) std::memcpy(packet + kx::stream::kRecordHeaderSize, data, length);
  if (sealChannel_.seal(packet, length, sealedLength) != sealedLength) {
    out.resize(start);
    return false;
  }
  return true;
}

bool RecordChannel::send(const uint8_t* data, size_t length, std::vector<uint8_t>& out) {
  if (!ready_ || length > kMaxRecordPlaintext) return false;
  return sealInto(data, length, out);
}

bool RecordChannel::sendAll(const uint8_t* data, size_t length, std::vector<uint8_t>& out) {
  if (!ready_) return false;
  size_t offset = 0;
  do {
    const size_t piece = std::min(length - offset, kMaxRecordPlaintext);
    if (!sealInto(data + offset, piece, out)) return false;
    offset += piece;
  } while (offset < length);
  return true;
}

bool RecordChannel::feed(const uint8_t* data, size_t length, const RecordCallback& onRecord,
                         std::string& error) {
  if (!ready_) {
    error = "channel not initialised";
    return false;
  }
  if (length != 0) input_.insert(input_.end(), data, data + length);
  size_t consumed = 0;
  while (input_.size() - consumed >= kRecordLengthSize) {
    uint8_t* frame = input_.data() + consumed;
    const size_t recordLength = static_cast<size_t>(frame[0]) | static_cast<size_t>(frame[1]) << 8;
    // Judged before the record is complete, so a bad length cannot make us
    // wait for bytes that will never form a record.
    if (recordLength < kMinRecordLength || recordLength > kMaxRecordLength) {
      error = "malformed record length";
      return false;
    }
    if (input_.size() - consumed - kRecordLengthSize < recordLength) break;
    uint8_t* packet = frame + kRecordLengthSize;
    kx::stream::RecordHeader header;
    if (!kx::stream::ParseRecordHeader(packet, recordLength, header) ||
        header.kind != kLinkRecordKind || header.connectionId != connectionId_ ||
        !replayWindow_.check(header.sequence)) {
      error = "record header rejected";
      return false;
    }
    uint8_t* plaintext = nullptr;
    const ptrdiff_t plaintextLength = openChannel_.open(packet, recordLength, &plaintext);
    if (plaintextLength < 0) {
      error = "record failed authentication";
      return false;
    }
    // Only an authenticated record may move the window.
    replayWindow_.update(header.sequence);
    onRecord(plaintext, static_cast<size_t>(plaintextLength));
    consumed += kRecordLengthSize + recordLength;
  }
  input_.erase(input_.begin(), input_.begin() + static_cast<ptrdiff_t>(consumed));
  return true;
}

}  // namespace kx::cloud
