// Bounded little-endian writer and reader for the stream transport's record
// bodies and application messages.
//
// Neither class owns its bytes or takes a lock; each belongs to one caller
// for the time it builds or reads one body.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx::stream {

struct ShardHeader;

// An unsigned LEB128 number takes at most this many bytes (10 x 7 >= 64).
inline constexpr size_t kMaxLeb128Size = 10;

// The bytes the shortest LEB128 form of `value` takes (1 to 10).
size_t Leb128Size(uint64_t value);

// Writes the shortest LEB128 form of `value` (7 bits a byte, least significant
// group first, bit 7 set on every byte but the last) to `out`, which must hold
// kMaxLeb128Size bytes. Returns the bytes written.
size_t EncodeLeb128(uint64_t value, uint8_t* out);

// Appends to `capacity` bytes at `start`. A put that does not fit whole
// writes nothing and sets the overflow flag; from then on every put does
// nothing, so a caller can write a whole batch and test the flag once. A
// batch whose writer overflowed must not be sent.
class Writer {
 public:
  // `start` may be null when `capacity` is 0.
  Writer(uint8_t* start, size_t capacity) : start_(start), capacity_(capacity) {}

  void putU8(uint8_t value);
  void putU16(uint16_t value);
  void putU32(uint32_t value);
  void putU64(uint64_t value);
  // `data` may be null when `length` is 0.
  void putBytes(const uint8_t* data, size_t length);
  // Shortest form, byte by byte: on overflow a partial number may stand
  // before the flag is set, which is harmless as the batch is discarded.
  void putLeb128(uint64_t value);
  // The 38-byte media shard header, fields in wire order (media/shard_header.cpp).
  void putShardHeader(const ShardHeader& h);

  uint8_t* start() const { return start_; }
  size_t capacity() const { return capacity_; }
  size_t length() const { return length_; }
  size_t remaining() const { return capacity_ - length_; }
  bool overflowed() const { return overflow_; }

 private:
  // False (and the flag set) unless `count` more bytes fit.
  bool reserve(size_t count);
  void putLE(uint64_t value, size_t count);

  uint8_t* start_;
  size_t capacity_;
  size_t length_ = 0;
  bool overflow_ = false;
};

// Reads from `size` bytes at `data`. A get that finds too few bytes sets the
// failed flag, leaves the position where it was and yields 0 (or null); once
// failed, every get yields 0. A body is valid only when failed() is false at
// the end.
class Reader {
 public:
  // `data` may be null when `size` is 0.
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t getU8();
  uint16_t getU16();
  uint32_t getU32();
  uint64_t getU64();
  // A view of the next `length` bytes, which stay owned by the caller of the
  // constructor; null on failure. With length 0 the result may be null too,
  // so test failed(), not the pointer.
  const uint8_t* getBytes(size_t length);
  // An unsigned LEB128 number of 1 to 10 bytes; longer forms than needed are
  // accepted and bits beyond the 64th dropped. Fails when the bytes run out
  // or the tenth byte still has bit 7 set.
  uint64_t getLeb128();
  // A LEB128 length that must be at most `limit` and at most the bytes left;
  // the caller then takes the bytes with getBytes. Fails otherwise.
  size_t getLength(uint64_t limit);
  // The 38-byte media shard header (media/shard_header.cpp). Fails on a short body
  // or on any check of ShardHeaderValid; `h` is written only on success.
  bool getShardHeader(ShardHeader& h);

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  size_t position() const { return pos_; }
  size_t remaining() const { return failed_ ? 0 : size_ - pos_; }
  bool failed() const { return failed_; }

 private:
  // False (and the flag set) unless `count` more bytes remain.
  bool take(size_t count);
  uint64_t getLE(size_t count);

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace kx::stream
