#include "vornalis/events/detectors/atmosphere.hpp"

#include <cmath>
#include <optional>

#include "events/detectors/relative_motion.hpp"

namespace vornalis {

namespace {

// The atmosphere's boundary: a sphere, or the ellipsoid raised by 100 km
// along each direction.
struct Boundary {
  bool ellipsoid = false;
  double a = 0.0;  // sphere radius, or equatorial radius
  double b = 0.0;  // polar radius
  bool equatorial_axes = false;
  double radius_along(const std::array<double, 3>& rho) const {
    return ellipsoid ? ellipsoid_radius_along(rho, a, b, equatorial_axes) + kAtmosphereHeightAu : a;
  }
};

std::optional<Boundary> boundary_of(const EventBody& body) {
  if (body.equatorial_radius && body.polar_radius) {
    // The atmosphere radius only says whether the body has an atmosphere.
    if (!body.optional_atmosphere_radius()) return std::nullopt;
    return Boundary{true, *body.equatorial_radius, *body.polar_radius, body.equatorial_axes};
  }
  if (const std::optional<double> l = body.optional_atmosphere_radius()) return Boundary{false, *l, 0.0};
  if (const std::optional<double> r = body.optional_radius()) return Boundary{false, *r, 0.0};
  return std::nullopt;
}

}  // namespace

template <class T>
DetectorOutcome<T> Atmosphere<T>::evaluate(const StepContext<T>& step, DetectorState& state) const {
  using Outcome = DetectorOutcome<T>;
  AtmosphereState& s = detector_state_as<AtmosphereState>(state);
  if (detectors_detail::beyond(step, body_.body, body_.zone_radius)) {
    s = AtmosphereState{};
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
    s = AtmosphereState{};
    return none;
  }
  const std::optional<Boundary> boundary = boundary_of(body_);
  const double s1 = boundary ? boundary->radius_along(rel.position) : std::numeric_limits<double>::quiet_NaN();
  double previous = s.previous_distance;
  double s0 = s.previous_boundary;
  bool judge = s.has_previous && !std::isnan(previous) && boundary;
  s.previous_distance = d;
  s.previous_boundary = s1;
  s.has_previous = true;
  // NOTE: as for the surface, the step that first ends inside the zone is
  // judged from its own start: a crossing on the run's first step would
  // otherwise pass unreported.
  std::optional<detectors_detail::Relative> start;
  if (!judge && boundary) {
    if (const std::optional<BodyState> at_start = step.body_state(body_.body, step.t0)) {
      start = detectors_detail::relative_to(step.start_state, *at_start);
      previous = start->distance;
      s0 = boundary->radius_along(start->position);
      judge = !std::isnan(previous);
    }
  }
  if (!judge) return none;

  auto fill = [&](auto& e, const StepRoot& at) {
    e.body = body_.name;
    e.body_origin = body_.body;
    e.t = at.epoch;
    e.distance = at.distance;
    e.relative_position = at.relative_position;
    e.relative_velocity = at.relative_velocity;
  };
  // A start on the entry interface (within the rounding of its conversion to
  // the barycentre) heading down in the direction of integration enters at
  // its own epoch: it crosses nothing.
  if (start && previous <= s0 && previous >= s0 * (1.0 - 1e-9) &&
      step.direction * detectors_detail::dot(start->position, start->velocity) < 0.0) {
    typed_events::AtmosphericEntry e;
    fill(e, StepRoot{step.t0, start->distance, start->position, start->velocity});
    return Outcome{typename Outcome::Event{TypedEvent<T>{std::move(e)}}};
  }

  const bool entry = previous > s0 && d <= s1;
  const bool exit = previous <= s0 && d > s1;
  if (!entry && !exit) return none;
  const Boundary& surface = *boundary;
  const std::optional<StepRoot> point = refine_step_root(
      step.segment, body_.body, step.body_state,
      [&surface](const StepRoot& p) { return p.distance - surface.radius_along(p.relative_position); },
      [&surface](const StepRoot& p) { return surface.radius_along(p.relative_position) * 1e-14; }, 0.0, 1.0,
      previous - s0, d - s1);
  if (!point) return none;
  if (entry) {
    typed_events::AtmosphericEntry e;
    fill(e, *point);
    return Outcome{typename Outcome::Event{TypedEvent<T>{std::move(e)}}};
  }
  typed_events::AtmosphericExit e;
  fill(e, *point);
  return Outcome{typename Outcome::Event{TypedEvent<T>{std::move(e)}}};
}

#define VORNALIS_ATMOSPHERE_INSTANTIATE(T) template class Atmosphere<T>;
VORNALIS_PROPAGATION_SCALARS(VORNALIS_ATMOSPHERE_INSTANTIATE)
#undef VORNALIS_ATMOSPHERE_INSTANTIATE

}  // namespace vornalis
