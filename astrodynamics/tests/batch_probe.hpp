// Which threads run the items of the batches of one call, through the pool's
// item probe. An item of a batch of several items on several workers waits
// (up to a minute) until another thread has run one, so that a batch that can
// run two items at once shows it even on a loaded machine, and one that runs
// them in sequence shows one thread after the wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <thread>

#include "core/batch_pool.hpp"

namespace vornalis::batch_probe {

struct Threads {
  std::mutex lock;
  std::condition_variable arrived;
  std::set<std::thread::id> seen;  // threads that ran an item of a batch of several
};

inline Threads& threads() {
  static Threads t;
  return t;
}

inline void on_item(std::size_t n, std::size_t n_workers, std::size_t) {
  if (n < 2) return;
  Threads& t = threads();
  std::unique_lock<std::mutex> hold(t.lock);
  t.seen.insert(std::this_thread::get_id());
  t.arrived.notify_all();
  if (n_workers > 1) t.arrived.wait_for(hold, std::chrono::minutes(1), [&] { return t.seen.size() > 1; });
}

// The distinct threads that ran items of batches of several items during
// `call`.
template <class F>
std::size_t threads_running(F&& call) {
  {
    const std::lock_guard<std::mutex> hold(threads().lock);
    threads().seen.clear();
  }
  set_batch_item_probe(on_item);
  try {
    call();
  } catch (...) {
    set_batch_item_probe(nullptr);
    throw;
  }
  set_batch_item_probe(nullptr);
  const std::lock_guard<std::mutex> hold(threads().lock);
  return threads().seen.size();
}

}  // namespace vornalis::batch_probe
