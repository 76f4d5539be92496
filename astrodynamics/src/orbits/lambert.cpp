#include "vornalis/orbits/lambert.hpp"

#include <array>
#include <cmath>
#include <cstddef>

#include "orbits/reciprocal_factorials.hpp"

namespace vornalis {

namespace {

constexpr double TINY = 1e-30;

// y(z) = |R1| + |R2| + A (z S - 1) / sqrt(C).
// NOTE: where sqrt(C) is 1e-30 or less (C = 0 at z = (2 pi k)^2, or C <= 0),
// the numerator is used undivided, as chi^3 = y^1.5 stands in for (y/C)^1.5
// there: the iteration only has to step past such a point.
double auxiliary_y(double r1, double r2, double a, double z, double c, double s) {
  const double sqrt_c = c > 0.0 ? std::sqrt(c) : 0.0;
  const double numerator = a * (z * s - 1.0);
  return r1 + r2 + (sqrt_c > TINY ? numerator / sqrt_c : numerator);
}

// dc2/dz and dc3/dz: the derivative of the seven-term series below |z| = 0.1,
// the closed forms (1 - z c3 - 2 c2) / (2z) and (c2 - 3 c3) / (2z) above.
struct StumpffSlopes {
  double dc2;
  double dc3;
};

using detail::INV_FACT;

// d/dz sum_{j=0..6} (-z)^j / (k + 2j)! = -sum_{j=1..6} j x^(j-1) / (k + 2j)!, x = -z.
double stumpff_series_slope(double z, std::size_t k) {
  const double x = -z;
  double acc = 6.0 * INV_FACT[k + 12];
  for (std::size_t j = 6; j-- > 1;) acc = acc * x + double(j) * INV_FACT[k + 2 * j];
  return -acc;
}

StumpffSlopes stumpff_slopes(double z, double c2, double c3) {
  if (std::fabs(z) < 0.1) return {stumpff_series_slope(z, 2), stumpff_series_slope(z, 3)};
  return {(1.0 - z * c3 - 2.0 * c2) / (2.0 * z), (c2 - 3.0 * c3) / (2.0 * z)};
}

// dF/dz of F(z) = chi^3 c3 + A sqrt(y) - sqrt(mu) dt with chi^2 = y / c2,
// differentiated through y(z), c2(z) and c3(z) as they are evaluated.
double time_equation_slope(double r1, double r2, double a, double z, double c, double s) {
  const StumpffSlopes ds = stumpff_slopes(z, c, s);
  const double y = auxiliary_y(r1, r2, a, z, c, s);
  const double sqrt_c = c > 0.0 ? std::sqrt(c) : 0.0;
  const double dy = sqrt_c > TINY ? a * ((s + z * ds.dc3) / sqrt_c - (z * s - 1.0) * ds.dc2 / (2.0 * c * sqrt_c))
                                  : a * (s + z * ds.dc3);
  const double chi2 = y / c;
  const double chi = std::sqrt(chi2);
  const double dchi2 = (dy * c - y * ds.dc2) / (c * c);
  return a / (2.0 * std::sqrt(y)) * dy + 1.5 * chi * dchi2 * s + chi2 * chi * ds.dc3;
}

}  // namespace

std::expected<LambertSolution, LambertError> lambert_solve(const Vec3<double>& r1v, const Vec3<double>& r2v,
                                                           std::uint32_t max_iterations, double dt, double mu,
                                                           double tolerance) {
  const double r1 = std::sqrt(r1v[0] * r1v[0] + r1v[1] * r1v[1] + r1v[2] * r1v[2]);
  const double r2 = std::sqrt(r2v[0] * r2v[0] + r2v[1] * r2v[1] + r2v[2] * r2v[2]);
  if (r1 < TINY || r2 < TINY) return std::unexpected(LambertError{LambertError::Degenerate{}});

  const double cos_dnu =
      tavik::clamp((r1v[0] * r2v[0] + r1v[1] * r2v[1] + r1v[2] * r2v[2]) / (r1 * r2), -1.0, 1.0);
  double sin_dnu = std::sqrt(1.0 - cos_dnu * cos_dnu);
  if (std::fabs(sin_dnu) < 1e-15 && std::fabs(1.0 - cos_dnu) < 1e-15)
    return std::unexpected(LambertError{LambertError::Degenerate{}});
  // Counter-clockwise about z: a transfer angle beyond pi when R1 x R2 points down.
  if (r1v[0] * r2v[1] - r1v[1] * r2v[0] < 0.0) sin_dnu = -sin_dnu;

  const double a = sin_dnu * std::sqrt(r1 * r2 / (1.0 - cos_dnu));
  if (std::fabs(a) < TINY) return std::unexpected(LambertError{LambertError::Degenerate{}});
  if (max_iterations == 0) return std::unexpected(LambertError{LambertError::NotConverged{0, 0.0}});

  const double sqrt_mu_dt = std::sqrt(mu) * dt;
  double z = 0.0;
  std::uint32_t iterations = 0;
  bool converged = false;
  for (std::uint32_t i = 1; i <= max_iterations; ++i) {
    const StumpffValues<double> st = stumpff_functions(z);
    const double c = st.c2;
    const double s = st.c3;
    const double y = auxiliary_y(r1, r2, a, z, c, s);
    if (y < 0.0) {
      z += 0.5;
      continue;
    }
    const double chi3 = std::fabs(c) > TINY ? std::pow(y / c, 1.5) : std::pow(y, 1.5);
    // NOTE: Newton steps with the exact slope of F. The slope of the classical
    // closed form, as it is often transcribed, has (c2 - 3 c3 / 2) where
    // (c2 - 3 c3 / (2 c2)) belongs and A / sqrt(y) for A sqrt(c2 / y); it
    // converges only linearly, runs out of 100 iterations on about 1% of short
    // arcs, and stops with |step| < tolerance while z is still far from the root.
    const double slope = time_equation_slope(r1, r2, a, z, c, s);
    if (std::fabs(slope) < TINY) {
      z += 0.1;
      continue;
    }
    const double f = chi3 * s + a * std::sqrt(y) - sqrt_mu_dt;
    const double step = f / slope;
    z -= step;
    if (std::fabs(step) < tolerance) {
      iterations = i;
      converged = true;
      break;
    }
  }
  if (!converged) return std::unexpected(LambertError{LambertError::NotConverged{max_iterations, z}});

  const StumpffValues<double> st = stumpff_functions(z);
  const double dfdz = time_equation_slope(r1, r2, a, z, st.c2, st.c3);
  return LambertSolution{z, dfdz, a, sin_dnu, r1, r2, iterations};
}

std::expected<LambertVelocities, LambertError> lambert_velocities(const Vec3<double>& r1v, const Vec3<double>& r2v,
                                                                  std::uint32_t max_iterations, double dt,
                                                                  double mu, double tolerance) {
  const auto solved = lambert_solve(r1v, r2v, max_iterations, dt, mu, tolerance);
  if (!solved) return std::unexpected(solved.error());
  const LambertSolution& sol = *solved;
  const StumpffValues<double> st = stumpff_functions(sol.z);
  const double y = auxiliary_y(sol.r1, sol.r2, sol.a, sol.z, st.c2, st.c3);
  if (y < 0.0) return std::unexpected(LambertError{LambertError::NegativeY{}});
  const double g = sol.a * std::sqrt(y / mu);
  if (std::fabs(g) < TINY) return std::unexpected(LambertError{LambertError::Degenerate{}});
  const double f = 1.0 - y / sol.r1;
  const double gdot = 1.0 - y / sol.r2;
  LambertVelocities out;
  for (std::size_t k = 0; k < 3; ++k) {
    out.v1[k] = (r2v[k] - f * r1v[k]) / g;
    out.v2[k] = (gdot * r2v[k] - r1v[k]) / g;
  }
  out.iterations = sol.iterations;
  return out;
}

}  // namespace vornalis
