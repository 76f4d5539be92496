// The retained handle of a C propagation result: the whole core result of the
// call with the number of epochs asked for, kept behind the record's opaque
// `retained` pointer so that covariances can be evaluated from it later. The
// record's arrays are copies and do not depend on it.
#pragma once

#include <cstdint>
#include <memory>

#include "vornalis.h"
#include "vornalis/propagation/propagation_result.hpp"

namespace vornalis::capi {

struct RetainedResult {
  PropagationResult result;
  // The call's epoch count: state k belongs to orbit k / n_epochs and epoch
  // k % n_epochs of the request, whatever the propagation dropped.
  std::uint64_t n_epochs = 0;
};

// Ownership passes to the record's `retained` pointer (release_retained).
void* retain(std::unique_ptr<RetainedResult> retained) noexcept;

// The result behind a record's handle; null when the record carries none.
const RetainedResult* retained_of(const VornalisPropagationResult& record) noexcept;

// Releases what `retain` gave out. Null is a no-op.
void release_retained(void* retained) noexcept;

}  // namespace vornalis::capi
