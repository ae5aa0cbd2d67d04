/*
 * Tests the stream message codec, checking every encoder against its decoder. AllTypes builds one
 * Row per message type, pairing a sample record with its encoded bytes and closures that decode
 * those bytes; each test calls it again for fresh rows. Those rows are used to check round trips,
 * exact lengths and type bytes across all types. Hand-written byte strings then pin field order,
 * widths, range checks, list and label caps, LEB128 lengths and the FileData view, so that an
 * encoder and a decoder that share a mistake are still caught.
 */
#include "stream/codec/messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kx::stream {
namespace {

using Bytes = std::vector<uint8_t>;

// A decoder takes a pointer and a length, fills the record and returns whether it accepted the
// bytes.
template <typename R>
using Decoder = bool (*)(const uint8_t*, size_t, R&);

// True when `decode` accepts the bytes (into a fresh record).
template <typename R>
std::function<bool(const Bytes&)> Accepts(Decoder<R> decode) {
  // The decoder pointer is captured by value, and each call decodes into a new default record, so
  // nothing left over from an earlier decode can change the answer.
  return [decode](const Bytes& b) {
    R out;
    return decode(b.data(), b.size(), out);
  };
}

// One message type: a sample record with a distinct, non-default value in
// every field, its encoding, and a check that bytes decode back to it.
struct Row {
  const char* name;
  Bytes bytes;
  // Left null for FileData, whose length varies; the round-trip test skips any row without it.
  std::function<bool(const Bytes&)> decodesToSample;
  // Reports acceptance only, so it also works for rows with no comparable sample.
  std::function<bool(const Bytes&)> accepts;
};

template <typename R>
Row MakeRow(const char* name, const R& sample, std::vector<uint8_t> (*encode)(const R&), Decoder<R> decode) {
  // The sample is encoded once, when the row is built. The closure keeps its own copy of the
  // sample and compares with operator==, so every record type here must support equality.
  return {name, encode(sample),
          [sample, decode](const Bytes& b) {
            R out;
            return decode(b.data(), b.size(), out) && out == sample;
          },
          Accepts(decode)};
}

// Bytes and whether a decoder should take them.
struct AcceptCase {
  const char* name;
  Bytes bytes;
  std::function<bool(const Bytes&)> accepts;
  // The expected result of accepts(bytes).
  bool ok;
};

// Builds labels, names and payloads of an exact length to sit on a limit, for example Text(64) for
// the longest label that survives.
std::string Text(size_t n, char c = 'x') { return std::string(n, c); }

// Each sample puts a distinct, non-default value in every field it can, so a swapped or dropped
// field fails the round trip. Values such as 1ull << 40 or 70000 exceed 32 or 16 bits, so a field
// that is too narrow shows up as well.
std::vector<Row> AllTypes() {
  std::vector<Row> rows;
  rows.push_back(MakeRow("Msg1", Msg1{2, 0x0102, 0x0304, 0x0506, 0x0708, 0x090a, 0x0b, true, false, "hello"},
                         EncodeMsg1, DecodeMsg1));
  rows.push_back(MakeRow("Msg2", Msg2{0x01020304, 5, 6, 2, 1, Bytes{1, 2, 3, 4, 5, 6, 7, 8}}, EncodeMsg2,
                         DecodeMsg2));
  rows.push_back(MakeRow("Msg3", Msg3{1, 2, true, 3}, EncodeMsg3, DecodeMsg3));
  rows.push_back(MakeRow("Msg4", Msg4{1, 2, 3, 4, 5, 6, 7}, EncodeMsg4, DecodeMsg4));
  rows.push_back(MakeRow("Msg5", Msg5{3, 2, 1}, EncodeMsg5, DecodeMsg5));
  rows.push_back(MakeRow("Msg6", Msg6{1, 2, 3, 3, true, 5, false, 6}, EncodeMsg6, DecodeMsg6));
  rows.push_back(MakeRow("Msg7", Msg7{1, 2, 3, 4, 5, 6, 7, 8}, EncodeMsg7, DecodeMsg7));
  rows.push_back(MakeRow("QualitySettings", QualitySettings{100, true, 60, 8000000}, EncodeQualitySettings,
                         DecodeQualitySettings));
  rows.push_back(MakeRow("Msg22", Msg22{1, 2, 3, 4, 5, 6}, EncodeMsg22, DecodeMsg22));
  rows.push_back(MakeRow("Msg23", Msg23{1, 2, 3, true, false, true}, EncodeMsg23, DecodeMsg23));
  rows.push_back(MakeRow("Msg26", Msg26{true, false, true, false, false, true, false, true, 7, 8, 2, true},
                         EncodeMsg26, DecodeMsg26));
  rows.push_back(MakeRow("Msg27", Msg27{1, 2, 3, 4, 5, 6}, EncodeMsg27, DecodeMsg27));
  rows.push_back(MakeRow("Msg29", Msg29{1, 2, true}, EncodeMsg29, DecodeMsg29));
  // Three entries: one short label, one empty label, and one of 64 bytes, the longest that is kept
  // whole.
  rows.push_back(MakeRow("ParticipantList",
                         ParticipantList{7, 9, {{7, 1, 0, "alice"}, {9, 2, 1, ""}, {11, 1, 1, Text(64)}}},
                         EncodeParticipantList, DecodeParticipantList));
  rows.push_back(MakeRow("Msg32", Msg32{0xdeadbeef}, EncodeMsg32, DecodeMsg32));
  rows.push_back(MakeRow("ControlRequested", ControlRequested{42, "bob"}, EncodeControlRequested,
                         DecodeControlRequested));
  rows.push_back(MakeRow("ControlRefused", ControlRefused{42}, EncodeControlRefused, DecodeControlRefused));
  rows.push_back(MakeRow("ControlChanged", ControlChanged{42, ControlReason::Joined}, EncodeControlChanged,
                         DecodeControlChanged));
  rows.push_back(MakeRow("Msg36", Msg36{100, 200, true}, EncodeMsg36, DecodeMsg36));
  rows.push_back(MakeRow("PointerList", PointerList{{{1, 10, 20, true}, {2, 30, 40, false}}}, EncodePointerList,
                         DecodePointerList));
  rows.push_back(MakeRow("Msg40", Msg40{1, 2}, EncodeMsg40, DecodeMsg40));
  rows.push_back(MakeRow("Msg41", Msg41{1, 2}, EncodeMsg41, DecodeMsg41));
  rows.push_back(MakeRow("Msg42", Msg42{3, 4}, EncodeMsg42, DecodeMsg42));
  rows.push_back(MakeRow("Msg43", Msg43{5, true}, EncodeMsg43, DecodeMsg43));
  rows.push_back(MakeRow("Msg44", Msg44{1, true}, EncodeMsg44, DecodeMsg44));
  rows.push_back(MakeRow("GamepadState", GamepadState{3, 0x1234, 5, 6, -32768, 32767, -1, 7}, EncodeGamepadState,
                         DecodeGamepadState));
  rows.push_back(MakeRow("Msg47", Msg47{3}, EncodeMsg47, DecodeMsg47));
  rows.push_back(MakeRow("Msg48", Msg48{1}, EncodeMsg48, DecodeMsg48));
  rows.push_back(MakeRow("Msg60", Msg60{Text(200, 'z')}, EncodeMsg60, DecodeMsg60));
  rows.push_back(MakeRow("FileCapabilities", FileCapabilities{false, 9, 1ull << 40}, EncodeFileCapabilities,
                         DecodeFileCapabilities));
  rows.push_back(MakeRow("FileOffer",
                         FileOffer{0x80000001u, 70000, 1700000000, OfferFlags::Executable, "dir/file.txt"},
                         EncodeFileOffer, DecodeFileOffer));
  rows.push_back(MakeRow("FileAccept", FileAccept{1, 2}, EncodeFileAccept, DecodeFileAccept));
  rows.push_back(MakeRow("FileReject", FileReject{1, TransferReason::Busy}, EncodeFileReject, DecodeFileReject));
  rows.push_back(MakeRow("FileProgress", FileProgress{1, 3}, EncodeFileProgress, DecodeFileProgress));
  rows.push_back(MakeRow("FileEnd", FileEnd{1, 4}, EncodeFileEnd, DecodeFileEnd));
  rows.push_back(MakeRow("FileResult", FileResult{1, false, TransferReason::SizeMismatch}, EncodeFileResult,
                         DecodeFileResult));
  rows.push_back(MakeRow("FileCancel", FileCancel{1, TransferReason::NotAccepted}, EncodeFileCancel,
                         DecodeFileCancel));
  // FileData has no fixed length and holds a view: its own tests are below;
  // here it only takes part in the type-byte checks.
  static const uint8_t kData[] = {1, 2, 3};
  // FileData gets no decodesToSample. With up to 32768 data bytes, a message one byte shorter or
  // longer is still valid FileData, so the short/long checks would wrongly fail. kData is static
  // so the pointer in the record always refers to live storage.
  rows.push_back({"FileData", EncodeFileData(FileData{5, 6, kData, sizeof(kData)}), nullptr,
                  Accepts(DecodeFileData)});
  return rows;
}

TEST(Messages, EveryTypeRoundTripsAndRefusesOneByteShortOrLong) {
  for (const Row& row : AllTypes()) {
    // A row must at least accept its own encoding before any refusal can mean anything.
    ASSERT_TRUE(row.accepts(row.bytes)) << row.name;
    if (!row.decodesToSample) continue;
    EXPECT_TRUE(row.decodesToSample(row.bytes)) << row.name;
    // Every encoding has at least its type byte, so end() - 1 cannot go before begin().
    Bytes shorter(row.bytes.begin(), row.bytes.end() - 1);
    EXPECT_FALSE(row.accepts(shorter)) << row.name << " one byte short";
    Bytes longer = row.bytes;
    longer.push_back(0);
    EXPECT_FALSE(row.accepts(longer)) << row.name << " one byte long";
    EXPECT_FALSE(row.accepts(Bytes{})) << row.name << " empty";
  }
}

// A decoder looks at the type byte: another type's message is refused even
// when its length would fit, and so is its own with another type byte.
TEST(Messages, EveryDecoderRefusesEveryOtherTypeByte) {
  // The bare one-byte types are not rows, so they take no part in these pairings.
  const std::vector<Row> rows = AllTypes();
  for (const Row& decoder : rows) {
    for (const Row& message : rows) {
      // Rows are told apart by address, because two rows could in principle hold equal bytes.
      if (&decoder == &message) continue;
      EXPECT_FALSE(decoder.accepts(message.bytes)) << decoder.name << " took " << message.name;
      Bytes retyped = decoder.bytes;
      // If two rows shared a type byte, retyped would equal the decoder's own bytes and be
      // accepted. This check therefore also requires every type byte in the table to be distinct.
      retyped[0] = message.bytes[0];
      EXPECT_FALSE(decoder.accepts(retyped)) << decoder.name << " with type of " << message.name;
    }
  }
}

TEST(Messages, BareTypesAreTheTypeByteAlone) {
  // These messages carry no payload, so their encoding is just the type byte.
  EXPECT_EQ(EncodeKeyframeRequest(), Bytes{20});
  EXPECT_EQ(EncodeMsg28(), Bytes{28});
  EXPECT_EQ(EncodeMsg31(), Bytes{31});
  EXPECT_EQ(EncodeMsg46(), Bytes{46});
}

TEST(Messages, PutLEAppendsLowOrderBytesFirst) {
  // NewMessage starts the buffer with the type byte, and PutLE appends after it.
  Bytes out = NewMessage(9);
  // Only the 3 lowest bytes are written, 0x88 0x77 0x66, so this also shows that higher bytes are
  // dropped rather than kept.
  PutLE(out, 0x1122334455667788ull, 3);
  PutLE(out, 0xff, 1);
  PutLE(out, 0x0102030405060708ull, 8);
  EXPECT_EQ(out, (Bytes{9, 0x88, 0x77, 0x66, 0xff, 8, 7, 6, 5, 4, 3, 2, 1}));
}

// Hand-written layouts, so that an encoder and decoder that agree on a wrong
// order or width are caught.
TEST(Messages, ExactByteLayouts) {
  const uint8_t data[] = {0xd0, 0xd1};
  struct Case {
    const char* name;
    Bytes encoded;
    Bytes expected;
  } cases[] = {
      {"Msg6 flags share byte 8 apart from the member order",
       EncodeMsg6(Msg6{1, 2, 0x06050403, 3, false, 0x0a09, true, 0x0c0b}),
       {6, 1, 2, 3, 4, 5, 6, 3, 0x02, 9, 10, 11, 12}},
      {"Msg26 nine flags in a word before the fields",
       EncodeMsg26(Msg26{true, false, false, false, false, false, false, true, 0x04030201, 0x0605, 2, true}),
       {26, 0x81, 0x01, 1, 2, 3, 4, 5, 6, 2}},
      {"QualitySettings", EncodeQualitySettings(QualitySettings{50, true, 60, 0x00989680}),
       {21, 50, 1, 60, 0, 0x80, 0x96, 0x98, 0x00}},
      {"ParticipantList with LEB128 labels",
       EncodeParticipantList(ParticipantList{0x11, 0, {{0x22, 1, 1, "ab"}, {0x33, 2, 0, ""}}}),
       {30, 0x11, 0, 0, 0, 0, 0, 0, 0, 2, 0x22, 0, 0, 0, 1, 1, 2, 'a', 'b', 0x33, 0, 0, 0, 2, 0, 0}},
      {"PointerList", EncodePointerList(PointerList{{{0x01020304, 0x0506, 0x0708, true}}}),
       {37, 1, 4, 3, 2, 1, 6, 5, 8, 7, 1}},
      {"ControlChanged", EncodeControlChanged(ControlChanged{0, ControlReason::HostTook}), {35, 0, 0, 0, 0, 3}},
      {"GamepadState with negative axes", EncodeGamepadState(GamepadState{1, 0x8001, 2, 3, -1, -2, 0x100, 0}),
       {45, 1, 0x01, 0x80, 2, 3, 0xff, 0xff, 0xfe, 0xff, 0x00, 0x01, 0, 0}},
      {"FileOffer", EncodeFileOffer(FileOffer{1, 0x0102, 3, OfferFlags::EmptyDirectory, "d"}),
       {71, 1, 0, 0, 0, 2, 1, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1, 1, 'd'}},
      {"FileData has no length of its own", EncodeFileData(FileData{2, 0x10, data, sizeof(data)}),
       {74, 2, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0xd0, 0xd1}},
      {"FileResult", EncodeFileResult(FileResult{}), {77, 0, 0, 0, 0, 1, 5}},
      {"FileCapabilities defaults", EncodeFileCapabilities(FileCapabilities{}),
       {70, 1, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  // Worked examples: 0x00989680 is written as 80 96 98 00, and -1 and -2 as 16-bit two's
  // complement (ff ff, fe ff). In Msg26, flags 0 and 7 make 0x81 and the last flag makes 0x01 in
  // the second byte. In ParticipantList each entry is a 4-byte id, a role byte, a relay byte, a
  // one-byte LEB128 length and the label.
  for (const Case& c : cases) EXPECT_EQ(c.encoded, c.expected) << c.name;
}

// Encoders write values unchanged; the decoder on the other end refuses
// those outside the ranges. Each row sits on one side of a boundary.
TEST(Messages, DecodersEnforceRanges) {
  // Each helper keeps every field valid except the one named, so a refusal can come only from the
  // field at its boundary.
  auto qs = [](uint8_t bias) { return EncodeQualitySettings(QualitySettings{bias, false, 30, 1}); };
  auto msg1 = [](uint8_t a, uint16_t b, uint16_t c, uint16_t d, size_t text) {
    return EncodeMsg1(Msg1{a, b, c, d, 0, 0, 0, false, false, Text(text)});
  };
  auto msg6 = [](uint8_t a, uint32_t c, uint8_t d) { return EncodeMsg6(Msg6{a, 0, c, d, false, 0, false, 0}); };
  auto entry = [](uint8_t role, uint8_t viaRelay) {
    return EncodeParticipantList(ParticipantList{1, 0, {{1, role, viaRelay, "p"}}});
  };
  // The limits seen here: bias at most 100; Msg1's first byte is 1 or 2 and its three 16-bit
  // fields are non-zero, with text up to 128 bytes; reasons above the last known value are
  // refused.
  const AcceptCase cases[] = {
      {"bias 100", qs(100), Accepts(DecodeQualitySettings), true},
      {"bias 101", qs(101), Accepts(DecodeQualitySettings), false},
      {"bias 150 is encoded but refused", qs(150), Accepts(DecodeQualitySettings), false},
      {"Msg1 a 1", msg1(1, 1, 1, 1, 0), Accepts(DecodeMsg1), true},
      {"Msg1 a 0", msg1(0, 1, 1, 1, 0), Accepts(DecodeMsg1), false},
      {"Msg1 a 3", msg1(3, 1, 1, 1, 0), Accepts(DecodeMsg1), false},
      {"Msg1 zero at 2", msg1(1, 0, 1, 1, 0), Accepts(DecodeMsg1), false},
      {"Msg1 zero at 4", msg1(1, 1, 0, 1, 0), Accepts(DecodeMsg1), false},
      {"Msg1 zero at 6", msg1(1, 1, 1, 0, 0), Accepts(DecodeMsg1), false},
      {"Msg1 text 128", msg1(2, 1, 1, 1, 128), Accepts(DecodeMsg1), true},
      {"Msg1 text 129", msg1(2, 1, 1, 1, 129), Accepts(DecodeMsg1), false},
      {"Msg5 3", EncodeMsg5(Msg5{3, 0, 0}), Accepts(DecodeMsg5), true},
      {"Msg5 4", EncodeMsg5(Msg5{4, 0, 0}), Accepts(DecodeMsg5), false},
      {"Msg6 ok", msg6(1, 1, 3), Accepts(DecodeMsg6), true},
      {"Msg6 zero uint32", msg6(1, 0, 1), Accepts(DecodeMsg6), false},
      {"Msg6 byte 1 is 0", msg6(0, 1, 1), Accepts(DecodeMsg6), false},
      {"Msg6 byte 1 is 4", msg6(4, 1, 1), Accepts(DecodeMsg6), false},
      {"Msg6 byte 7 is 0", msg6(1, 1, 0), Accepts(DecodeMsg6), false},
      {"Msg6 byte 7 is 4", msg6(1, 1, 4), Accepts(DecodeMsg6), false},
      {"Msg26 c 3", EncodeMsg26(Msg26{.c = 3}), Accepts(DecodeMsg26), false},
      {"role 0", entry(0, 0), Accepts(DecodeParticipantList), false},
      {"role 3", entry(3, 0), Accepts(DecodeParticipantList), false},
      {"viaRelay 2", entry(1, 2), Accepts(DecodeParticipantList), false},
      {"ControlChanged reason 0", EncodeControlChanged({1, ControlReason{0}}), Accepts(DecodeControlChanged), false},
      {"ControlChanged reason 7", EncodeControlChanged({1, ControlReason{7}}), Accepts(DecodeControlChanged), false},
      {"Msg43 0", EncodeMsg43(Msg43{0, false}), Accepts(DecodeMsg43), false},
      {"Msg43 1", EncodeMsg43(Msg43{1, false}), Accepts(DecodeMsg43), true},
      {"Msg43 6", EncodeMsg43(Msg43{6, false}), Accepts(DecodeMsg43), false},
      {"pad index 4", EncodeGamepadState(GamepadState{.pad = 4}), Accepts(DecodeGamepadState), false},
      {"Msg47 4", EncodeMsg47(Msg47{4}), Accepts(DecodeMsg47), false},
      {"Msg48 0", EncodeMsg48(Msg48{0}), Accepts(DecodeMsg48), false},
      {"FileReject reason 0", EncodeFileReject({1, TransferReason{0}}), Accepts(DecodeFileReject), false},
      {"FileReject reason 8", EncodeFileReject({1, TransferReason{8}}), Accepts(DecodeFileReject), false},
      {"FileCancel reason 0", EncodeFileCancel({1, TransferReason{0}}), Accepts(DecodeFileCancel), false},
      {"FileCancel reason 8", EncodeFileCancel({1, TransferReason{8}}), Accepts(DecodeFileCancel), false},
      {"FileResult ok with reason 0", EncodeFileResult({1, true, TransferReason{0}}), Accepts(DecodeFileResult),
       false},
  };
  // The encoders write out-of-range values unchanged (bias 150 is one), so only the decoders stand
  // between such bytes and a record.
  for (const AcceptCase& c : cases) EXPECT_EQ(c.accepts(c.bytes), c.ok) << c.name;
}

TEST(Messages, BoolsAndFlagsReadAnyNonZeroAndWriteOnlyTheirBits) {
  Msg3 m3;
  // The 2 at index 9 must be read as true and written back as 1.
  const Bytes bool2 = {3, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0};
  ASSERT_TRUE(DecodeMsg3(bool2.data(), bool2.size(), m3));
  EXPECT_TRUE(m3.c);
  EXPECT_EQ(EncodeMsg3(m3)[9], 1);

  Msg23 m23;
  // All eight bits are set, but only three flags exist, so re-encoding writes 0x07 and drops the
  // unused bits.
  const Bytes flags23 = {23, 0, 0, 0, 0, 0, 0, 0xff};
  ASSERT_TRUE(DecodeMsg23(flags23.data(), flags23.size(), m23));
  EXPECT_TRUE(m23.flag0 && m23.flag1 && m23.flag2);
  EXPECT_EQ(EncodeMsg23(m23)[7], 0x07);

  Msg26 m26;
  // 0xffff sets all nine flags; going back, the second flag byte keeps only bit 0, giving 0x01.
  const Bytes flags26 = {26, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(DecodeMsg26(flags26.data(), flags26.size(), m26));
  EXPECT_TRUE(m26.flag0 && m26.flag1 && m26.flag2 && m26.flag3 && m26.flag4 && m26.flag5 && m26.flag6 &&
              m26.flag7 && m26.flag8);
  const Bytes back = EncodeMsg26(m26);
  EXPECT_EQ(back[1], 0xff);
  EXPECT_EQ(back[2], 0x01);

  Msg6 m6;
  // The other bytes lie within Msg6's ranges, so acceptance hinges on the flag byte alone. 0xfc
  // sets only bits 2 to 7: the decoder ignores them rather than refusing the message, and both
  // flags read false.
  const Bytes flags6 = {6, 1, 0, 1, 0, 0, 0, 1, 0xfc, 0, 0, 0, 0};  // neither bit 0 nor bit 1
  ASSERT_TRUE(DecodeMsg6(flags6.data(), flags6.size(), m6));
  EXPECT_FALSE(m6.flagA || m6.flagB);
}

TEST(Messages, ListsAreCutToEightAndLongerCountsRefused) {
  ParticipantList nine{1, 0, {}};
  for (uint32_t i = 1; i <= 9; ++i) nine.entries.push_back({i, 1, 0, "p"});
  // The encoder keeps the first eight entries. The count sits at index 9, after the type byte and
  // two 4-byte fields.
  Bytes wire = EncodeParticipantList(nine);
  EXPECT_EQ(wire[9], 8);
  ParticipantList back;
  ASSERT_TRUE(DecodeParticipantList(wire.data(), wire.size(), back));
  nine.entries.resize(8);
  EXPECT_EQ(back, nine);

  // A ninth entry appended by hand, with the count to match.
  wire[9] = 9;
  // This is an entry built to the same layout (id 10, role 1, relay 0, label "p"), so the only
  // fault is that the count of 9 exceeds the limit.
  const Bytes extra = {10, 0, 0, 0, 1, 0, 1, 'p'};
  wire.insert(wire.end(), extra.begin(), extra.end());
  EXPECT_FALSE(DecodeParticipantList(wire.data(), wire.size(), back));

  PointerList pointers;
  for (uint32_t i = 1; i <= 9; ++i) pointers.pointers.push_back({i, 1, 2, true});
  Bytes pw = EncodePointerList(pointers);
  // Nine pointers were given but only eight are written, at 9 bytes each (4-byte id, two 16-bit
  // coordinates, a flag byte), after the type and count bytes.
  EXPECT_EQ(pw.size(), 2u + 9u * 8u);
  EXPECT_EQ(pw[1], 8);
  pw[1] = 9;
  // This is a well-formed ninth pointer, so the decoder refuses on the count of 9 alone.
  const Bytes ninth = {9, 0, 0, 0, 1, 0, 2, 0, 1};
  pw.insert(pw.end(), ninth.begin(), ninth.end());
  PointerList pback;
  EXPECT_FALSE(DecodePointerList(pw.data(), pw.size(), pback));

  // Empty lists: 10 and 2 bytes; decoding replaces what the record held.
  const Bytes emptyParticipants = EncodeParticipantList(ParticipantList{5, 6, {}});
  // The 10 bytes are the fixed header: type, two 4-byte fields and a zero count.
  EXPECT_EQ(emptyParticipants.size(), 10u);
  // The record starts with entries so the test can show that decoding clears them instead of
  // appending.
  ParticipantList held{0, 0, {{1, 1, 0, "old"}, {2, 2, 0, "old"}}};
  ASSERT_TRUE(DecodeParticipantList(emptyParticipants.data(), emptyParticipants.size(), held));
  EXPECT_TRUE(held.entries.empty());
  const Bytes emptyPointers = EncodePointerList(PointerList{});
  EXPECT_EQ(emptyPointers, (Bytes{37, 0}));
  PointerList heldPointers{{{1, 1, 1, true}}};
  ASSERT_TRUE(DecodePointerList(emptyPointers.data(), emptyPointers.size(), heldPointers));
  EXPECT_TRUE(heldPointers.pointers.empty());
}

TEST(Messages, LabelsAreCutToSixtyFourBytesAndLongerOnesRefused) {
  const std::string label100 = Text(64, 'a') + Text(36, 'b');
  ControlRequested request;
  const Bytes cr = EncodeControlRequested(ControlRequested{3, label100});
  // 6 bytes are the type byte, a 4-byte id and a one-byte LEB128 length (64 is below 128),
  // followed by 64 label bytes.
  EXPECT_EQ(cr.size(), 6u + 64u);
  ASSERT_TRUE(DecodeControlRequested(cr.data(), cr.size(), request));
  // All 64 bytes that survive are 'a', so the encoder keeps the front of the label and drops the
  // 36 'b' bytes at the end.
  EXPECT_EQ(request.label, Text(64, 'a'));

  ParticipantList list;
  const Bytes pl = EncodeParticipantList(ParticipantList{1, 0, {{1, 1, 0, label100}}});
  ASSERT_TRUE(DecodeParticipantList(pl.data(), pl.size(), list));
  EXPECT_EQ(list.entries.at(0).label, Text(64, 'a'));

  // These bytes are well-formed apart from a length of 65, so the decoder enforces the 64-byte cap
  // itself instead of trusting the encoder to cut labels.
  Bytes long65 = {33, 3, 0, 0, 0, 65};
  long65.resize(long65.size() + 65, 'x');
  EXPECT_FALSE(DecodeControlRequested(long65.data(), long65.size(), request));

  // The label is pre-filled so the decode of an empty label must actively overwrite it.
  request.label = "old";
  const Bytes empty = EncodeControlRequested(ControlRequested{3, ""});
  EXPECT_EQ(empty, (Bytes{33, 3, 0, 0, 0, 0}));
  ASSERT_TRUE(DecodeControlRequested(empty.data(), empty.size(), request));
  EXPECT_EQ(request.label, "");
}

// Length limits: each row is one byte string length on either side of its
// bound.
TEST(Messages, ByteStringLimits) {
  auto offer = [](size_t n) { return EncodeFileOffer(FileOffer{1, 0, 0, OfferFlags::None, Text(n)}); };
  auto msg60 = [](size_t n) { return EncodeMsg60(Msg60{Text(n)}); };
  // The pixel count must equal 4 × width × height. A 2 × 2 image needs 16 pixels, so 15 and 17 are
  // refused, and a width of 0 needs none.
  auto msg2 = [](uint16_t w, uint16_t h, size_t pixels) { return EncodeMsg2(Msg2{0, 0, 0, w, h, Bytes(pixels)}); };
  const AcceptCase cases[] = {
      {"empty file name", offer(0), Accepts(DecodeFileOffer), false},
      {"1-byte file name", offer(1), Accepts(DecodeFileOffer), true},
      {"1024-byte file name", offer(1024), Accepts(DecodeFileOffer), true},
      {"1025-byte file name", offer(1025), Accepts(DecodeFileOffer), false},
      {"Msg60 of 524288", msg60(524288), Accepts(DecodeMsg60), true},
      {"Msg60 of 524289", msg60(524289), Accepts(DecodeMsg60), false},
      {"Msg2 256 x 256", msg2(256, 256, 262144), Accepts(DecodeMsg2), true},
      {"Msg2 width 257", msg2(257, 1, 4 * 257), Accepts(DecodeMsg2), false},
      {"Msg2 height 257", msg2(1, 257, 4 * 257), Accepts(DecodeMsg2), false},
      {"Msg2 width 0, no pixels", msg2(0, 5, 0), Accepts(DecodeMsg2), true},
      {"Msg2 pixels one short", msg2(2, 2, 15), Accepts(DecodeMsg2), false},
      {"Msg2 pixels one over", msg2(2, 2, 17), Accepts(DecodeMsg2), false},
  };
  for (const AcceptCase& c : cases) EXPECT_EQ(c.accepts(c.bytes), c.ok) << c.name;
  // Msg2 has 13 fixed bytes plus a LEB128 length: 0 takes one byte (14), while 262144 = 2^18 needs
  // three 7-bit groups, giving 13 + 3 + 262144 = 262160.
  EXPECT_EQ(msg2(0, 5, 0).size(), 14u);
  EXPECT_EQ(msg2(256, 256, 262144).size(), 262160u);
  // 524288 = 2^19 also needs a three-byte length: 1 + 3 + 524288.
  EXPECT_EQ(msg60(524288).size(), 524292u);
  // 1 type byte + 4-byte id + two 8-byte fields + 1 flag byte + 2 length bytes (1024 needs two) +
  // 1024 = 1048.
  EXPECT_EQ(offer(1024).size(), 1048u);
}

// LEB128 lengths inside messages: long forms are fine, an eleventh byte or a
// length past the end is not, and a huge length must not wrap around.
TEST(Messages, Leb128LengthRows) {
  // Builds raw bytes without the encoder, so lengths can be non-minimal or malformed: type 60, the
  // given length bytes, then `bytes` filler bytes.
  auto msg60 = [](Bytes length, size_t bytes) {
    Bytes out(1 + length.size() + bytes, 'q');
    out[0] = 60;
    std::copy(length.begin(), length.end(), out.begin() + 1);
    return out;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    bool ok;
    size_t length;
  } cases[] = {
      {"5 in two bytes", msg60({0x85, 0x00}, 5), true, 5},
      {"3 in ten bytes", msg60({0x83, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 3), true, 3},
      {"eleven length bytes", msg60({0x83, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 3), false, 0},
      {"length past the end, within the limit", msg60({0x06}, 5), false, 0},
      {"2^64-1", msg60({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, 8), false, 0},
      {"bits beyond the 64th dropped: 2^63", msg60({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7f}, 8),
       false, 0},
      {"unterminated", msg60({0x80}, 0), false, 0},
  };
  // In the cases above, 0x85 0x00 is 5 written in two bytes. Nine 0xff bytes plus 0x01 carry 63 +
  // 1 bits, which is 2^64 − 1. With 0x7f at shift 63 only its low bit fits in 64 bits, which
  // leaves 2^63. Both must be refused rather than wrap around when added to the read position.
  for (const Case& c : cases) {
    Msg60 out;
    EXPECT_EQ(DecodeMsg60(c.bytes.data(), c.bytes.size(), out), c.ok) << c.name;
    if (c.ok) {
      // The data length is checked only on success; the record's contents after a failed decode
      // are not examined.
      EXPECT_EQ(out.data.size(), c.length) << c.name;
    }
  }
  ControlRequested request;
  // The label length 5 is written in the non-minimal two-byte form 0x85 0x00 and must still be
  // decoded.
  const Bytes twoByteLabel = {33, 1, 0, 0, 0, 0x85, 0x00, 'a', 'b', 'c', 'd', 'e'};
  ASSERT_TRUE(DecodeControlRequested(twoByteLabel.data(), twoByteLabel.size(), request));
  EXPECT_EQ(request.label, "abcde");
}

TEST(Messages, FileDataPointsIntoTheMessage) {
  Bytes chunk(32768);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 7);
  // An offset of 2^33 needs more than 32 bits, so a narrowed offset field would fail the equality
  // check below.
  const Bytes wire = EncodeFileData(FileData{9, 1ull << 33, chunk.data(), chunk.size()});
  FileData out;
  ASSERT_TRUE(DecodeFileData(wire.data(), wire.size(), out));
  EXPECT_EQ(out.id, 9u);
  EXPECT_EQ(out.offset, 1ull << 33);
  // The decoded pointer refers into `wire`, so it stays valid only as long as `wire` does.
  EXPECT_EQ(out.data, wire.data() + kFileDataHeaderSize);  // a view, not a copy
  EXPECT_EQ(Bytes(out.data, out.data + out.length), chunk);

  struct Case {
    const char* name;
    size_t dataBytes;
    bool ok;
  } cases[] = {{"no data", 0, false}, {"1 byte", 1, true}, {"32768", 32768, true}, {"32769", 32769, false}};
  for (const Case& c : cases) {
    const Bytes data(c.dataBytes, 0x5a);
    const Bytes msg = EncodeFileData(FileData{1, 0, data.data(), data.size()});
    EXPECT_EQ(msg.size(), kFileDataHeaderSize + c.dataBytes) << c.name;
    EXPECT_EQ(DecodeFileData(msg.data(), msg.size(), out), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(out.length, c.dataBytes) << c.name;
    }
  }
  // This is the type byte, the 4-byte id and only 4 of the 8 offset bytes, so the header itself is
  // incomplete.
  const Bytes cut = {74, 1, 0, 0, 0, 0, 0, 0, 0};  // offset cut short
  EXPECT_FALSE(DecodeFileData(cut.data(), cut.size(), out));
}

}  // namespace
}  // namespace kx::stream
