// The batch pool on plain threads, for the ThreadSanitizer build only (the
// CMake option VORNALIS_TSAN picks it instead of the oneTBB pool): Debian's
// oneTBB is not instrumented, so every handover through it shows up as a
// race, and those reports would hide any of our own. Same contract, same
// order of hand-out, same stacks; each call starts and joins its workers.
#include "batch_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace vornalis {

namespace {

struct Batch {
  std::atomic<std::size_t> next{0};
  std::size_t n = 0;
  FunctionRef<void(std::size_t)> item;

  void run() {
    for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < n;
         i = next.fetch_add(1, std::memory_order_relaxed))
      item(i);
  }
};

extern "C" void* run_worker(void* batch) {
  static_cast<Batch*>(batch)->run();
  return nullptr;
}

// The threads of a call, the calling one included: 0 gives one per hardware
// thread, and no count gives more than that or than there are items.
std::size_t pool_size(std::size_t requested, std::size_t n) {
  const std::size_t machine = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
  const std::size_t wanted = requested == 0 ? machine : std::min(requested, machine);
  return std::max<std::size_t>(std::min(wanted, n), 1);
}

}  // namespace

void run_batch_in_order(std::size_t threads, std::size_t n, FunctionRef<void(std::size_t)> item) {
  Batch batch{.n = n, .item = item};
  const std::size_t size = pool_size(threads, n);

  pthread_attr_t attributes;
  if (const int err = pthread_attr_init(&attributes)) throw std::system_error(err, std::generic_category(), "pthread_attr_init");
  int err = pthread_attr_setstacksize(&attributes, std::size_t{8} << 20);
  std::vector<pthread_t> workers;
  workers.reserve(size - 1);
  while (err == 0 && workers.size() + 1 < size) {
    pthread_t worker;
    err = pthread_create(&worker, &attributes, run_worker, &batch);
    if (err == 0) workers.push_back(worker);
  }
  pthread_attr_destroy(&attributes);
  // NOTE: a worker that cannot be started fails the batch, as in the oneTBB
  // pool; the ones already running take no new item and are joined first.
  if (err != 0)
    batch.next.store(n, std::memory_order_relaxed);
  else
    batch.run();
  for (pthread_t worker : workers) pthread_join(worker, nullptr);
  if (err != 0) throw std::system_error(err, std::generic_category(), "cannot start a batch worker");
}

}  // namespace vornalis
