// Herget's method of initial orbit determination (Herget 1948; the two-range
// form of Danby, Fundamentals of Celestial Mechanics, section 7.5): the ranges
// at the first and the last observation are solved by Gauss-Newton iteration,
// their partials carried by first-order jets through the Lambert arc and the
// two-body propagation.
#include "vornalis/iod/herget.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "tavik/grids.hpp"
#include "tavik/linalg/generic.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/orbits/lambert.hpp"
#include "vornalis/time/epoch.hpp"
#include "iod/herget_search.hpp"
#include "common/vector3.hpp"

namespace vornalis {

using iod_detail::add_scaled;
using iod_detail::dot;
using iod_detail::line_of_sight;

namespace {

using J2 = tavik::Jet1<2>;

constexpr double PI = 3.141592653589793;
constexpr double FULL_TURN = 6.283185307179586;
constexpr double MIN_EVALUATED_RANGE = 4.3e-5;  // AU, about 6,400 km: inside the Earth
constexpr double MIN_RANGE = 1e-6;              // AU, the clamp of a range step

// Counts above 4294967295 saturate at that value; a plain cast would wrap and turn 4294967296 into
// a limit of 0.
std::uint32_t lambert_limit(std::uint64_t n) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// The RA difference moved once into [-pi, pi].
double wrap_once(double x) {
  // One shift is enough because angles_of returns RA in [-pi, pi]: against an observed RA in [0, 2
  // pi) the difference lies between -pi and 3 pi. An observed 6.27 against a computed -0.01 gives
  // 6.28, which becomes about -0.003 instead of nearly a full turn.
  if (x > PI) return x - FULL_TURN;
  if (x < -PI) return x + FULL_TURN;
  return x;
}

template <class T>
struct Angles {
  T ra;
  T dec;
};

template <class T>
Angles<T> angles_of(const Vec3<T>& d) {
  // The two-argument arctangent does not depend on the length of d, so d needs no normalising. RA
  // is not moved into [0, 2 pi); wrap_once absorbs that in the differences.
  return {tavik::atan2(d[1], d[0]), tavik::atan2(d[2], tavik::sqrt(d[0] * d[0] + d[1] * d[1]))};
}

// Each observation gives two equations and an orbit takes six parameters, so n = 5 divides by 4.
// With n = 3 the divisor would be 0, so the raw sum is returned.
double reduced(double chi2, std::size_t n) { return n == 3 ? chi2 : chi2 / double(2 * n - 6); }

}  // namespace

// The two ranges fix a position on the first and on the last line of sight; the Lambert arc
// between them gives the velocity, and propagation from the first epoch predicts the observations
// in between. The end observations are met by construction, so only the inner ones enter the cost,
// an unweighted sum of squares in rad^2.
std::expected<HergetPairCost, IodError> herget_evaluate_pair(
    std::span<const Vec3<double>> u, std::span<const double> ra, std::span<const double> dec, double rho1,
    double rho2, double gm, double lambert_tol, std::span<const double> epochs,
    std::span<const Vec3<double>> observer_positions, Origin origin, std::uint64_t lambert_max_iterations) {
  const std::size_t n = ra.size();
  if (rho1 < MIN_EVALUATED_RANGE || rho2 < MIN_EVALUATED_RANGE)
    return std::unexpected(IodError{IodError::NegativeSlantRange{}});
  const Vec3<double> r1 = add_scaled(observer_positions[0], rho1, u[0]);
  const Vec3<double> r2 = add_scaled(observer_positions[n - 1], rho2, u[n - 1]);
  const auto arc =
      lambert_velocities(r1, r2, lambert_limit(lambert_max_iterations), epochs[n - 1] - epochs[0], gm, lambert_tol);
  if (!arc) return std::unexpected(IodError{IodError::NoPositiveRoot{}});
  HergetPairCost out;
  out.state.epoch = Epoch{epochs[0], TimeScale::TDB};
  out.state.origin = origin;
  out.state.position = r1;
  out.state.velocity = arc->v1;
  out.state.frame = Frame::ICRF;
  double cost = 0.0;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const auto moved = propagate_two_body_vectors<double>(r1, arc->v1, epochs[i] - epochs[0], gm);
    if (!moved) return std::unexpected(IodError{IodError::UniversalAnomalyFailed{moved.error().message()}});
    const Angles<double> c = angles_of(iod_detail::sub(moved->position, observer_positions[i]));
    // The cosine turns an RA difference into an arc on the sky: at declination 60 degrees, 2
    // arcsec of RA count as 1. Taking the observed declination keeps the factor constant while the
    // ranges vary, so herget_two_range_solve need not differentiate it.
    const double d_ra = wrap_once(ra[i] - c.ra) * std::cos(dec[i]);
    const double d_dec = dec[i] - c.dec;
    cost += d_ra * d_ra + d_dec * d_dec;
  }
  out.cost = cost;
  return out;
}

// Each pass solves the arc on plain numbers, rebuilds it on jets for the partials, gathers normal
// equations over the inner observations and steps both ranges. Running out of passes is not an
// error: the result then carries converged = false.
std::expected<HergetSolution, IodError> herget_two_range_solve(
    std::span<const Vec3<double>> u, std::span<const double> ra, std::span<const double> dec, double rho1,
    double rho2, double gm, std::span<const double> epochs, std::span<const Vec3<double>> observer_positions,
    const HergetConfig& config) {
  const std::size_t n = ra.size();
  const double sqrt_gm = std::sqrt(gm);
  const double span_days = epochs[n - 1] - epochs[0];
  const Vec3<double>& big_r1 = observer_positions[0];
  const Vec3<double>& big_r2 = observer_positions[n - 1];
  // Declared outside the loop because the eigenvalues after it come from the last pass's matrix,
  // which belongs to the ranges before the final step.
  tavik::Matrix<2> normal{};
  std::uint64_t iterations = 0;
  bool converged = false;
  for (std::uint64_t it = 0; it < config.max_range_iterations; ++it) {
    // Gradient slot 0 is the partial by rho1 and slot 1 by rho2; normal, rhs and the solved step
    // keep the same order.
    const J2 x1 = J2::variable(rho1, 0);
    const J2 x2 = J2::variable(rho2, 1);
    const Vec3<J2> r1 = add_scaled(big_r1, x1, Vec3<J2>{u[0][0], u[0][1], u[0][2]});
    const Vec3<J2> r2 = add_scaled(big_r2, x2, Vec3<J2>{u[n - 1][0], u[n - 1][1], u[n - 1][2]});
    const Vec3<double> r1v = {r1[0].value(), r1[1].value(), r1[2].value()};
    const Vec3<double> r2v = {r2[0].value(), r2[1].value(), r2[2].value()};
    const auto lambert =
        lambert_solve(r1v, r2v, lambert_limit(config.lambert_max_iterations), span_days, gm, config.lambert_tol);
    if (!lambert) return std::unexpected(IodError{IodError::NoPositiveRoot{}});
    ++iterations;

    // The arc on jets: the transfer geometry from the jets of the positions,
    // z from one Newton correction of the time equation at the solution, so
    // that its partials are -(dF/drho) / (dF/dz).
    const J2 n1 = tavik::sqrt(dot(r1, r1));
    const J2 n2 = tavik::sqrt(dot(r2, r2));
    const J2 cos_dnu = dot(r1, r2) / (n1 * n2);
    J2 sin_dnu = tavik::sqrt(1.0 - cos_dnu * cos_dnu);
    // The square root gives only the size of the sine. A negative z component of r1 x r2 means
    // more than half a turn counter-clockwise about the z axis: from (1,0,0) to (0,-1,0) the angle
    // is 270 degrees and the sine -1. The branch has to match the one behind lambert->z.
    if (r1v[0] * r2v[1] - r1v[1] * r2v[0] < 0.0) sin_dnu = -sin_dnu;
    const J2 a = sin_dnu * tavik::sqrt(n1 * n2 / (1.0 - cos_dnu));
    const auto arc_y = [&](const J2& z, const StumpffValues<J2>& s) {
      return n1 + n2 + a * (z * s.c3 - 1.0) / tavik::sqrt(s.c2);
    };
    // z enters as a constant with zero partials, so the gradient of time_residual is the partial
    // by the ranges at fixed z. The division by dfdz holds only while dfdz is the derivative of
    // this same expression, including its sqrt(gm) scale.
    const J2 z0 = J2(lambert->z);
    const StumpffValues<J2> s0 = stumpff_functions(z0);
    const J2 y0 = arc_y(z0, s0);
    const J2 chi0 = tavik::sqrt(y0 / s0.c2);
    const J2 time_residual = chi0 * chi0 * chi0 * s0.c3 + a * tavik::sqrt(y0) - sqrt_gm * span_days;
    const J2 z = z0 - time_residual / lambert->dfdz;
    const StumpffValues<J2> s = stumpff_functions(z);
    const J2 y = arc_y(z, s);
    const J2 f = 1.0 - y / n1;
    const J2 g = a * tavik::sqrt(y / gm);
    Vec3<J2> v1;
    for (std::size_t c = 0; c < 3; ++c) v1[c] = (r2[c] - f * r1[c]) / g;

    // Residuals of the inner observations and their partials.
    normal = {};
    tavik::Vector<2> rhs{};
    double chi2 = 0.0;
    const UniversalConstants<J2> k = universal_constants(r1, v1, gm);
    // The anomaly is iterated on values only; one Newton correction on jets at the solution then
    // gives chi its partials, as was done for z.
    const UniversalConstants<double> kv{k.r0.value(), k.sigma0.value(), k.alpha.value()};
    for (std::size_t i = 1; i + 1 < n; ++i) {
      const double dt = epochs[i] - epochs[0];
      const UniversalAnomaly solved = solve_universal_anomaly(kv, dt, gm);
      if (!solved.converged)
        return std::unexpected(IodError{IodError::UniversalAnomalyFailed{
            KeplerError{KeplerError::NonConvergence{KEPLER_MAX_ITERATIONS, solved.chi}}.message()}});
      const J2 chi = J2(solved.chi) - universal_kepler_residual(k, J2(solved.chi), J2(dt), gm) / solved.slope;
      const J2 chi2_ = chi * chi;
      const StumpffValues<J2> c = stumpff_functions(J2(k.alpha * chi2_));
      // lf and lg are the Lagrange coefficients that carry r1 and v1 to epochs[i]. chi2_ is the
      // square of the anomaly chi, unrelated to the residual sum chi2.
      const J2 lf = 1.0 - chi2_ * c.c2 / k.r0;
      const J2 lg = dt - chi2_ * chi * c.c3 / sqrt_gm;
      Vec3<J2> d;
      for (std::size_t q = 0; q < 3; ++q) d[q] = lf * r1[q] + lg * v1[q] - observer_positions[i][q];
      const Angles<J2> computed = angles_of(d);
      const double cos_dec = std::cos(dec[i]);
      const double d_ra = wrap_once(ra[i] - computed.ra.value()) * cos_dec;
      const double d_dec = dec[i] - computed.dec.value();
      const double a_ra[2] = {cos_dec * computed.ra.gradient(0), cos_dec * computed.ra.gradient(1)};
      const double a_dec[2] = {computed.dec.gradient(0), computed.dec.gradient(1)};
      for (std::size_t p = 0; p < 2; ++p) {
        // The rows of partials belong to the computed angles and the residuals are observed minus
        // computed, so the solved step is added to the ranges. normal is row-major.
        for (std::size_t q = 0; q < 2; ++q) normal[p * 2 + q] += a_ra[p] * a_ra[q] + a_dec[p] * a_dec[q];
        rhs[p] += a_ra[p] * d_ra + a_dec[p] * d_dec;
      }
      chi2 += d_ra * d_ra + d_dec * d_dec;
    }
    const auto step = tavik::solve_2x2(normal, rhs);
    if (!step) return std::unexpected(IodError{IodError::DegenerateGeometry{}});
    rho1 = std::fmax(MIN_RANGE, rho1 + (*step)[0]);
    rho2 = std::fmax(MIN_RANGE, rho2 + (*step)[1]);
    // The step is measured against the updated range. Where the clamp took hold the divisor is
    // MIN_RANGE: a step of -0.5 AU gives -500000, far from any ordinary tolerance.
    const double q1 = (*step)[0] / rho1;
    const double q2 = (*step)[1] / rho2;
    if (std::sqrt(q1 * q1 + q2 * q2) < config.range_step_tol || chi2 < 1e-20) {
      converged = true;
      break;
    }
  }

  // The loop's chi2 predates the last step, so cost and state are computed afresh at the final
  // ranges. This also refuses a range left below MIN_EVALUATED_RANGE, such as one held at the
  // clamp.
  const auto final_pair = herget_evaluate_pair(u, ra, dec, rho1, rho2, gm, config.lambert_tol, epochs,
                                               observer_positions, config.origin, config.lambert_max_iterations);
  if (!final_pair) return std::unexpected(final_pair.error());
  HergetSolution out;
  // Eigenvalues of the symmetric matrix from its trace and determinant: diagonal 3, 3 with
  // off-diagonal 1 gives trace 6, determinant 8 and spread 2, hence 4 and 2. The floor at 0 keeps
  // round-off from putting a negative number under the root.
  const double trace = normal[0] + normal[3];
  const double spread =
      std::sqrt(std::fmax(0.0, trace * trace - 4.0 * (normal[0] * normal[3] - normal[1] * normal[1])));
  out.lambda_max = (trace + spread) / 2.0;
  out.lambda_min = (trace - spread) / 2.0;
  out.rho1 = rho1;
  out.rho2 = rho2;
  out.chi2 = final_pair->cost;
  out.reduced_chi2 = reduced(final_pair->cost, n);
  out.n_obs = n;
  out.iterations = iterations;
  out.state = final_pair->state;
  out.converged = converged;
  return out;
}

namespace iod_detail {

std::vector<HergetSolution> herget_search(const HergetConfig& config, HergetTrials trials) {
  // Both ranges run over this one grid, so 20 points mean 400 trials. Fewer than two points leave
  // only the midpoint of the bounds.
  const std::vector<double> grid =
      config.grid_points >= 2
          ? (config.log_grid ? tavik::logspace(config.rho_min_au, config.rho_max_au, config.grid_points)
                             : tavik::linspace(config.rho_min_au, config.rho_max_au, config.grid_points))
          : std::vector<double>{(config.rho_min_au + config.rho_max_au) / 2.0};
  struct Pair {
    double cost, rho1, rho2;
  };
  std::vector<Pair> pairs;
  // NOTE: each trial is isolated: an internal stop inside it drops that trial
  // only, like its IodError; nothing else is caught.
  for (const double rho1 : grid) {
    for (const double rho2 : grid) {
      try {
        const auto evaluated = trials.evaluate(rho1, rho2);
        // A NaN cost fails the comparison and is dropped here, so the sort below sees only
        // comparable keys.
        if (evaluated && evaluated->cost < config.max_grid_cost) pairs.push_back({evaluated->cost, rho1, rho2});
      } catch (const InternalStop&) {
      }
    }
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.cost < b.cost; });
  std::vector<HergetSolution> solutions;
  const std::size_t n_refine = static_cast<std::size_t>(std::min<std::uint64_t>(config.max_refinements, pairs.size()));
  for (std::size_t k = 0; k < n_refine; ++k) {
    try {
      auto solved = trials.refine(pairs[k].rho1, pairs[k].rho2);
      if (solved) solutions.push_back(*solved);
    } catch (const InternalStop&) {
    }
  }
  if (solutions.size() >= 2) {
    std::stable_sort(solutions.begin(), solutions.end(),
                     [](const HergetSolution& a, const HergetSolution& b) { return a.chi2 < b.chi2; });
    std::vector<HergetSolution> distinct;
    std::vector<bool> removed(solutions.size(), false);
    for (std::size_t i = 0; i < solutions.size(); ++i) {
      // The list is sorted by chi2, so the first of a group of near-equal pairs is its best fit
      // and the later ones fall away. Both ranges must agree: 2.00 and 2.02 AU differ by 0.00995
      // in logarithm, within a tolerance of 0.01.
      if (removed[i]) continue;
      distinct.push_back(solutions[i]);
      const double l1 = std::log(solutions[i].rho1), l2 = std::log(solutions[i].rho2);
      for (std::size_t j = i + 1; j < solutions.size(); ++j)
        if (std::fabs(l1 - std::log(solutions[j].rho1)) < config.duplicate_log_tol &&
            std::fabs(l2 - std::log(solutions[j].rho2)) < config.duplicate_log_tol)
          removed[j] = true;
    }
    solutions = std::move(distinct);
  }
  if (solutions.size() > config.max_solutions) solutions.resize(static_cast<std::size_t>(config.max_solutions));
  return solutions;
}

}  // namespace iod_detail

std::expected<std::vector<HergetSolution>, IodError> herget_iod(
    std::span<const double> ra, std::span<const double> dec, std::span<const double> epochs, double gm,
    std::span<const Vec3<double>> observer_positions, const HergetConfig& config,
    std::optional<std::pair<double, double>> seed) {
  const std::size_t n = ra.size();
  if (n < 3) return std::unexpected(IodError{IodError::TooFewObservations{n}});
  std::vector<Vec3<double>> u(n);
  for (std::size_t i = 0; i < n; ++i) u[i] = line_of_sight(ra[i], dec[i]);
  // A seed skips the grid: there is one refinement, and its failure goes to the caller. The
  // seedless search drops failed trials instead and can return an empty list without an error.
  if (seed) {
    auto solved = herget_two_range_solve(u, ra, dec, seed->first, seed->second, gm, epochs, observer_positions, config);
    if (!solved) return std::unexpected(solved.error());
    return std::vector<HergetSolution>{*solved};
  }
  auto evaluate = [&](double rho1, double rho2) {
    return herget_evaluate_pair(u, ra, dec, rho1, rho2, gm, config.lambert_tol, epochs, observer_positions,
                                config.origin, config.lambert_max_iterations);
  };
  auto refine = [&](double rho1, double rho2) {
    return herget_two_range_solve(u, ra, dec, rho1, rho2, gm, epochs, observer_positions, config);
  };
  return iod_detail::herget_search(config, {evaluate, refine});
}

}  // namespace vornalis
