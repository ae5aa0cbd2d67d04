/*
 * Exercises RecordChannel, which seals plaintexts into length-prefixed, authenticated records on
 * send and reassembles, checks and opens them from arbitrarily split reads on feed. A hub channel
 * (initialised with true) and a client channel (false) share one fixed handshake, so whatever one
 * sends the other can open. Each record is a 2-byte little-endian length, then a 13-byte header
 * (kind, connection id, sequence), the ciphertext and a 16-byte tag, 29 bytes of overhead in all.
 * The tests cover the wire layout, the 16384-byte plaintext limit and splitting, byte-at-a-time
 * and cut reads, tampering, replays, reflection, malformed lengths, agreement of every send form
 * with a copying reference seal, and wiping of delivered plaintext; a channel must be initialised
 * before it sends or feeds.
 */
#include "cloud/link/record_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "stream/record/header.h"

namespace kx::cloud {
namespace {

using Bytes = std::vector<uint8_t>;

// Deterministic keys, hostToViewer[i] = i and viewerToHost[i] = 100 + i, so channels initialised
// separately from this result get matching keys; the default connection id is the one the header
// checks expect, and any other id stands for another connection.
HandshakeResult FixedHandshake(uint32_t connectionId = 0x11223344) {
  HandshakeResult result;
  for (size_t i = 0; i < result.keys.hostToViewer.size(); ++i) {
    result.keys.hostToViewer[i] = static_cast<uint8_t>(i);
    result.keys.viewerToHost[i] = static_cast<uint8_t>(100 + i);
  }
  result.connectionId = connectionId;
  return result;
}

Bytes Pattern(size_t n, uint8_t seed = 0) {
  Bytes out(n);
  // Byte i is seed + 13 * i truncated to 8 bits, e.g. seed 1 gives 1, 14, 27, ...; different seeds
  // give different contents of the same length, so records sent in a row can be told apart.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 13);
  return out;
}

// Reads the 2-byte length prefix at offset at, low byte first: bytes 0x29 0x00 give 41.
size_t WireLength(const Bytes& out, size_t at) { return out[at] | out[at + 1] << 8; }

class RecordChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // The hub is the true side and seals with hostToViewer; the client's records are fed to the
    // hub and the hub's to the client.
    ASSERT_TRUE(hub.init(FixedHandshake(), true, error)) << error;
    ASSERT_TRUE(client.init(FixedHandshake(), false, error)) << error;
  }

  // Feeds `bytes` to `receiver` and collects the plaintexts.
  bool Feed(RecordChannel& receiver, const Bytes& bytes, std::vector<Bytes>& got) {
    // Cleared first so a check of error sees only what this call left there.
    error.clear();
    return receiver.feed(
        bytes.data(), bytes.size(), [&](const uint8_t* p, size_t n) { got.emplace_back(p, p + n); },
        error);
  }

  RecordChannel hub;
  RecordChannel client;
  std::string error;
};

TEST_F(RecordChannelTest, RecordLayoutAndSequenceNumbers) {
  Bytes out;
  ASSERT_TRUE(hub.send(Pattern(10).data(), 10, out));
  ASSERT_TRUE(hub.send(nullptr, 0, out));
  // A 10-byte plaintext seals to 10 + 29 = 39 bytes and the empty one to 29, each behind its
  // 2-byte prefix.
  ASSERT_EQ(out.size(), (2 + 39) + (2 + 29u));
  EXPECT_EQ(WireLength(out, 0), 39u);
  kx::stream::RecordHeader header;
  ASSERT_TRUE(kx::stream::ParseRecordHeader(out.data() + 2, 39, header));
  EXPECT_EQ(header.kind, 2);
  EXPECT_EQ(header.connectionId, 0x11223344u);
  // Sequence numbers start at 1 and grow by one per record sent.
  EXPECT_EQ(header.sequence, 1u);
  // The second record's header starts after 2 + 39 bytes of the first record plus its own 2-byte
  // prefix, at 43.
  ASSERT_TRUE(kx::stream::ParseRecordHeader(out.data() + 43, 29, header));
  EXPECT_EQ(header.sequence, 2u);

  // The hub seals with hostToViewer, as the gates on the other end expect.
  kx::stream::AeadChannel hostToViewer;
  ASSERT_TRUE(hostToViewer.init(FixedHandshake().keys.hostToViewer.data(), error));
  // A copy of the first record's sealed bytes (2 to 40), so out stays untouched for the feed
  // below; open returns the plaintext length, 10.
  Bytes copy(out.begin() + 2, out.begin() + 41);
  uint8_t* plaintext = nullptr;
  EXPECT_EQ(hostToViewer.open(copy.data(), copy.size(), &plaintext), 10);

  std::vector<Bytes> got;
  ASSERT_TRUE(Feed(client, out, got)) << error;
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], Pattern(10));
  // An empty plaintext still yields one callback, with length zero.
  EXPECT_TRUE(got[1].empty());
}

TEST_F(RecordChannelTest, RecordSizeLimits) {
  Bytes out;
  ASSERT_TRUE(hub.send(Pattern(16384).data(), 16384, out));
  // 16384 + 29 = 16413 is the largest sealed length; with the prefix the buffer holds 16415 bytes.
  EXPECT_EQ(WireLength(out, 0), 16413u);
  EXPECT_EQ(out.size(), 16415u);

  Bytes big = Pattern(16385);
  Bytes refused = {9};
  // One byte over the limit: send refuses it and leaves the buffer as it was.
  EXPECT_FALSE(hub.send(big.data(), big.size(), refused));
  EXPECT_EQ(refused, Bytes{9});  // nothing appended

  Bytes split;
  // sendAll cuts 16385 bytes into a full 16384-byte record and a 1-byte one of 1 + 29 = 30 sealed
  // bytes.
  ASSERT_TRUE(hub.sendAll(big.data(), big.size(), split));
  ASSERT_EQ(split.size(), (2 + 16413) + (2 + 30u));
  EXPECT_EQ(WireLength(split, 0), 16413u);
  EXPECT_EQ(WireLength(split, 16415), 30u);

  Bytes empty;
  ASSERT_TRUE(hub.sendAll(nullptr, 0, empty));
  // Zero bytes still make one empty record: 2 + 29 = 31.
  EXPECT_EQ(empty.size(), 31u);  // one empty record

  std::vector<Bytes> got;
  ASSERT_TRUE(Feed(client, out, got)) << error;
  ASSERT_TRUE(Feed(client, split, got)) << error;
  ASSERT_TRUE(Feed(client, empty, got)) << error;
  // One record from out, two from split and one from empty, delivered in the order fed.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], Pattern(16384));
  Bytes joined = got[1];
  joined.insert(joined.end(), got[2].begin(), got[2].end());
  EXPECT_EQ(joined, big);
  EXPECT_TRUE(got[3].empty());
}

TEST_F(RecordChannelTest, OneByteAtATime) {
  Bytes out;
  ASSERT_TRUE(client.send(Pattern(5).data(), 5, out));
  ASSERT_TRUE(client.send(Pattern(70, 1).data(), 70, out));
  // The first record ends after 2 + 5 + 29 = 36 bytes; the second adds 2 + 70 + 29 = 101, for 137
  // in all.
  const size_t firstEnd = 2 + 5 + 29;
  std::vector<Bytes> got;
  for (size_t i = 0; i < out.size(); ++i) {
    ASSERT_TRUE(Feed(hub, Bytes{out[i]}, got)) << i << ": " << error;
    // No record until byte 35 arrives, one from then until the last byte, two after it: a record
    // is handed over exactly when its final byte comes in.
    const size_t expected = i + 1 < firstEnd ? 0 : i + 1 < out.size() ? 1 : 2;
    ASSERT_EQ(got.size(), expected) << "after byte " << i;
  }
  EXPECT_EQ(got[0], Pattern(5));
  EXPECT_EQ(got[1], Pattern(70, 1));
}

TEST_F(RecordChannelTest, SeveralRecordsPerReadAndAPartialOne) {
  Bytes out;
  for (uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(client.send(Pattern(20 + i, i).data(), 20 + i, out));
  // The third record is 2 + 22 + 29 = 53 bytes, so cutting 10 before the end leaves it partial
  // while the first two are whole.
  const size_t cut = out.size() - 10;
  std::vector<Bytes> got;
  ASSERT_TRUE(Feed(hub, Bytes(out.begin(), out.begin() + cut), got)) << error;
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], Pattern(20, 0));
  EXPECT_EQ(got[1], Pattern(21, 1));
  // The remaining 10 bytes top up the buffered part and release the third record.
  ASSERT_TRUE(Feed(hub, Bytes(out.begin() + cut, out.end()), got)) << error;
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], Pattern(22, 2));
}

// Every split of a stream of records into two reads gives the same records.
TEST_F(RecordChannelTest, SplitAtEveryByteBoundary) {
  Bytes out;
  ASSERT_TRUE(client.send(Pattern(3).data(), 3, out));
  ASSERT_TRUE(client.send(nullptr, 0, out));
  ASSERT_TRUE(client.send(Pattern(40, 9).data(), 40, out));
  // A fresh receiver per cut, since sequences it has already seen would be refused; cut 0 and cut
  // out.size() make one read empty, which must still succeed.
  for (size_t cut = 0; cut <= out.size(); ++cut) {
    RecordChannel receiver;
    ASSERT_TRUE(receiver.init(FixedHandshake(), true, error));
    std::vector<Bytes> got;
    ASSERT_TRUE(Feed(receiver, Bytes(out.begin(), out.begin() + cut), got)) << cut;
    ASSERT_TRUE(Feed(receiver, Bytes(out.begin() + cut, out.end()), got)) << cut;
    ASSERT_EQ(got.size(), 3u) << cut;
    EXPECT_EQ(got[0], Pattern(3));
    EXPECT_TRUE(got[1].empty());
    EXPECT_EQ(got[2], Pattern(40, 9));
  }
}

TEST_F(RecordChannelTest, TamperedRecordsAreRefused) {
  Bytes sealed;
  ASSERT_TRUE(client.send(Pattern(12).data(), 12, sealed));
  // Offsets on the wire: 2-byte length, kind at 2, connection id at 3..6,
  // sequence at 7..14, ciphertext at 15..26, tag at 27..42.
  struct Case {
    const char* name;
    size_t at;
    uint8_t flip;
    const char* error;
  } cases[] = {
      {"kind 2 -> 3", 2, 0x01, "record header rejected"},
      {"kind 2 -> 1", 2, 0x03, "record header rejected"},
      {"connection id low", 3, 0x01, "record header rejected"},
      {"connection id high", 6, 0x80, "record header rejected"},
      {"sequence low", 7, 0x02, "record failed authentication"},
      {"sequence high", 14, 0x80, "record failed authentication"},
      {"ciphertext first", 15, 0x01, "record failed authentication"},
      {"ciphertext last", 26, 0x40, "record failed authentication"},
      {"tag first", 27, 0x01, "record failed authentication"},
      {"tag last", 42, 0x80, "record failed authentication"},
      {"length one short", 0, 0x01, "record failed authentication"},  // 41 -> 40
  };
  // 12 + 29 = 41 sealed bytes plus the prefix. Flipping the kind (2 to 3 or 1) or a connection id
  // byte fails the header check; flipping the sequence passes it but fails authentication, so the
  // header is authenticated with the ciphertext. Lowering the length byte 0x29 to 0x28 cuts the
  // record to 40 bytes, which passes the length check but no longer ends in a valid tag.
  ASSERT_EQ(sealed.size(), 43u);
  for (const Case& c : cases) {
    RecordChannel receiver;
    ASSERT_TRUE(receiver.init(FixedHandshake(), true, error));
    // Each case starts from an untouched copy and a fresh receiver.
    Bytes bytes = sealed;
    bytes[c.at] ^= c.flip;
    std::vector<Bytes> got;
    EXPECT_FALSE(Feed(receiver, bytes, got)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    // A refused record delivers nothing to the callback.
    EXPECT_TRUE(got.empty()) << c.name;
  }
}

TEST_F(RecordChannelTest, ReplaysAndReflectionsAreRefused) {
  Bytes first, second;
  ASSERT_TRUE(client.send(Pattern(8).data(), 8, first));
  ASSERT_TRUE(client.send(Pattern(8, 1).data(), 8, second));
  std::vector<Bytes> got;

  // The second record first, then the first (reordering is fine), then
  // either again (a replay).
  ASSERT_TRUE(Feed(hub, second, got)) << error;
  // The hub accepts the second record before the first: arrival order need not follow sequence
  // order.
  ASSERT_TRUE(Feed(hub, first, got)) << error;
  EXPECT_EQ(got.size(), 2u);
  // For each record, a fresh receiver accepts both once and then refuses a repeat at the header
  // stage, before any decryption.
  for (const Bytes* replay : {&first, &second}) {
    RecordChannel receiver;
    ASSERT_TRUE(receiver.init(FixedHandshake(), true, error));
    ASSERT_TRUE(Feed(receiver, first, got));
    ASSERT_TRUE(Feed(receiver, second, got));
    EXPECT_FALSE(Feed(receiver, *replay, got));
    EXPECT_EQ(error, "record header rejected");
  }

  // A record sent back to its sender does not open: each direction has its
  // own key.
  {
    RecordChannel sender, receiver;
    // Both ends are initialised as the hub, so the receiver does not open with the key the hub
    // seals with; the header passes and authentication fails.
    ASSERT_TRUE(sender.init(FixedHandshake(), true, error));
    ASSERT_TRUE(receiver.init(FixedHandshake(), true, error));
    Bytes own;
    ASSERT_TRUE(sender.send(Pattern(8).data(), 8, own));
    EXPECT_FALSE(Feed(receiver, own, got));
    EXPECT_EQ(error, "record failed authentication");
  }

  // Another connection's record is refused on its id.
  RecordChannel other;
  // A client on connection id 0x55667788 is refused on the header by a receiver expecting
  // 0x11223344.
  ASSERT_TRUE(other.init(FixedHandshake(0x55667788), false, error));
  Bytes foreign;
  ASSERT_TRUE(other.send(Pattern(8).data(), 8, foreign));
  RecordChannel receiver;
  ASSERT_TRUE(receiver.init(FixedHandshake(), true, error));
  EXPECT_FALSE(Feed(receiver, foreign, got));
  EXPECT_EQ(error, "record header rejected");
}

TEST_F(RecordChannelTest, MalformedLengthsAreRefusedEarly) {
  // The sealed length must lie between 29 (an empty plaintext) and 16413; 0, 1 and 28 fall below,
  // 16414 and 65535 above, and each is refused as soon as the prefix is complete.
  for (uint16_t length : {0, 1, 28, 16414, 65535}) {
    RecordChannel receiver;
    ASSERT_TRUE(receiver.init(FixedHandshake(), true, error));
    std::vector<Bytes> got;
    // Only the two length bytes: no need to wait for the body.
    EXPECT_FALSE(Feed(receiver, Bytes{static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)},
                      got))
        << length;
    EXPECT_EQ(error, "malformed record length");
  }
  // A lone first byte is no verdict yet.
  RecordChannel receiver;
  ASSERT_TRUE(receiver.init(FixedHandshake(), true, error));
  std::vector<Bytes> got;
  // Byte 28 alone completes no length; the following 0 makes it 28, one short of the minimum.
  EXPECT_TRUE(Feed(receiver, Bytes{28}, got));
  EXPECT_FALSE(Feed(receiver, Bytes{0}, got));
  EXPECT_EQ(error, "malformed record length");
}

// What sealing did before records were sealed in place: the plaintext
// copied behind the header and sealed there. Every send form must produce
// exactly these bytes.
Bytes ReferenceRecord(uint64_t sequence, const Bytes& plaintext) {
  // Header at offset 2, plaintext copied 13 bytes behind it, then sealed in place with the hub's
  // hostToViewer key; seal returns the sealed length, plaintext plus 29.
  const size_t sealedLength = plaintext.size() + kx::stream::kRecordOverhead;
  Bytes out(2 + sealedLength);
  // Length prefix low byte first, as WireLength reads it.
  out[0] = static_cast<uint8_t>(sealedLength);
  out[1] = static_cast<uint8_t>(sealedLength >> 8);
  // Kind 2 and the fixture connection id, with the caller's sequence number.
  kx::stream::WriteRecordHeader(out.data() + 2, {2, 0x11223344, sequence});
  std::copy(plaintext.begin(), plaintext.end(), out.begin() + 2 + 13);
  kx::stream::AeadChannel channel;
  std::string error;
  EXPECT_TRUE(channel.init(FixedHandshake().keys.hostToViewer.data(), error));
  EXPECT_EQ(channel.seal(out.data() + 2, plaintext.size(), sealedLength), sealedLength);
  return out;
}

template <class Buffer>
Bytes AsBytes(const Buffer& buffer) {
  // Copies any buffer with begin and end into Bytes so both buffer types compare alike.
  return Bytes(buffer.begin(), buffer.end());
}

template <class Buffer>
void CheckSendFormsMatchReference() {
  std::string error;
  // Sizes from empty up to the 16384-byte maximum, so sendAll makes exactly one record each time
  // and the two records carry sequences 1 and 2.
  for (size_t n : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{1400},
                   size_t{16384}}) {
    const Bytes plaintext = Pattern(n, 3);
    const Bytes first = ReferenceRecord(1, plaintext);
    const Bytes second = ReferenceRecord(2, plaintext);
    // Bytes already in the buffer stay in front of the new records.
    const Bytes prefix = {0xde, 0xad};
    // The prefix, then the reference records with sequences 1 and 2: each send form must append
    // behind what is already there.
    Bytes expected = prefix;
    expected.insert(expected.end(), first.begin(), first.end());
    expected.insert(expected.end(), second.begin(), second.end());
    {
      RecordChannel hub;
      ASSERT_TRUE(hub.init(FixedHandshake(), true, error));
      Buffer out(prefix.begin(), prefix.end());
      ASSERT_TRUE(hub.send(plaintext.data(), n, out)) << n;
      ASSERT_TRUE(hub.sendAll(plaintext.data(), n, out)) << n;
      EXPECT_EQ(AsBytes(out), expected) << "send and sendAll, " << n;
    }
    // Split points 0, 1, 5 and n; those above n (for n of 0 or 1) are skipped. Each sendJoined
    // call must give one record equal to the reference, wherever head ends.
    for (size_t head : {size_t{0}, size_t{1}, size_t{5}, n}) {
      if (head > n) continue;
      RecordChannel hub;
      ASSERT_TRUE(hub.init(FixedHandshake(), true, error));
      Buffer out(prefix.begin(), prefix.end());
      for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(hub.sendJoined(plaintext.data(), head, plaintext.data() + head, n - head, out))
            << n << " split at " << head;
      }
      EXPECT_EQ(AsBytes(out), expected) << "sendJoined, " << n << " split at " << head;
    }
  }
}

// Both std::vector and kx::OutBytes serve as the output buffer, and each must come out
// byte-identical to the reference.
TEST(RecordChannelSend, EveryFormMatchesTheCopyingSeal) {
  CheckSendFormsMatchReference<Bytes>();
  CheckSendFormsMatchReference<kx::OutBytes>();
}

template <class Buffer>
void CheckJoinedLimits() {
  std::string error;
  RecordChannel hub;
  const Bytes data = Pattern(16385);
  // The 9 already in out must be the only byte left after every refusal below.
  Buffer out = {9};
  // Not ready yet.
  EXPECT_FALSE(hub.sendJoined(data.data(), 5, data.data(), 5, out));
  ASSERT_TRUE(hub.init(FixedHandshake(), true, error));
  // 5 + 16380 = 16385 is one byte over the limit, and so is a head of 16385 alone.
  EXPECT_FALSE(hub.sendJoined(data.data(), 5, data.data(), 16380, out));
  EXPECT_FALSE(hub.sendJoined(data.data(), 16385, nullptr, 0, out));
  // A body length that wraps the sum around must not slip through.
  EXPECT_FALSE(hub.sendJoined(data.data(), 5, data.data(), SIZE_MAX - 2, out));
  EXPECT_FALSE(hub.send(data.data(), 16385, out));
  EXPECT_EQ(AsBytes(out), Bytes{9});
  // 5 + 16379 = 16384 is exactly the limit: one record of 2 + 16413 bytes after the 9.
  ASSERT_TRUE(hub.sendJoined(data.data(), 5, data.data() + 5, 16379, out));
  EXPECT_EQ(out.size(), 1 + 2 + 16413u);
}

TEST(RecordChannelSend, JoinedRecordLimits) {
  CheckJoinedLimits<Bytes>();
  CheckJoinedLimits<kx::OutBytes>();
}

// Three records cut into three reads at every pair of byte positions: each
// cut lands in a length prefix, a header, a body or a boundary, so the
// partial record is topped up from every kind of position.
TEST_F(RecordChannelTest, ThreeReadsCutAtEveryPairOfPositions) {
  kx::OutBytes out;
  ASSERT_TRUE(client.send(Pattern(3).data(), 3, out));
  ASSERT_TRUE(client.send(nullptr, 0, out));
  // The third record joins a 5-byte head and a 20-byte body into one 25-byte plaintext.
  ASSERT_TRUE(client.sendJoined(Pattern(5, 1).data(), 5, Pattern(20, 2).data(), 20, out));
  Bytes joined = Pattern(5, 1);
  const Bytes body = Pattern(20, 2);
  joined.insert(joined.end(), body.begin(), body.end());
  // 34 + 31 + 56 = 121 bytes on the wire; the nested loops try every pair of cuts with first <=
  // second, each on a fresh receiver, so empty reads occur too.
  const Bytes wire = AsBytes(out);
  for (size_t first = 0; first <= wire.size(); ++first) {
    for (size_t second = first; second <= wire.size(); ++second) {
      RecordChannel receiver;
      ASSERT_TRUE(receiver.init(FixedHandshake(), true, error));
      std::vector<Bytes> got;
      ASSERT_TRUE(Feed(receiver, Bytes(wire.begin(), wire.begin() + first), got));
      ASSERT_TRUE(Feed(receiver, Bytes(wire.begin() + first, wire.begin() + second), got));
      ASSERT_TRUE(Feed(receiver, Bytes(wire.begin() + second, wire.end()), got));
      ASSERT_EQ(got.size(), 3u) << first << "/" << second;
      EXPECT_EQ(got[0], Pattern(3));
      EXPECT_TRUE(got[1].empty());
      EXPECT_EQ(got[2], joined) << first << "/" << second;
    }
  }
}

// A bad record behind good ones: the good ones are delivered, then the
// error; whether the bad record arrives whole or is topped up across reads.
TEST_F(RecordChannelTest, BadRecordAfterGoodOnes) {
  Bytes good;
  ASSERT_TRUE(client.send(Pattern(30).data(), 30, good));
  ASSERT_TRUE(client.send(Pattern(600, 1).data(), 600, good));
  Bytes third;
  ASSERT_TRUE(client.send(Pattern(12, 2).data(), 12, third));
  struct Case {
    const char* name;
    size_t at;  // offset in the third record
    uint8_t flip;
    const char* error;
  } cases[] = {
      {"length 41 -> 16447", 1, 0x40, "malformed record length"},
      {"kind", 2, 0x01, "record header rejected"},
      {"ciphertext", 20, 0x10, "record failed authentication"},
      {"tag", 42, 0x80, "record failed authentication"},
  };
  // Each case flips one byte of the third record; flipping bit 0x40 of its high length byte pushes
  // the length far above 16413. The stream is then cut whole, after that record's first length
  // byte, five bytes in (inside its header), or one byte before the end.
  for (const Case& c : cases) {
    Bytes wire = good;
    wire.insert(wire.end(), third.begin(), third.end());
    wire[good.size() + c.at] ^= c.flip;
    for (size_t cut : {wire.size(), good.size() + 1, good.size() + 5, wire.size() - 1}) {
      RecordChannel receiver;
      ASSERT_TRUE(receiver.init(FixedHandshake(), true, error));
      std::vector<Bytes> got;
      const bool firstRead = Feed(receiver, Bytes(wire.begin(), wire.begin() + cut), got);
      // The second read runs only if the first succeeded, and the overall result must be a
      // refusal; with a malformed length and a cut five bytes in, the first read already fails.
      const bool secondRead =
          firstRead && Feed(receiver, Bytes(wire.begin() + cut, wire.end()), got);
      EXPECT_FALSE(secondRead) << c.name << ", cut " << cut;
      EXPECT_EQ(error, c.error) << c.name << ", cut " << cut;
      // The two good records are delivered before the failure, not withheld because of it.
      ASSERT_EQ(got.size(), 2u) << c.name << ", cut " << cut;
      EXPECT_EQ(got[0], Pattern(30));
      EXPECT_EQ(got[1], Pattern(600, 1));
    }
  }
}

// Control records carry link secrets: the plaintext the callback saw is
// gone from the channel's buffer once the callback returns.
TEST_F(RecordChannelTest, PlaintextIsWipedAfterTheCallback) {
  const Bytes secret(100, 0x5e);
  Bytes wire;
  ASSERT_TRUE(client.send(secret.data(), secret.size(), wire));
  // Points into the channel's own buffer, which the test reads back after feed returns while hub
  // is still alive.
  const uint8_t* seen = nullptr;
  ASSERT_TRUE(hub.feed(
      wire.data(), wire.size(),
      [&](const uint8_t* p, size_t n) {
        EXPECT_EQ(Bytes(p, p + n), secret);
        seen = p;
      },
      error));
  ASSERT_NE(seen, nullptr);
  // The 100 bytes the callback saw are now all zero.
  EXPECT_EQ(Bytes(seen, seen + secret.size()), Bytes(secret.size(), 0));
}

TEST(RecordChannel, UninitialisedChannel) {
  RecordChannel channel;
  // A default-constructed channel is not ready until init succeeds.
  EXPECT_FALSE(channel.ready());
  Bytes out;
  const Bytes data = {1, 2, 3};
  EXPECT_FALSE(channel.send(data.data(), data.size(), out));
  EXPECT_FALSE(channel.sendAll(data.data(), data.size(), out));
  // Refused sends append nothing.
  EXPECT_TRUE(out.empty());
  std::string error;
  EXPECT_FALSE(channel.feed(data.data(), data.size(), [](const uint8_t*, size_t) {}, error));
  EXPECT_EQ(error, "channel not initialised");
}

}  // namespace
}  // namespace kx::cloud
