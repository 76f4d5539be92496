/*
 * Allocates raw blocks with malloc, asking for at least one byte because malloc(0) may return
 * null, which here means failure and throws std::bad_alloc.
 */
#include "native/large_block.hpp"

#include <algorithm>
#include <new>

namespace vornalis::py {

void* allocate_large_block(std::size_t bytes) {
  void* p = std::malloc(std::max<std::size_t>(bytes, 1));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace vornalis::py
