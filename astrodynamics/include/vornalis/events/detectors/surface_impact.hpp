// Impacts on a body's surface: a sphere of the body's radius, or for a body
// with an equatorial and a polar radius (the Earth, Mars) an oblate ellipsoid
// about the equatorial pole. Reports the refined crossing of a step that goes
// from above the surface to on or below it, and of a grazing step whose ends
// are both above the surface but whose closest approach dips below it.
#pragma once

#include <limits>
#include <memory>
#include <string_view>
#include <typeindex>
#include <utility>

#include "vornalis/events/system.hpp"
#include "vornalis/integrators/perturber.hpp"
#include "vornalis/integrators/propagation_scalars.hpp"

namespace vornalis {

struct SurfaceImpactState final : DetectorState {
  double previous_distance = std::numeric_limits<double>::quiet_NaN();  // AU, at the previous step end
  double previous_radial_product = 0.0;  // rho.v_rel at the previous step end, AU^2/day
  // The surface radius along the previous step end's direction (AU); NaN for
  // a body without a surface.
  double previous_surface = std::numeric_limits<double>::quiet_NaN();
  bool has_previous = false;
};

// NOTE: both step ends are judged against the surface along their own
// direction. Judging the previous end against the equatorial radius instead
// would miss a steep impact whose previous end lies between the local surface
// and the equatorial radius (up to 21 km at the Earth's poles).
// The state is reset whenever the object is at or beyond the zone radius, so
// the first step ending inside the zone only records; an unavailable body
// state leaves it as it was.
template <class T>
class SurfaceImpact final : public EventDetector<T> {
 public:
  explicit SurfaceImpact(EventBody body) : body_(std::move(body)) {}

  std::string_view name() const override { return "dravenholt::events::detectors::surface_impact::SurfaceImpact"; }
  EventTarget target() const override { return EventTarget{EventTarget::Body{body_.body}}; }
  DetectorOutcome<T> evaluate(const StepContext<T>& step, DetectorState& state) const override;
  std::unique_ptr<DetectorState> new_state() const override { return std::make_unique<SurfaceImpactState>(); }
  std::optional<QuietZone> quiet_zone(const std::optional<Origin>&, GmFn) const override {
    return QuietZone::beyond(body_.body, body_.zone_radius);
  }
  std::type_index state_type_id() const override { return typeid(SurfaceImpactState); }

  const EventBody& body() const { return body_; }

 private:
  EventBody body_;
};

#define VORNALIS_SURFACE_IMPACT_EXTERN(T) extern template class SurfaceImpact<T>;
VORNALIS_PROPAGATION_SCALARS(VORNALIS_SURFACE_IMPACT_EXTERN)
#undef VORNALIS_SURFACE_IMPACT_EXTERN

}  // namespace vornalis
