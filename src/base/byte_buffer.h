// An output byte buffer that grows without zero-filling: a record sealed
// into it overwrites every byte it adds, so clearing them first is wasted
// work on each record.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace kx {

// Like the allocator it wraps, except that a value-initialising construct
// (what resize() uses) default-initialises instead: trivial types keep
// whatever bytes the memory held. Constructs with arguments are unchanged.
template <class T, class Base = std::allocator<T>>
class DefaultInitAllocator : public Base {
  using Traits = std::allocator_traits<Base>;

 public:
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U, typename Traits::template rebind_alloc<U>>;
  };

  using Base::Base;
  DefaultInitAllocator() = default;
  template <class U, class B>
  DefaultInitAllocator(const DefaultInitAllocator<U, B>& other) noexcept : Base(other) {}

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    Traits::construct(static_cast<Base&>(*this), p, std::forward<Args>(args)...);
  }
};

// Bytes added by resize() are indeterminate until written; everything else
// behaves as std::vector<uint8_t>.
using OutBytes = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

}  // namespace kx
