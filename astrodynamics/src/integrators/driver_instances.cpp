// The driver compiled for the propagation context, once for every propagation
// scalar. The bodies come from driver_detail.hpp; the pieces the driver needs
// whatever the context (event set-up, event routing, step memory) are compiled
// in driver.cpp, which does not see those bodies.
#include "integrators/driver_detail.hpp"

namespace vornalis {

#define VORNALIS_DRIVER_CONTEXT_INSTANTIATE(T)                                                              \
  static_assert(DriverContextFor<PropagationContext<T>, T>);                                               \
  template std::expected<IntegrationOutput<T>, IntegratorError> integrate<T, PropagationContext<T>>(     \
      Integrator<T>&, const IntegratorState<T>&, PropagationContext<T>&, const IntegrateOptions&, double);  \
  template StepOutcome<T> step_adaptive<T, PropagationContext<T>>(Integrator<T>&, const IntegratorState<T>&, \
                                                                  PropagationContext<T>&, double, double);  \
  template std::expected<void, IntegratorError> switch_origin<T, PropagationContext<T>>(                 \
      IntegratorState<T>&, PropagationContext<T>&, Integrator<T>&, const Origin&);
VORNALIS_PROPAGATION_SCALARS(VORNALIS_DRIVER_CONTEXT_INSTANTIATE)
#undef VORNALIS_DRIVER_CONTEXT_INSTANTIATE

}  // namespace vornalis
