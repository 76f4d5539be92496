#include "batch_pool.hpp"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace vornalis {

namespace {

// The worker count of a batch's pool: 0 takes oneTBB's default (what an
// arena sized `automatic` gets), a count above the machine's hardware threads
// is clamped to them (a machine word would otherwise wrap in the pool's int
// and select another count).
int pool_size(std::size_t requested) {
  if (requested == 0) return std::max(oneapi::tbb::info::default_concurrency(), 1);
  const std::size_t machine = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
  return static_cast<int>(std::min(requested, machine));
}

// How many items of batches this thread is running, one inside the other.
thread_local int batch_depth = 0;

// One loop of a batch: items from the shared counter until it runs out.
void run_loop(std::atomic<std::size_t>& next, std::size_t n, int loops, int loop,
              FunctionRef<void(std::size_t, std::size_t)> item) {
  const auto worker = static_cast<std::size_t>(loop);
  ++batch_depth;
  for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < n;
       i = next.fetch_add(1, std::memory_order_relaxed)) {
    detail::probe_batch_item(n, static_cast<std::size_t>(loops), worker);
    item(i, worker);
  }
  --batch_depth;
}

}  // namespace

std::size_t batch_pool_workers(std::size_t threads) { return static_cast<std::size_t>(pool_size(threads)); }

void run_batch_in_order(std::size_t threads, std::size_t n, FunctionRef<void(std::size_t, std::size_t)> item) {
  const int size = pool_size(threads);
  std::atomic<std::size_t> next{0};
  if (batch_depth > 0) {
    // NOTE: a batch inside an item of another (the samples of a Monte Carlo
    // orbit, the propagation of an ephemeris orbit) runs on the enclosing
    // batch's workers, no more of them than it asks for: an arena of its own
    // there got no help from the workers of the enclosing one (a batch of 16
    // Monte Carlo orbits on 4 threads ran every sample on one of them). The
    // calling thread waits in isolation: it takes only this batch's loops
    // meanwhile, never an item of the enclosing batch, which would hold its
    // own item back until that one ended.
    const int loops = std::min(size, oneapi::tbb::this_task_arena::max_concurrency());
    // A batch of one item (a one-orbit propagation, the one run of rows of a
    // short ephemeris) stays on the calling thread: waking the others for it
    // only spreads the calls' allocations over more threads.
    if (n == 1 || loops == 1) {
      run_loop(next, n, 1, 0, item);
      return;
    }
    oneapi::tbb::this_task_arena::isolate([&] {
      oneapi::tbb::parallel_for(
          0, loops, [&](int loop) { run_loop(next, n, loops, loop, item); },
          oneapi::tbb::simple_partitioner());
    });
    return;
  }
  // NOTE: the stacks apply to workers the pool starts from here on; the
  // items keep their large working sets on the heap, so that no result
  // depends on a worker's stack.
  oneapi::tbb::global_control stacks(oneapi::tbb::global_control::thread_stack_size, std::size_t{8} << 20);
  oneapi::tbb::task_arena arena(size);
  arena.initialize();
  // NOTE: one loop per worker over a shared counter rather than a split of
  // the range: the batch then ends on its last items, whereas a split leaves
  // whichever items it happened to cut off for the end, and on many threads
  // the wait for the last item is the batch's main loss. A loop that starts
  // late finds the counter run out and ends at once. No two loops share an
  // index, so it names the worker.
  const int loops = std::min(arena.max_concurrency(), size);
  arena.execute([&] {
    oneapi::tbb::parallel_for(
        0, loops, [&](int loop) { run_loop(next, n, loops, loop, item); },
        oneapi::tbb::simple_partitioner());
  });
}

}  // namespace vornalis
