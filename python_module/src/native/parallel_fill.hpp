// Filling a survey-sized block of fresh C records on several threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace vornalis::py {

// The rows below which one thread fills a block alone.
inline constexpr std::size_t kRowsPerFillThread = std::size_t{1} << 16;
// The most threads a fill runs on, and so the most ranges it makes.
inline constexpr std::size_t kMaxFillThreads = 8;

// Calls `fill(range, begin, end)` for contiguous ranges covering [0, n) in
// order (range 0 starts at 0), on up to `max_threads` threads (at most
// kMaxFillThreads) with at least kRowsPerFillThread rows each, and returns
// the number of ranges. Range ends
// fall on multiples of `align` (but n). The calling thread fills range 0; if
// no more threads can be started, it fills what no thread took.
// NOTE: filling 10^6 fresh records is bound by the kernel handing out their
// pages, hundreds of megabytes of them, and that runs side by side: eight
// threads fill the ephemeris entries of 10^6 rows six times as fast.
template <class Fill>
std::size_t fill_in_parallel(std::size_t n, std::size_t align, const Fill& fill,
                             std::size_t max_threads = kMaxFillThreads) {
  const std::size_t hardware = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
  const std::size_t threads =
      std::max<std::size_t>(std::min({hardware, max_threads, kMaxFillThreads, n / kRowsPerFillThread}), 1);
  const std::size_t per_thread = (n + threads - 1) / threads;
  const std::size_t share = std::max<std::size_t>((per_thread + align - 1) / align * align, 1);
  const std::size_t ranges = std::max<std::size_t>((n + share - 1) / share, 1);
  std::vector<std::thread> helpers;
  helpers.reserve(ranges - 1);
  std::size_t started = 1;
  try {
    for (; started < ranges; ++started) {
      const std::size_t begin = started * share, end = std::min(n, begin + share);
      helpers.emplace_back([&fill, started, begin, end] { fill(started, begin, end); });
    }
  } catch (const std::system_error&) {
    for (std::size_t r = started; r < ranges; ++r) fill(r, r * share, std::min(n, (r + 1) * share));
  }
  fill(std::size_t{0}, std::size_t{0}, std::min(n, share));
  for (std::thread& h : helpers) h.join();
  return ranges;
}

}  // namespace vornalis::py
