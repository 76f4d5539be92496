// Atmosphere entries and exits at the refined crossing of the boundary: for a
// body with an ellipsoid and an atmosphere (the Earth) the surface 100 km
// above the ellipsoid along the object's direction, for a body without an
// ellipsoid a sphere of the atmosphere radius or else of the body's radius.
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

// The height of the atmosphere above an ellipsoid, 100 km.
inline constexpr double kAtmosphereHeightAu = 6.684587122268446e-07;

struct AtmosphereState final : DetectorState {
  double previous_distance = std::numeric_limits<double>::quiet_NaN();  // AU, at the previous step end
  // The boundary radius along the previous step end's direction (AU); NaN for
  // a body without an atmosphere boundary.
  double previous_boundary = std::numeric_limits<double>::quiet_NaN();
  bool has_previous = false;
};

// Each step is judged from its two ends alone: an entry when the previous end
// is above the boundary and this one on or below it, an exit the other way
// round. A body with an ellipsoid but no atmosphere radius (Mars) has no
// boundary.
// NOTE: both step ends are judged against the boundary along their own
// direction, not the previous one against the boundary over the equator,
// which would miss crossings near the poles.
template <class T>
class Atmosphere final : public EventDetector<T> {
 public:
  explicit Atmosphere(EventBody body) : body_(std::move(body)) {}

  std::string_view name() const override { return "dravenholt::events::detectors::atmosphere::Atmosphere"; }
  EventTarget target() const override { return EventTarget{EventTarget::Body{body_.body}}; }
  DetectorOutcome<T> evaluate(const StepContext<T>& step, DetectorState& state) const override;
  std::unique_ptr<DetectorState> new_state() const override { return std::make_unique<AtmosphereState>(); }
  std::optional<QuietZone> quiet_zone(const std::optional<Origin>&, GmFn) const override {
    return QuietZone::beyond(body_.body, body_.zone_radius);
  }
  std::type_index state_type_id() const override { return typeid(AtmosphereState); }

  const EventBody& body() const { return body_; }

 private:
  EventBody body_;
};

#define VORNALIS_ATMOSPHERE_EXTERN(T) extern template class Atmosphere<T>;
VORNALIS_PROPAGATION_SCALARS(VORNALIS_ATMOSPHERE_EXTERN)
#undef VORNALIS_ATMOSPHERE_EXTERN

}  // namespace vornalis
