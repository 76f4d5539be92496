// One orbit of a batch: its task on the batch's pool (the worker context and
// the automatic method's two passes) and the per-orbit propagation.
#pragma once

#include <cstddef>

#include "vornalis/propagation/propagate.hpp"

namespace vornalis {

// Builds the orbit's own propagation context and propagates orbit i.
OrbitTaskResult propagate_orbit_task(const BatchInputs& inputs, std::size_t i);

}  // namespace vornalis
