// What both batch pools share (oneTBB, and plain threads in the
// ThreadSanitizer build): the one-argument form and the tests' item probe.
#include <atomic>

#include "batch_pool.hpp"

namespace vornalis {

namespace {
std::atomic<BatchItemProbe> item_probe{nullptr};
}  // namespace

void run_batch_in_order(std::size_t threads, std::size_t n, FunctionRef<void(std::size_t)> item) {
  auto each = [&](std::size_t i, std::size_t) { item(i); };
  run_batch_in_order(threads, n, FunctionRef<void(std::size_t, std::size_t)>(each));
}

void set_batch_item_probe(BatchItemProbe probe) noexcept { item_probe.store(probe, std::memory_order_release); }

void detail::probe_batch_item(std::size_t n, std::size_t n_workers, std::size_t worker) noexcept {
  if (const BatchItemProbe probe = item_probe.load(std::memory_order_acquire)) probe(n, n_workers, worker);
}

}  // namespace vornalis
