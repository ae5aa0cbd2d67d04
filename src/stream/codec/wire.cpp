/*
 * Implements the LEB128 helpers and the bounded Writer and Reader. Every put goes through reserve
 * and every get but the LEB128 ones through take, which latch a sticky flag on the first miss so
 * later calls do nothing. Integers are built byte by byte, least significant first, whatever the
 * host byte order. The LEB128 reads scan ahead and move the position only once a whole value is
 * accepted.
 */
#include "stream/codec/wire.h"

#include <cstring>

namespace kx::stream {

namespace {

constexpr uint8_t kLebMore = 0x80;
constexpr uint8_t kLebBits = 0x7f;
constexpr unsigned kLebShift = 7;

}  // namespace

size_t Leb128Size(uint64_t value) {
  size_t size = 1;
  // One byte per 7-bit group: 300 exceeds 0x7f once, so it needs 2 bytes, while 0 still takes 1.
  for (; value > kLebBits; value >>= kLebShift) ++size;
  return size;
}

size_t EncodeLeb128(uint64_t value, uint8_t* out) {
  size_t used = 0;
  while (value > kLebBits) {
    // 300 encodes as 0xAC (low 7 bits 0x2C with the more bit set) then 0x02.
    out[used++] = static_cast<uint8_t>((value & kLebBits) | kLebMore);
    value >>= kLebShift;
  }
  out[used++] = static_cast<uint8_t>(value);
  return used;
}

bool Writer::reserve(size_t count) {
  // length_ never exceeds capacity_, so the subtraction cannot wrap and a huge count simply fails.
  if (overflow_ || count > capacity_ - length_) {
    overflow_ = true;
    return false;
  }
  return true;
}

void Writer::putLE(uint64_t value, size_t count) {
  if (!reserve(count)) return;
  // Byte i takes bits 8i to 8i+7: 0x1234 in 2 bytes is written as 0x34 then 0x12.
  for (size_t i = 0; i < count; ++i) start_[length_ + i] = static_cast<uint8_t>(value >> (8 * i));
  length_ += count;
}

void Writer::putU8(uint8_t value) { putLE(value, 1); }
void Writer::putU16(uint16_t value) { putLE(value, 2); }
void Writer::putU32(uint32_t value) { putLE(value, 4); }
void Writer::putU64(uint64_t value) { putLE(value, 8); }

void Writer::putBytes(const uint8_t* data, size_t length) {
  if (!reserve(length)) return;
  if (length != 0) std::memcpy(start_ + length_, data, length);
  length_ += length;
}

void Writer::putLeb128(uint64_t value) {
  uint8_t bytes[kMaxLeb128Size];
  const size_t used = EncodeLeb128(value, bytes);
  for (size_t i = 0; i < used; ++i) putU8(bytes[i]);
}

bool Reader::take(size_t count) {
  // Compared as a difference so that no count can wrap the position.
  if (failed_ || count > size_ - pos_) {
    failed_ = true;
    return false;
  }
  return true;
}

uint64_t Reader::getLE(size_t count) {
  if (!take(count)) return 0;
  uint64_t value = 0;
  for (size_t i = 0; i < count; ++i) value |= static_cast<uint64_t>(data_[pos_ + i]) << (8 * i);
  pos_ += count;
  return value;
}

uint8_t Reader::getU8() { return static_cast<uint8_t>(getLE(1)); }
uint16_t Reader::getU16() { return static_cast<uint16_t>(getLE(2)); }
uint32_t Reader::getU32() { return static_cast<uint32_t>(getLE(4)); }
uint64_t Reader::getU64() { return getLE(8); }

const uint8_t* Reader::getBytes(size_t length) {
  if (!take(length)) return nullptr;
  const uint8_t* view = data_ + pos_;
  pos_ += length;
  return view;
}

uint64_t Reader::getLeb128() {
  if (failed_) return 0;
  uint64_t value = 0;
  // Bytes are read without take, so pos_ moves only once a terminating byte is found within 10
  // bytes and within the data.
  for (size_t i = 0; i < kMaxLeb128Size && pos_ + i < size_; ++i) {
    const uint8_t byte = data_[pos_ + i];
    // The tenth group lands at bit 63; the shift drops whatever lies beyond.
    value |= static_cast<uint64_t>(byte & kLebBits) << (kLebShift * i);
    if ((byte & kLebMore) == 0) {
      pos_ += i + 1;
      return value;
    }
  }
  failed_ = true;
  return 0;
}

size_t Reader::getLength(uint64_t limit) {
  const size_t start = pos_;
  const uint64_t length = getLeb128();
  if (failed_) return 0;
  // `length > size_ - pos_`, never `pos_ + length > size_`: a length near
  // 2^64 must not wrap into a small one.
  if (length > limit || length > size_ - pos_) {
    // Rewinds past the LEB128 so a failed length leaves the position where it was, as every failed
    // get does.
    pos_ = start;
    failed_ = true;
    return 0;
  }
  return static_cast<size_t>(length);
}

}  // namespace kx::stream
