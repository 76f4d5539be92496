// Gauss's method after Curtis, Orbital Mechanics for Engineering Students,
// Algorithms 5.5 and 5.6: a fixed-point first estimate of the middle range,
// then an f-and-g refinement in which a two-position (Lambert) arc between the
// outer positions and two-body propagation give the Lagrange coefficients.
#include "vornalis/iod/gauss.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "vornalis/orbits/lambert.hpp"
#include "iod/vector3.hpp"

namespace vornalis {

using iod_detail::cross;
using iod_detail::dot;
using iod_detail::line_of_sight;
using iod_detail::norm;

namespace {

constexpr std::uint32_t LAMBERT_MAX_ITERATIONS = 100;
constexpr double LAMBERT_TOLERANCE = 1e-12;
constexpr std::uint64_t FIXED_POINT_STEPS = 100;

struct Scored {
  IodTriplet triplet;
  double score;
};

// A range that is not positive (a NaN range included) puts the object behind
// the observer.
bool not_positive(double rho) { return !(rho > 0.0); }

}  // namespace

std::vector<IodTriplet> select_iod_triplets(std::span<const double> ra, std::span<const double> dec,
                                            std::span<const double> epochs, double max_triplet_span_days,
                                            std::uint64_t max_triplet_attempts) {
  const std::size_t n = ra.size();
  std::vector<Scored> candidates;
  if (n <= 2) return {};
  for (std::size_t j = 0; j + 2 < n; ++j) {
    std::size_t f = j + 2;
    // NOTE: a NaN difference fails the test and ends the scan.
    while (f < n && std::fabs(epochs[f] - epochs[j]) <= max_triplet_span_days) ++f;
    const std::size_t m = f - j;
    if (f < j + 3) continue;
    candidates.push_back({{j, j + m / 2, f - 1}, 0.0});
    if (m >= 5) {
      candidates.push_back({{j, j + m / 4, f - 1}, 0.0});
      candidates.push_back({{j, j + (3 * m) / 4, f - 1}, 0.0});
      candidates.push_back({{j + m / 4, j + m / 2, j + (3 * m) / 4}, 0.0});
    }
  }
  if (candidates.size() >= 2) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Scored& a, const Scored& b) { return a.triplet < b.triplet; });
    candidates.erase(std::unique(candidates.begin(), candidates.end(),
                                 [](const Scored& a, const Scored& b) { return a.triplet == b.triplet; }),
                     candidates.end());
  }
  for (Scored& c : candidates) {
    const auto u = [&](std::uint64_t i) { return line_of_sight(ra[i], dec[i]); };
    c.score = std::fabs(dot(u(c.triplet[0]), cross(u(c.triplet[1]), u(c.triplet[2]))));
  }
  // NOTE: a NaN score (NaN angles) ranks below every number, so that the order
  // stays a strict weak ordering.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Scored& a, const Scored& b) {
    if (std::isnan(a.score)) return false;
    return std::isnan(b.score) || a.score > b.score;
  });
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(max_triplet_attempts, candidates.size()));
  std::vector<IodTriplet> out(keep);
  for (std::size_t k = 0; k < keep; ++k) out[k] = candidates[k].triplet;
  return out;
}

std::pair<double, double> lagrange_coefficients(const Vec3<double>& r, const Vec3<double>& v, const Vec3<double>& p) {
  const double rr = dot(r, r);
  const double vv = dot(v, v);
  const double rv = dot(r, v);
  const double det = rr * vv - rv * rv;
  if (std::fabs(det) >= 1e-14 * std::fabs(rr * vv)) {
    const double pr = dot(p, r);
    const double pv = dot(p, v);
    return {(vv * pr - rv * pv) / det, (rr * pv - rv * pr) / det};
  }
  // Nearly parallel: the two equations of the axes where r and v are largest.
  double weight[3];
  for (std::size_t c = 0; c < 3; ++c) weight[c] = std::fabs(r[c]) + std::fabs(v[c]);
  std::size_t smallest = 2;  // the axis left out; on a tie the higher-numbered one goes
  for (std::size_t c = 2; c-- > 0;)
    if (weight[c] < weight[smallest]) smallest = c;
  const std::size_t a = smallest == 0 ? 1 : 0;
  const std::size_t b = smallest == 2 ? 1 : 2;
  const double det2 = r[a] * v[b] - r[b] * v[a];
  if (std::fabs(det2) < 1e-14 * std::fmax(std::fabs(r[a] * v[b]), std::fabs(r[b] * v[a]))) return {1.0, 0.0};
  return {(p[a] * v[b] - v[a] * p[b]) / det2, (r[a] * p[b] - r[b] * p[a]) / det2};
}

std::expected<GaussSolution, IodError> gauss_iod(const std::array<double, 3>& ra, const std::array<double, 3>& dec,
                                                 const std::array<double, 3>& epochs,
                                                 const std::array<Vec3<double>, 3>& observer_positions,
                                                 const GaussConfig& config, double gm) {
  const double mu = gm;
  const double t1 = epochs[0], t2 = epochs[1], t3 = epochs[2];
  const Vec3<double>& big_r1 = observer_positions[0];
  const Vec3<double>& big_r2 = observer_positions[1];
  const Vec3<double>& big_r3 = observer_positions[2];
  const std::array<Vec3<double>, 3> u = {line_of_sight(ra[0], dec[0]), line_of_sight(ra[1], dec[1]),
                                         line_of_sight(ra[2], dec[2])};

  // 1. Coplanarity.
  const Vec3<double> p1 = cross(u[1], u[2]);
  const Vec3<double> p2 = cross(u[0], u[2]);
  const Vec3<double> p3 = cross(u[0], u[1]);
  const double d0 = dot(u[0], p1);
  if (std::fabs(d0) < 1e-15) return std::unexpected(IodError{IodError::DegenerateGeometry{}});

  // 2. D_mn = R_m . p_n.
  double d[3][3];
  const Vec3<double>* big_r[3] = {&big_r1, &big_r2, &big_r3};
  const Vec3<double>* p[3] = {&p1, &p2, &p3};
  for (std::size_t m = 0; m < 3; ++m)
    for (std::size_t k = 0; k < 3; ++k) d[m][k] = dot(*big_r[m], *p[k]);
  const double tau1 = t1 - t2;
  const double tau3 = t3 - t2;
  const double tau = tau3 - tau1;
  const double a1 = tau3 / tau;
  const double a3 = -tau1 / tau;

  // 3.-4. First estimate of the middle range by fixed-point iteration on the
  // middle heliocentric distance.
  const double big_a = (d[1][1] - a1 * d[0][1] - a3 * d[2][1]) / d0;
  // NOTE: the textbook B = mu (D12 (tau3^2 - tau^2) tau3 / tau + D32 (tau^2 -
  // tau1^2) tau1 / tau) / (6 D0) (Curtis, eq. 5.112), not mu (tau1 tau3 -
  // tau^2) / (-6 D0): that form has no D_mn, its B / r^3 is a pure number added
  // to a range, and its huge values leave the first estimate at A. The slow
  // refinement of near-Earth triplets then ends 10 to 100 times farther from
  // the truth after 50 iterations (docs/orbit_determination.md).
  const double big_b =
      mu * (d[0][1] * (tau3 * tau3 - tau * tau) * tau3 / tau + d[2][1] * (tau * tau - tau1 * tau1) * tau1 / tau) /
      (6.0 * d0);
  const double e = dot(big_r2, u[1]);
  const double q2 = dot(big_r2, big_r2);
  const auto middle_range = [&](double r) {
    const double q = big_b / (r * r * r);
    return big_a > 0.0 && std::fabs(q) > big_a ? big_a : big_a + q;
  };
  double r = std::fmax(norm(big_r2), 1.0);
  double rho2 = 0.0;
  for (std::uint64_t step = 0; step < FIXED_POINT_STEPS; ++step) {
    rho2 = middle_range(r);
    const double s = rho2 * rho2 + 2.0 * rho2 * e + q2;
    if (s <= 0.0) break;
    const double next = std::sqrt(s);
    if (std::fabs(next - r) < 1e-14) break;
    r = next;
  }

  // 5.-6. Outer ranges with the plain a1, a3, and the three positions.
  double rho1 = (d[1][0] - a1 * d[0][0] - a3 * d[2][0]) / (a1 * d0);
  double rho3 = (d[1][2] - a1 * d[0][2] - a3 * d[2][2]) / (a3 * d0);
  if (not_positive(rho3) || not_positive(rho2) || not_positive(rho1))
    return std::unexpected(IodError{IodError::NegativeSlantRange{}});
  const auto positions = [&](double x1, double x2, double x3) {
    return std::array<Vec3<double>, 3>{iod_detail::add_scaled(big_r1, x1, u[0]),
                                       iod_detail::add_scaled(big_r2, x2, u[1]),
                                       iod_detail::add_scaled(big_r3, x3, u[2])};
  };
  std::array<Vec3<double>, 3> pos = positions(rho1, rho2, rho3);

  // 7. Refinement.
  Vec3<double> v2{0.0, 0.0, 0.0};
  std::uint64_t iterations = 0;
  bool converged = false;
  for (std::uint64_t k = 0; k < config.max_iterations; ++k) {
    iterations = k + 1;
    const auto arc = lambert_velocities(pos[0], pos[2], LAMBERT_MAX_ITERATIONS, t3 - t1, mu, LAMBERT_TOLERANCE);
    if (!arc) {
      if (k >= 3) break;
      continue;
    }
    const auto at_t2 = propagate_two_body_vectors<double>(pos[0], arc->v1, t2 - t1, mu);
    if (!at_t2) {
      if (k >= 3) break;
      continue;
    }
    v2 = at_t2->velocity;
    const auto back = propagate_two_body_vectors<double>(pos[1], v2, tau1, mu);
    const auto ahead = back ? propagate_two_body_vectors<double>(pos[1], v2, tau3, mu) : back;
    if (!back || !ahead) {
      if (k >= 5) break;
      continue;
    }
    const auto [f1, g1] = lagrange_coefficients(pos[1], v2, back->position);
    const auto [f3, g3] = lagrange_coefficients(pos[1], v2, ahead->position);
    const double det = f1 * g3 - f3 * g1;
    if (std::fabs(det) < 1e-30) return std::unexpected(IodError{IodError::DegenerateGeometry{}});
    const double c1 = g3 / det;
    const double c3 = -g1 / det;
    rho1 = (d[1][0] - c1 * d[0][0] - c3 * d[2][0]) / (c1 * d0);
    rho2 = (d[1][1] - c1 * d[0][1] - c3 * d[2][1]) / d0;
    rho3 = (d[1][2] - c1 * d[0][2] - c3 * d[2][2]) / (c3 * d0);
    if (not_positive(rho1) || not_positive(rho2) || not_positive(rho3))
      return std::unexpected(IodError{IodError::NegativeSlantRange{}});
    const std::array<Vec3<double>, 3> next = positions(rho1, rho2, rho3);
    const double change = norm(iod_detail::sub(next[1], pos[1]));
    pos = next;
    if (change < config.tolerance) {
      converged = true;
      break;
    }
  }

  // 8. Velocity at t2; Herrick-Gibbs when no refinement step reached one.
  if (v2[0] == 0.0 && v2[1] == 0.0 && v2[2] == 0.0) {
    const double n1 = norm(pos[0]), n2 = norm(pos[1]), n3 = norm(pos[2]);
    if (n1 < 1e-30 || n2 < 1e-30 || n3 < 1e-30)
      return std::unexpected(IodError{IodError::FgNotConverged{iterations}});
    const double dt21 = t2 - t1, dt32 = t3 - t2, dt31 = t3 - t1;
    // NOTE: 6 in the mu terms, where Herrick-Gibbs as usually printed has 12
    // (Vallado, Algorithm 55); measured in docs/orbit_determination.md.
    const double w1 = -dt32 * (1.0 / (dt21 * dt31) + mu / (6.0 * n1 * n1 * n1));
    const double w2 = (dt32 - dt21) * (1.0 / (dt21 * dt32) + mu / (6.0 * n2 * n2 * n2));
    const double w3 = dt21 * (1.0 / (dt32 * dt31) + mu / (6.0 * n3 * n3 * n3));
    for (std::size_t c = 0; c < 3; ++c) v2[c] = w1 * pos[0][c] + w2 * pos[1][c] + w3 * pos[2][c];
  }

  GaussSolution out;
  out.state.epoch = Epoch{t2, TimeScale::TDB};
  out.state.origin = config.origin;
  out.state.position = pos[1];
  out.state.velocity = v2;
  out.state.frame = Frame::ICRF;
  out.iterations = iterations;
  out.converged = converged;
  return out;
}

}  // namespace vornalis
