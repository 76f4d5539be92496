// The worker pool of the per-orbit batches (propagation, ephemerides) and of
// the samples of one orbit (Monte Carlo).
#pragma once

#include <cstddef>

#include "vornalis/core/function_ref.hpp"

namespace vornalis {

// Runs `item(i)` for every i in [0, n) on a pool of its own with `threads`
// workers (0: the pool's default; more than the machine's hardware threads:
// as many as it has) and 8 MiB worker stacks, handing the indices out
// one at a time in input order, and returns when all have run. `item` must
// not throw: an exception escaping it would cancel the others. The pool's
// own failures (workers that cannot be started) are thrown.
void run_batch_in_order(std::size_t threads, std::size_t n, FunctionRef<void(std::size_t)> item);

// The same, with `item(i, worker)`: `worker` is below
// `batch_pool_workers(threads)` and no two items run at once with the same
// one, so that state a worker builds once (a force-model context) can live
// in a list of that size, indexed by it.
void run_batch_in_order(std::size_t threads, std::size_t n, FunctionRef<void(std::size_t, std::size_t)> item);

// The most workers a batch of `threads` runs on, the calling thread included.
std::size_t batch_pool_workers(std::size_t threads);

// For tests: a function every pool calls before each item, with the batch's
// item count, the number of workers it runs on and the worker's index; none
// by default. It runs on the worker, so a test can see which threads run at
// once. Set it only while no batch runs.
using BatchItemProbe = void (*)(std::size_t n, std::size_t n_workers, std::size_t worker);
void set_batch_item_probe(BatchItemProbe probe) noexcept;

namespace detail {
// The probe's call, for the pool implementations.
void probe_batch_item(std::size_t n, std::size_t n_workers, std::size_t worker) noexcept;
}  // namespace detail

}  // namespace vornalis
