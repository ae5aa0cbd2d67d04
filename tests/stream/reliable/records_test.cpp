/*
 * Tests the wire records of the reliable channels: fragment records (type 7), 32-bit
 * acknowledgement records (type 8) and selective acknowledgement records (type 15). Each record is
 * a type byte, a length and a little-endian body, and the readers refuse malformed bodies.
 * WriteOwedAcks turns each receiver's owed acknowledgement into records and clears the debt.
 * Messages split into fragments of a flag byte plus at most 1100 bytes, either as copies or cut in
 * place, and MessageReassembly puts them back together.
 */
#include "stream/reliable/records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "stream/reliable/message_reassembly.h"

namespace kx::stream {
namespace {

using Bytes = std::vector<uint8_t>;

// Splits a whole record into its type and body, checking its length prefix.
struct Record {
  uint8_t type = 0;
  Bytes body;
};

std::vector<Record> Records(const uint8_t* data, size_t len) {
  std::vector<Record> out;
  Reader r(data, len);
  while (r.remaining() > 0) {
    Record record;
    record.type = r.getU8();
    const size_t n = r.getLength(len);
    const uint8_t* body = r.getBytes(n);
    // A record that does not parse fails the test and ends the walk there.
    EXPECT_FALSE(r.failed());
    if (r.failed()) break;
    record.body.assign(body, body + n);
    out.push_back(std::move(record));
  }
  return out;
}

TEST(ReliableRecords, FragmentLayout) {
  const Bytes fragment = {0x01, 'h', 'i'};
  uint8_t space[64];
  Writer w(space, sizeof space);
  WriteFragmentRecord(w, 2, 0x11223344, fragment.data(), fragment.size());
  ASSERT_FALSE(w.overflowed());
  // Type 7, then a one-byte length of 8 (channel, four sequence bytes, three fragment bytes), then
  // channel 2, the sequence low byte first, and the fragment as given.
  EXPECT_EQ(Bytes(space, space + w.length()),
            (Bytes{7, 8, 2, 0x44, 0x33, 0x22, 0x11, 0x01, 'h', 'i'}));
  EXPECT_EQ(FragmentRecordSize(fragment.size()), w.length());
  // 1101 is a full fragment with its flag byte; adding 5 gives a 1106-byte body, which follows the
  // type byte and two length bytes.
  EXPECT_EQ(FragmentRecordSize(1101), 1u + 2 + 1106) << "a long body takes a 2-byte length";

  FragmentBody read;
  // The body starts after the type byte and the one-byte length.
  ASSERT_TRUE(ReadFragmentBody(space + 2, w.length() - 2, read));
  EXPECT_EQ(read.channel, 2);
  EXPECT_EQ(read.seq, 0x11223344u);
  EXPECT_EQ(Bytes(read.fragment, read.fragment + read.length), fragment);
}

TEST(ReliableRecords, AckLayouts) {
  uint8_t space[64];
  Writer w(space, sizeof space);
  WriteAckRecord(w, 1, 0x01020304, 0x80000001);
  const uint8_t bitmap[2] = {0x04, 0x02};
  WriteSelectiveAckRecord(w, 2, 7, bitmap, 10);
  ASSERT_FALSE(w.overflowed());
  // Record 8 holds channel, base and bits, nine body bytes. Record 15 holds channel, base, a
  // two-byte bit count of 10 and ceil(10 / 8) = 2 bitmap bytes, again nine.
  EXPECT_EQ(Bytes(space, space + w.length()),
            (Bytes{8, 9, 1, 4, 3, 2, 1, 0x01, 0, 0, 0x80,  // record 8
                   15, 9, 2, 7, 0, 0, 0, 10, 0, 0x04, 0x02}));  // record 15

  AckBody ack;
  ASSERT_TRUE(ReadAckBody(space + 2, 9, ack));
  EXPECT_EQ(ack.channel, 1);
  EXPECT_EQ(ack.base, 0x01020304u);
  EXPECT_EQ(ack.bits, 0x80000001u);
  SelectiveAckBody sack;
  // The first record takes 2 + 9 = 11 bytes, so the second record's body begins at 13.
  ASSERT_TRUE(ReadSelectiveAckBody(space + 13, 9, sack));
  EXPECT_EQ(sack.channel, 2);
  EXPECT_EQ(sack.base, 7u);
  EXPECT_EQ(sack.bitCount, 10);
  EXPECT_EQ(Bytes(sack.bitmap, sack.bitmap + 2), (Bytes{0x04, 0x02}));
}

TEST(ReliableRecords, MalformedBodiesAreRefused) {
  struct Case {
    int type;
    Bytes body;
    bool accepted;
    const char* fault;
  };
  const Case cases[] = {
      {7, {0, 1, 0, 0}, false, "fragment body under 5 bytes"},
      {7, {3, 1, 0, 0, 0, 0}, false, "channel 3"},
      {7, {2, 1, 0, 0, 0}, true, "5 bytes: a fragment without a flag byte"},
      {8, {0, 1, 0, 0, 0, 0, 0, 0}, false, "ack body under 9 bytes"},
      {8, {3, 1, 0, 0, 0, 0, 0, 0, 0}, false, "ack on channel 3"},
      {8, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0xFF}, true, "extra bytes are ignored"},
      {15, {2, 1, 0, 0, 0, 0}, false, "selective ack head under 7 bytes"},
      {15, {2, 1, 0, 0, 0, 0x01, 0x04}, false, "1025 bits"},
      {15, {2, 1, 0, 0, 0, 0x00, 0x04}, false, "1024 bits announced, no bitmap"},
      {15, {2, 1, 0, 0, 0, 9, 0, 0xFF}, false, "9 bits need 2 bytes"},
      {15, {2, 1, 0, 0, 0, 9, 0, 0xFF, 0x01}, true, ""},
      {15, {2, 1, 0, 0, 0, 0, 0}, true, "0 bits: base only"},
      {15, {3, 1, 0, 0, 0, 0, 0}, false, "selective ack on channel 3"},
  };
  // The accepted cases show the limits. A fragment body needs at least 5 bytes. An ack body needs
  // at least 9, and extra bytes are ignored. A selective body needs a 7-byte head whose
  // little-endian count is at most 1024 (0x0401 is 1025), followed by ceil(count / 8) bitmap
  // bytes. Channel 3 is refused in every form.
  for (const Case& c : cases) {
    bool ok = false;
    if (c.type == 7) {
      FragmentBody out;
      ok = ReadFragmentBody(c.body.data(), c.body.size(), out);
      if (ok) {
        // The fragment length counts every byte after channel and sequence, flag byte included, so
        // a 5-byte body gives 0.
        EXPECT_EQ(out.length, c.body.size() - 5) << c.fault;
      }
    } else if (c.type == 8) {
      AckBody out;
      ok = ReadAckBody(c.body.data(), c.body.size(), out);
    } else {
      SelectiveAckBody out;
      ok = ReadSelectiveAckBody(c.body.data(), c.body.size(), out);
    }
    EXPECT_EQ(ok, c.accepted) << c.fault;
  }
}

TEST(ReliableRecords, OwedAcksByChannel) {
  ReliableReceiver receivers[kReliableChannels];
  uint8_t space[1171];
  {
    Writer w(space, sizeof space);
    EXPECT_FALSE(WriteOwedAcks(w, receivers)) << "nothing owed, nothing written";
    EXPECT_EQ(w.length(), 0u);
  }
  const uint8_t tag = 0;
  auto ignore = [](const uint8_t*, size_t) {};
  // Channel 1 receives 0 and 2: it releases 0, expects 1 and holds 2, which is bit 0.
  receivers[1].onFragment(0, &tag, 1, ignore);
  receivers[1].onFragment(2, &tag, 1, ignore);
  // Channel 2 expects 0 and holds 1, 3 and 1500. Fragments 1 and 3 are bits 0 and 2 (0b101), and
  // 1500 lies beyond 1024 bits.
  for (uint32_t seq : {1u, 3u, 1500u}) receivers[2].onFragment(seq, &tag, 1, ignore);
  Writer w(space, sizeof space);
  ASSERT_TRUE(WriteOwedAcks(w, receivers));
  ASSERT_FALSE(w.overflowed());
  const auto records = Records(space, w.length());
  ASSERT_EQ(records.size(), 2u) << "channel 0 owes nothing";
  EXPECT_EQ(records[0].type, 8);
  // Channel 1, base 1 and bits 0x00000001, each little-endian.
  EXPECT_EQ(records[0].body, (Bytes{1, 1, 0, 0, 0, 0x01, 0, 0, 0}));
  EXPECT_EQ(records[1].type, 15) << "channel 2 only by record 15";
  SelectiveAckBody sack;
  ASSERT_TRUE(ReadSelectiveAckBody(records[1].body.data(), records[1].body.size(), sack));
  EXPECT_EQ(sack.base, 0u);
  EXPECT_EQ(sack.bitCount, 1024) << "cut at 1024 bits";
  EXPECT_EQ(sack.bitmap[0], 0b101);
  for (const auto& r : receivers) EXPECT_FALSE(r.ackOwed());
  Writer again(space, sizeof space);
  EXPECT_FALSE(WriteOwedAcks(again, receivers)) << "debts are cleared once written";
}

TEST(ReliableRecords, SplitMessageAtFragmentSize) {
  struct Case {
    size_t len;
    std::vector<size_t> sizes;  // fragment sizes, flag byte included
  };
  const Case cases[] = {
      {1, {2}},
      {1100, {1101}},
      {1101, {1101, 2}},
      {2200, {1101, 1101}},
      {1048576, {}},
  };
  // A fragment is a flag byte plus at most 1100 message bytes, so 1101 message bytes need a full
  // fragment and a second one of 1 + 1 = 2 bytes. The 1 MiB case checks only the round trip.
  for (const Case& c : cases) {
    Bytes message(c.len);
    for (size_t i = 0; i < c.len; ++i) message[i] = static_cast<uint8_t>(i * 7);
    const auto fragments = SplitMessage(message.data(), message.size());
    if (!c.sizes.empty()) {
      std::vector<size_t> sizes;
      for (const auto& f : fragments) sizes.push_back(f.size());
      EXPECT_EQ(sizes, c.sizes) << c.len;
    }
    MessageReassembly reassembly;
    Bytes out;
    for (size_t i = 0; i < fragments.size(); ++i) {
      // Every fragment but the last carries kFragmentMore, and only the last add() completes the
      // message.
      EXPECT_EQ(fragments[i][0], i + 1 < fragments.size() ? kFragmentMore : 0) << c.len;
      const auto result = reassembly.add(fragments[i].data(), fragments[i].size(), out);
      EXPECT_EQ(result == MessageReassembly::Result::kMessage, i + 1 == fragments.size());
    }
    EXPECT_EQ(out, message) << c.len;
  }
}

// Channel 2 cuts its messages in place and writes each record from the flag
// byte and the message bytes apart: the records must be, byte for byte,
// those of the copied fragments.
TEST(ReliableRecords, FragmentsCutInPlaceWriteTheSameRecords) {
  for (const size_t len : {size_t{1}, size_t{1100}, size_t{1101}, size_t{2500}, size_t{1048576}}) {
    Bytes message(len);
    for (size_t i = 0; i < len; ++i) message[i] = static_cast<uint8_t>(i * 13 + 1);
    const auto fragments = SplitMessage(message.data(), message.size());
    size_t k = 0;
    // ForEachFragment reports each fragment as an offset into the message, a length and a flag, in
    // the order SplitMessage produces its copies. k pairs them up and also serves as the sequence
    // number.
    ForEachFragment(len, [&](size_t at, size_t n, uint8_t flag) {
      ASSERT_LT(k, fragments.size()) << len;
      // 1200 bytes hold the largest record, 1 + 2 + 1106 = 1109 bytes.
      uint8_t copied[1200];
      uint8_t cut[1200];
      Writer a(copied, sizeof copied);
      Writer b(cut, sizeof cut);
      WriteFragmentRecord(a, 2, static_cast<uint32_t>(k), fragments[k].data(), fragments[k].size());
      WriteFragmentRecord(b, 2, static_cast<uint32_t>(k), flag, message.data() + at, n);
      ASSERT_FALSE(a.overflowed() || b.overflowed());
      ASSERT_EQ(Bytes(cut, cut + b.length()), Bytes(copied, copied + a.length()))
          << "message of " << len << ", fragment " << k;
      ++k;
    });
    EXPECT_EQ(k, fragments.size()) << len;
  }
}

}  // namespace
}  // namespace kx::stream
