// Room for a survey-sized array of C records that is filled once and read by
// an export.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

namespace vornalis::py {

struct FreeLargeBlock {
  void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using LargeBlock = std::unique_ptr<T[], FreeLargeBlock>;

// Room for `bytes` (at least one), not initialised: the caller writes every
// record whole, and a zeroing pass first costs as much again.
// NOTE: plain pages. Asking for 2 MiB pages (madvise) saves a fifth of the
// module's part of 10^6 ephemeris entries (168 MB), but makes the 560 MB of
// 10^6 orbit records several times slower on a machine whose memory the page
// cache fills: the kernel compacts memory to find them.
void* allocate_large_block(std::size_t bytes);

template <class T>
LargeBlock<T> large_block(std::size_t n) {
  return LargeBlock<T>(static_cast<T*>(allocate_large_block(n * sizeof(T))));
}

}  // namespace vornalis::py
