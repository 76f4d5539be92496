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

// The body's surface: a sphere, or an ellipsoid about the equatorial pole.
struct Surface {
  bool ellipsoid = false;
  double a = 0.0;  // sphere radius, or equatorial radius (the largest)
  double b = 0.0;  // polar radius
  bool equatorial_axes = false;
  double radius_along(const std::array<double, 3>& rho) const {
    return ellipsoid ? ellipsoid_radius_along(rho, a, b, equatorial_axes) : a;
  }
  // Whether a point at `distance` along `rho` lies below the surface; the
  // largest radius spares the ellipsoid's square root for points above it.
  bool below(double distance, const std::array<double, 3>& rho) const {
    return distance < a && distance < radius_along(rho);
  }
};

inline std::optional<Surface> surface_of(const EventBody& body) {
  if (body.equatorial_radius && body.polar_radius)
    return Surface{true, *body.equatorial_radius, *body.polar_radius, body.equatorial_axes};
  if (const std::optional<double> r = body.optional_radius()) return Surface{false, *r, 0.0};
  return std::nullopt;
}

// The periapsis of the two-body conic through a state relative to a body of
// GM mu (AU^3/day^2): its distance q in the state's scalar, and as plain
// numbers the days from the state to periapsis (negative when the state is
// past it) and the relative position and velocity there.
template <class T>
struct ConicPeriapsis {
  T q;
  double dt = 0.0;
  Vec3 position{};
  Vec3 velocity{};
};

// q = h^2 / (mu (1 + e)) is smooth in the state down to a radial conic (e = 1,
// q = 0), where the asymptotic impact parameter |B| has a cone; the time to
// periapsis comes from the hyperbolic or elliptic anomaly written through
// r.v, which keeps its sign and stays accurate near periapsis.
template <class T>
ConicPeriapsis<T> conic_periapsis(const std::array<T, 3>& rho, const std::array<T, 3>& v, double mu) {
  using tavik::sqrt;
  const T r = sqrt(rho[0] * rho[0] + rho[1] * rho[1] + rho[2] * rho[2]);
  const T v2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
  const T rv = rho[0] * v[0] + rho[1] * v[1] + rho[2] * v[2];
  const T radial = v2 - mu / r;
  std::array<T, 3> e_vec;
  for (std::size_t k = 0; k < 3; ++k) e_vec[k] = (radial * rho[k] - rv * v[k]) / mu;
  const T e = sqrt(e_vec[0] * e_vec[0] + e_vec[1] * e_vec[1] + e_vec[2] * e_vec[2]);
  const std::array<T, 3> h = {rho[1] * v[2] - rho[2] * v[1], rho[2] * v[0] - rho[0] * v[2],
                              rho[0] * v[1] - rho[1] * v[0]};
  const T h2 = h[0] * h[0] + h[1] * h[1] + h[2] * h[2];
  ConicPeriapsis<T> out{h2 / (mu * (1.0 + e))};

  const double r0 = tavik::value_of(r);
  const double rv0 = tavik::value_of(rv);
  const double e0 = tavik::value_of(e);
  const double q0 = tavik::value_of(out.q);
  const double energy = tavik::value_of(v2) / 2.0 - mu / r0;
  if (energy > 0.0) {
    const double a = mu / (2.0 * energy);  // |a| of the hyperbola
    const double f = std::asinh(rv0 / (e0 * std::sqrt(mu * a)));
    out.dt = -(rv0 / std::sqrt(mu * a) - f) / std::sqrt(mu / (a * a * a));
  } else if (energy < 0.0) {
    const double a = -mu / (2.0 * energy);
    const double es = rv0 / std::sqrt(mu * a);
    const double anomaly = std::atan2(es, 1.0 - r0 / a);
    out.dt = -(anomaly - es) / std::sqrt(mu / (a * a * a));
  }

  const Vec3 rho0 = value_of(rho);
  const Vec3 h0 = value_of(h);
  Vec3 e_hat = value_of(e_vec);
  if (e0 > 0.0) {
    for (double& x : e_hat) x /= e0;
  } else {
    for (std::size_t k = 0; k < 3; ++k) e_hat[k] = rho0[k] / r0;
  }
  for (std::size_t k = 0; k < 3; ++k) out.position[k] = q0 * e_hat[k];
  const double h_norm = norm(h0);
  if (h_norm > 0.0 && q0 > 0.0) {
    // h = q v_p, so v_p = mu (1 + e) / |h| without the cancellation of the
    // energy equation at a small periapsis.
    const Vec3 along = cross(h0, e_hat);
    const double speed = mu * (1.0 + e0) / h_norm;
    for (std::size_t k = 0; k < 3; ++k) out.velocity[k] = speed * along[k] / h_norm;
  } else {
    // A radial conic has no periapsis velocity: the state's own stands.
    out.velocity = value_of(v);
  }
  return out;
}

}  // namespace vornalis::detectors_detail
