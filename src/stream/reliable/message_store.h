// Storage for channel-2 messages while their fragments wait to be
// acknowledged: 2 MiB slabs that messages are packed into back to back. A
// slab whose last message is released goes back to a small cache, so a
// steady transfer keeps reusing the same memory; a new slab asks the kernel
// for huge pages, so a deep queue costs a page fault per 2 MiB rather than
// one per 4 KiB page of every message copied in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kx::stream {

inline constexpr size_t kMessageSlabBytes = size_t{2} << 20;
// Free slabs kept for reuse; more are given back to the kernel.
inline constexpr size_t kMessageSlabsCached = 4;

// Thread-safe (a lock of its own, never held while bytes are copied). Must
// outlive every pointer it hands out.
class MessageStore {
 public:
  MessageStore() = default;
  ~MessageStore();
  MessageStore(const MessageStore&) = delete;
  MessageStore& operator=(const MessageStore&) = delete;

  // A copy of `len` bytes that lives as long as the pointer or a copy of it;
  // null for a length of 0 or above kMessageSlabBytes, or when the kernel
  // has no memory to give.
  std::shared_ptr<const uint8_t> copy(const uint8_t* data, size_t len);

  // Slabs in use (holding a live message or being filled) and cached.
  size_t slabsInUse();
  size_t slabsCached();

 private:
  struct Slab;
  uint8_t* takeMemory();            // lock held
  void giveBack(uint8_t* memory);  // any thread, no lock held

  std::mutex mutex_;
  std::shared_ptr<Slab> current_;  // the slab being filled
  size_t used_ = 0;                // bytes of it handed out
  size_t inUse_ = 0;
  std::vector<uint8_t*> cached_;
};

}  // namespace kx::stream
