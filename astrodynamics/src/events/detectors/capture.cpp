/*
 * Detects when an object becomes bound or unbound to a body, from a sign change of its two-body
 * energy between successive step ends inside a capture radius. evaluate keeps the last energy in
 * the detector's state, so steps must reach it in integration order. On a sign change it adds the
 * object's Jacobi constant and those of L1 and L2 as diagnostics. These build on pair_frame, which
 * turns the momentary states of primary and secondary into one rotating frame; the gradient
 * function differentiates the same constant along the jet variables.
 */
#include "vornalis/events/detectors/capture.hpp"

#include <cstdio>
#include <string>

#include "events/detectors/relative_motion.hpp"

namespace vornalis {

namespace {

using detectors_detail::cross;
using detectors_detail::dot;
using detectors_detail::minus;
using detectors_detail::norm;
using PairVec = detectors_detail::Vec3;

// The pair's osculating two-body motion: mean motion, semi-major axis, the
// barycentre's position and velocity and the unit normal of the orbit.
struct PairFrame {
  double n;
  double a;
  PairVec barycentre;
  PairVec barycentre_velocity;
  PairVec normal;
};

PairFrame pair_frame(const PairBody& primary, const PairBody& secondary) {
  const double mu = primary.gm + secondary.gm;
  const PairVec r_ps = minus(secondary.position, primary.position);
  const PairVec v_ps = minus(secondary.velocity, primary.velocity);
  PairFrame f;
  // The vis-viva equation solved for a: with r = 1 and mu = 1, v^2 = 1 gives a = 1, while v^2 = 3,
  // an unbound pair, gives a = -1. The absolute value in the next line keeps the mean motion real
  // there.
  f.a = 1.0 / (2.0 / norm(r_ps) - dot(v_ps, v_ps) / mu);
  f.n = std::sqrt(mu / std::fabs(f.a * f.a * f.a));
  const double wp = primary.gm / mu;
  const double ws = secondary.gm / mu;
  for (std::size_t k = 0; k < 3; ++k) {
    f.barycentre[k] = primary.position[k] * wp + secondary.position[k] * ws;
    f.barycentre_velocity[k] = primary.velocity[k] * wp + secondary.velocity[k] * ws;
  }
  const PairVec h = cross(r_ps, v_ps);
  const double nh = norm(h);
  // The pair needs some motion across its line of centres: with h = 0 the normal is NaN, and so is
  // a Jacobi constant built on it.
  f.normal = {h[0] / nh, h[1] / nh, h[2] / nh};
  return f;
}

// Newton's method on a quintic with derivative, from g.
template <class F, class D>
double newton(double g, F&& f, D&& df) {
  // The tolerance is absolute, which suits roots in units of the separation. After 50 steps the
  // last iterate is returned with no sign that it did not converge.
  for (int i = 0; i < 50; ++i) {
    const double step = f(g) / df(g);
    g -= step;
    if (std::fabs(step) < 1e-14) break;
  }
  return g;
}

}  // namespace

// The constant written with inertial velocities: expanding the rotating-frame speed cancels the
// centrifugal term and leaves 2 n h.normal + 2 U - v^2. Positions and velocities must share one
// origin and one set of axes; which origin does not matter, as only differences enter.
double jacobi_constant(const std::array<double, 3>& r, const std::array<double, 3>& v, const PairBody& primary,
                       const PairBody& secondary) {
  const PairFrame f = pair_frame(primary, secondary);
  const PairVec rho = minus(r, f.barycentre);
  const PairVec rho_dot = minus(v, f.barycentre_velocity);
  const double h_n = dot(cross(rho, rho_dot), f.normal);
  const double r1 = norm(minus(r, primary.position));
  const double r2 = norm(minus(r, secondary.position));
  return 2.0 * f.n * h_n + 2.0 * (primary.gm / r1 + secondary.gm / r2) - dot(rho_dot, rho_dot);
}

CollinearDistances collinear_lagrange_distances(double mass_ratio) {
  const double m = mass_ratio;
  // The Hill estimate lies close to both roots when m is small: m = 3e-6 starts at 0.01, with L1
  // near 0.00997 and L2 near 0.01003. The ratio must be positive, since at m = 0 the first step is
  // 0 / 0.
  const double g0 = std::cbrt(m / 3.0);
  // Szebehely's quintics for the distance from the secondary.
  const double l1 = newton(
      g0,
      [m](double g) {
        return ((((g - (3.0 - m)) * g + (3.0 - 2.0 * m)) * g - m) * g + 2.0 * m) * g - m;
      },
      [m](double g) {
        return (((5.0 * g - 4.0 * (3.0 - m)) * g + 3.0 * (3.0 - 2.0 * m)) * g - 2.0 * m) * g + 2.0 * m;
      });
  const double l2 = newton(
      g0,
      [m](double g) {
        return ((((g + (3.0 - m)) * g + (3.0 - 2.0 * m)) * g - m) * g - 2.0 * m) * g - m;
      },
      [m](double g) {
        return (((5.0 * g + 4.0 * (3.0 - m)) * g + 3.0 * (3.0 - 2.0 * m)) * g - 2.0 * m) * g - 2.0 * m;
      });
  return {l1, l2};
}

// Values of the constant for an object at rest in the rotating frame at L1 and L2, comparable with
// jacobi_constant: both leave out the constant term m (1 - m) that some definitions add.
CollinearJacobi jacobi_constants_l1_l2(const PairBody& primary, const PairBody& secondary) {
  const double m = secondary.gm / (primary.gm + secondary.gm);
  const CollinearDistances g = collinear_lagrange_distances(m);
  // Collinear coordinates in units of the separation: the primary at -m, the
  // secondary at 1 - m.
  const double x1 = 1.0 - m - g.l1;
  const double x2 = 1.0 - m + g.l2;
  const PairFrame f = pair_frame(primary, secondary);
  // n^2 a^2 turns the dimensionless constant into a squared speed. The osculating a is the unit of
  // length here, so for an eccentric pair it differs from the momentary separation.
  const double scale = f.n * f.n * f.a * f.a;
  auto c = [&](double x) {
    return scale * (x * x + 2.0 * (1.0 - m) / std::fabs(x + m) + 2.0 * m / std::fabs(x - 1.0 + m));
  };
  return {c(x1), c(x2)};
}

// With a Hill radius of 0.01, mode 0 gives 0.03 and mode 1 gives 0.003. Without one, both give
// none and evaluate then reports nothing; other modes use the zone radius and need no Hill radius.
std::optional<double> capture_radius(const EventBody& body, std::uint8_t capture_radius_mode) {
  const std::optional<double> hill = body.optional_hill_radius();
  switch (capture_radius_mode) {
    case 0: return hill ? std::optional<double>(3.0 * *hill) : std::nullopt;
    case 1: return hill ? std::optional<double>(0.3 * *hill) : std::nullopt;
    default: return body.zone_radius;
  }
}

// The chain rule applied to jacobi_constant, with the pair's states and GMs held constant. Entry j
// is the derivative along jet variable j, for the first six variables; a change to the formula
// there has to be repeated here.
template <int N>
std::array<double, 6> jacobi_constant_gradient(const std::array<tavik::Jet1<N>, 3>& r,
                                               const std::array<tavik::Jet1<N>, 3>& v, const PairBody& primary,
                                               const PairBody& secondary) {
  const PairFrame f = pair_frame(primary, secondary);
  const PairVec r0 = detectors_detail::value_of(r);
  const PairVec rho = minus(r0, f.barycentre);
  const PairVec rho_dot = minus(detectors_detail::value_of(v), f.barycentre_velocity);
  const PairVec d1 = minus(r0, primary.position);
  const PairVec d2 = minus(r0, secondary.position);
  const double r1 = norm(d1);
  const double r2 = norm(d2);
  std::array<double, 6> g{};
  for (std::size_t j = 0; j < 6; ++j) {
    const PairVec dr = {r[0].gradient(j), r[1].gradient(j), r[2].gradient(j)};
    const PairVec dv = {v[0].gradient(j), v[1].gradient(j), v[2].gradient(j)};
    const PairVec dh = cross(dr, rho_dot);
    const PairVec dh2 = cross(rho, dv);
    const double dh_n = dot({dh[0] + dh2[0], dh[1] + dh2[1], dh[2] + dh2[2]}, f.normal);
    const double dr1 = dot(d1, dr) / r1;
    const double dr2 = dot(d2, dr) / r2;
    // The potential's part is negative because d(1/r) = -dr / r^2, where dr is the change of
    // distance found by projecting the position change on the line to each body.
    g[j] = 2.0 * f.n * dh_n - 2.0 * (primary.gm / (r1 * r1) * dr1 + secondary.gm / (r2 * r2) * dr2) -
           2.0 * dot(rho_dot, dv);
  }
  return g;
}

template <class T>
DetectorOutcome<T> Capture<T>::evaluate(const StepContext<T>& step, DetectorState& state) const {
  using Outcome = DetectorOutcome<T>;
  CaptureState& s = detector_state_as<CaptureState>(state);
  const std::optional<double> radius = capture_radius(body_, capture_radius_mode_);
  if (detectors_detail::beyond(step, body_.body, radius)) {
    // NaN means no earlier energy inside the radius. The first step ending inside after an absence
    // therefore only records its energy, even if that is already negative.
    s.last_energy = std::numeric_limits<double>::quiet_NaN();
    s.at_rest = true;
    return Outcome::none();
  }
  s.at_rest = false;
  const Outcome none = Outcome::none();
  const std::optional<BodyState> body = step.body_state(body_.body, step.t1);
  if (!body) return none;
  const detectors_detail::Relative rel = detectors_detail::relative_to(step.end_state, *body);
  const double d = rel.distance;
  // A NaN radius or distance counts as inside.
  if (!radius || d >= *radius) {
    s.last_energy = std::numeric_limits<double>::quiet_NaN();
    return none;
  }
  const double speed2 = dot(rel.velocity, rel.velocity);
  const double energy = speed2 / 2.0 - body_.gm / d;
  const double last = s.last_energy;
  s.last_energy = energy;
  if (std::isnan(last)) return none;
  // Zero counts as unbound on both sides, so a step landing exactly on it cannot report twice:
  // 0.1, 0, -0.1 gives one start, at the last step. A NaN energy fails both tests.
  const bool start = last >= 0.0 && energy < 0.0;
  const bool end = last < 0.0 && energy >= 0.0;
  if (!start && !end) return none;

  std::optional<double> c_j;
  std::optional<double> c_l1;
  std::optional<double> c_l2;
  // The diagnostics are optional: without the primary's state or GM they stay empty and the event
  // is still reported.
  const Origin primary_origin = jacobi_primary_of(body_.body);
  if (const std::optional<BodyState> primary_state = step.body_state(primary_origin, step.t1)) {
    if (const std::optional<double> primary_gm = step.gm_of(primary_origin)) {
      const PairBody primary{primary_state->position, primary_state->velocity, *primary_gm};
      const PairBody secondary{body->position, body->velocity, body_.gm};
      c_j = jacobi_constant(detectors_detail::value_of(step.end_state.position),
                            detectors_detail::value_of(step.end_state.velocity), primary, secondary);
      const CollinearJacobi c = jacobi_constants_l1_l2(primary, secondary);
      c_l1 = c.l1;
      c_l2 = c.l2;
    } else if (!s.warned) {
      // Kept in the detector's state, so the message appears once per state and not at each
      // capture event.
      s.warned = true;
      const std::string message =
          "[dravenholt::events::Capture] Jacobi-constant diagnostics unavailable: force model is missing μ for " +
          primary_origin.debug_text() + " (primary of " + body_.name +
          "). Add it to enable C_J / C_J_L1 / C_J_L2 reporting on capture events.\n";
      // One write, so that the line stays whole among parallel runs.
      std::fwrite(message.data(), 1, message.size(), stderr);
      std::fflush(stderr);
    }
  }

  auto fill = [&](auto& e) {
    e.jacobi_constant = c_j;
    e.jacobi_constant_l1 = c_l1;
    e.jacobi_constant_l2 = c_l2;
    e.body = body_.name;
    e.body_origin = body_.body;
    // The event is placed at the step's end, not at the energy's zero, so epoch, distance, energy
    // and state all belong to one instant.
    e.t = step.t1;
    e.distance = d;
    e.two_body_energy = energy;
    e.relative_speed = std::sqrt(speed2);
    e.state = step.end_state;
    e.integration_origin = step.origin;
  };
  if (start) {
    typed_events::CaptureStart<T> e;
    fill(e);
    return Outcome{typename Outcome::Event{TypedEvent<T>{std::move(e)}}};
  }
  typed_events::CaptureEnd<T> e;
  fill(e);
  e.n_periapses = 0;
  return Outcome{typename Outcome::Event{TypedEvent<T>{std::move(e)}}};
}

// The member templates are defined in this source file, so each scalar type in use has to be
// instantiated here.
#define VORNALIS_CAPTURE_INSTANTIATE(T) template class Capture<T>;
VORNALIS_PROPAGATION_SCALARS(VORNALIS_CAPTURE_INSTANTIATE)
#undef VORNALIS_CAPTURE_INSTANTIATE
template std::array<double, 6> jacobi_constant_gradient<6>(const std::array<tavik::Jet1<6>, 3>&,
                                                           const std::array<tavik::Jet1<6>, 3>&, const PairBody&,
                                                           const PairBody&);
template std::array<double, 6> jacobi_constant_gradient<9>(const std::array<tavik::Jet1<9>, 3>&,
                                                           const std::array<tavik::Jet1<9>, 3>&, const PairBody&,
                                                           const PairBody&);
template std::array<double, 6> jacobi_constant_gradient<12>(const std::array<tavik::Jet1<12>, 3>&,
                                                            const std::array<tavik::Jet1<12>, 3>&, const PairBody&,
                                                            const PairBody&);
template std::array<double, 6> jacobi_constant_gradient<15>(const std::array<tavik::Jet1<15>, 3>&,
                                                            const std::array<tavik::Jet1<15>, 3>&, const PairBody&,
                                                            const PairBody&);

}  // namespace vornalis
