/*
 * Turns the Sun's and a body's directions, as seen from the object, into the share of the solar
 * disc that the body covers, and reports when that share leaves or returns to zero. Each
 * evaluation samples the step end alone and compares the result with the fraction kept in the
 * detector state. Early returns leave that state untouched, so the next sampled step is compared
 * with the last one that was measured.
 */
#include "vornalis/events/detectors/shadow.hpp"

#include <cmath>
#include <numbers>

#include "events/detectors/relative_motion.hpp"

namespace vornalis {

using detectors_detail::dot;
using detectors_detail::minus;
using detectors_detail::norm;

// Both vectors start at the observer and share the unit of body_radius, since only ratios and
// angles enter. A vector of nearly zero length has no direction and counts as no shadow.
double shadow_fraction(const std::array<double, 3>& s, const std::array<double, 3>& b, double body_radius) {
  const double ns = norm(s);
  const double nb = norm(b);
  if (ns < 1e-30 || nb < 1e-30) return 0.0;
  const double a_s = std::asin(std::fmin(kSunRadiusAu / ns, 1.0));
  const double a_b = std::asin(std::fmin(body_radius / nb, 1.0));
  const double c = std::fmin(std::fmax(dot(s, b) / (nb * ns), -1.0), 1.0);
  const double sigma = std::acos(c);
  if (sigma >= a_s + a_b) return 0.0;
  // One disc lies inside the other: a body half the Sun's angular radius covers 0.5 * 0.5 = 0.25
  // of it. Concentric discs (sigma 0) end here, which keeps the divisions by sigma below from
  // dividing by zero.
  if (std::fabs(a_b - a_s) >= sigma) return a_b >= a_s ? 1.0 : (a_b / a_s) * (a_b / a_s);
  // Partial overlap: the lens of two circles, its triangle part by Heron's
  // formula.
  const double c1 = std::fmin(std::fmax((a_s * a_s + sigma * sigma - a_b * a_b) / (2.0 * sigma * a_s), -1.0), 1.0);
  const double c2 = std::fmin(std::fmax((sigma * sigma + a_b * a_b - a_s * a_s) / (2.0 * sigma * a_b), -1.0), 1.0);
  const double p = (a_s + a_b + sigma) / 2.0;
  const double heron = p * (p - a_s) * (p - a_b) * (p - sigma);
  // Near tangency rounding can push the product below zero, where the square root would give NaN.
  const double k = heron > 0.0 ? 2.0 * std::sqrt(heron) : 0.0;
  const double overlap = a_s * a_s * std::acos(c1) + a_b * a_b * std::acos(c2) - k;
  const double disc = std::numbers::pi * a_s * a_s;
  if (!(disc > 0.0)) return 0.0;
  return std::fmin(std::fmax(overlap / disc, 0.0), 1.0);
}

template <class T>
DetectorOutcome<T> Shadow<T>::evaluate(const StepContext<T>& step, DetectorState& state) const {
  using Outcome = DetectorOutcome<T>;
  ShadowState& s = detector_state_as<ShadowState>(state);
  const std::optional<double> radius = body_.optional_radius();
  // Outside the zone the state keeps its value.
  if (body_.body == Origin::Sun || !radius || detectors_detail::beyond(step, body_.body, body_.zone_radius)) {
    return Outcome::none();
  }
  const Outcome none = Outcome::none();
  const std::optional<BodyState> body = step.body_state(body_.body, step.t1);
  if (!body) return none;
  const std::optional<BodyState> sun = step.body_state(Origin::Sun, step.t1);
  if (!sun) return none;

  const std::array<double, 3> r = detectors_detail::value_of(step.end_state.position);
  const std::array<double, 3> rho = minus(r, body->position);
  if (norm(rho) >= body_.zone_radius) return none;
  const std::array<double, 3> to_sun = minus(sun->position, r);
  const std::array<double, 3> to_body = minus(body->position, r);
  // Only a body within 90 degrees of the Sun's direction can cover it.
  const double f = dot(rho, to_sun) < 0.0 ? shadow_fraction(to_sun, to_body, *radius) : 0.0;

  auto shadow_class = [](double fraction) -> std::uint8_t { return fraction < 1.0 ? 1 : 2; };
  Outcome out = none;
  if (s.has_previous) {
    // A change from partial to full cover makes no event: fractions 0, 0.4, 1, 0 give an entry
    // with 0.4 and class 1, then an exit with 1 and class 2.
    if (s.previous_fraction == 0.0 && f > 0.0) {
      typed_events::ShadowEntry e;
      e.body = body_.name;
      e.body_origin = body_.body;
      e.t = step.t1;
      e.fraction = f;
      e.shadow_class = shadow_class(f);
      out = Outcome{typename Outcome::Event{TypedEvent<T>{std::move(e)}}};
    } else if (s.previous_fraction > 0.0 && f == 0.0) {
      typed_events::ShadowExit e;
      e.body = body_.name;
      e.body_origin = body_.body;
      e.t = step.t1;
      // f is zero here, so the exit carries the last fraction seen in shadow.
      e.fraction = s.previous_fraction;
      e.shadow_class = shadow_class(s.previous_fraction);
      out = Outcome{typename Outcome::Event{TypedEvent<T>{std::move(e)}}};
    }
  }
  s.previous_fraction = f;
  s.has_previous = true;
  return out;
}

#define VORNALIS_SHADOW_INSTANTIATE(T) template class Shadow<T>;
VORNALIS_PROPAGATION_SCALARS(VORNALIS_SHADOW_INSTANTIATE)
#undef VORNALIS_SHADOW_INSTANTIATE

}  // namespace vornalis
