#include "lib/engine_context.hpp"

#include <atomic>

namespace vornalis::py {
namespace {

// Null until set; the compare-and-swap is the once-lock, the acquire load
// makes the context's construction visible to every reader.
std::atomic<VornalisContext*> g_context{nullptr};

}  // namespace

PyResult<const VornalisContext*> require_engine_context() {
  VornalisContext* context = g_context.load(std::memory_order_acquire);
  if (context == nullptr) return py_failure(PyError::runtime("vornalis not initialized. Call vornalis.initialize() first."));
  return context;
}

bool engine_context_is_set() noexcept { return g_context.load(std::memory_order_acquire) != nullptr; }

bool set_engine_context(VornalisContext* context) noexcept {
  VornalisContext* expected = nullptr;
  return g_context.compare_exchange_strong(expected, context, std::memory_order_acq_rel, std::memory_order_acquire);
}

}  // namespace vornalis::py
