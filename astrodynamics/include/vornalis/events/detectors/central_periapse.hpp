// Periapses of the object about the current integration origin: r.v turning
// from negative to zero or positive (forward in time), or from zero or
// positive to negative (backward), at the end of a step.
#pragma once

#include <memory>
#include <string_view>
#include <typeindex>

#include "vornalis/events/system.hpp"
#include "vornalis/integrators/propagation_scalars.hpp"

namespace vornalis {

struct CentralPeriapseState final : DetectorState {
  double last_rv = 0.0;  // r.v at the previous evaluation
  bool primed = false;   // set by the first evaluation, which never reports
};

// Reports the step end's epoch and distance from the origin; no refinement
// inside the step. After an origin switch the first comparison pairs r.v about
// the old origin with r.v about the new one.
template <class T>
class CentralPeriapse final : public EventDetector<T> {
 public:
  std::string_view name() const override {
    return "dravenholt::events::detectors::central_periapse::CentralPeriapse";
  }
  EventTarget target() const override { return EventTarget{EventTarget::CurrentOrigin{}}; }
  DetectorOutcome<T> evaluate(const StepContext<T>& step, DetectorState& state) const override;
  std::unique_ptr<DetectorState> new_state() const override { return std::make_unique<CentralPeriapseState>(); }
  std::type_index state_type_id() const override { return typeid(CentralPeriapseState); }
};

#define VORNALIS_CENTRAL_PERIAPSE_EXTERN(T) extern template class CentralPeriapse<T>;
VORNALIS_PROPAGATION_SCALARS(VORNALIS_CENTRAL_PERIAPSE_EXTERN)
#undef VORNALIS_CENTRAL_PERIAPSE_EXTERN

}  // namespace vornalis
