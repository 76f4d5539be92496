#include "propagation/retained_result.hpp"

namespace vornalis::capi {

void* retain(std::unique_ptr<RetainedResult> retained) noexcept { return retained.release(); }

const RetainedResult* retained_of(const VornalisPropagationResult& record) noexcept {
  return static_cast<const RetainedResult*>(record.retained);
}

void release_retained(void* retained) noexcept {
  // Destroying a result only frees memory; nothing in it can throw.
  delete static_cast<RetainedResult*>(retained);
}

}  // namespace vornalis::capi
