/*
 * Tests the link frame codec. It covers LEB128 varints, a frame layout of a four-byte
 * little-endian stream id and a type byte followed by a payload, and the payload readers for Open,
 * Window, Close and Control frames. Frames are built with AppendFrame through FrameBytes and read
 * back with ParseFrames, which fills a vector of Frame views whose payload pointers point into the
 * input buffer. Control and Open payloads start with a varint length, Window carries four bytes
 * and Close one, and Data has no length and runs to the end of the record. The cases cover round
 * trips, exact wire bytes, limits and every kind of malformed or cut input.
 */
#include "cloud/link/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kx::cloud {
namespace {

using Bytes = std::vector<uint8_t>;

// Joins byte vectors in order, to build records and payloads from parts.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes Varint(uint64_t value) {
  Bytes out;
  AppendVarint(out, value);
  return out;
}

// Casts the raw type so tests can also build frames of types the enum does not name, such as 0, 6
// or 9.
Bytes FrameBytes(uint32_t stream, uint8_t type, const Bytes& payload) {
  Bytes out;
  AppendFrame(out, stream, static_cast<FrameType>(type), payload.data(), payload.size());
  return out;
}

// Copies the bytes a parsed Frame points at; for Control and Open frames these are the bytes
// behind the varint length.
Bytes Payload(const Frame& frame) { return Bytes(frame.payload, frame.payload + frame.length); }

TEST(Varint, RoundTrips) {
  // Covers the one-byte edge at 127 and 128, a two-byte value, a value past 32 bits and the
  // largest value.
  for (uint64_t value : {uint64_t{0}, uint64_t{127}, uint64_t{128}, uint64_t{300},
                         uint64_t{1} << 35, UINT64_MAX}) {
    const Bytes out = Varint(value);
    uint64_t read = 0;
    size_t used = 0;
    ASSERT_TRUE(ReadVarint(out.data(), out.size(), read, used)) << value;
    EXPECT_EQ(read, value);
    EXPECT_EQ(used, out.size());
    EXPECT_EQ(VarintSize(value), out.size()) << value;
  }
  // 300 is binary 100101100: the low seven bits, 0x2c, go first with the continuation bit set,
  // giving 0xac, and then the remaining 2.
  EXPECT_EQ(Varint(300), (Bytes{0xac, 0x02}));  // least significant group first
  // 64 bits in seven-bit groups need ceil(64/7) = 10 bytes.
  EXPECT_EQ(Varint(UINT64_MAX).size(), 10u);
}

TEST(ControlPayload, IsTheVarintLengthThenTheText) {
  EXPECT_EQ(EncodeControlPayload(""), (Bytes{0x00}));
  const std::string ping = "{\"t\":\"ping\"}";
  // The ping text is 12 bytes, so its length fits in one varint byte; the 300-byte text needs two.
  EXPECT_EQ(EncodeControlPayload(ping), Concat({Bytes{12}, Text(ping)}));
  const std::string text(300, 'x');
  EXPECT_EQ(EncodeControlPayload(text), Concat({Bytes{0xac, 0x02}, Text(text)}));
}

TEST(Varint, RefusesMalformedInput) {
  // Ten continuation bytes plus a terminator make eleven bytes, one more than any 64-bit value can
  // need.
  Bytes eleven(10, 0x80);
  eleven.push_back(0x00);
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"unterminated", {0x80, 0x80}},
      {"longer than 10 bytes", eleven},
      // Ten bytes whose last group would need bit 64 and up: reading it
      // modulo 2^64 would turn a huge length into a small one.
      {"beyond 64 bits", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}},
  };
  for (const Case& c : cases) {
    uint64_t value = 0;
    size_t used = 0;
    EXPECT_FALSE(ReadVarint(c.bytes.data(), c.bytes.size(), value, used)) << c.name;
  }
}

TEST(Frames, ParsesEveryTypeInOneRecord) {
  const std::string json = R"({"t":"ping"})";
  OpenRequest open;
  open.kind = StreamKind::Https;
  open.clientAddress = "203.0.113.9";
  open.clientPort = 51234;
  open.extra = Text("0123456789abcdef0123456789abcdef.example.net");
  // One record holds a Control frame on stream 0, then Open, Window, Close and finally Data; Data
  // must come last because it takes the rest of the record.
  const Bytes record = Concat({
      FrameBytes(0, 5, Concat({Varint(json.size()), Text(json)})),
      FrameBytes(7, 1, EncodeOpenPayload(open)),
      FrameBytes(7, 4, U32Payload(0x01020304)),
      FrameBytes(8, 3, U8Payload(2)),
      FrameBytes(7, 2, Text("tail bytes")),
  });
  std::vector<Frame> frames;
  ASSERT_TRUE(ParseFrames(record.data(), record.size(), frames));
  ASSERT_EQ(frames.size(), 5u);

  EXPECT_EQ(frames[0].streamId, 0u);
  EXPECT_EQ(frames[0].type, FrameType::Control);
  EXPECT_EQ(Payload(frames[0]), Text(json));  // behind the varint

  EXPECT_EQ(frames[1].type, FrameType::Open);
  OpenRequest parsed;
  // The Open frame's payload already starts behind its varint, so it goes straight to
  // ParseOpenPayload.
  ASSERT_TRUE(ParseOpenPayload(frames[1].payload, frames[1].length, parsed));
  EXPECT_EQ(parsed.kind, open.kind);
  EXPECT_EQ(parsed.clientAddress, open.clientAddress);
  EXPECT_EQ(parsed.clientPort, open.clientPort);
  EXPECT_EQ(parsed.extra, open.extra);

  EXPECT_EQ(frames[2].type, FrameType::Window);
  uint32_t credit = 0;
  ASSERT_TRUE(ReadWindowCredit(frames[2].payload, frames[2].length, credit));
  EXPECT_EQ(credit, 0x01020304u);

  EXPECT_EQ(frames[3].streamId, 8u);
  EXPECT_EQ(frames[3].type, FrameType::Close);
  uint8_t code = 0;
  ASSERT_TRUE(ReadCloseCode(frames[3].payload, frames[3].length, code));
  EXPECT_EQ(code, 2);

  EXPECT_EQ(frames[4].type, FrameType::Data);
  EXPECT_EQ(Payload(frames[4]), Text("tail bytes"));
}

TEST(Frames, WireBytes) {
  // Stream id 0x0a0b0c0d comes out as 0d 0c 0b 0a, then type 4, then the credit, also
  // little-endian; a Data frame with no payload is just the five header bytes.
  EXPECT_EQ(FrameBytes(0x0a0b0c0d, 4, U32Payload(0x11223344)),
            (Bytes{0x0d, 0x0c, 0x0b, 0x0a, 4, 0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(FrameBytes(1, 3, U8Payload(0)), (Bytes{1, 0, 0, 0, 3, 0}));
  EXPECT_EQ(FrameBytes(1, 2, {}), (Bytes{1, 0, 0, 0, 2}));
}

TEST(Frames, EmptyPlaintextAndEmptyData) {
  // Starts with three stale entries to show that ParseFrames clears the vector, and that a null
  // pointer with length zero parses to no frames.
  std::vector<Frame> frames(3);
  ASSERT_TRUE(ParseFrames(nullptr, 0, frames));
  EXPECT_TRUE(frames.empty());
  const Bytes data = FrameBytes(4, 2, {});
  ASSERT_TRUE(ParseFrames(data.data(), data.size(), frames));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].length, 0u);
}

TEST(Frames, DataSwallowsEverythingBehindIt) {
  // The Close frame's six bytes become part of the Data payload: 3 text bytes plus a 4-byte id, a
  // type byte and a code byte.
  const Bytes record = Concat({FrameBytes(3, 2, Text("abc")), FrameBytes(3, 3, U8Payload(0))});
  std::vector<Frame> frames;
  ASSERT_TRUE(ParseFrames(record.data(), record.size(), frames));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].length, 3u + 6u);
}

TEST(Frames, MalformedRecords) {
  // A well-formed Close frame that some cases follow with too few bytes for a header; the length
  // cases claim one byte more than follows (5 against 4, 300 against 299), and the open case's
  // tenth varint group needs bit 64.
  const Bytes close = FrameBytes(1, 3, U8Payload(0));
  struct Case {
    const char* name;
    Bytes record;
  } cases[] = {
      {"1 stray byte", Concat({close, {0}})},
      {"4 stray bytes", Concat({close, {0, 0, 0, 0}})},
      {"close without its byte", FrameBytes(1, 3, {})},
      {"window with 3 bytes", FrameBytes(1, 4, {1, 2, 3})},
      {"type 0", FrameBytes(1, 0, {})},
      {"type 6", FrameBytes(1, 6, {})},
      {"control longer than the record", FrameBytes(0, 5, Concat({Varint(5), Text("abcd")}))},
      {"open longer than the record", FrameBytes(2, 1, Concat({Varint(300), Bytes(299, 1)}))},
      {"control without varint", FrameBytes(0, 5, {})},
      {"control varint cut short", FrameBytes(0, 5, {0x80})},
      {"control varint of 11 bytes",
       FrameBytes(0, 5, Concat({Bytes(10, 0x80), {0x00}}))},
      {"open length beyond 64 bits",
       FrameBytes(2, 1, {0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02, 'x'})},
      {"bad frame after a good one", Concat({close, FrameBytes(1, 9, {})})},
  };
  // Every case must fail, including the bad second frame after a good Close, which fails the whole
  // call.
  for (const Case& c : cases) {
    std::vector<Frame> frames;
    EXPECT_FALSE(ParseFrames(c.record.data(), c.record.size(), frames)) << c.name;
  }
}

// Cutting a record anywhere gives a clean verdict: the prefix parses exactly
// when it ends on a frame boundary or inside the closing Data frame.
TEST(Frames, EveryTruncationIsJudgedCleanly) {
  const std::string json = R"({"t":"pong"})";
  // Four frames ending in Data; boundaries collects 0 and the offset after each frame.
  const std::vector<Bytes> parts = {
      FrameBytes(0, 5, Concat({Varint(json.size()), Text(json)})),
      FrameBytes(9, 4, U32Payload(65536)),
      FrameBytes(9, 3, U8Payload(1)),
      FrameBytes(9, 2, Text("payload")),
  };
  Bytes record;
  std::vector<size_t> boundaries = {0};
  for (const Bytes& part : parts) {
    record.insert(record.end(), part.begin(), part.end());
    boundaries.push_back(record.size());
  }
  // Data bytes start after the last frame's header. Any cut from here on is a valid Data frame
  // with a shorter payload, including an empty one at dataStart itself.
  const size_t dataStart = boundaries[3] + kFrameHeaderSize;
  for (size_t cut = 0; cut <= record.size(); ++cut) {
    std::vector<Frame> frames;
    const bool onBoundary =
        std::find(boundaries.begin(), boundaries.end(), cut) != boundaries.end();
    const bool inData = cut >= dataStart;
    // A cut inside any header, varint or fixed payload, or between the Data frame's start and
    // dataStart, must fail.
    EXPECT_EQ(ParseFrames(record.data(), cut, frames), onBoundary || inData) << cut;
    for (const Frame& frame : frames) {
      // Even parsed frames must never reach past the cut, so no payload covers bytes the caller
      // did not pass.
      EXPECT_LE(frame.payload + frame.length, record.data() + cut);
    }
  }
}

TEST(Frames, CloseAndWindowPayloadReaders) {
  uint8_t code = 9;
  // Close codes 0 to 2 are accepted; code 3 and any payload other than exactly one byte are
  // refused.
  for (uint8_t valid : {0, 1, 2}) {
    const Bytes payload = U8Payload(valid);
    EXPECT_TRUE(ReadCloseCode(payload.data(), payload.size(), code));
    EXPECT_EQ(code, valid);
  }
  const Bytes three = {3}, two = {0, 0};
  EXPECT_FALSE(ReadCloseCode(three.data(), 1, code));
  EXPECT_FALSE(ReadCloseCode(two.data(), 2, code));
  EXPECT_FALSE(ReadCloseCode(two.data(), 0, code));

  uint32_t credit = 0;
  const Bytes five = {1, 2, 3, 4, 5};
  // Window credit needs exactly four bytes read little-endian, so 01 02 03 04 gives 0x04030201;
  // three or five bytes fail.
  EXPECT_TRUE(ReadWindowCredit(five.data(), 4, credit));
  EXPECT_EQ(credit, 0x04030201u);
  EXPECT_FALSE(ReadWindowCredit(five.data(), 3, credit));
  EXPECT_FALSE(ReadWindowCredit(five.data(), 5, credit));
}

// Builds a request with an address and extra of the given lengths, to probe the 64 and 255 byte
// limits.
OpenRequest Request(size_t addressLength, size_t extraLength) {
  OpenRequest request;
  request.kind = StreamKind::Rdp;
  request.clientAddress.assign(addressLength, '7');
  request.clientPort = 0xbeef;
  request.extra.assign(extraLength, 0xab);
  return request;
}

// The body behind the frame payload's own varint.
Bytes Body(const OpenRequest& request) {
  // The encoded payload's leading varint must equal the length of the body behind it; that body is
  // what ParseOpenPayload reads.
  const Bytes payload = EncodeOpenPayload(request);
  uint64_t length = 0;
  size_t used = 0;
  EXPECT_TRUE(ReadVarint(payload.data(), payload.size(), length, used));
  EXPECT_EQ(length, payload.size() - used);
  return Bytes(payload.begin() + used, payload.end());
}

TEST(OpenPayload, EncodesTheBodyField) {
  OpenRequest request;
  request.kind = StreamKind::Https;
  request.clientAddress = "::1";
  request.clientPort = 0x1234;
  request.extra = Text("a.b");
  // 11 is the body length; then kind 1, address length 3, the address, port 0x1234 little-endian,
  // extra length 3 and the extra. The extra's length takes one byte, which caps it at 255.
  EXPECT_EQ(EncodeOpenPayload(request),
            (Bytes{11, 1, 3, ':', ':', '1', 0x34, 0x12, 3, 'a', '.', 'b'}));
}

TEST(OpenPayload, LimitsAndExactLength) {
  struct Case {
    const char* name;
    Bytes body;
    bool accepted;
  } cases[] = {
      {"limits reached", Body(Request(64, 255)), true},
      {"empty fields", Body(Request(0, 0)), true},
      {"address of 65 bytes", Body(Request(65, 16)), false},
      {"extra of 256 bytes", Body(Request(7, 256)), false},
      {"one byte too many", Concat({Body(Request(7, 16)), {0}}), false},
      {"no port or extra", {2, 3, '1', '2', '3'}, false},
      {"port cut short", {2, 3, '1', '2', '3', 0x50}, false},
      {"no extra", {2, 3, '1', '2', '3', 0x50, 0}, false},
      {"extra cut short", {2, 0, 0x50, 0, 4, 1, 2, 3}, false},
      {"kind 0", {0, 0, 0x50, 0, 0}, false},
      {"kind 3", {3, 0, 0x50, 0, 0}, false},
      {"empty", {}, false},
  };
  // The body is a kind byte, a one-byte address length and the address, a two-byte port, then a
  // one-byte extra length and the extra; it must end exactly after the extra.
  for (const Case& c : cases) {
    OpenRequest parsed;
    // A refused body must leave the output untouched, checked through a port preset to 1.
    parsed.clientPort = 1;
    EXPECT_EQ(ParseOpenPayload(c.body.data(), c.body.size(), parsed), c.accepted) << c.name;
    if (!c.accepted) {
      EXPECT_EQ(parsed.clientPort, 1) << c.name;  // untouched
    }
  }
  OpenRequest parsed;
  // With both limits reached at once, every field round-trips.
  const Bytes body = Body(Request(64, 255));
  ASSERT_TRUE(ParseOpenPayload(body.data(), body.size(), parsed));
  EXPECT_EQ(parsed.kind, StreamKind::Rdp);
  EXPECT_EQ(parsed.clientAddress, std::string(64, '7'));
  EXPECT_EQ(parsed.clientPort, 0xbeef);
  EXPECT_EQ(parsed.extra, Bytes(255, 0xab));
}

}  // namespace
}  // namespace kx::cloud
