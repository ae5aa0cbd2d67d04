/*
 * Checks that MessageStore copies messages into shared slabs and returns shared pointers that keep
 * their slab alive. A slab counts as in use while any pointer into it lives. Freed slabs go to a
 * small cache and are reused from their start. Lengths of zero, or of more than one slab, are
 * refused, and pointers may be released on any thread.
 */
#include "stream/reliable/message_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace kx::stream {
namespace {

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> bytes(n);
  // Multiplying by 31 makes neighbouring bytes differ, and the seed shifts the whole run, so a
  // copy taken from the wrong source or offset fails the comparison; seed 0 gives 0, 31, 62, 93
  // and so on.
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 31);
  return bytes;
}

TEST(MessageStore, CopiesLiveWhileHeldAndSlabsAreReused) {
  MessageStore store;
  const size_t kMiB = 1048576;
  // Two whole 1 MiB messages fill a slab; the third starts another.
  std::vector<std::vector<uint8_t>> sources;
  std::vector<std::shared_ptr<const uint8_t>> held;
  for (uint8_t k = 0; k < 3; ++k) {
    sources.push_back(Pattern(kMiB, k));
    held.push_back(store.copy(sources.back().data(), kMiB));
    ASSERT_NE(held.back(), nullptr);
  }
  EXPECT_EQ(store.slabsInUse(), 2u);
  for (size_t k = 0; k < held.size(); ++k) {
    EXPECT_EQ(std::vector<uint8_t>(held[k].get(), held[k].get() + kMiB), sources[k]) << k;
  }
  const uint8_t* firstSlab = held[0].get();
  EXPECT_EQ(held[1].get(), firstSlab + kMiB) << "packed back to back";
  std::shared_ptr<const uint8_t> second = held[1];
  // Only the vector's own pointers into the first slab are dropped here; `second` still points
  // into it, so the slab still counts as in use.
  held[0].reset();
  held[1].reset();
  EXPECT_EQ(store.slabsInUse(), 2u) << "a copy of the pointer holds its slab";
  EXPECT_EQ(std::vector<uint8_t>(second.get(), second.get() + kMiB), sources[1]);
  second.reset();
  EXPECT_EQ(store.slabsInUse(), 1u);
  EXPECT_EQ(store.slabsCached(), 1u);
  // More than the current slab has left: the cached slab is taken.
  const std::vector<uint8_t> again = Pattern(kMiB + 1, 9);
  const auto reused = store.copy(again.data(), again.size());
  ASSERT_NE(reused, nullptr);
  EXPECT_EQ(reused.get(), firstSlab) << "the cached slab is reused from its start";
  EXPECT_EQ(store.slabsCached(), 0u);
  EXPECT_EQ(store.slabsInUse(), 2u);
  EXPECT_EQ(std::vector<uint8_t>(reused.get(), reused.get() + again.size()), again);
  // Reusing the cached slab leaves the other live slab, the one holding the third message,
  // untouched.
  EXPECT_EQ(std::vector<uint8_t>(held[2].get(), held[2].get() + kMiB), sources[2]);
}

TEST(MessageStore, LengthsOutsideASlabAreRefused) {
  MessageStore store;
  std::vector<uint8_t> big(kMessageSlabBytes + 1, 1);
  // Zero bytes and one byte over a slab both return null, while a message exactly one slab long is
  // accepted and copied to its last byte.
  EXPECT_EQ(store.copy(big.data(), 0), nullptr);
  EXPECT_EQ(store.copy(big.data(), big.size()), nullptr);
  const auto whole = store.copy(big.data(), kMessageSlabBytes);
  ASSERT_NE(whole, nullptr) << "a message as large as a slab fits";
  EXPECT_EQ(whole.get()[kMessageSlabBytes - 1], 1);
}

TEST(MessageStore, CachesAFewSlabsAndReleasesFromAnyThread) {
  MessageStore store;
  std::vector<uint8_t> bytes(kMessageSlabBytes, 7);
  std::vector<std::shared_ptr<const uint8_t>> held;
  for (int k = 0; k < 7; ++k) held.push_back(store.copy(bytes.data(), bytes.size()));
  EXPECT_EQ(store.slabsInUse(), 7u);
  // Released on other threads, as the receive thread releases acknowledged ones.
  std::thread a([&] { for (int k = 0; k < 4; ++k) held[k].reset(); });
  std::thread b([&] { for (int k = 4; k < 7; ++k) held[k].reset(); });
  a.join();
  b.join();
  // Of the seven slabs, the last one filled stays in use after every pointer is gone; the freed
  // ones leave exactly kMessageSlabsCached in the cache.
  EXPECT_EQ(store.slabsInUse(), 1u) << "the slab being filled stays";
  EXPECT_EQ(store.slabsCached(), kMessageSlabsCached);
}

}  // namespace
}  // namespace kx::stream
