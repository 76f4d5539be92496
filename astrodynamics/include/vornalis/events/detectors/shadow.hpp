// Shadow entries and exits: when a body starts and stops hiding part of the
// solar disc as seen from the object, sampled once per step at the step end.
#pragma once

#include <array>
#include <memory>
#include <string_view>
#include <typeindex>
#include <utility>

#include "vornalis/events/system.hpp"
#include "vornalis/integrators/perturber.hpp"
#include "vornalis/integrators/propagation_scalars.hpp"
#include "vornalis/orbits/sun_gm.hpp"

namespace vornalis {

struct ShadowState final : DetectorState {
  double previous_fraction = 0.0;  // at the previous evaluation inside the zone
  bool has_previous = false;
};

// The fraction of the solar disc's area hidden by the body's disc, in [0, 1],
// seen from the object: s points from the object to the Sun, b to the body
// (AU), R is the body's radius (AU). The discs are flat circles whose radii
// are the angular radii and whose centre distance is the angular separation.
// 0 when either vector is shorter than 1e-30.
double shadow_fraction(const std::array<double, 3>& s, const std::array<double, 3>& b, double body_radius);

// Reports shadow_entry when the fraction goes from 0 to above 0 and
// shadow_exit (with the last non-zero fraction) when it returns to 0, at the
// step end; nothing for the Sun, for a body without a radius, or outside the
// body's zone, where the state is kept as it was. The first evaluation inside
// the zone of a run only records the fraction.
template <class T>
class Shadow final : public EventDetector<T> {
 public:
  explicit Shadow(EventBody body) : body_(std::move(body)) {}

  std::string_view name() const override { return "dravenholt::events::detectors::shadow::Shadow"; }
  EventTarget target() const override { return EventTarget{EventTarget::BodyPair{Origin::Sun, body_.body}}; }
  DetectorOutcome<T> evaluate(const StepContext<T>& step, DetectorState& state) const override;
  // Beyond its zone a shadow evaluation keeps any state as it was: every
  // state is at rest.
  std::unique_ptr<DetectorState> new_state() const override {
    auto state = std::make_unique<ShadowState>();
    state->at_rest = true;
    return state;
  }
  std::type_index state_type_id() const override { return typeid(ShadowState); }
  std::optional<QuietZone> quiet_zone(const std::optional<Origin>&, GmFn) const override {
    if (body_.body == Origin::Sun || !body_.optional_radius()) return QuietZone::beyond(body_.body, 0.0);
    return QuietZone::beyond(body_.body, body_.zone_radius);
  }

  const EventBody& body() const { return body_; }

 private:
  EventBody body_;
};

#define VORNALIS_SHADOW_EXTERN(T) extern template class Shadow<T>;
VORNALIS_PROPAGATION_SCALARS(VORNALIS_SHADOW_EXTERN)
#undef VORNALIS_SHADOW_EXTERN

}  // namespace vornalis
