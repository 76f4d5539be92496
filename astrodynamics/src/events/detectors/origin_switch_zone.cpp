#include "vornalis/events/detectors/origin_switch_zone.hpp"

#include <cmath>

#include "events/detectors/relative_motion.hpp"

namespace vornalis {

namespace {

double distance(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  const double dx = a[0] - b[0];
  const double dy = a[1] - b[1];
  const double dz = a[2] - b[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// The Hill radius of the body, 0 without one.
double hill_radius_of(const EventBody& body) { return body.has_hill_radius ? body.hill_radius : 0.0; }

// The object's two-body orbit about the body is closed and lies inside the
// body's Hill sphere, where the body governs its motion.
//
// NOTE: such an orbit may lie or pass beyond the distance where the pulls
// balance (259,000 km from the Earth). About the barycentre the body's
// position at each node carries the rounding of the node's epoch (the Earth
// moves 6e-14 AU in half an ulp of an MJD near 61500), which the GR15
// estimate amplifies some thousands of times: 300,000 km from the Earth it
// stays tens to hundreds of times epsilon (1e-9) at any step length, and the
// steps sit at the encounter floor. About the body the Sun's tidal pull
// carries no such rounding and the steps follow epsilon.
template <class T>
bool bound_within_hill_sphere(const EventBody& body, const IntegratorState<T>& object, const BodyState& state,
                              double distance, double gm) {
  if (!body.has_hill_radius || !(distance < body.hill_radius)) return false;
  const detectors_detail::Vec3 v = detectors_detail::minus(detectors_detail::value_of(object.velocity), state.velocity);
  return detectors_detail::dot(v, v) / 2.0 < gm / distance;
}

}  // namespace

template <class T>
Origin OriginSwitchZone<T>::compared_with(const std::optional<Origin>& origin) const {
  // The body at the centre; while barycentric, or about this very body, the
  // parent, the barycentre standing for the Sun.
  if (origin && !(*origin == body_.body)) return *origin;
  return parent_ == Origin::SolarSystemBarycenter ? Origin::Sun : parent_;
}

template <class T>
std::optional<QuietZone> OriginSwitchZone<T>::quiet_zone(const std::optional<Origin>& origin, GmFn gm_of) const {
  const Origin other = compared_with(origin);
  const std::optional<double> gm_body = gm_of(body_.body);
  const std::optional<double> gm_other = gm_of(other);
  // Without both GMs no evaluation decides anything, wherever the object is.
  if (!gm_body || !gm_other) return QuietZone::everywhere(body_.body);
  return QuietZone::pulls(body_.body, QuietZone::Pull{other, *gm_body, *gm_other, 1.0 + hysteresis_},
                          hill_radius_of(body_));
}

template <class T>
DetectorOutcome<T> OriginSwitchZone<T>::evaluate(const StepContext<T>& step, DetectorState& state) const {
  using Outcome = DetectorOutcome<T>;
  OriginSwitchZoneState& s = detector_state_as<OriginSwitchZoneState>(state);
  const Origin other = compared_with(step.origin);

  // Without both pulls' GMs there is no decision to make: they are asked
  // before any state is read. A satellite (the Moon) has no GM of its own
  // among the top-level perturbers, and its detector would otherwise read a
  // kernel state on every step for nothing.
  const std::optional<double> gm_body = step.gm_of(body_.body);
  if (!gm_body) return Outcome::none();
  const std::optional<double> gm_other = step.gm_of(other);
  if (!gm_other) return Outcome::none();
  if (step.bounds != nullptr) {
    // The pulls' ranges by the distance bounds: when neither request can
    // follow from any pulls within them, there is nothing to decide.
    const std::optional<DistanceBounds::Range> body_range = step.bounds->range(body_.body);
    const std::optional<DistanceBounds::Range> other_range = step.bounds->range(other);
    if (body_range && other_range) {
      // Not switched, the same test as the quiet zone's.
      if (!s.switched && body_range->least >= hill_radius_of(body_) &&
          pull_stays_within(*body_range, *other_range, *gm_body, *gm_other, 1.0 + hysteresis_))
        return Outcome::none();
      if (s.switched && body_range->least > 0.0 && other_range->least > 0.0) {
        const double body_least = *gm_body / (body_range->most * body_range->most);
        const double other_most = *gm_other / (other_range->least * other_range->least);
        if (body_least >= std::fmax(1.0 - hysteresis_, 1e-6) * other_most) return Outcome::none();
      }
    }
  }

  const std::optional<BodyState> body_state = step.body_state(body_.body, step.t1);
  if (!body_state) return Outcome::none();
  const std::optional<BodyState> other_state = step.body_state(other, step.t1);
  if (!other_state) return Outcome::none();

  const std::array<double, 3> r = {tavik::value_of(step.end_state.position[0]),
                                   tavik::value_of(step.end_state.position[1]),
                                   tavik::value_of(step.end_state.position[2])};
  const double d_body = distance(r, body_state->position);
  if (!std::isfinite(d_body)) return Outcome::none();
  const double d_other = distance(r, other_state->position);
  const double d_body2 = d_body * d_body;
  if (d_body2 == 0.0) return Outcome::none();
  if (d_other == 0.0 || !std::isfinite(d_other)) return Outcome::none();

  const double pull_body = *gm_body / d_body2;
  const double pull_other = *gm_other / (d_other * d_other);
  if (pull_body > 1e8 * pull_other) return Outcome::none();
  if (!s.switched && (pull_body > (1.0 + hysteresis_) * pull_other ||
                      bound_within_hill_sphere(body_, step.end_state, *body_state, d_body, *gm_body))) {
    s.switched = true;
    s.at_rest = false;
    return Outcome{typename Outcome::SwitchOrigin{body_.body}};
  }
  if (pull_body < std::fmax(1.0 - hysteresis_, 1e-6) * pull_other && s.switched) {
    if (bound_within_hill_sphere(body_, step.end_state, *body_state, d_body, *gm_body)) return Outcome::none();
    s.switched = false;
    s.at_rest = true;
    return Outcome{typename Outcome::SwitchOrigin{parent_}};
  }
  return Outcome::none();
}

#define VORNALIS_ORIGIN_SWITCH_ZONE_INSTANTIATE(T) template class OriginSwitchZone<T>;
VORNALIS_PROPAGATION_SCALARS(VORNALIS_ORIGIN_SWITCH_ZONE_INSTANTIATE)
#undef VORNALIS_ORIGIN_SWITCH_ZONE_INSTANTIATE

}  // namespace vornalis
