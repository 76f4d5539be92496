#include "batch_pool.hpp"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace vornalis {

namespace {

// The worker count of a batch's pool: 0 keeps the pool's default, a count
// above the machine's hardware threads is clamped to them (a machine word
// would otherwise wrap in the pool's int and select another count).
int pool_size(std::size_t requested) {
  if (requested == 0) return oneapi::tbb::task_arena::automatic;
  const std::size_t machine = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
  return static_cast<int>(std::min(requested, machine));
}

}  // namespace

void run_batch_in_order(std::size_t threads, std::size_t n, FunctionRef<void(std::size_t)> item) {
  // NOTE: the stacks apply to workers the pool starts from here on; the
  // items keep their large working sets on the heap, so that no result
  // depends on a worker's stack.
  oneapi::tbb::global_control stacks(oneapi::tbb::global_control::thread_stack_size, std::size_t{8} << 20);
  oneapi::tbb::task_arena arena(pool_size(threads));
  arena.initialize();
  // NOTE: one loop per worker over a shared counter rather than a split of
  // the range: the batch then ends on its last items, whereas a split leaves
  // whichever items it happened to cut off for the end, and on many threads
  // the wait for the last item is the batch's main loss. A loop that starts
  // late finds the counter run out and ends at once.
  std::atomic<std::size_t> next{0};
  arena.execute([&] {
    oneapi::tbb::parallel_for(
        0, arena.max_concurrency(),
        [&](int) {
          for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < n;
               i = next.fetch_add(1, std::memory_order_relaxed))
            item(i);
        },
        oneapi::tbb::simple_partitioner());
  });
}

}  // namespace vornalis
