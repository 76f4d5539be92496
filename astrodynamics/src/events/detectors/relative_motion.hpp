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

// Whether a start at or below the surface meets it at its own epoch: heading
// down in the direction of integration, or at rest and sinking over the step.
// f0 and f1 are distance minus the surface's radius at the step's start and
// end, g0 is r.v at the start. The impact and the close-approach detectors
// read a start by this one rule, so that a start the one calls an impact has
// the passage the other records.
inline bool meets_surface_at_start(double direction, double f0, double g0, double f1) {
  return f0 <= 0.0 && (direction * g0 < 0.0 || (g0 == 0.0 && f1 < f0));
}

inline std::optional<Surface> surface_of(const EventBody& body) {
  if (body.equatorial_radius && body.polar_radius)
    return Surface{true, *body.equatorial_radius, *body.polar_radius, body.equatorial_axes};
  if (const std::optional<double> r = body.optional_radius()) return Surface{false, *r, 0.0};
  return std::nullopt;
}

// The crossing of the surface inside [lo, hi] of the step, from the end
// values f_lo and f_hi of distance minus the surface's radius along the way.
template <class T>
std::optional<StepRoot> refine_surface_crossing(const StepContext<T>& step, const Origin& body,
                                                const Surface& surface, double lo, double hi, double f_lo,
                                                double f_hi) {
  return refine_step_root(
      step.segment, body, step.body_state,
      [&surface](const StepRoot& p) { return p.distance - surface.radius_along(p.relative_position); },
      [&surface](const StepRoot& p) { return surface.radius_along(p.relative_position) * 1e-14; }, lo, hi, f_lo,
      f_hi);
}

// The crossing of the surface on the way down inside [0, hi] of the step,
// from f (distance minus the surface's radius) at both ends and g = r.v at
// them. A step from above the surface (f_lo > 0) crosses between its ends. A
// start on the surface heading up in the direction of integration (f_lo a
// rounding error to either side of 0) leaves the surface; a step that ends
// below it has risen and fallen back, and its crossing lies past the highest
// point, or is that point when the rise stays within rounding of the surface.
// None when the step rises no more (g keeps its sign up to hi).
template <class T>
std::optional<StepRoot> refine_surface_descent(const StepContext<T>& step, const Origin& body,
                                               const Surface& surface, double hi, double f_lo, double f_hi,
                                               double g_lo, double g_hi) {
  if (f_lo > 0.0) return refine_surface_crossing(step, body, surface, 0.0, hi, f_lo, f_hi);
  if (!(step.direction * g_lo > 0.0) || !(step.direction * g_hi <= 0.0)) return std::nullopt;
  const std::optional<StepRoot> top = refine_step_root(
      step.segment, body, step.body_state,
      [](const StepRoot& p) { return dot(p.relative_position, p.relative_velocity); },
      [](const StepRoot& p) { return p.distance * norm(p.relative_velocity) * 1e-14; }, 0.0, hi, g_lo, g_hi);
  if (!top) return std::nullopt;
  const double f_top = top->distance - surface.radius_along(top->relative_position);
  if (!(f_top > 0.0)) return top;
  const double dt = step.segment.step();
  const double s_top = std::fabs(dt) < 1e-30 ? 0.0 : (top->epoch - step.segment.start_epoch()) / dt;
  return refine_surface_crossing(step, body, surface, s_top, hi, f_top, f_hi);
}

// The axes T and R of the target plane about the incoming direction s (any
// length): T = S x z / |S x z| (x for S along z), R = S x T, S = s / |s|.
inline std::array<Vec3, 2> target_plane_axes(Vec3 s) {
  const double ns = norm(s);
  for (double& x : s) x /= ns;
  Vec3 t = cross(s, Vec3{0.0, 0.0, 1.0});
  if (!(norm(t) > 1e-14 * norm(s))) t = cross(s, Vec3{1.0, 0.0, 0.0});
  const double nt = norm(t);
  for (double& x : t) x /= nt;
  return {t, cross(s, t)};
}

// The two-body conic through a state relative to a body of GM mu
// (AU^3/day^2), in the state's scalar: for a hyperbola its incoming
// asymptote's B vector and direction S and its excess speed; for a bound (or
// parabolic) conic, which has no asymptote, its periapsis distance
// q = h^2 / (mu (1 + e)).
//
// NOTE: B = S x h / v_inf with the incoming asymptote
// S = (e + (v_inf / mu) h x e) / e^2 (e the eccentricity vector): the usual
// b (S x h_hat) written without h_hat, whose direction is undefined on the
// centre line. So B and its partials are smooth through the centre, where the
// periapsis distance and |B| have a cone or a square-root tip; a Gaussian in
// B is what a linear map of a Gaussian state gives.
template <class T>
struct Conic {
  bool hyperbolic = false;
  std::array<T, 3> b{};  // hyperbolic: B (AU)
  std::array<T, 3> s{};  // hyperbolic: the incoming direction
  T v_inf{};             // hyperbolic: AU/day
  T periapsis{};         // bound: q (AU)
};

template <class T>
Conic<T> conic_through(const std::array<T, 3>& rho, const std::array<T, 3>& v, double mu) {
  using tavik::sqrt;
  const std::array<T, 3> h = {rho[1] * v[2] - rho[2] * v[1], rho[2] * v[0] - rho[0] * v[2],
                              rho[0] * v[1] - rho[1] * v[0]};
  const T v2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
  Conic<T> out;
  const T r = sqrt(rho[0] * rho[0] + rho[1] * rho[1] + rho[2] * rho[2]);
  const T rv = rho[0] * v[0] + rho[1] * v[1] + rho[2] * v[2];
  const T radial = v2 - mu / r;
  std::array<T, 3> e;
  for (std::size_t k = 0; k < 3; ++k) e[k] = (radial * rho[k] - rv * v[k]) / mu;
  const T e2 = e[0] * e[0] + e[1] * e[1] + e[2] * e[2];
  const T v_inf2 = v2 - 2.0 * mu / r;
  if (!(tavik::value_of(v_inf2) > 0.0) || !(tavik::value_of(e2) > 0.0)) {
    const T h2 = h[0] * h[0] + h[1] * h[1] + h[2] * h[2];
    out.periapsis = h2 / (mu * (1.0 + sqrt(e2)));
    return out;
  }
  out.hyperbolic = true;
  out.v_inf = sqrt(v_inf2);
  const std::array<T, 3> he = {h[1] * e[2] - h[2] * e[1], h[2] * e[0] - h[0] * e[2], h[0] * e[1] - h[1] * e[0]};
  for (std::size_t k = 0; k < 3; ++k) out.s[k] = (e[k] + out.v_inf / mu * he[k]) / e2;
  // |S| = 1 up to rounding; B = S x h / v_inf.
  const std::array<T, 3>& sd = out.s;
  out.b = {(sd[1] * h[2] - sd[2] * h[1]) / out.v_inf, (sd[2] * h[0] - sd[0] * h[2]) / out.v_inf,
           (sd[0] * h[1] - sd[1] * h[0]) / out.v_inf};
  return out;
}

// The encounter's target-plane point from a state relative to a body of GM mu
// (AU^3/day^2), in the state's scalar: B of conic_through in the axes of the
// state's own plane, or (q, 0) for a bound conic.
template <class T>
typed_events::TargetPlanePoint<T> target_plane_point(const std::array<T, 3>& rho, const std::array<T, 3>& v, double mu) {
  using tavik::sqrt;
  typed_events::TargetPlanePoint<T> out;
  const auto project = [&](const std::array<T, 3>& b, const std::array<T, 3>& s) {
    const std::array<Vec3, 2> tr = target_plane_axes(value_of(s));
    for (std::size_t k = 0; k < 2; ++k) out.b[k] = b[0] * tr[k][0] + b[1] * tr[k][1] + b[2] * tr[k][2];
  };
  const T v2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
  if (!(mu > 0.0)) {
    // No pull: the straight line, B the part of rho across v.
    const T speed = sqrt(v2);
    std::array<T, 3> s;
    for (std::size_t k = 0; k < 3; ++k) s[k] = v[k] / speed;
    const T along = rho[0] * s[0] + rho[1] * s[1] + rho[2] * s[2];
    std::array<T, 3> b;
    for (std::size_t k = 0; k < 3; ++k) b[k] = rho[k] - along * s[k];
    project(b, s);
    return out;
  }
  const Conic<T> conic = conic_through(rho, v, mu);
  if (!conic.hyperbolic) {
    // No asymptote: the periapsis distance stands for the miss, against the
    // body's radius.
    out.b[0] = conic.periapsis;
    out.b[1] = T(0.0);
    return out;
  }
  project(conic.b, conic.s);
  out.focused = true;
  out.v_inf = tavik::value_of(conic.v_inf);
  out.distance2 = rho[0] * rho[0] + rho[1] * rho[1] + rho[2] * rho[2];
  out.speed2 = v2;
  return out;
}

}  // namespace vornalis::detectors_detail
