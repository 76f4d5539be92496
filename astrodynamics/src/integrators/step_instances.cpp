// The GR15 and DOP853 steps compiled for the propagation context, once for
// every scalar each runs on. Their bodies come from the two detail headers;
// the GR15 lane kernels are compiled in gauss_radau_15_lanes.cpp and the DOP853
// tableau in dop853.cpp, neither of which sees the bodies.
#include "integrators/dop853_detail.hpp"
#include "integrators/gauss_radau_15_detail.hpp"

namespace vornalis {

#define VORNALIS_STEP_INSTANTIATE(Method, T)                                                                  \
  template StepOutcome<T> step_adaptive<T, PropagationContext<T>>(Method<T>&, const IntegratorState<T>&,    \
                                                                  PropagationContext<T>&, double, double);
#define VORNALIS_GR15_STEP_INSTANTIATE(T) VORNALIS_STEP_INSTANTIATE(Gr15, T)
#define VORNALIS_DOP853_STEP_INSTANTIATE(T) VORNALIS_STEP_INSTANTIATE(Dop853, T)
VORNALIS_PROPAGATION_SCALARS(VORNALIS_GR15_STEP_INSTANTIATE)
VORNALIS_DOP853_SCALARS(VORNALIS_DOP853_STEP_INSTANTIATE)
#undef VORNALIS_DOP853_STEP_INSTANTIATE
#undef VORNALIS_GR15_STEP_INSTANTIATE
#undef VORNALIS_STEP_INSTANTIATE

}  // namespace vornalis
