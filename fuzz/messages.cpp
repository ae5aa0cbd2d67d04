// Hands arbitrary bytes to the application message decoder that the type
// byte names; an accepted message is encoded again and must decode to the
// same record.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "stream/codec/messages.h"

using namespace kx::stream;

namespace {

// Decodes the input as record R and ignores it if rejected; an accepted record is encoded again
// and must decode to a record equal to the first under operator==. Only the records are compared,
// so the new bytes may differ from the input.
template <typename R>
void RoundTrip(const uint8_t* data, size_t size, bool (*decode)(const uint8_t*, size_t, R&),
               std::vector<uint8_t> (*encode)(const R&)) {
  R first;
  if (!decode(data, size, first)) return;
  const std::vector<uint8_t> bytes = encode(first);
  R second;
  // Either failure traps: the encoder wrote something its own decoder rejects, or the second
  // record differs from the first.
  if (!decode(bytes.data(), bytes.size(), second) || !(second == first)) __builtin_trap();
}

// FileData gets its own round trip because its decoded data is a pointer. Fields are compared one
// by one, and the payload is compared by content rather than by address.
void FileDataRoundTrip(const uint8_t* data, size_t size) {
  FileData first;
  if (!DecodeFileData(data, size, first)) return;
  // The decoded payload must lie inside the input and end exactly at its last byte, so the payload
  // is everything after the header.
  if (first.data < data || first.length > size || first.data + first.length != data + size) __builtin_trap();
  const std::vector<uint8_t> bytes = EncodeFileData(first);
  FileData second;
  // The second decode reads from the encoder's vector, so second.data points into bytes, which
  // stays alive until this function returns; memcmp compares the payload contents, not the two
  // pointers.
  if (!DecodeFileData(bytes.data(), bytes.size(), second) || second.id != first.id ||
      second.offset != first.offset || second.length != first.length ||
      std::memcmp(second.data, first.data, first.length) != 0) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no type byte to dispatch on.
  if (size == 0) return 0;
  // The first byte names the message type, and each decoder is handed the whole input with that
  // type byte included.
  switch (static_cast<MessageType>(data[0])) {
    // Each case pairs one type's decoder with its encoder. R is deduced from both function
    // pointers, so the two must agree on the record type or the call does not compile.
    case MessageType::Msg1: RoundTrip(data, size, DecodeMsg1, EncodeMsg1); break;
    case MessageType::Msg2: RoundTrip(data, size, DecodeMsg2, EncodeMsg2); break;
    case MessageType::Msg3: RoundTrip(data, size, DecodeMsg3, EncodeMsg3); break;
    case MessageType::Msg4: RoundTrip(data, size, DecodeMsg4, EncodeMsg4); break;
    case MessageType::Msg5: RoundTrip(data, size, DecodeMsg5, EncodeMsg5); break;
    case MessageType::Msg6: RoundTrip(data, size, DecodeMsg6, EncodeMsg6); break;
    case MessageType::Msg7: RoundTrip(data, size, DecodeMsg7, EncodeMsg7); break;
    case MessageType::QualitySettings: RoundTrip(data, size, DecodeQualitySettings, EncodeQualitySettings); break;
    case MessageType::Msg22: RoundTrip(data, size, DecodeMsg22, EncodeMsg22); break;
    case MessageType::Msg23: RoundTrip(data, size, DecodeMsg23, EncodeMsg23); break;
    case MessageType::Msg26: RoundTrip(data, size, DecodeMsg26, EncodeMsg26); break;
    case MessageType::Msg27: RoundTrip(data, size, DecodeMsg27, EncodeMsg27); break;
    case MessageType::Msg29: RoundTrip(data, size, DecodeMsg29, EncodeMsg29); break;
    case MessageType::ParticipantList: RoundTrip(data, size, DecodeParticipantList, EncodeParticipantList); break;
    case MessageType::Msg32: RoundTrip(data, size, DecodeMsg32, EncodeMsg32); break;
    case MessageType::ControlRequested: RoundTrip(data, size, DecodeControlRequested, EncodeControlRequested); break;
    case MessageType::ControlRefused: RoundTrip(data, size, DecodeControlRefused, EncodeControlRefused); break;
    case MessageType::ControlChanged: RoundTrip(data, size, DecodeControlChanged, EncodeControlChanged); break;
    case MessageType::Msg36: RoundTrip(data, size, DecodeMsg36, EncodeMsg36); break;
    case MessageType::PointerList: RoundTrip(data, size, DecodePointerList, EncodePointerList); break;
    case MessageType::Msg40: RoundTrip(data, size, DecodeMsg40, EncodeMsg40); break;
    case MessageType::Msg41: RoundTrip(data, size, DecodeMsg41, EncodeMsg41); break;
    case MessageType::Msg42: RoundTrip(data, size, DecodeMsg42, EncodeMsg42); break;
    case MessageType::Msg43: RoundTrip(data, size, DecodeMsg43, EncodeMsg43); break;
    case MessageType::Msg44: RoundTrip(data, size, DecodeMsg44, EncodeMsg44); break;
    case MessageType::GamepadState: RoundTrip(data, size, DecodeGamepadState, EncodeGamepadState); break;
    case MessageType::Msg47: RoundTrip(data, size, DecodeMsg47, EncodeMsg47); break;
    case MessageType::Msg48: RoundTrip(data, size, DecodeMsg48, EncodeMsg48); break;
    case MessageType::Msg60: RoundTrip(data, size, DecodeMsg60, EncodeMsg60); break;
    case MessageType::FileCapabilities: RoundTrip(data, size, DecodeFileCapabilities, EncodeFileCapabilities); break;
    case MessageType::FileOffer: RoundTrip(data, size, DecodeFileOffer, EncodeFileOffer); break;
    case MessageType::FileAccept: RoundTrip(data, size, DecodeFileAccept, EncodeFileAccept); break;
    case MessageType::FileReject: RoundTrip(data, size, DecodeFileReject, EncodeFileReject); break;
    // FileData goes through its hand-written check instead of the template.
    case MessageType::FileData: FileDataRoundTrip(data, size); break;
    case MessageType::FileProgress: RoundTrip(data, size, DecodeFileProgress, EncodeFileProgress); break;
    case MessageType::FileEnd: RoundTrip(data, size, DecodeFileEnd, EncodeFileEnd); break;
    case MessageType::FileResult: RoundTrip(data, size, DecodeFileResult, EncodeFileResult); break;
    case MessageType::FileCancel: RoundTrip(data, size, DecodeFileCancel, EncodeFileCancel); break;
    default: break;  // the four bare types have no decoder; other bytes are no message
  }
  return 0;
}
