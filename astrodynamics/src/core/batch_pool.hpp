// The worker pool of the per-orbit batches (propagation, ephemerides).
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

}  // namespace vornalis
