/*
 * Checks how a block of rows is divided among threads and that the division loses or repeats no
 * row. One test records the index and bounds of each range the callback receives and walks them in
 * order; the other counts the writes to each element. Callbacks may run at the same time, so the
 * first collects under a lock and the second uses atomic counters.
 */
#include "native/parallel_fill.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

namespace vornalis::py {
namespace {

struct Range {
  std::size_t index, begin, end;
};

// Ranges can finish in any order, so they are sorted by index before they are returned. The value
// returned by fill_in_parallel goes out through count, to be compared with the number of calls.
std::vector<Range> ranges_of(std::size_t n, std::size_t align, std::size_t max_threads, std::size_t* count) {
  std::mutex m;
  std::vector<Range> seen;
  *count = fill_in_parallel(
      n, align,
      [&](std::size_t r, std::size_t b, std::size_t e) {
        std::lock_guard lock(m);
        seen.push_back({r, b, e});
      },
      max_threads);
  std::sort(seen.begin(), seen.end(), [](const Range& a, const Range& b) { return a.index < b.index; });
  return seen;
}

// Every row is filled exactly once, by ranges numbered in row order, whose
// ends fall on the alignment; small blocks stay on the calling thread.
TEST(ParallelFill, RangesCoverEveryRowOnceInOrder) {
  // hardware_concurrency may return 0 when the number is unknown; without the floor of 1 the upper
  // limit below would be 0.
  const std::size_t hardware = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
  for (const auto& [n, align, max_threads] :
       {std::tuple<std::size_t, std::size_t, std::size_t>{0, 1, 8}, {1, 512, 8}, {kRowsPerFillThread - 1, 1, 8},
        {2 * kRowsPerFillThread, 512, 8}, {8 * kRowsPerFillThread + 7, 512, 8}, {10 * kRowsPerFillThread + 3, 1, 3},
        {1'000'000, 512, 8}, {1'000'000, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << "n " << n << " align " << align << " threads " << max_threads);
    std::size_t count = 0;
    const std::vector<Range> seen = ranges_of(n, align, max_threads, &count);
    ASSERT_EQ(seen.size(), count);
    ASSERT_GE(count, 1u);
    EXPECT_LE(count, std::min(max_threads, hardware));
    if (n < 2 * kRowsPerFillThread) {
      EXPECT_EQ(count, 1u);
    }
    std::size_t next = 0;
    for (std::size_t r = 0; r < seen.size(); ++r) {
      EXPECT_EQ(seen[r].index, r);
      // Each range must begin where the last one ended, which rules out both gaps and overlaps.
      // With no rows there is still one range, from 0 to 0.
      EXPECT_EQ(seen[r].begin, next);
      EXPECT_TRUE(seen[r].end == n || seen[r].end % align == 0);
      next = seen[r].end;
    }
    EXPECT_EQ(next, n);
  }
}

TEST(ParallelFill, EveryElementWrittenOnce) {
  const std::size_t n = 3 * kRowsPerFillThread + 11;
  std::vector<std::atomic<int>> hits(n);
  fill_in_parallel(n, 512, [&](std::size_t, std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) hits[i].fetch_add(1);
  });
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
}

}  // namespace
}  // namespace vornalis::py
