/*
 * Tests of AeadChannel, which seals a record by encrypting the payload after a 13-byte header and
 * appending a 16-byte tag, either in place or from separate plaintext, and opens it back in place
 * or into a separate buffer. Helpers build records with WriteRecordHeader, deterministic keys and
 * deterministic payloads. A fixture holds two channels on the same key, so one seals what the
 * other opens. Independent OpenSSL AES-256-GCM calls pin the IV layout and associated data. The
 * other cases cover tampering, short lengths and capacities, wrong keys, uninitialised channels
 * and one channel shared by threads.
 */
#include "stream/record/aead_channel.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "stream/record/header.h"

namespace kx::stream {
namespace {

// Deterministic key of kDirectionKeySize bytes; byte i is seed + 7*i truncated to 8 bits, so seed
// 1 gives 1, 8, 15, ... and equal seeds give equal keys.
std::vector<uint8_t> TestKey(uint8_t seed) {
  std::vector<uint8_t> key(kDirectionKeySize);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + i * 7);
  return key;
}

// A packet holding a header and `payload`, with room for the tag.
std::vector<uint8_t> Packet(uint64_t sequence, const std::vector<uint8_t>& payload) {
  // The vector is zero-filled, so the tag area after the payload starts as zeros; kRecordOverhead
  // is header plus tag, 29 bytes as the size checks below show.
  std::vector<uint8_t> packet(payload.size() + kRecordOverhead);
  // Kind 2 and a fixed connection id; only the sequence varies between records.
  WriteRecordHeader(packet.data(), {2, 0xa1b2c3d4u, sequence});
  // Skipped for an empty payload, whose data() may be null.
  if (!payload.empty()) std::memcpy(packet.data() + kRecordHeaderSize, payload.data(), payload.size());
  return packet;
}

std::vector<uint8_t> Payload(size_t n) {
  std::vector<uint8_t> payload(n);
  // Byte i is 31*i + 5 mod 256, so any payload can be rebuilt from its length alone for
  // comparison.
  for (size_t i = 0; i < n; ++i) payload[i] = static_cast<uint8_t>(i * 31 + 5);
  return payload;
}

class AeadChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // Both channels get the same key, so anything sealer writes opener must accept; a failed init
    // stops the test before its body runs.
    ASSERT_TRUE(sealer.init(TestKey(1).data(), error)) << error;
    ASSERT_TRUE(opener.init(TestKey(1).data(), error)) << error;
  }
  AeadChannel sealer;
  AeadChannel opener;
};

TEST_F(AeadChannelTest, SealsAndOpensInPlaceAtEverySize) {
  // Sizes from empty to 16384 bytes, below, at and well past one 16-byte cipher block.
  for (size_t n : {size_t{0}, size_t{1}, size_t{16}, size_t{1400}, size_t{16384}}) {
    const std::vector<uint8_t> payload = Payload(n);
    std::vector<uint8_t> packet = Packet(7, payload);
    // seal returns the whole record length: 13 header bytes, n ciphertext bytes and 16 tag bytes,
    // so n + 29.
    ASSERT_EQ(sealer.seal(packet.data(), n, packet.size()), n + 29) << n;
    // From 16 bytes up, a ciphertext equal to its plaintext is too unlikely to matter; an empty
    // payload has nothing to compare.
    if (n >= 16) {
      EXPECT_NE(0, std::memcmp(packet.data() + kRecordHeaderSize, payload.data(), n));
    }
    uint8_t* plaintext = nullptr;
    // open returns the plaintext length and points plaintext inside the packet, right after the
    // header, since it decrypts in place.
    ASSERT_EQ(opener.open(packet.data(), packet.size(), &plaintext), static_cast<ptrdiff_t>(n));
    EXPECT_EQ(plaintext, packet.data() + kRecordHeaderSize);
    EXPECT_EQ(std::vector<uint8_t>(plaintext, plaintext + n), payload);
  }
}

// An independent AES-256-GCM decryption pins the wire format: IV = nonce
// prefix (key bytes 32..35) followed by the sequence number as written in
// header bytes 5..12, and the 13 header bytes as associated data.
TEST_F(AeadChannelTest, WireFormatMatchesPlainGcm) {
  const std::vector<uint8_t> key = TestKey(1);
  const std::vector<uint8_t> payload = Payload(40);
  std::vector<uint8_t> packet = Packet(0x0102030405060708ull, payload);
  ASSERT_EQ(sealer.seal(packet.data(), payload.size(), packet.size()), packet.size());

  // 12-byte GCM IV: 4 prefix bytes from the key, then the 8 sequence bytes copied straight from
  // the header.
  uint8_t iv[12];
  std::memcpy(iv, key.data() + 32, 4);
  std::memcpy(iv + 4, packet.data() + 5, 8);
  // Sequence 0x0102030405060708 stored little-endian puts its low byte 0x08 first, at header byte
  // 5.
  EXPECT_EQ(iv[4], 0x08);  // little-endian on the wire
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> plain(payload.size());
  int len = 0;
  ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), iv), 1);
  // A null output buffer makes this update take the 13 header bytes as associated data only.
  ASSERT_EQ(EVP_DecryptUpdate(ctx, nullptr, &len, packet.data(), 13), 1);
  ASSERT_EQ(EVP_DecryptUpdate(ctx, plain.data(), &len, packet.data() + 13, 40), 1);
  // The tag follows the 40 ciphertext bytes, at 13 + 40 = 53.
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, packet.data() + 53), 1);
  // Final returns 1 only if the tag verifies, so this checks integrity as well as the bytes
  // compared below.
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, plain.data() + 40, &len), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(plain, payload);
}

TEST_F(AeadChannelTest, AnyChangedByteFailsToOpen) {
  const std::vector<uint8_t> payload = Payload(11);
  std::vector<uint8_t> sealed = Packet(42, payload);
  ASSERT_EQ(sealer.seal(sealed.data(), payload.size(), sealed.size()), sealed.size());
  // Header bytes (kind, connection id, sequence), ciphertext and tag alike.
  for (size_t at = 0; at < sealed.size(); ++at) {
    // Each position is tried with its lowest and its highest bit flipped: 2 × 40 opens for an
    // 11-byte payload.
    for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}}) {
      std::vector<uint8_t> packet = sealed;
      packet[at] ^= flip;
      uint8_t* plaintext = nullptr;
      EXPECT_EQ(opener.open(packet.data(), packet.size(), &plaintext), -1) << "byte " << at;
    }
  }
  // A truncated record (tag cut short) fails too.
  std::vector<uint8_t> packet = sealed;
  uint8_t* plaintext = nullptr;
  // Length 39 of a 40-byte record: the last tag byte is missing.
  EXPECT_EQ(opener.open(packet.data(), packet.size() - 1, &plaintext), -1);
}

TEST_F(AeadChannelTest, EmptyPayloadAndShortRecords) {
  std::vector<uint8_t> packet = Packet(1, {});
  // An empty payload still gives a full 29-byte record of header and tag.
  ASSERT_EQ(sealer.seal(packet.data(), 0, packet.size()), 29u);
  uint8_t* plaintext = nullptr;
  EXPECT_EQ(opener.open(packet.data(), 29, &plaintext), 0);
  // 28 bytes cannot hold header and tag, and 0 bytes has no header at all; both are refused.
  EXPECT_EQ(opener.open(packet.data(), 28, &plaintext), -1);
  EXPECT_EQ(opener.open(packet.data(), 0, &plaintext), -1);
}

TEST_F(AeadChannelTest, TooSmallCapacityWritesNothing) {
  const std::vector<uint8_t> payload = Payload(20);
  std::vector<uint8_t> packet = Packet(3, payload);
  // The tag area is filled with 0xAA so that any partial write, even of zeros, changes the packet.
  std::fill(packet.begin() + 13 + 20, packet.end(), 0xAA);
  const std::vector<uint8_t> before = packet;
  // Capacity 48 is one byte short of the 49 needed for 20 payload bytes, so seal returns 0 and
  // must leave header, payload and tag area untouched.
  EXPECT_EQ(sealer.seal(packet.data(), 20, 20 + 28), 0u);
  EXPECT_EQ(packet, before);
}

TEST_F(AeadChannelTest, KeyAndNoncePrefixMustBothMatch) {
  std::vector<uint8_t> otherPrefix = TestKey(1);
  // Byte 35 is the last nonce-prefix byte and byte 0 lies in the AES key; each change alone must
  // make opening fail.
  otherPrefix[35] ^= 1;
  std::vector<uint8_t> otherKey = TestKey(1);
  otherKey[0] ^= 1;
  for (const std::vector<uint8_t>& key : {otherPrefix, otherKey}) {
    AeadChannel wrong;
    std::string error;
    // init takes these key bytes without complaint, so the failure comes only from open.
    ASSERT_TRUE(wrong.init(key.data(), error));
    std::vector<uint8_t> packet = Packet(9, Payload(8));
    ASSERT_EQ(sealer.seal(packet.data(), 8, packet.size()), packet.size());
    uint8_t* plaintext = nullptr;
    EXPECT_EQ(wrong.open(packet.data(), packet.size(), &plaintext), -1);
  }
}

TEST(AeadChannel, UninitialisedChannelRefusesEverything) {
  AeadChannel channel;
  std::vector<uint8_t> packet = Packet(1, Payload(4));
  EXPECT_EQ(channel.seal(packet.data(), 4, packet.size()), 0u);
  uint8_t* plaintext = nullptr;
  EXPECT_EQ(channel.open(packet.data(), packet.size(), &plaintext), -1);
}

// An independent AES-256-GCM encryption of one record, for comparing with
// what the channel writes.
std::vector<uint8_t> PlainGcmSeal(const std::vector<uint8_t>& key, uint64_t sequence,
                                  const std::vector<uint8_t>& payload) {
  // Start from the header and zeroed tag area that Packet writes, then overwrite ciphertext and
  // tag.
  std::vector<uint8_t> packet = Packet(sequence, payload);
  uint8_t iv[12];
  std::memcpy(iv, key.data() + 32, 4);
  std::memcpy(iv + 4, packet.data() + 5, 8);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  const int n = static_cast<int>(payload.size());
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), iv) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &len, packet.data(), 13) == 1 &&
            (n == 0 || EVP_EncryptUpdate(ctx, packet.data() + 13, &len, payload.data(), n) == 1) &&
            EVP_EncryptFinal_ex(ctx, packet.data() + 13 + n, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, packet.data() + 13 + n) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_TRUE(ok);
  return packet;
}

// Each record sets its own IV on a channel that sealed or opened others
// before, in any order and after a failed open: a stale or advanced IV
// would show up as a mismatch with a fresh cipher context.
TEST_F(AeadChannelTest, EveryRecordGetsItsOwnIv) {
  const std::vector<uint8_t> key = TestKey(1);
  // Out of order, including the largest sequence and a step back to 4, so a counter kept between
  // calls would give a wrong IV.
  const uint64_t sequences[] = {5, 3, 1000, 0xffffffffffffffffull, 4};
  std::vector<std::vector<uint8_t>> sealed;
  for (uint64_t sequence : sequences) {
    // Lengths are sequence % 50: 5, 3, 0, 15 and 4, so record 1000 has an empty payload.
    const std::vector<uint8_t> payload = Payload(static_cast<size_t>(sequence % 50));
    std::vector<uint8_t> packet = Packet(sequence, payload);
    ASSERT_EQ(sealer.seal(packet.data(), payload.size(), packet.size()), packet.size());
    // Byte-for-byte equal to a fresh OpenSSL context with the IV built from this record's
    // sequence.
    EXPECT_EQ(packet, PlainGcmSeal(key, sequence, payload)) << sequence;
    sealed.push_back(packet);
  }
  // Opened newest first, each right after a forged open fails, so a failed open must leave nothing
  // behind that spoils the next.
  for (size_t i = sealed.size(); i-- > 0;) {
    std::vector<uint8_t> forged = sealed[i];
    // For the empty payload of sequence 1000 this is the first tag byte.
    forged[kRecordHeaderSize] ^= 1;  // first tag or ciphertext byte
    std::vector<uint8_t> out(forged.size());
    EXPECT_EQ(opener.openInto(forged.data(), forged.size(), out.data(), out.size()), -1);
    const size_t n = sealed[i].size() - kRecordOverhead;
    ASSERT_EQ(opener.openInto(sealed[i].data(), sealed[i].size(), out.data(), out.size()),
              static_cast<ptrdiff_t>(n));
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + n),
              Payload(static_cast<size_t>(sequences[i] % 50)));
  }
}

// Sealing from a separate plaintext, whole or as head and body, writes the
// same bytes as sealing in place; the plaintext is left alone.
TEST_F(AeadChannelTest, OutOfPlaceSealMatchesInPlace) {
  // Sizes around one 16-byte block (15, 16, 17) plus empty and large.
  for (size_t n : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{1400},
                   size_t{16384}}) {
    const std::vector<uint8_t> payload = Payload(n);
    std::vector<uint8_t> expected = Packet(77, payload);
    ASSERT_EQ(sealer.seal(expected.data(), n, expected.size()), n + 29) << n;

    std::vector<uint8_t> packet = Packet(77, {});
    // The body is prefilled with 0xee so any byte sealFrom fails to write shows in the comparison.
    packet.resize(n + kRecordOverhead, 0xee);
    ASSERT_EQ(sealer.sealFrom(packet.data(), payload.data(), n, packet.size()), n + 29) << n;
    EXPECT_EQ(packet, expected) << n;

    // Split at the start, inside, past one block and at the end; points beyond n are skipped for
    // short payloads.
    for (size_t head : {size_t{0}, size_t{1}, size_t{5}, size_t{17}, n}) {
      if (head > n) continue;
      // Refill the body before each split so the previous seal's output cannot pass the check.
      std::fill(packet.begin() + kRecordHeaderSize, packet.end(), 0xee);
      ASSERT_EQ(sealer.sealFrom(packet.data(), payload.data(), head, payload.data() + head,
                                n - head, packet.size()),
                n + 29)
          << n << " split at " << head;
      EXPECT_EQ(packet, expected) << n << " split at " << head;
    }
    // sealFrom reads the plaintext but must not change it.
    EXPECT_EQ(payload, Payload(n));
  }
}

TEST_F(AeadChannelTest, OutOfPlaceSealRefusesShortCapacity) {
  const std::vector<uint8_t> payload = Payload(20);
  std::vector<uint8_t> packet = Packet(3, {});
  // 49 bytes would fit, but each call below claims only 48 of them.
  packet.resize(20 + 29, 0xaa);
  const std::vector<uint8_t> before = packet;
  EXPECT_EQ(sealer.sealFrom(packet.data(), payload.data(), 20, 20 + 28), 0u);
  EXPECT_EQ(sealer.sealFrom(packet.data(), payload.data(), 5, payload.data() + 5, 15, 20 + 28),
            0u);
  // Piece lengths whose sum wraps around must not pass the capacity check.
  EXPECT_EQ(sealer.sealFrom(packet.data(), payload.data(), 20, payload.data(), SIZE_MAX - 10,
                            packet.size()),
            0u);
  EXPECT_EQ(packet, before);
}

TEST_F(AeadChannelTest, OpenIntoLeavesThePacketAndChecksCapacity) {
  const std::vector<uint8_t> payload = Payload(40);
  std::vector<uint8_t> packet = Packet(9, payload);
  ASSERT_EQ(sealer.seal(packet.data(), 40, packet.size()), packet.size());
  const std::vector<uint8_t> sealed = packet;

  std::vector<uint8_t> out(40, 0x33);
  // 39 bytes of room for 40 plaintext bytes is refused before anything is written.
  EXPECT_EQ(opener.openInto(packet.data(), packet.size(), out.data(), 39), -1);
  EXPECT_EQ(out, std::vector<uint8_t>(40, 0x33));  // nothing written
  ASSERT_EQ(opener.openInto(packet.data(), packet.size(), out.data(), out.size()), 40);
  EXPECT_EQ(out, payload);
  EXPECT_EQ(packet, sealed);

  // The in-place rules hold out of place too.
  EXPECT_EQ(opener.openInto(packet.data(), 28, out.data(), out.size()), -1);
  EXPECT_EQ(opener.openInto(packet.data(), packet.size() - 1, out.data(), out.size()), -1);
  std::vector<uint8_t> empty = Packet(10, {});
  ASSERT_EQ(sealer.seal(empty.data(), 0, empty.size()), 29u);
  // An empty record opens with no output buffer at all and returns 0.
  EXPECT_EQ(opener.openInto(empty.data(), empty.size(), nullptr, 0), 0);
  AeadChannel uninitialised;
  EXPECT_EQ(uninitialised.openInto(packet.data(), packet.size(), out.data(), out.size()), -1);
  // sealFrom on an uninitialised channel returns 0, as seal does.
  EXPECT_EQ(uninitialised.sealFrom(empty.data(), nullptr, 0, empty.size()), 0u);
}

// The stream transport shares one channel between threads.
TEST_F(AeadChannelTest, OneChannelSharedByThreads) {
  constexpr int kThreads = 4;
  constexpr int kRecords = 200;
  std::vector<std::vector<std::vector<uint8_t>>> sealed(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread seals its own sequences t*1000 + i with payload length 64 + t, so a record's
    // length tells which thread sealed it.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        std::vector<uint8_t> packet = Packet(t * 1000 + i, Payload(64 + t));
        // Only fully sealed records are kept; the count check after join catches any short return.
        if (sealer.seal(packet.data(), 64 + t, packet.size()) == packet.size()) {
          sealed[t].push_back(std::move(packet));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(sealed[t].size(), size_t{kRecords});
    for (std::vector<uint8_t>& packet : sealed[t]) {
      uint8_t* plaintext = nullptr;
      // open must return 64 + t, tying each record back to its thread's payload.
      ASSERT_EQ(opener.open(packet.data(), packet.size(), &plaintext), 64 + t);
      EXPECT_EQ(std::vector<uint8_t>(plaintext, plaintext + 64 + t), Payload(64 + t));
    }
  }
}

}  // namespace
}  // namespace kx::stream
