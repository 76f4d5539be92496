// The DOP853 step compiled for the propagation context, once for every scalar
// it runs on. The body comes from dop853_detail.hpp; the tableau it reads is
// solved in dop853.cpp, which does not see the body.
#include "integrators/dop853_detail.hpp"

namespace vornalis {

#define VORNALIS_DOP853_STEP_INSTANTIATE(T)                                                                  \
  template StepOutcome<T> step_adaptive<T, PropagationContext<T>>(Dop853<T>&, const IntegratorState<T>&,    \
                                                                  PropagationContext<T>&, double, double);
VORNALIS_DOP853_SCALARS(VORNALIS_DOP853_STEP_INSTANTIATE)
#undef VORNALIS_DOP853_STEP_INSTANTIATE

}  // namespace vornalis
