// A vector whose new elements are left uninitialised, for survey-sized columns
// that are written whole after they are sized.
#pragma once

#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace vornalis::py {

// NOTE: sizing a std::vector writes every element on the calling thread; a
// column filled afterwards, in ranges on several threads, would pay for that
// pass over fresh memory twice (the zeros, then the values).
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  using value_type = T;
  UninitialisedAllocator() noexcept = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}  // NOLINT: rebinding, as allocators do
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

template <class T>
using UninitialisedColumn = std::vector<T, UninitialisedAllocator<T>>;

}  // namespace vornalis::py
