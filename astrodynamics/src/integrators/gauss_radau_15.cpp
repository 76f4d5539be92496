/*
 * Emits the adaptive step's code for PropagationContext, one explicit instantiation per scalar
 * that VORNALIS_PROPAGATION_SCALARS lists.
 */
#include "vornalis/integrators/gauss_radau_15.hpp"

#include "integrators/gauss_radau_15_detail.hpp"

namespace vornalis {

// The parameter list must match step_adaptive's template in the detail header, or the
// instantiation does not compile.
#define VORNALIS_GR15_STEP_INSTANTIATE(T)                                                                  \
  template StepOutcome<T> step_adaptive<T, PropagationContext<T>>(Gr15<T>&, const IntegratorState<T>&,    \
                                                                  PropagationContext<T>&, double, double);
VORNALIS_PROPAGATION_SCALARS(VORNALIS_GR15_STEP_INSTANTIATE)
#undef VORNALIS_GR15_STEP_INSTANTIATE

}  // namespace vornalis
