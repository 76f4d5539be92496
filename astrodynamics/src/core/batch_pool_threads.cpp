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
  std::size_t n_workers = 1;
  FunctionRef<void(std::size_t, std::size_t)> item;

  void run(std::size_t worker) {
    for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < n;
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      detail::probe_batch_item(n, n_workers, worker);
      item(i, worker);
    }
  }
};

// What a started thread runs: its batch and its worker index.
struct Worker {
  Batch* batch = nullptr;
  std::size_t index = 0;
};

extern "C" void* run_worker(void* worker) {
  const Worker* w = static_cast<const Worker*>(worker);
  w->batch->run(w->index);
  return nullptr;
}

}  // namespace

// The threads of a call, the calling one included: 0 gives one per hardware
// thread, and no count gives more than that.
std::size_t batch_pool_workers(std::size_t threads) {
  const std::size_t machine = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
  return threads == 0 ? machine : std::min(threads, machine);
}

void run_batch_in_order(std::size_t threads, std::size_t n, FunctionRef<void(std::size_t, std::size_t)> item) {
  Batch batch{.n = n, .item = item};
  // No more threads than items.
  const std::size_t size = std::max<std::size_t>(std::min(batch_pool_workers(threads), n), 1);
  batch.n_workers = size;
  std::vector<Worker> started(size);

  pthread_attr_t attributes;
  if (const int err = pthread_attr_init(&attributes)) throw std::system_error(err, std::generic_category(), "pthread_attr_init");
  int err = pthread_attr_setstacksize(&attributes, std::size_t{8} << 20);
  std::vector<pthread_t> workers;
  workers.reserve(size - 1);
  while (err == 0 && workers.size() + 1 < size) {
    pthread_t worker;
    Worker& w = started[workers.size() + 1];
    w = Worker{&batch, workers.size() + 1};
    err = pthread_create(&worker, &attributes, run_worker, &w);
    if (err == 0) workers.push_back(worker);
  }
  pthread_attr_destroy(&attributes);
  // NOTE: a worker that cannot be started fails the batch, as in the oneTBB
  // pool; the ones already running take no new item and are joined first.
  if (err != 0)
    batch.next.store(n, std::memory_order_relaxed);
  else
    batch.run(0);
  for (pthread_t worker : workers) pthread_join(worker, nullptr);
  if (err != 0) throw std::system_error(err, std::generic_category(), "cannot start a batch worker");
}

}  // namespace vornalis
