#include "batch_pool.hpp"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <vector>
#include <limits>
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

// The item count as a loop count: no more loops than items, whose extra
// workers would only wake to find the counter run out.
int items(std::size_t n) { return static_cast<int>(std::min<std::size_t>(n, std::numeric_limits<int>::max())); }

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

// An arena of one pool size for one call, taken from those earlier calls
// left and given back after it: every call still has an arena of its own (two
// calls at once do not share one), but none is made and dropped per call.
// NOTE: made and dropped per call, arenas keep memory in oneTBB (10,000
// one-orbit `_propagate` calls grow the process by 36 to 54 MB; reused, by
// nothing). They live as long as the process, never destroyed: oneTBB may be
// gone by the time statics are.
class ArenaLease {
 public:
  explicit ArenaLease(int size) : size_(size) {
    const std::lock_guard<std::mutex> hold(lock());
    std::vector<oneapi::tbb::task_arena*>& free = idle()[size];
    if (!free.empty()) {
      arena_ = free.back();
      free.pop_back();
    }
    if (arena_ == nullptr) {
      arena_ = new oneapi::tbb::task_arena(size);
      arena_->initialize();
    }
  }
  ~ArenaLease() {
    const std::lock_guard<std::mutex> hold(lock());
    idle()[size_].push_back(arena_);
  }
  ArenaLease(const ArenaLease&) = delete;
  ArenaLease& operator=(const ArenaLease&) = delete;

  oneapi::tbb::task_arena& arena() const noexcept { return *arena_; }

 private:
  static std::mutex& lock() {
    static auto* m = new std::mutex();
    return *m;
  }
  static std::map<int, std::vector<oneapi::tbb::task_arena*>>& idle() {
    static auto* arenas = new std::map<int, std::vector<oneapi::tbb::task_arena*>>();
    return *arenas;
  }

  int size_;
  oneapi::tbb::task_arena* arena_ = nullptr;
};

}  // namespace

std::size_t batch_pool_workers(std::size_t threads) { return static_cast<std::size_t>(pool_size(threads)); }

void run_batch_in_order(std::size_t threads, std::size_t n, FunctionRef<void(std::size_t, std::size_t)> item) {
  if (n == 1 && batch_depth == 0) {
    // A batch of one item outside any other (a one-orbit propagation) runs on
    // the calling thread, as the pool's one loop would, without starting the
    // pool: its start-up (an arena, the caller's entry into it) costs more
    // than a short orbit. The item is in no pool, so a batch inside it gets a
    // pool of its own, as one started by any caller does.
    detail::probe_batch_item(n, 1, 0);
    item(0, 0);
    return;
  }
  const int size = pool_size(threads);
  std::atomic<std::size_t> next{0};
  if (batch_depth > 0) {
    // NOTE: a batch inside an item of another (the samples of a Monte Carlo
    // orbit, the propagation of an ephemeris orbit) runs on the enclosing
    // batch's workers, no more of them than it asks for: an arena of its own
    // there would get no help from the workers of the enclosing one (a batch
    // of 16 Monte Carlo orbits on 4 threads would run every sample on one of
    // them). The calling thread waits in isolation: it takes only this
    // batch's loops meanwhile, never an item of the enclosing batch, which
    // would hold its own item back until that one ended.
    const int loops = std::min({size, oneapi::tbb::this_task_arena::max_concurrency(), items(n)});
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
  const ArenaLease lease(size);
  oneapi::tbb::task_arena& arena = lease.arena();
  // NOTE: one loop per worker over a shared counter rather than a split of
  // the range: the batch then ends on its last items, whereas a split leaves
  // whichever items it happened to cut off for the end, and on many threads
  // the wait for the last item is the batch's main loss. A loop that starts
  // late finds the counter run out and ends at once. No two loops share an
  // index, so it names the worker.
  const int loops = std::min({arena.max_concurrency(), size, items(n)});
  arena.execute([&] {
    oneapi::tbb::parallel_for(
        0, loops, [&](int loop) { run_loop(next, n, loops, loop, item); },
        oneapi::tbb::simple_partitioner());
  });
}

}  // namespace vornalis
