/*
 * Reports the object's periapsis about the integration centre when r.v changes sign between
 * successive step ends, remembering the last r.v in the detector's state.
 */
#include "vornalis/events/detectors/central_periapse.hpp"

#include <cmath>

namespace vornalis {

template <class T>
DetectorOutcome<T> CentralPeriapse<T>::evaluate(const StepContext<T>& step, DetectorState& state) const {
  CentralPeriapseState& s = detector_state_as<CentralPeriapseState>(state);
  const IntegratorState<T>& end = step.end_state;
  double u = 0.0;
  double r2 = 0.0;
  for (std::size_t k = 0; k < 3; ++k) {
    const double r = tavik::value_of(end.position[k]);
    u += r * tavik::value_of(end.velocity[k]);
    r2 += r * r;
  }
  const bool forward = step.direction > 0.0;
  // Backward integration meets the signs in reverse, from 0.2 to -0.1. Forward, -0.1 then 0
  // reports at once, and the next step from 0 does not repeat it. The first evaluation has nothing
  // to compare with.
  const bool passed = s.primed && (forward ? (s.last_rv < 0.0 && u >= 0.0) : (s.last_rv >= 0.0 && u < 0.0));
  s.last_rv = u;
  s.primed = true;
  if (!passed) return DetectorOutcome<T>::none();
  typed_events::CentralPeriapse event;
  event.t = step.t1;
  event.distance = std::sqrt(r2);
  return DetectorOutcome<T>{typename DetectorOutcome<T>::Event{TypedEvent<T>{std::move(event)}}};
}

#define VORNALIS_CENTRAL_PERIAPSE_INSTANTIATE(T) template class CentralPeriapse<T>;
VORNALIS_PROPAGATION_SCALARS(VORNALIS_CENTRAL_PERIAPSE_INSTANTIATE)
#undef VORNALIS_CENTRAL_PERIAPSE_INSTANTIATE

}  // namespace vornalis
