// The codec of messages 70 to 78 (file transfer).
#include "stream/codec/message_fields.h"
#include "stream/codec/messages.h"

namespace kx::stream {

using namespace fields;

namespace {

// Transfer reasons are valid from 1 to 7 inclusive.
constexpr uint8_t kMinTransferReason = 1;
constexpr uint8_t kMaxTransferReason = 7;

// Always consumes one byte and returns it cast, valid or not, so the caller must test `valid`; on
// an already failed reader the byte reads as 0, which makes valid false too.
TransferReason GetReason(Reader& r, bool& valid) {
  const uint8_t reason = r.getU8();
  valid = reason >= kMinTransferReason && reason <= kMaxTransferReason;
  return static_cast<TransferReason>(reason);
}

// Writes the reason as one raw byte with no range check; only the decoders enforce 1 to 7.
void PutReason(std::vector<uint8_t>& out, TransferReason reason) { out.push_back(static_cast<uint8_t>(reason)); }

// Messages 72, 75 and 76 share one layout: id and a 64-bit value.
std::vector<uint8_t> EncodeIdU64(MessageType type, uint32_t id, uint64_t value) {
  // Layout: a 4-byte id then an 8-byte value, both little-endian, 12 bytes after what New writes.
  std::vector<uint8_t> out = New(type);
  PutLE(out, id, 4);
  PutLE(out, value, 8);
  return out;
}

// id and value are assigned even when the decode fails, so callers must ignore them on false.
bool DecodeIdU64(MessageType type, const uint8_t* data, size_t size, uint32_t& id, uint64_t& value) {
  Reader r(data, size);
  if (!OpenMessage(r, type)) return false;
  id = r.getU32();
  value = r.getU64();
  return Finished(r);
}

// Messages 73 and 78 share one layout: id and a reason.
std::vector<uint8_t> EncodeIdReason(MessageType type, uint32_t id, TransferReason reason) {
  std::vector<uint8_t> out = New(type);
  PutLE(out, id, 4);
  PutReason(out, reason);
  return out;
}

// Both outputs are written before validation, so a reason byte of 0 or 8 still lands in `reason`
// while the call returns false.
bool DecodeIdReason(MessageType type, const uint8_t* data, size_t size, uint32_t& id,
                    TransferReason& reason) {
  Reader r(data, size);
  if (!OpenMessage(r, type)) return false;
  id = r.getU32();
  bool valid = false;
  reason = GetReason(r, valid);
  return Finished(r) && valid;
}

}  // namespace

std::vector<uint8_t> EncodeFileCapabilities(const FileCapabilities& m) {
  std::vector<uint8_t> out = New(MessageType::FileCapabilities);
  PutBool(out, m.accepts);
  PutLE(out, m.maxIncoming, 4);
  PutLE(out, m.maxSize, 8);
  return out;
}

bool DecodeFileCapabilities(const uint8_t* data, size_t size, FileCapabilities& out) {
  Reader r(data, size);
  if (!OpenMessage(r, MessageType::FileCapabilities)) return false;
  out.accepts = GetBool(r);
  out.maxIncoming = r.getU32();
  out.maxSize = r.getU64();
  return Finished(r);
}

// The name is written without a limit, but the decoder caps it at kMaxFileNameBytes and rejects an
// empty one, so such offers encode yet fail to decode.
std::vector<uint8_t> EncodeFileOffer(const FileOffer& m) {
  std::vector<uint8_t> out = New(MessageType::FileOffer);
  PutLE(out, m.id, 4);
  PutLE(out, m.size, 8);
  PutLE(out, m.mtime, 8);
  PutLE(out, static_cast<uint8_t>(m.flags), 1);
  PutByteString(out, m.name);
  return out;
}

bool DecodeFileOffer(const uint8_t* data, size_t size, FileOffer& out) {
  Reader r(data, size);
  if (!OpenMessage(r, MessageType::FileOffer)) return false;
  out.id = r.getU32();
  out.size = r.getU64();
  out.mtime = r.getU64();
  // Any flag byte is accepted and cast without checking its bits.
  out.flags = static_cast<OfferFlags>(r.getU8());
  GetByteString(r, kMaxFileNameBytes, out.name);
  return Finished(r) && !out.name.empty();
}

std::vector<uint8_t> EncodeFileAccept(const FileAccept& m) {
  return EncodeIdU64(MessageType::FileAccept, m.id, m.offset);
}

bool DecodeFileAccept(const uint8_t* data, size_t size, FileAccept& out) {
  return DecodeIdU64(MessageType::FileAccept, data, size, out.id, out.offset);
}

std::vector<uint8_t> EncodeFileReject(const FileReject& m) {
  return EncodeIdReason(MessageType::FileReject, m.id, m.reason);
}

bool DecodeFileReject(const uint8_t* data, size_t size, FileReject& out) {
  return DecodeIdReason(MessageType::FileReject, data, size, out.id, out.reason);
}

// Layout matches the decoder: a 4-byte id, an 8-byte offset, then the chunk bytes with no length
// field; m.data is not read when m.length is 0.
std::vector<uint8_t> EncodeFileData(const FileData& m) {
  // One allocation sized for the chunk, the bulk of every transfer.
  std::vector<uint8_t> out = NewMessage(static_cast<uint8_t>(MessageType::FileData));
  out.reserve(kFileDataHeaderSize + m.length);
  PutLE(out, m.id, 4);
  PutLE(out, m.offset, 8);
  if (m.length != 0) out.insert(out.end(), m.data, m.data + m.length);
  return out;
}

// The result points into `data`, so the caller's buffer must outlive out.data; kFileDataHeaderSize
// must equal the bytes read before the payload for the pointer to land on it.
bool DecodeFileData(const uint8_t* data, size_t size, FileData& out) {
  Reader r(data, size);
  if (!OpenMessage(r, MessageType::FileData)) return false;
  out.id = r.getU32();
  out.offset = r.getU64();
  // The data has no length of its own: it is the rest of the message, and
  // the bulk of every transfer, so it is pointed at rather than copied.
  const size_t length = r.remaining();
  // An empty chunk is refused, as is one over kMaxFileDataBytes; with everything left taken as
  // payload, no Finished check follows.
  if (r.failed() || length == 0 || length > kMaxFileDataBytes) return false;
  out.data = data + kFileDataHeaderSize;
  out.length = length;
  return true;
}

std::vector<uint8_t> EncodeFileProgress(const FileProgress& m) {
  // The 64-bit slot of the shared id-plus-value layout carries m.received.
  return EncodeIdU64(MessageType::FileProgress, m.id, m.received);
}

bool DecodeFileProgress(const uint8_t* data, size_t size, FileProgress& out) {
  return DecodeIdU64(MessageType::FileProgress, data, size, out.id, out.received);
}

std::vector<uint8_t> EncodeFileEnd(const FileEnd& m) { return EncodeIdU64(MessageType::FileEnd, m.id, m.size); }

bool DecodeFileEnd(const uint8_t* data, size_t size, FileEnd& out) {
  return DecodeIdU64(MessageType::FileEnd, data, size, out.id, out.size);
}

// The reason is written even when ok is true, and the decoder requires it to be 1 to 7 either way.
std::vector<uint8_t> EncodeFileResult(const FileResult& m) {
  std::vector<uint8_t> out = New(MessageType::FileResult);
  PutLE(out, m.id, 4);
  PutBool(out, m.ok);
  PutReason(out, m.reason);
  return out;
}

bool DecodeFileResult(const uint8_t* data, size_t size, FileResult& out) {
  Reader r(data, size);
  if (!OpenMessage(r, MessageType::FileResult)) return false;
  out.id = r.getU32();
  out.ok = GetBool(r);
  // A successful result carries a reason too, and it must be in range.
  bool valid = false;
  out.reason = GetReason(r, valid);
  return Finished(r) && valid;
}

std::vector<uint8_t> EncodeFileCancel(const FileCancel& m) {
  return EncodeIdReason(MessageType::FileCancel, m.id, m.reason);
}

bool DecodeFileCancel(const uint8_t* data, size_t size, FileCancel& out) {
  return DecodeIdReason(MessageType::FileCancel, data, size, out.id, out.reason);
}

}  // namespace kx::stream
