// Counts heap allocations, so that a benchmark can show that a routine which
// promises none makes none, and tracks the bytes live on the heap with their
// high-water mark, for the peak memory of a routine. The header replaces the
// global operator new and delete: each benchmark program includes it exactly
// once. A multithreaded benchmark turns the counting off (`g_counting`)
// where it measures how the threads scale: every thread adding to the same
// counters makes them contend on one cache line, which the library does not.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

inline std::atomic<std::size_t> g_allocations{0};
inline std::atomic<std::size_t> g_live_bytes{0};
inline std::atomic<std::size_t> g_peak_bytes{0};
inline std::atomic<bool> g_counting{true};

// Starts a new high-water mark from the bytes live now; the peak of a routine
// is g_peak_bytes after it minus g_live_bytes before it.
inline void reset_peak_bytes() { g_peak_bytes.store(g_live_bytes.load(std::memory_order_relaxed)); }

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (!g_counting.load(std::memory_order_relaxed)) return p;
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // NOTE: the usable size, so that the delete without a size subtracts the same.
  const std::size_t live = g_live_bytes.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) +
                           malloc_usable_size(p);
  std::size_t peak = g_peak_bytes.load(std::memory_order_relaxed);
  while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (p != nullptr && g_counting.load(std::memory_order_relaxed))
    g_live_bytes.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
