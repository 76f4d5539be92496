#include "vornalis/events/detectors/surface_impact.hpp"

#include <cmath>
#include <optional>

#include "events/detectors/relative_motion.hpp"

namespace vornalis {

namespace {

using detectors_detail::dot;
using detectors_detail::Surface;
using detectors_detail::surface_of;

template <class T>
DetectorOutcome<T> impact_at(const StepRoot& point, const EventBody& body, double direction) {
  typed_events::Impact e;
  e.body = body.name;
  e.body_origin = body.body;
  e.t = point.epoch;
  e.distance = point.distance;
  e.relative_position = point.relative_position;
  e.relative_velocity = point.relative_velocity;
  e.backward = direction < 0.0;
  return DetectorOutcome<T>{typename DetectorOutcome<T>::Event{TypedEvent<T>{std::move(e)}}};
}

// Both step ends above the surface: the first crossing, on the way down to a
// closest approach below the surface.
template <class T>
std::optional<StepRoot> grazing_impact(const StepContext<T>& step, const Origin& body, const Surface& surface,
                                       double f_lo, double g0, double g1) {
  if (!detectors_detail::is_minimum(step.direction, g0, g1)) return std::nullopt;
  const std::optional<StepRoot> minimum = detectors_detail::refine_minimum(step, body, g0, g1);
  if (!minimum) return std::nullopt;
  const double r_m = surface.radius_along(minimum->relative_position);
  if (minimum->distance >= r_m) return std::nullopt;
  const double dt = step.segment.step();
  if (std::fabs(dt) < 1e-30) return std::nullopt;
  const double s_m = (minimum->epoch - step.segment.start_epoch()) / dt;
  if (!(s_m > 0.0) || s_m > 1.0) return std::nullopt;
  const double f_m = minimum->distance - r_m;
  if ((0.0 < f_lo) == (0.0 < f_m)) return std::nullopt;
  return detectors_detail::refine_surface_crossing(step, body, surface, 0.0, s_m, f_lo, f_m);
}

}  // namespace

template <class T>
DetectorOutcome<T> SurfaceImpact<T>::evaluate(const StepContext<T>& step, DetectorState& state) const {
  using Outcome = DetectorOutcome<T>;
  SurfaceImpactState& s = detector_state_as<SurfaceImpactState>(state);
  if (detectors_detail::beyond(step, body_.body, body_.zone_radius)) {
    s = SurfaceImpactState{};
    s.at_rest = true;
    return Outcome::none();
  }
  s.at_rest = false;
  const Outcome none = Outcome::none();
  const std::optional<BodyState> body = step.body_state(body_.body, step.t1);
  if (!body) return none;
  const detectors_detail::Relative rel = detectors_detail::relative_to(step.end_state, *body);
  const double d = rel.distance;
  if (d >= body_.zone_radius) {
    s = SurfaceImpactState{};
    return none;
  }
  const double g1 = dot(rel.position, rel.velocity);
  const std::optional<Surface> surface = surface_of(body_);
  const double r1 = surface ? surface->radius_along(rel.position) : std::numeric_limits<double>::quiet_NaN();
  double previous = s.previous_distance;
  double g0 = s.previous_radial_product;
  double r0 = s.previous_surface;
  bool judge = s.has_previous && !std::isnan(previous) && surface;
  s.previous_distance = d;
  s.previous_radial_product = g1;
  s.previous_surface = r1;
  s.has_previous = true;
  // NOTE: the step that first ends inside the zone (the run's first step, or
  // the one that enters the zone) is judged from its own start: it may already
  // reach the surface, as a start just above it heading down does, and an
  // impact missed there is never reported.
  std::optional<detectors_detail::Relative> start;
  if (!judge && surface) {
    if (const std::optional<BodyState> at_start = step.body_state(body_.body, step.t0)) {
      start = detectors_detail::relative_to(step.start_state, *at_start);
      previous = start->distance;
      g0 = dot(start->position, start->velocity);
      r0 = surface->radius_along(start->position);
      judge = !std::isnan(previous);
    }
  }
  if (!judge) return none;
  // NOTE: a start on the surface (a launch site, or a state placed there and
  // brought to the barycentre a few rounding errors below it) crosses
  // nothing: heading down in the direction of integration, or at rest and
  // sinking, it hits at its own epoch.
  if (start && detectors_detail::meets_surface_at_start(step.direction, previous - r0, g0, d - r1))
    return impact_at<T>(StepRoot{step.t0, start->distance, start->position, start->velocity}, body_,
                       step.direction);

  // A start that does not meet the surface there is above it or on it
  // heading up: a step from it that ends below the surface has fallen back
  // within itself.
  std::optional<StepRoot> point;
  if ((previous > r0 || start) && d <= r1) {
    point = detectors_detail::refine_surface_descent(step, body_.body, *surface, 1.0, previous - r0, d - r1, g0, g1);
  } else if (previous > r0 && d > r1) {
    point = grazing_impact(step, body_.body, *surface, previous - r0, g0, g1);
  }
  return point ? impact_at<T>(*point, body_, step.direction) : none;
}

#define VORNALIS_SURFACE_IMPACT_INSTANTIATE(T) template class SurfaceImpact<T>;
VORNALIS_PROPAGATION_SCALARS(VORNALIS_SURFACE_IMPACT_INSTANTIATE)
#undef VORNALIS_SURFACE_IMPACT_INSTANTIATE

}  // namespace vornalis
