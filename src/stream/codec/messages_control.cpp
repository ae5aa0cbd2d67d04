// The codec of messages 30 to 37 (multi-party control), 40 to 48 and 60.
#include "stream/codec/message_fields.h"
#include "stream/codec/messages.h"

#include <utility>

namespace kx::stream {

using namespace fields;

namespace {

// The only role bytes the participant-list decoder accepts; any other value rejects the whole
// message, though the encoder sends whatever role it is given.
constexpr uint8_t kRoleLead = 1;
constexpr uint8_t kRoleWatch = 2;
// viaRelay must decode as 0 or 1; a byte of 2 or more rejects the list.
constexpr uint8_t kMaxViaRelay = 1;
// ControlChanged reasons are valid from 1 to 6 inclusive, so a byte of 0 or 7 makes the decode
// false.
constexpr uint8_t kMinControlReason = 1;
constexpr uint8_t kMaxControlReason = 6;
// Decoders accept Msg43 a from 1 to 5, pad indexes 0 to 3 and Msg47 a from 0 to 3; the encoders
// check none of these.
constexpr uint8_t kMaxMsg43A = 5;
constexpr uint8_t kMaxPadIndex = 3;
constexpr uint8_t kMaxMsg47A = 3;

// The list count on the wire: never more than the decoders accept.
uint8_t ListCount(size_t entries) {
  // Clamps to kMaxListEntries, and the encoders loop only to this count, so extra entries are
  // dropped rather than sent: with kMaxListEntries + 5 entries, kMaxListEntries go out and the
  // decoder's count test passes.
  return static_cast<uint8_t>(entries < kMaxListEntries ? entries : kMaxListEntries);
}

}  // namespace

// ---- 30 to 37 ----

std::vector<uint8_t> EncodeParticipantList(const ParticipantList& m) {
  // Body layout: recipient and controller as 4-byte little-endian words, a count byte, then per
  // entry a 4-byte id, a role byte, a viaRelay byte and a label bounded by kMaxLabelBytes.
  std::vector<uint8_t> out = New(MessageType::ParticipantList);
  PutLE(out, m.recipient, 4);
  PutLE(out, m.controller, 4);
  const uint8_t count = ListCount(m.entries.size());
  out.push_back(count);
  for (size_t i = 0; i < count; ++i) {
    const ParticipantEntry& e = m.entries[i];
    PutLE(out, e.id, 4);
    PutLE(out, e.role, 1);
    PutLE(out, e.viaRelay, 1);
    PutByteString(out, e.label, kMaxLabelBytes);
  }
  return out;
}

// Fields are stored in `out` as they are read, so after a false return it may hold recipient,
// controller or a partial list; only a true return makes it usable.
bool DecodeParticipantList(const uint8_t* data, size_t size, ParticipantList& out) {
  Reader r(data, size);
  if (!OpenMessage(r, MessageType::ParticipantList)) return false;
  out.recipient = r.getU32();
  out.controller = r.getU32();
  // The count is checked before the list is touched.
  const uint8_t count = r.getU8();
  if (r.failed() || count > kMaxListEntries) return false;
  // Clearing here replaces any entries left in a reused `out` rather than appending to them.
  out.entries.clear();
  for (uint8_t i = 0; i < count; ++i) {
    ParticipantEntry e;
    e.id = r.getU32();
    e.role = r.getU8();
    e.viaRelay = r.getU8();
    GetByteString(r, kMaxLabelBytes, e.label);
    // A short read makes the getters yield 0 and sets failed(), so one test after all fields
    // covers truncation; a role of 0 would fail the role test as well.
    if (r.failed() || (e.role != kRoleLead && e.role != kRoleWatch) || e.viaRelay > kMaxViaRelay) {
      return false;
    }
    out.entries.push_back(std::move(e));
  }
  return Finished(r);
}

// Msg31 has no fields, so its encoding is only what New writes for the type.
std::vector<uint8_t> EncodeMsg31() { return New(MessageType::Msg31); }

std::vector<uint8_t> EncodeMsg32(const Msg32& m) {
  std::vector<uint8_t> out = New(MessageType::Msg32);
  PutLE(out, m.a, 4);
  return out;
}

bool DecodeMsg32(const uint8_t* data, size_t size, Msg32& out) {
  Reader r(data, size);
  if (!OpenMessage(r, MessageType::Msg32)) return false;
  out.a = r.getU32();
  return Finished(r);
}

std::vector<uint8_t> EncodeControlRequested(const ControlRequested& m) {
  std::vector<uint8_t> out = New(MessageType::ControlRequested);
  PutLE(out, m.id, 4);
  PutByteString(out, m.label, kMaxLabelBytes);
  return out;
}

bool DecodeControlRequested(const uint8_t* data, size_t size, ControlRequested& out) {
  Reader r(data, size);
  if (!OpenMessage(r, MessageType::ControlRequested)) return false;
  out.id = r.getU32();
  GetByteString(r, kMaxLabelBytes, out.label);
  return Finished(r);
}

std::vector<uint8_t> EncodeControlRefused(const ControlRefused& m) {
  std::vector<uint8_t> out = New(MessageType::ControlRefused);
  PutLE(out, m.id, 4);
  return out;
}

bool DecodeControlRefused(const uint8_t* data, size_t size, ControlRefused& out) {
  Reader r(data, size);
  if (!OpenMessage(r, MessageType::ControlRefused)) return false;
  out.id = r.getU32();
  return Finished(r);
}

std::vector<uint8_t> EncodeControlChanged(const ControlChanged& m) {
  std::vector<uint8_t> out = New(MessageType::ControlChanged);
  PutLE(out, m.controller, 4);
  PutLE(out, static_cast<uint8_t>(m.reason), 1);
  return out;
}

// The reason byte is cast before it is range-checked, so on a false return out.reason may hold a
// value outside the enumeration.
bool DecodeControlChanged(const uint8_t* data, size_t size, ControlChanged& out) {
  Reader r(data, size);
  if (!OpenMessage(r, MessageType::ControlChanged)) return false;
  out.controller = r.getU32();
  const uint8_t reason = r.getU8();
  out.reason = static_cast<ControlReason>(reason);
  return Finished(r) && reason >= kMinControlReason && reason <= kMaxControlReason;
}

std::vector<uint8_t> EncodeMsg36(const Msg36& m) {
  std::vector<uint8_t> out = New(MessageType::Msg36);
  PutLE(out, m.x, 2);
  PutLE(out, m.y, 2);
  PutBool(out, m.visible);
  return out;
}

bool DecodeMsg36(const uint8_t* data, size_t size, Msg36& out) {
  Reader r(data, size);
  if (!OpenMessage(r, MessageType::Msg36)) return false;
  out.x = r.getU16();
  out.y = r.getU16();
  out.visible = GetBool(r);
  return Finished(r);
}

std::vector<uint8_t> EncodePointerList(const PointerList& m) {
  std::vector<uint8_t> out = New(MessageType::PointerList);
  // After one count byte, each pointer entry is a 4-byte id, a 2-byte x, a 2-byte y and a visible
  // flag; unlike the participant list there is no recipient or controller field.
  const uint8_t count = ListCount(m.pointers.size());
  out.push_back(count);
  for (size_t i = 0; i < count; ++i) {
    const PeerPointer& p = m.pointers[i];
    PutLE(out, p.id, 4);
    PutLE(out, p.x, 2);
    PutLE(out, p.y, 2);
    PutBool(out, p.visible);
  }
  return out;
}

bool DecodePointerList(const uint8_t* data, size_t size, PointerList& out) {
  Reader r(data, size);
  if (!OpenMessage(r, MessageType::PointerList)) return false;
  // The count is checked before the list is touched.
  const uint8_t count = r.getU8();
  if (r.failed() || count > kMaxListEntries) return false;
  out.pointers.clear();
  for (uint8_t i = 0; i < count; ++i) {
    PeerPointer p;
    p.id = r.getU32();
    p.x = r.getU16();
    p.y = r.getU16();
    p.visible = GetBool(r);
    // Checked per entry so a truncated message stops before a zero-filled pointer is pushed.
    if (r.failed()) return false;
    out.pointers.push_back(p);
  }
  return Finished(r);
}

// ---- 40 to 48 and 60 ----

std::vector<uint8_t> EncodeMsg40(const Msg40& m) {
  std::vector<uint8_t> out = New(MessageType::Msg40);
  PutLE(out, m.a, 2);
  PutLE(out, m.b, 1);
  return out;
}

bool DecodeMsg40(const uint8_t* data, size_t size, Msg40& out) {
  Reader r(data, size);
  if (!OpenMessage(r, MessageType::Msg40)) return false;
  out.a = r.getU16();
  out.b = r.getU8();
  return Finished(r);
}

namespace {

// Messages 41 and 42 share one layout: two uint16.
template <typename M>
std::vector<uint8_t> EncodeTwoU16(MessageType type, const M& m) {
  std::vector<uint8_t> out = New(type);
  PutLE(out, m.a, 2);
  PutLE(out, m.b, 2);
  return out;
}

// M must have fields a and b assignable from uint16; Msg41 and Msg42 are decoded through it.
template <typename M>
bool DecodeTwoU16(MessageType type, const uint8_t* data, size_t size, M& out) {
  Reader r(data, size);
  if (!OpenMessage(r, type)) return false;
  out.a = r.getU16();
  out.b = r.getU16();
  return Finished(r);
}

}  // namespace

std::vector<uint8_t> EncodeMsg41(const Msg41& m) { return EncodeTwoU16(MessageType::Msg41, m); }
std::vector<uint8_t> EncodeMsg42(const Msg42& m) { return EncodeTwoU16(MessageType::Msg42, m); }

bool DecodeMsg41(const uint8_t* data, size_t size, Msg41& out) {
  return DecodeTwoU16(MessageType::Msg41, data, size, out);
}

bool DecodeMsg42(const uint8_t* data, size_t size, Msg42& out) {
  return DecodeTwoU16(MessageType::Msg42, data, size, out);
}

std::vector<uint8_t> EncodeMsg43(const Msg43& m) {
  std::vector<uint8_t> out = New(MessageType::Msg43);
  PutLE(out, m.a, 1);
  PutBool(out, m.b);
  return out;
}

bool DecodeMsg43(const uint8_t* data, size_t size, Msg43& out) {
  Reader r(data, size);
  if (!OpenMessage(r, MessageType::Msg43)) return false;
  out.a = r.getU8();
  out.b = GetBool(r);
  // a must lie in 1 to 5: a byte of 0 or 6 makes the decode false even when the reader finished.
  return Finished(r) && out.a >= 1 && out.a <= kMaxMsg43A;
}

std::vector<uint8_t> EncodeMsg44(const Msg44& m) {
  std::vector<uint8_t> out = New(MessageType::Msg44);
  PutLE(out, m.a, 2);
  PutBool(out, m.b);
  return out;
}

bool DecodeMsg44(const uint8_t* data, size_t size, Msg44& out) {
  Reader r(data, size);
  if (!OpenMessage(r, MessageType::Msg44)) return false;
  out.a = r.getU16();
  out.b = GetBool(r);
  return Finished(r);
}

// The signed stick axes travel as their 16-bit two's-complement pattern: a leftX of -1 is sent as
// 0xFFFF, and the int16 cast in the decoder turns it back into -1.
std::vector<uint8_t> EncodeGamepadState(const GamepadState& m) {
  std::vector<uint8_t> out = New(MessageType::GamepadState);
  PutLE(out, m.pad, 1);
  PutLE(out, m.buttons, 2);
  PutLE(out, m.leftTrigger, 1);
  PutLE(out, m.rightTrigger, 1);
  PutLE(out, static_cast<uint16_t>(m.leftX), 2);
  PutLE(out, static_cast<uint16_t>(m.leftY), 2);
  PutLE(out, static_cast<uint16_t>(m.rightX), 2);
  PutLE(out, static_cast<uint16_t>(m.rightY), 2);
  return out;
}

bool DecodeGamepadState(const uint8_t* data, size_t size, GamepadState& out) {
  Reader r(data, size);
  if (!OpenMessage(r, MessageType::GamepadState)) return false;
  out.pad = r.getU8();
  out.buttons = r.getU16();
  out.leftTrigger = r.getU8();
  out.rightTrigger = r.getU8();
  out.leftX = static_cast<int16_t>(r.getU16());
  out.leftY = static_cast<int16_t>(r.getU16());
  out.rightX = static_cast<int16_t>(r.getU16());
  out.rightY = static_cast<int16_t>(r.getU16());
  // Only pad indexes 0 to 3 are accepted; the other fields may take any value.
  return Finished(r) && out.pad <= kMaxPadIndex;
}

// Msg46 has no fields of its own.
std::vector<uint8_t> EncodeMsg46() { return New(MessageType::Msg46); }

std::vector<uint8_t> EncodeMsg47(const Msg47& m) {
  std::vector<uint8_t> out = New(MessageType::Msg47);
  PutLE(out, m.a, 1);
  return out;
}

bool DecodeMsg47(const uint8_t* data, size_t size, Msg47& out) {
  Reader r(data, size);
  if (!OpenMessage(r, MessageType::Msg47)) return false;
  out.a = r.getU8();
  // a is unsigned, so the test admits exactly 0 to 3.
  return Finished(r) && out.a <= kMaxMsg47A;
}

std::vector<uint8_t> EncodeMsg48(const Msg48& m) {
  std::vector<uint8_t> out = New(MessageType::Msg48);
  PutLE(out, m.a, 2);
  return out;
}

bool DecodeMsg48(const uint8_t* data, size_t size, Msg48& out) {
  Reader r(data, size);
  if (!OpenMessage(r, MessageType::Msg48)) return false;
  out.a = r.getU16();
  // Zero is the one rejected value of a; 1 to 65535 pass.
  return Finished(r) && out.a != 0;
}

std::vector<uint8_t> EncodeMsg60(const Msg60& m) {
  std::vector<uint8_t> out = New(MessageType::Msg60);
  // No limit is passed here, while the decoder caps data at kMaxMsg60Bytes, so a longer payload
  // encodes yet fails to decode.
  PutByteString(out, m.data);
  return out;
}

bool DecodeMsg60(const uint8_t* data, size_t size, Msg60& out) {
  Reader r(data, size);
  if (!OpenMessage(r, MessageType::Msg60)) return false;
  GetByteString(r, kMaxMsg60Bytes, out.data);
  return Finished(r);
}

}  // namespace kx::stream
