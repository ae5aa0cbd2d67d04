#include "stream/reliable/message_store.h"

#include <sys/mman.h>

#include <cstring>

namespace kx::stream {

namespace {

// A slab's memory aligned to its size, so that the kernel can back it with
// one huge page; null when none can be mapped.
uint8_t* MapSlab() {
  const size_t span = 2 * kMessageSlabBytes;
  void* mapped = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  auto* start = static_cast<uint8_t*>(mapped);
  const auto address = reinterpret_cast<uintptr_t>(start);
  const uintptr_t aligned = (address + kMessageSlabBytes - 1) & ~(kMessageSlabBytes - 1);
  auto* slab = reinterpret_cast<uint8_t*>(aligned);
  // The unaligned head and tail go back at once.
  if (slab > start) ::munmap(start, static_cast<size_t>(slab - start));
  uint8_t* end = slab + kMessageSlabBytes;
  if (end < start + span) ::munmap(end, static_cast<size_t>(start + span - end));
  (void)::madvise(slab, kMessageSlabBytes, MADV_HUGEPAGE);  // a hint: fine without
  return slab;
}

}  // namespace

struct MessageStore::Slab {
  Slab(MessageStore* store, uint8_t* memory) : store(store), memory(memory) {}
  ~Slab() { store->giveBack(memory); }
  Slab(const Slab&) = delete;
  Slab& operator=(const Slab&) = delete;

  MessageStore* store;
  uint8_t* memory;
};

MessageStore::~MessageStore() {
  current_.reset();  // its memory joins the cache
  for (uint8_t* memory : cached_) ::munmap(memory, kMessageSlabBytes);
}

uint8_t* MessageStore::takeMemory() {
  if (!cached_.empty()) {
    uint8_t* memory = cached_.back();
    cached_.pop_back();
    return memory;
  }
  return MapSlab();
}

void MessageStore::giveBack(uint8_t* memory) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --inUse_;
    if (cached_.size() < kMessageSlabsCached) {
      cached_.push_back(memory);
      return;
    }
  }
  ::munmap(memory, kMessageSlabBytes);
}

std::shared_ptr<const uint8_t> MessageStore::copy(const uint8_t* data, size_t len) {
  if (len == 0 || len > kMessageSlabBytes) return nullptr;
  std::shared_ptr<Slab> slab;
  uint8_t* at = nullptr;
  std::shared_ptr<Slab> full;  // released after the lock: it may give its memory back
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!current_ || kMessageSlabBytes - used_ < len) {
      uint8_t* memory = takeMemory();
      if (memory == nullptr) return nullptr;
      full = std::move(current_);
      current_ = std::make_shared<Slab>(this, memory);
      ++inUse_;
      used_ = 0;
    }
    slab = current_;
    at = slab->memory + used_;
    used_ += len;
  }
  // The bytes are this message's alone: copied without the lock.
  std::memcpy(at, data, len);
  return std::shared_ptr<const uint8_t>(std::move(slab), at);
}

size_t MessageStore::slabsInUse() {
  std::lock_guard<std::mutex> lock(mutex_);
  return inUse_;
}

size_t MessageStore::slabsCached() {
  std::lock_guard<std::mutex> lock(mutex_);
  return cached_.size();
}

}  // namespace kx::stream
