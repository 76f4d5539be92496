// Small vector helpers the body detectors share: value parts of the integrated
// state and the object's motion relative to a body.
#pragma once

#include <array>
#include <cmath>
#include <optional>

#include "tavik/jets.hpp"
#include "vornalis/events/system.hpp"
#include "vornalis/integrators/integrator_state.hpp"

namespace vornalis::detectors_detail {

using Vec3 = std::array<double, 3>;

inline Vec3 minus(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }
inline Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

template <class T>
Vec3 value_of(const std::array<T, 3>& v) {
  return {tavik::value_of(v[0]), tavik::value_of(v[1]), tavik::value_of(v[2])};
}

// The object's position and velocity at the step end relative to a body.
struct Relative {
  Vec3 position;
  Vec3 velocity;
  double distance;
};

template <class T>
Relative relative_to(const IntegratorState<T>& object, const BodyState& body) {
  Relative out;
  out.position = minus(value_of(object.position), body.position);
  out.velocity = minus(value_of(object.velocity), body.velocity);
  out.distance = norm(out.position);
  return out;
}

// The step's distance bounds show the object at or beyond `radius` from the
// body at the step end, where the body's state is available (a NaN or absent
// radius is never passed).
template <class T>
bool beyond(const StepContext<T>& step, const Origin& body, std::optional<double> radius) {
  if (step.bounds == nullptr || !radius) return false;
  const std::optional<double> d = step.bounds->at_least(body);
  return d && *d >= *radius;
}

// A distance minimum lies inside the step: r.v from negative to zero or
// positive forward in time, from zero or positive to negative backward.
inline bool is_minimum(double direction, double g0, double g1) {
  return direction > 0.0 ? (g0 < 0.0 && g1 >= 0.0) : (g0 >= 0.0 && g1 < 0.0);
}

// The distance minimum g = rho.v inside [0, hi] of the step, with the
// refinement's tolerance |rho| |v| 1e-14.
template <class T>
std::optional<StepRoot> refine_minimum(const StepContext<T>& step, const Origin& body, double g0, double g1) {
  return refine_step_root(
      step.segment, body, step.body_state,
      [](const StepRoot& p) { return dot(p.relative_position, p.relative_velocity); },
      [](const StepRoot& p) { return p.distance * norm(p.relative_velocity) * 1e-14; }, 0.0, 1.0, g0, g1);
}

}  // namespace vornalis::detectors_detail
