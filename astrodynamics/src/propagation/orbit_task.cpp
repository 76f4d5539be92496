#include "vornalis/propagation/orbit_task.hpp"

namespace vornalis {

OrbitTaskResult propagate_orbit_task(const BatchInputs& /*inputs*/, std::size_t /*i*/) {
  return std::unexpected(PropagationError{PropagationError::NotImplemented{"per-orbit propagation"}});
}

}  // namespace vornalis
