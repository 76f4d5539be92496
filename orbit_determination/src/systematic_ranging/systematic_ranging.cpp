// Systematic ranging over the admissible region (Milani, Gronchi, de' Michieli
// Vitturi & Knezevic 2004, Celest. Mech. Dyn. Astron. 90, 57; the grid of
// Tommei, Milani & Rossi 2007): an attributable, the energy-bounded range-rate
// interval at each range, and a four-parameter least-squares fit per sample.
#include "vornalis/systematic_ranging/systematic_ranging.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "tavik/grids.hpp"
#include "tavik/linalg/generic.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/orbits/sun_gm.hpp"
#include "vornalis/orbits/two_body.hpp"
#include "common/angle_wrap.hpp"
#include "common/vector3.hpp"

namespace vornalis {

using iod_detail::dot;

namespace {

using J4 = tavik::Jet1<4>;

constexpr int MAX_FIT_ITERATIONS = 5;

using iod_detail::wrap;

// The line of sight and its partials along RA and Dec.
template <class T>
struct SkyFrame {
  // u_ra is not a unit vector: its length is cos(dec). Multiplied by the plain RA rate it gives
  // the motion on the sky with no further cosine factor.
  Vec3<T> u, u_ra, u_dec;
};

template <class T>
SkyFrame<T> sky_frame(const T& ra, const T& dec) {
  const T ca = tavik::cos(ra), sa = tavik::sin(ra), cd = tavik::cos(dec), sd = tavik::sin(dec);
  return {{cd * ca, cd * sa, sd}, {-(cd * sa), cd * ca, T(0.0)}, {-(sd * ca), -(sd * sa), cd}};
}

// Position and velocity at t_mid of range rho and range rate rho_dot along the
// angles p = (ra, dec, ra_rate, dec_rate).
template <class T>
PositionVelocity<T> state_of(const std::array<T, 4>& p, double rho, double rho_dot, const Vec3<double>& big_r,
                             const Vec3<double>& big_v) {
  // rho and rho_dot are plain doubles, so with jet angles the result carries derivatives along the
  // four angles alone and the fit cannot move the range or range rate.
  const SkyFrame<T> f = sky_frame(p[0], p[1]);
  PositionVelocity<T> out;
  for (std::size_t c = 0; c < 3; ++c) {
    out.position[c] = big_r[c] + rho * f.u[c];
    // This is the time derivative of big_r + rho * u: the observer's velocity, the change in
    // range, and the turning of the line of sight.
    out.velocity[c] = big_v[c] + rho_dot * f.u[c] + rho * (p[2] * f.u_ra[c] + p[3] * f.u_dec[c]);
  }
  return out;
}

// The spans are borrowed and share one index per observation. t_mid is the epoch at which the
// fitted state is defined, and dt is counted from it.
struct RangingFitInputs {
  std::span<const double> ra, dec, epochs;
  std::span<const Vec3<double>> observers;
  double gm;
  double t_mid;
};

// One sample's fit: at most five Gauss-Newton iterations on the four angles.
// False when the sample is dropped (a Kepler solve without convergence, a
// normal-matrix row below 1e-150, a singular system).
bool fit_sample(const RangingFitInputs& in, double rho, double rho_dot, const Vec3<double>& big_r, const Vec3<double>& big_v,
                std::array<double, 4>& p, double& chi2) {
  const double sqrt_gm = std::sqrt(in.gm);
  double chi2_prev = std::numeric_limits<double>::infinity();
  for (int it = 0; it < MAX_FIT_ITERATIONS; ++it) {
    // Each angle is seeded with its own derivative slot, so the computed RA and Dec below come out
    // with their gradients and no Jacobian is written by hand.
    const std::array<J4, 4> pj = {J4::variable(p[0], 0), J4::variable(p[1], 1), J4::variable(p[2], 2),
                                  J4::variable(p[3], 3)};
    const PositionVelocity<J4> mid = state_of(pj, rho, rho_dot, big_r, big_v);
    const UniversalConstants<J4> k = universal_constants(mid.position, mid.velocity, in.gm);
    // The root search needs values without derivatives, so it runs on this plain copy of the
    // constants.
    const UniversalConstants<double> kv{k.r0.value(), k.sigma0.value(), k.alpha.value()};
    tavik::Matrix<4> normal{};
    tavik::Vector<4> rhs{};
    chi2 = 0.0;
    for (std::size_t i = 0; i < in.ra.size(); ++i) {
      const double dt = in.epochs[i] - in.t_mid;
      const UniversalAnomaly solved = solve_universal_anomaly(kv, dt, in.gm);
      if (!solved.converged) return false;
      // One Newton step in jets puts the derivatives back into the solved anomaly. The residual is
      // almost zero at the root, so the value hardly moves, while the gradient becomes minus the
      // residual's gradient over the slope, as the implicit function theorem gives.
      const J4 chi = J4(solved.chi) - universal_kepler_residual(k, J4(solved.chi), J4(dt), in.gm) / solved.slope;
      const J4 chi_sq = chi * chi;
      const StumpffValues<J4> c = stumpff_functions(J4(k.alpha * chi_sq));
      // f and g are the Lagrange coefficients that carry the mid-epoch position and velocity to
      // the position at dt. Their rates are not needed because the fit compares angles alone.
      const J4 f = 1.0 - chi_sq * c.c2 / k.r0;
      const J4 g = dt - chi_sq * chi * c.c3 / sqrt_gm;
      Vec3<J4> d;
      for (std::size_t q = 0; q < 3; ++q) d[q] = f * mid.position[q] + g * mid.velocity[q] - in.observers[i][q];
      const J4 ra_c = tavik::atan2(d[1], d[0]);
      const J4 dec_c = tavik::atan2(d[2], tavik::sqrt(d[0] * d[0] + d[1] * d[1]));
      const double cos_dec = std::cos(in.dec[i]);
      // Wrapping handles the jump at a full turn: observed 0.001 and computed 6.282 differ by
      // -6.281, which wraps to about 0.0022. The cosine turns an RA difference into an arc on the
      // sky, comparable with the Dec residual.
      const double d_ra = wrap(in.ra[i] - ra_c.value()) * cos_dec;
      const double d_dec = in.dec[i] - dec_c.value();
      double a_ra[4], a_dec[4];
      for (std::size_t q = 0; q < 4; ++q) {
        a_ra[q] = cos_dec * ra_c.gradient(q);
        a_dec[q] = dec_c.gradient(q);
      }
      for (std::size_t r = 0; r < 4; ++r) {
        // Each observation adds two rows to the least-squares problem, summed straight into the
        // normal equations. The rows carry no sigma weights, so chi2 is a sum of squared angles in
        // radians.
        for (std::size_t q = 0; q < 4; ++q) normal[r * 4 + q] += a_ra[r] * a_ra[q] + a_dec[r] * a_dec[q];
        rhs[r] += a_ra[r] * d_ra + a_dec[r] * d_dec;
      }
      chi2 += d_ra * d_ra + d_dec * d_dec;
    }
    // A row that is nearly all zero means the observations do not constrain that angle, so the
    // sample is given up before the solve.
    for (std::size_t r = 0; r < 4; ++r) {
      double scale = 0.0;
      for (std::size_t q = 0; q < 4; ++q) scale = std::fmax(scale, std::fabs(normal[r * 4 + q]));
      if (scale < tavik::pivot_row_scale_min) return false;
    }
    const auto step = tavik::solve<4>(normal, rhs);
    if (!step) return false;
    double step_norm = 0.0;
    for (std::size_t q = 0; q < 4; ++q) {
      p[q] += (*step)[q];
      step_norm += (*step)[q] * (*step)[q];
    }
    // chi2 was summed before this step was added, so the returned chi2 belongs to the angles as
    // they stood at the start of the last iteration. In the first iteration chi2_prev is infinite,
    // so just the step length can end the loop.
    if (std::sqrt(step_norm) < 1e-8 || std::fabs(chi2_prev - chi2) < 1e-8 * std::fmax(chi2, 1.0)) break;
    chi2_prev = chi2;
  }
  return true;
}

}  // namespace

// Works in two stages: a scan over range finds where an orbit within the energy limit is possible,
// then a grid of range and range rate inside that region is fitted sample by sample. Success can
// still come with an empty sample list, when no fit meets max_reduced_chi2, so callers must check
// for it.
std::expected<SystematicRangingResult, IodError> systematic_ranging(
    std::span<const double> ra, std::span<const double> dec, double gm, std::span<const double> epochs,
    std::span<const Vec3<double>> observer_positions, std::span<const Vec3<double>> observer_velocities,
    const SystematicRangingConfig& config) {
  const std::size_t n = ra.size();
  // Angular rates need at least two observations.
  if (n <= 1) return std::unexpected(IodError{IodError::TooFewObservations{n}});
  // NOTE: the epochs are checked before the arc is read from them.
  if (epochs.size() < n) internal_stop("systematic_ranging: fewer epochs than RA values");
  // The arc is the last epoch minus the first, so the observations are expected in time order.
  if (epochs[n - 1] - epochs[0] > config.max_arc_days) return std::unexpected(IodError{IodError::NoPositiveRoot{}});
  if (dec.size() != n || epochs.size() != n || observer_positions.size() != n || observer_velocities.size() != n)
    internal_stop("systematic_ranging: observation lists differ in length");

  SystematicRangingResult out;
  auto attributable = compute_attributable(ra, dec, epochs, observer_positions, observer_velocities);
  if (!attributable) return std::unexpected(attributable.error());
  out.attributable = *attributable;
  const Attributable& att = out.attributable;

  // The admissible region on the preliminary grid.
  AdmissibleRegion& region = out.region;
  region.epoch = att.epoch;
  // With fewer than two grid points the grid is the single midpoint of the range limits.
  region.rho_grid =
      config.boundary_grid_points >= 2
          ? (config.log_boundary_grid
                 ? tavik::logspace(config.rho_min_au, config.rho_max_au, config.boundary_grid_points)
                 : tavik::linspace(config.rho_min_au, config.rho_max_au, config.boundary_grid_points))
          : std::vector<double>{(config.rho_min_au + config.rho_max_au) / 2.0};
  // The energy of an orbit with semi-major axis a is -gm / (2a): gm 0.000296 and a = 100 give
  // -1.48e-6. An infinite limit gives zero, the parabolic case.
  const double e_max = std::isfinite(config.max_semi_major_axis_au) ? -gm / (2.0 * config.max_semi_major_axis_au) : 0.0;
  const SkyFrame<double> sky = sky_frame(att.ra, att.dec);
  const Vec3<double>& big_r = att.observer_position;
  const Vec3<double>& big_v = att.observer_velocity;
  const std::size_t n_nodes = region.rho_grid.size();
  // NaN marks a node with no admissible range rate, and the sampling loop relies on that mark.
  region.rho_dot_lower.assign(n_nodes, std::numeric_limits<double>::quiet_NaN());
  region.rho_dot_upper.assign(n_nodes, std::numeric_limits<double>::quiet_NaN());
  double rho_lo = std::numeric_limits<double>::quiet_NaN(), rho_hi = rho_lo;
  for (std::size_t k = 0; k < n_nodes; ++k) {
    const double rho = region.rho_grid[k];
    Vec3<double> r, w;
    for (std::size_t c = 0; c < 3; ++c) {
      r[c] = big_r[c] + rho * sky.u[c];
      // w is the velocity without its range-rate part, so the full velocity is w + rho_dot * u.
      w[c] = big_v[c] + rho * (att.ra_rate * sky.u_ra[c] + att.dec_rate * sky.u_dec[c]);
    }
    const double c1 = dot(w, sky.u);
    const double c0 = dot(w, w);
    // With u of unit length, energy <= e_max becomes rho_dot^2 + 2 c1 rho_dot + c0 - 2 (gm / r +
    // e_max) <= 0, and disc is its quarter discriminant. For c1 = 0.01, c0 = 0.0005 and a last
    // term of 0.0008, disc is 0.0004 and the bounds are -0.03 and 0.01.
    const double disc = c1 * c1 - c0 + 2.0 * (gm / iod_detail::norm(r) + e_max);
    // NOTE: a NaN discriminant counts as an empty node, like a negative one.
    if (!(disc >= 0.0)) continue;
    region.rho_dot_lower[k] = -c1 - std::sqrt(disc);
    region.rho_dot_upper[k] = -c1 + std::sqrt(disc);
    ++region.n_admissible;
    // rho_lo keeps the first admissible node and rho_hi ends as the last. Empty nodes may lie
    // between them.
    if (std::isnan(rho_lo)) rho_lo = rho;
    rho_hi = rho;
  }
  if (region.n_admissible == 0) return std::unexpected(IodError{IodError::NoPositiveRoot{}});

  // Samples over the admissible span, each fitted to all observations.
  const RangingFitInputs inputs{ra, dec, epochs, observer_positions, gm, mjd_tdb(att.epoch)};
  // Two angles per observation minus four fitted parameters. Two observations would leave zero, so
  // 1 is used to keep the division below defined.
  const double dof = n == 2 ? 1.0 : double(2 * n - 4);
  const std::size_t n_rho = static_cast<std::size_t>(config.rho_samples);
  const std::size_t n_rho_dot = static_cast<std::size_t>(config.rho_dot_samples);
  // A logarithmic grid needs a positive lower end; otherwise the spacing falls back to linear.
  const bool log_rho = config.log_rho_samples && rho_lo > 0.0;
  for (std::size_t k = 0; k < n_rho; ++k) {
    // f runs from 0 to 1, and a lone sample sits in the middle. In log spacing, limits of 0.1 and
    // 10 with f = 0.5 give a range of 1.
    const double f = n_rho == 1 ? 0.5 : double(k) / double(n_rho - 1);
    const double rho = log_rho ? std::exp(std::log(rho_lo) + f * (std::log(rho_hi) - std::log(rho_lo)))
                               : rho_lo + f * (rho_hi - rho_lo);
    const double lower = tavik::grid_interpolate(region.rho_grid, region.rho_dot_lower, rho);
    const double upper = tavik::grid_interpolate(region.rho_grid, region.rho_dot_upper, rho);
    // Both bounds are set or left NaN together at a node, so testing the lower one is enough.
    // Ranges skipped here do not count in n_evaluated.
    if (std::isnan(lower)) continue;
    for (std::size_t j = 0; j < n_rho_dot; ++j) {
      const double g = n_rho_dot == 1 ? 0.5 : double(j) / double(n_rho_dot - 1);
      const double rho_dot = lower + g * (upper - lower);
      ++out.n_evaluated;
      // Each sample starts from the attributable's angles, not from its neighbour's fit, so a poor
      // fit does not spread along the grid.
      std::array<double, 4> p = {att.ra, att.dec, att.ra_rate, att.dec_rate};
      double chi2 = 0.0;
      if (!fit_sample(inputs, rho, rho_dot, big_r, big_v, p, chi2)) continue;
      const double reduced = chi2 / dof;
      // Written in the negative so that a NaN chi2 is dropped as well, which the sort below
      // depends on for a consistent order.
      if (!(reduced < config.max_reduced_chi2)) continue;
      RangingSample sample;
      const PositionVelocity<double> s = state_of(p, rho, rho_dot, big_r, big_v);
      sample.state.epoch = att.epoch;
      sample.state.origin = config.origin;
      sample.state.position = s.position;
      sample.state.velocity = s.velocity;
      sample.state.frame = Frame::ICRF;
      sample.rho = rho;
      sample.rho_dot = rho_dot;
      sample.chi2 = chi2;
      sample.reduced_chi2 = reduced;
      out.samples.push_back(sample);
    }
  }
  // The best fit comes first, as iod_systematic_ranging expects. Samples with equal chi2 stay in
  // grid order, which keeps the choice repeatable.
  std::stable_sort(out.samples.begin(), out.samples.end(),
                   [](const RangingSample& a, const RangingSample& b) { return a.chi2 < b.chi2; });
  return out;
}

// Runs the ranging with the Sun's gm and reduces the samples to the state with the lowest chi2. An
// error from the ranging is wrapped with its message, while an empty sample list is reported as
// NoPositiveRoot.
std::expected<RangingCandidate, IodError> iod_systematic_ranging(
    std::span<const double> ra, std::span<const double> dec, std::span<const double> epochs,
    std::span<const Vec3<double>> observer_positions, std::span<const Vec3<double>> observer_velocities,
    const SystematicRangingConfig& config) {
  auto result = systematic_ranging(ra, dec, GM_SUN_GAUSSIAN, epochs, observer_positions, observer_velocities, config);
  if (!result) return std::unexpected(IodError{IodError::AllMethodsFailed{"systematic ranging: " + result.error().message()}});
  if (result->samples.empty()) return std::unexpected(IodError{IodError::NoPositiveRoot{}});
  const CartesianState<double>& best = result->samples.front().state;
  const std::size_t n = ra.size();
  RangingCandidate out;
  out.state = best;
  out.rho_first = iod_detail::norm(iod_detail::sub(best.position, observer_positions[0]));
  // This value stays in place if the propagation to the last epoch fails, so that failure does not
  // lose the candidate.
  out.rho_last = out.rho_first;
  const auto moved = propagate_two_body(best, epochs[n - 1] - mjd_tdb(best.epoch), GM_SUN_GAUSSIAN);
  if (moved) out.rho_last = iod_detail::norm(iod_detail::sub(moved->position, observer_positions[n - 1]));
  return out;
}

}  // namespace vornalis
