// The application messages of a stream session's reliable channels: one type
// byte, then the fields of one record, little-endian, with no gaps and no
// length of their own (the channel delimits the message).
//
// Encoders write a record's values unchanged (they check no range) and fail
// only when memory runs out. Decoders take the whole message and return true
// only when it is exactly one valid message of their type: the type byte,
// every field whole, no trailing byte, every range held. After false the
// record holds a mixture of old and new values and must be discarded; after
// true every field is set. Decoders log nothing and throw nothing but the
// standard allocation exception.
//
// No state, no lock: every function may run on any thread.
//
// The records of types without a user here name their fields by position
// (a, b, c, ...): their meaning belongs to the embedding application. Records
// compare equal field by field (FileData, a view, has no comparison).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kx::stream {

enum class MessageType : uint8_t {
  Msg1 = 1,
  Msg2 = 2,
  Msg3 = 3,
  Msg4 = 4,
  Msg5 = 5,
  Msg6 = 6,
  Msg7 = 7,
  KeyframeRequest = 20,
  QualitySettings = 21,
  Msg22 = 22,
  Msg23 = 23,
  Msg26 = 26,
  Msg27 = 27,
  Msg28 = 28,
  Msg29 = 29,
  ParticipantList = 30,
  Msg31 = 31,
  Msg32 = 32,
  ControlRequested = 33,
  ControlRefused = 34,
  ControlChanged = 35,
  Msg36 = 36,
  PointerList = 37,
  Msg40 = 40,
  Msg41 = 41,
  Msg42 = 42,
  Msg43 = 43,
  Msg44 = 44,
  GamepadState = 45,
  Msg46 = 46,
  Msg47 = 47,
  Msg48 = 48,
  Msg60 = 60,
  FileCapabilities = 70,
  FileOffer = 71,
  FileAccept = 72,
  FileReject = 73,
  FileData = 74,
  FileProgress = 75,
  FileEnd = 76,
  FileResult = 77,
  FileCancel = 78,
};

// Why a file transfer was refused, failed or cancelled (messages 73, 77, 78);
// only 1 to 7 travel.
enum class TransferReason : uint8_t {
  NotAccepted = 1,
  Busy = 2,
  TooLarge = 3,
  NameRefused = 4,
  WriteFailed = 5,
  Cancelled = 6,
  SizeMismatch = 7,
};

// Why control of a multi-party session changed (message 35); only 1 to 6
// travel.
enum class ControlReason : uint8_t {
  Offered = 1,
  Requested = 2,
  HostTook = 3,
  LeaderLeft = 4,
  Admin = 5,
  Joined = 6,
};

// The flag byte of a file offer; bits other than these travel unchanged.
enum class OfferFlags : uint8_t {
  None = 0,
  EmptyDirectory = 0x01,  // an empty folder: no data, the receiver makes it
  Executable = 0x02,      // the finished file gets mode 0755
};
constexpr OfferFlags operator|(OfferFlags a, OfferFlags b) {
  return static_cast<OfferFlags>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}
constexpr OfferFlags operator&(OfferFlags a, OfferFlags b) {
  return static_cast<OfferFlags>(static_cast<uint8_t>(a) & static_cast<uint8_t>(b));
}

// Limits the decoders enforce and the encoders' cuts.
inline constexpr size_t kMaxListEntries = 8;          // messages 30 and 37
inline constexpr size_t kMaxLabelBytes = 64;          // messages 30 and 33
inline constexpr size_t kMaxMsg1TextBytes = 128;
inline constexpr uint16_t kMaxMsg2Side = 256;         // width and height
inline constexpr size_t kMaxMsg60Bytes = 524288;
inline constexpr size_t kMaxFileNameBytes = 1024;
inline constexpr size_t kMaxFileDataBytes = 32768;
inline constexpr size_t kFileDataHeaderSize = 13;     // type, id, offset

// A vector holding only the type byte; every encoder starts from it.
std::vector<uint8_t> NewMessage(uint8_t type);
// Appends the `count` (1 to 8) low-order bytes of `value`, least significant
// first.
void PutLE(std::vector<uint8_t>& out, uint64_t value, int count);
// Appends the shortest LEB128 form of `value`.
void PutLeb128(std::vector<uint8_t>& out, uint64_t value);

// ---- Messages 1 to 7 ----

struct Msg1 {
  uint8_t a = 0;  // 1 or 2
  uint16_t b = 0;  // b, c, d not 0
  uint16_t c = 0;
  uint16_t d = 0;
  uint16_t e = 0;
  uint16_t f = 0;
  uint8_t g = 0;
  bool h = false;
  bool i = false;
  std::string text;  // at most 128 bytes
  bool operator==(const Msg1&) const = default;
};

struct Msg2 {
  uint32_t a = 0;
  uint16_t b = 0;
  uint16_t c = 0;
  uint16_t width = 0;   // at most 256
  uint16_t height = 0;  // at most 256
  std::vector<uint8_t> pixels;  // exactly 4 x width x height bytes
  bool operator==(const Msg2&) const = default;
};

struct Msg3 {
  uint32_t a = 0;
  uint32_t b = 0;
  bool c = false;
  uint32_t d = 0;
  bool operator==(const Msg3&) const = default;
};

struct Msg4 {
  uint32_t a = 0;
  uint32_t b = 0;
  uint32_t c = 0;
  uint16_t d = 0;
  uint32_t e = 0;
  uint32_t f = 0;
  uint32_t g = 0;
  bool operator==(const Msg4&) const = default;
};

struct Msg5 {
  uint8_t a = 0;  // at most 3
  uint8_t b = 0;
  uint8_t c = 0;
  bool operator==(const Msg5&) const = default;
};

// Member order differs from the wire: flag A and B share byte 8.
struct Msg6 {
  uint8_t a = 0;   // byte 1: 1 to 3
  uint8_t b = 0;   // byte 2
  uint32_t c = 0;  // byte 3: not 0
  uint8_t d = 0;   // byte 7: 1 to 3
  bool flagA = false;  // bit 0 of byte 8
  uint16_t e = 0;  // byte 9
  bool flagB = false;  // bit 1 of byte 8
  uint16_t f = 0;  // byte 11
  bool operator==(const Msg6&) const = default;
};

struct Msg7 {
  uint16_t a = 0;
  uint16_t b = 0;
  uint16_t c = 0;
  uint32_t d = 0;
  uint32_t e = 0;
  uint16_t f = 0;
  uint16_t g = 0;
  uint8_t h = 0;
  bool operator==(const Msg7&) const = default;
};

// ---- Messages 20 to 29 ----

// The same settings, in the same order, as the launch parameters.
struct QualitySettings {
  uint8_t bias = 0;  // at most 100
  bool automatic = false;
  uint16_t maxFps = 0;
  uint32_t maxBitrate = 0;
  bool operator==(const QualitySettings&) const = default;
};

struct Msg22 {
  uint32_t a = 0;
  uint32_t b = 0;
  uint16_t c = 0;
  uint32_t d = 0;
  uint32_t e = 0;
  uint32_t f = 0;
  bool operator==(const Msg22&) const = default;
};

struct Msg23 {
  uint16_t a = 0;
  uint16_t b = 0;
  uint16_t c = 0;
  bool flag0 = false;  // bits 0 to 2 of byte 7
  bool flag1 = false;
  bool flag2 = false;
  bool operator==(const Msg23&) const = default;
};

// Member order differs from the wire: flags 0 to 8 are one uint16 at byte 1.
struct Msg26 {
  bool flag0 = false;
  bool flag1 = false;
  bool flag2 = false;
  bool flag3 = false;
  bool flag4 = false;
  bool flag5 = false;
  bool flag6 = false;
  bool flag7 = false;
  uint32_t a = 0;  // byte 3
  uint16_t b = 0;  // byte 7
  uint8_t c = 0;   // byte 9: at most 2
  bool flag8 = false;
  bool operator==(const Msg26&) const = default;
};

struct Msg27 {
  uint32_t a = 0;
  uint32_t b = 0;
  uint16_t c = 0;
  uint16_t d = 0;
  uint32_t e = 0;
  uint16_t f = 0;
  bool operator==(const Msg27&) const = default;
};

struct Msg29 {
  uint16_t a = 0;
  uint16_t b = 0;
  bool c = false;
  bool operator==(const Msg29&) const = default;
};

// ---- Messages 30 to 37: multi-party control ----

// Participant ids are 32 bits; a controller of 0 is the host.
struct ParticipantEntry {
  uint32_t id = 0;
  uint8_t role = 0;      // 1 lead, 2 watch
  uint8_t viaRelay = 0;  // 0 or 1
  std::string label;     // at most 64 bytes; longer ones are cut when sent
  bool operator==(const ParticipantEntry&) const = default;
};

struct ParticipantList {
  uint32_t recipient = 0;
  uint32_t controller = 0;
  std::vector<ParticipantEntry> entries;  // at most 8 are sent
  bool operator==(const ParticipantList&) const = default;
};

struct Msg32 {
  uint32_t a = 0;
  bool operator==(const Msg32&) const = default;
};

struct ControlRequested {
  uint32_t id = 0;
  std::string label;  // at most 64 bytes; longer ones are cut when sent
  bool operator==(const ControlRequested&) const = default;
};

struct ControlRefused {
  uint32_t id = 0;
  bool operator==(const ControlRefused&) const = default;
};

struct ControlChanged {
  uint32_t controller = 0;
  ControlReason reason = ControlReason::Offered;
  bool operator==(const ControlChanged&) const = default;
};

// A pointer position: the fields of a PointerList entry after its id.
struct Msg36 {
  uint16_t x = 0;
  uint16_t y = 0;
  bool visible = false;
  bool operator==(const Msg36&) const = default;
};

struct PeerPointer {
  uint32_t id = 0;
  uint16_t x = 0;
  uint16_t y = 0;
  bool visible = false;
  bool operator==(const PeerPointer&) const = default;
};

struct PointerList {
  std::vector<PeerPointer> pointers;  // at most 8 are sent
  bool operator==(const PointerList&) const = default;
};

// ---- Messages 40 to 48 and 60 ----

struct Msg40 {
  uint16_t a = 0;
  uint8_t b = 0;
  bool operator==(const Msg40&) const = default;
};

struct Msg41 {
  uint16_t a = 0;
  uint16_t b = 0;
  bool operator==(const Msg41&) const = default;
};

struct Msg42 {
  uint16_t a = 0;
  uint16_t b = 0;
  bool operator==(const Msg42&) const = default;
};

struct Msg43 {
  uint8_t a = 0;  // 1 to 5
  bool b = false;
  bool operator==(const Msg43&) const = default;
};

struct Msg44 {
  uint16_t a = 0;
  bool b = false;
  bool operator==(const Msg44&) const = default;
};

struct GamepadState {
  uint8_t pad = 0;  // at most 3
  uint16_t buttons = 0;
  uint8_t leftTrigger = 0;
  uint8_t rightTrigger = 0;
  int16_t leftX = 0;
  int16_t leftY = 0;
  int16_t rightX = 0;
  int16_t rightY = 0;
  bool operator==(const GamepadState&) const = default;
};

struct Msg47 {
  uint8_t a = 0;  // at most 3
  bool operator==(const Msg47&) const = default;
};

struct Msg48 {
  uint16_t a = 0;  // not 0
  bool operator==(const Msg48&) const = default;
};

struct Msg60 {
  std::string data;  // at most 524288 bytes
  bool operator==(const Msg60&) const = default;
};

// ---- Messages 70 to 78: file transfer ----

struct FileCapabilities {
  bool accepts = true;
  uint32_t maxIncoming = 4;
  uint64_t maxSize = 0;  // 0: no limit
  bool operator==(const FileCapabilities&) const = default;
};

struct FileOffer {
  uint32_t id = 0;
  uint64_t size = 0;
  uint64_t mtime = 0;  // Unix seconds
  OfferFlags flags = OfferFlags::None;
  std::string name;  // 1 to 1024 bytes
  bool operator==(const FileOffer&) const = default;
};

struct FileAccept {
  uint32_t id = 0;
  uint64_t offset = 0;
  bool operator==(const FileAccept&) const = default;
};

struct FileReject {
  uint32_t id = 0;
  TransferReason reason = TransferReason::NotAccepted;
  bool operator==(const FileReject&) const = default;
};

// Does not own its data: the encoder reads `length` bytes at `data`, and the
// decoder points `data` into the message it decoded, so the record is valid
// only while that message's bytes are kept unchanged.
struct FileData {
  uint32_t id = 0;
  uint64_t offset = 0;
  const uint8_t* data = nullptr;
  size_t length = 0;  // 1 to 32768
};

struct FileProgress {
  uint32_t id = 0;
  uint64_t received = 0;
  bool operator==(const FileProgress&) const = default;
};

struct FileEnd {
  uint32_t id = 0;
  uint64_t size = 0;
  bool operator==(const FileEnd&) const = default;
};

struct FileResult {
  uint32_t id = 0;
  bool ok = true;
  TransferReason reason = TransferReason::WriteFailed;  // 1 to 7 even when ok
  bool operator==(const FileResult&) const = default;
};

struct FileCancel {
  uint32_t id = 0;
  TransferReason reason = TransferReason::Cancelled;
  bool operator==(const FileCancel&) const = default;
};

// ---- Encoders ----

std::vector<uint8_t> EncodeMsg1(const Msg1& m);
std::vector<uint8_t> EncodeMsg2(const Msg2& m);
std::vector<uint8_t> EncodeMsg3(const Msg3& m);
std::vector<uint8_t> EncodeMsg4(const Msg4& m);
std::vector<uint8_t> EncodeMsg5(const Msg5& m);
std::vector<uint8_t> EncodeMsg6(const Msg6& m);
std::vector<uint8_t> EncodeMsg7(const Msg7& m);
std::vector<uint8_t> EncodeKeyframeRequest();
std::vector<uint8_t> EncodeQualitySettings(const QualitySettings& m);
std::vector<uint8_t> EncodeMsg22(const Msg22& m);
std::vector<uint8_t> EncodeMsg23(const Msg23& m);
std::vector<uint8_t> EncodeMsg26(const Msg26& m);
std::vector<uint8_t> EncodeMsg27(const Msg27& m);
std::vector<uint8_t> EncodeMsg28();
std::vector<uint8_t> EncodeMsg29(const Msg29& m);
// At most the first 8 entries, each label cut to its first 64 bytes.
std::vector<uint8_t> EncodeParticipantList(const ParticipantList& m);
std::vector<uint8_t> EncodeMsg31();
std::vector<uint8_t> EncodeMsg32(const Msg32& m);
// The label cut to its first 64 bytes.
std::vector<uint8_t> EncodeControlRequested(const ControlRequested& m);
std::vector<uint8_t> EncodeControlRefused(const ControlRefused& m);
std::vector<uint8_t> EncodeControlChanged(const ControlChanged& m);
std::vector<uint8_t> EncodeMsg36(const Msg36& m);
// At most the first 8 entries.
std::vector<uint8_t> EncodePointerList(const PointerList& m);
std::vector<uint8_t> EncodeMsg40(const Msg40& m);
std::vector<uint8_t> EncodeMsg41(const Msg41& m);
std::vector<uint8_t> EncodeMsg42(const Msg42& m);
std::vector<uint8_t> EncodeMsg43(const Msg43& m);
std::vector<uint8_t> EncodeMsg44(const Msg44& m);
std::vector<uint8_t> EncodeGamepadState(const GamepadState& m);
std::vector<uint8_t> EncodeMsg46();
std::vector<uint8_t> EncodeMsg47(const Msg47& m);
std::vector<uint8_t> EncodeMsg48(const Msg48& m);
std::vector<uint8_t> EncodeMsg60(const Msg60& m);
std::vector<uint8_t> EncodeFileCapabilities(const FileCapabilities& m);
std::vector<uint8_t> EncodeFileOffer(const FileOffer& m);
std::vector<uint8_t> EncodeFileAccept(const FileAccept& m);
std::vector<uint8_t> EncodeFileReject(const FileReject& m);
// `m.data` may be null when `m.length` is 0.
std::vector<uint8_t> EncodeFileData(const FileData& m);
std::vector<uint8_t> EncodeFileProgress(const FileProgress& m);
std::vector<uint8_t> EncodeFileEnd(const FileEnd& m);
std::vector<uint8_t> EncodeFileResult(const FileResult& m);
std::vector<uint8_t> EncodeFileCancel(const FileCancel& m);

// ---- Decoders (see the top of this file for the contract) ----

bool DecodeMsg1(const uint8_t* data, size_t size, Msg1& out);
bool DecodeMsg2(const uint8_t* data, size_t size, Msg2& out);
bool DecodeMsg3(const uint8_t* data, size_t size, Msg3& out);
bool DecodeMsg4(const uint8_t* data, size_t size, Msg4& out);
bool DecodeMsg5(const uint8_t* data, size_t size, Msg5& out);
bool DecodeMsg6(const uint8_t* data, size_t size, Msg6& out);
bool DecodeMsg7(const uint8_t* data, size_t size, Msg7& out);
bool DecodeQualitySettings(const uint8_t* data, size_t size, QualitySettings& out);
bool DecodeMsg22(const uint8_t* data, size_t size, Msg22& out);
bool DecodeMsg23(const uint8_t* data, size_t size, Msg23& out);
bool DecodeMsg26(const uint8_t* data, size_t size, Msg26& out);
bool DecodeMsg27(const uint8_t* data, size_t size, Msg27& out);
bool DecodeMsg29(const uint8_t* data, size_t size, Msg29& out);
bool DecodeParticipantList(const uint8_t* data, size_t size, ParticipantList& out);
bool DecodeMsg32(const uint8_t* data, size_t size, Msg32& out);
bool DecodeControlRequested(const uint8_t* data, size_t size, ControlRequested& out);
bool DecodeControlRefused(const uint8_t* data, size_t size, ControlRefused& out);
bool DecodeControlChanged(const uint8_t* data, size_t size, ControlChanged& out);
bool DecodeMsg36(const uint8_t* data, size_t size, Msg36& out);
bool DecodePointerList(const uint8_t* data, size_t size, PointerList& out);
bool DecodeMsg40(const uint8_t* data, size_t size, Msg40& out);
bool DecodeMsg41(const uint8_t* data, size_t size, Msg41& out);
bool DecodeMsg42(const uint8_t* data, size_t size, Msg42& out);
bool DecodeMsg43(const uint8_t* data, size_t size, Msg43& out);
bool DecodeMsg44(const uint8_t* data, size_t size, Msg44& out);
bool DecodeGamepadState(const uint8_t* data, size_t size, GamepadState& out);
bool DecodeMsg47(const uint8_t* data, size_t size, Msg47& out);
bool DecodeMsg48(const uint8_t* data, size_t size, Msg48& out);
bool DecodeMsg60(const uint8_t* data, size_t size, Msg60& out);
bool DecodeFileCapabilities(const uint8_t* data, size_t size, FileCapabilities& out);
bool DecodeFileOffer(const uint8_t* data, size_t size, FileOffer& out);
bool DecodeFileAccept(const uint8_t* data, size_t size, FileAccept& out);
bool DecodeFileReject(const uint8_t* data, size_t size, FileReject& out);
// Points `out.data` at byte 13 of `data`: nothing is copied.
bool DecodeFileData(const uint8_t* data, size_t size, FileData& out);
bool DecodeFileProgress(const uint8_t* data, size_t size, FileProgress& out);
bool DecodeFileEnd(const uint8_t* data, size_t size, FileEnd& out);
bool DecodeFileResult(const uint8_t* data, size_t size, FileResult& out);
bool DecodeFileCancel(const uint8_t* data, size_t size, FileCancel& out);

}  // namespace kx::stream
