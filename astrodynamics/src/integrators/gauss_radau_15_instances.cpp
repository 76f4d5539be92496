// The GR15 step compiled for the propagation context, once for every
// propagation scalar. The body comes from gauss_radau_15_detail.hpp; the lane
// kernels it calls are compiled in gauss_radau_15_lanes.cpp.
#include "integrators/gauss_radau_15_detail.hpp"

namespace vornalis {

#define VORNALIS_GR15_STEP_INSTANTIATE(T)                                                                  \
  template StepOutcome<T> step_adaptive<T, PropagationContext<T>>(Gr15<T>&, const IntegratorState<T>&,    \
                                                                  PropagationContext<T>&, double, double);
VORNALIS_PROPAGATION_SCALARS(VORNALIS_GR15_STEP_INSTANTIATE)
#undef VORNALIS_GR15_STEP_INSTANTIATE

}  // namespace vornalis
