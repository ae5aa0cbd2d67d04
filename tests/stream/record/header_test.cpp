/*
 * Tests the record header codec: WriteRecordHeader lays out a kind byte, a 4-byte connection id
 * and an 8-byte sequence. ParseRecordHeader reads them back and refuses records too short for
 * header plus tag, as well as unknown kinds.
 */
#include "stream/record/header.h"

#include <gtest/gtest.h>

#include <vector>

namespace kx::stream {
namespace {

TEST(RecordHeader, WritesLittleEndianFieldsAtTheirOffsets) {
  uint8_t out[kRecordHeaderSize] = {};
  WriteRecordHeader(out, {2, 0x04030201u, 0x0c0b0a0908070605ull});
  // Kind at byte 0, connection id at 1..4 and sequence at 5..12, each low byte first.
  const std::vector<uint8_t> expected = {2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(std::vector<uint8_t>(out, out + kRecordHeaderSize), expected);

  // Parse needs a whole sealed record, so the header goes into a zeroed buffer of kRecordOverhead
  // bytes.
  std::vector<uint8_t> record(kRecordOverhead, 0);
  std::copy(out, out + kRecordHeaderSize, record.begin());
  RecordHeader header;
  ASSERT_TRUE(ParseRecordHeader(record.data(), record.size(), header));
  EXPECT_EQ(header.kind, 2);
  EXPECT_EQ(header.connectionId, 0x04030201u);
  EXPECT_EQ(header.sequence, 0x0c0b0a0908070605ull);
}

TEST(RecordHeader, ParseRefusesShortRecordsAndUnknownKinds) {
  struct Case {
    uint8_t kind;
    size_t length;
    bool accepted;
  } cases[] = {
      {2, 28, false},  // one byte short of an empty sealed record
      {2, 29, true},   {1, 29, true},  {0, 29, false}, {3, 29, false}, {0xff, 100, false},
  };
  // Of the kinds tried, 1 and 2 pass at 29 bytes, while 0, 3 and 0xff are refused even at 100
  // bytes.
  for (const Case& c : cases) {
    std::vector<uint8_t> record(c.length, 0);
    record[0] = c.kind;
    RecordHeader header;
    EXPECT_EQ(ParseRecordHeader(record.data(), record.size(), header), c.accepted)
        << "kind " << int(c.kind) << " length " << c.length;
  }
}

}  // namespace
}  // namespace kx::stream
