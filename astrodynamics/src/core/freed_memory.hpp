// Memory the C allocator holds free, handed back to the system.
#pragma once

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vornalis {

// Hands the memory the C allocator holds free back to the system, where the
// allocator can (glibc; elsewhere nothing). For code that has just released a
// large result: freed in many blocks, often in the arenas of pool workers, that
// memory otherwise stays with the process, and what is built next (a larger
// copy, a caller's own objects) comes on top of it. Costs tens of milliseconds
// on a process of a few GB: worth it after hundreds of MB, not after every row.
inline void return_freed_memory() noexcept {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

}  // namespace vornalis
