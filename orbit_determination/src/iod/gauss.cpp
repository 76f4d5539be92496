// Gauss's method after Curtis, Orbital Mechanics for Engineering Students,
// Algorithms 5.5 and 5.6: a fixed-point first estimate of the middle range,
// then an f-and-g refinement in which a two-position (Lambert) arc between the
// outer positions and two-body propagation give the Lagrange coefficients.
#include "vornalis/iod/gauss.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "vornalis/orbits/lambert.hpp"
#include "common/vector3.hpp"

namespace vornalis {

using iod_detail::cross;
using iod_detail::dot;
using iod_detail::line_of_sight;
using iod_detail::norm;

namespace {

constexpr std::uint32_t LAMBERT_MAX_ITERATIONS = 100;
constexpr double LAMBERT_TOLERANCE = 1e-12;
constexpr std::uint64_t FIXED_POINT_STEPS = 100;
// Two roots of the range polynomial closer than this, relative, are one.
constexpr double GAUSS_SAME_ROOT = 1e-9;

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

namespace {

// The quantities of one triplet that every start of the refinement shares.
struct GaussTriplet {
  double t1, t2, t3, tau1, tau3;
  std::array<Vec3<double>, 3> big_r, u;
  double d0;
  double d[3][3];   // D_mn = R_m . p_n
  double a1, a3;    // the outer weights of the straight-line motion
  double big_a, big_b, e, q2;
};

std::expected<GaussTriplet, IodError> gauss_triplet(const std::array<double, 3>& ra, const std::array<double, 3>& dec,
                                                    const std::array<double, 3>& epochs,
                                                    const std::array<Vec3<double>, 3>& observer_positions, double mu) {
  GaussTriplet g;
  g.t1 = epochs[0];
  g.t2 = epochs[1];
  g.t3 = epochs[2];
  g.big_r = observer_positions;
  g.u = {line_of_sight(ra[0], dec[0]), line_of_sight(ra[1], dec[1]), line_of_sight(ra[2], dec[2])};
  const std::array<Vec3<double>, 3>& u = g.u;

  // 1. Coplanarity.
  const Vec3<double> p1 = cross(u[1], u[2]);
  const Vec3<double> p2 = cross(u[0], u[2]);
  const Vec3<double> p3 = cross(u[0], u[1]);
  g.d0 = dot(u[0], p1);
  if (std::fabs(g.d0) < 1e-15) return std::unexpected(IodError{IodError::DegenerateGeometry{}});

  // 2. D_mn = R_m . p_n.
  const Vec3<double>* p[3] = {&p1, &p2, &p3};
  for (std::size_t m = 0; m < 3; ++m)
    for (std::size_t k = 0; k < 3; ++k) g.d[m][k] = dot(g.big_r[m], *p[k]);
  g.tau1 = g.t1 - g.t2;
  g.tau3 = g.t3 - g.t2;
  const double tau = g.tau3 - g.tau1;
  g.a1 = g.tau3 / tau;
  g.a3 = -g.tau1 / tau;

  // 3. The coefficients of rho2 = A + B / r^3.
  g.big_a = (g.d[1][1] - g.a1 * g.d[0][1] - g.a3 * g.d[2][1]) / g.d0;
  // NOTE: the textbook B = mu (D12 (tau3^2 - tau^2) tau3 / tau + D32 (tau^2 -
  // tau1^2) tau1 / tau) / (6 D0) (Curtis, eq. 5.112), not mu (tau1 tau3 -
  // tau^2) / (-6 D0): that form has no D_mn, its B / r^3 is a pure number added
  // to a range, and its huge values leave the first estimate at A. The slow
  // refinement of near-Earth triplets then ends 10 to 100 times farther from
  // the truth after 50 iterations (docs/orbit_determination.md).
  g.big_b = mu *
            (g.d[0][1] * (g.tau3 * g.tau3 - tau * tau) * g.tau3 / tau +
             g.d[2][1] * (tau * tau - g.tau1 * g.tau1) * g.tau1 / tau) /
            (6.0 * g.d0);
  g.e = dot(g.big_r[1], u[1]);
  g.q2 = dot(g.big_r[1], g.big_r[1]);
  return g;
}

// 6.-9. From three starting ranges: the f-and-g refinement and the velocity at
// the middle epoch.
std::expected<GaussSolution, IodError> refine_gauss(const GaussTriplet& g, double rho1, double rho2, double rho3,
                                                    const GaussConfig& config, double mu) {
  const double t1 = g.t1, t2 = g.t2, t3 = g.t3, tau1 = g.tau1, tau3 = g.tau3, d0 = g.d0;
  const auto& d = g.d;
  const auto& u = g.u;
  const auto positions = [&](double x1, double x2, double x3) {
    return std::array<Vec3<double>, 3>{iod_detail::add_scaled(g.big_r[0], x1, u[0]),
                                       iod_detail::add_scaled(g.big_r[1], x2, u[1]),
                                       iod_detail::add_scaled(g.big_r[2], x3, u[2])};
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

// The first estimate's fixed-point iteration on the middle heliocentric
// distance: the middle range and the last distance used.
std::pair<double, double> fixed_point_range(const GaussTriplet& g) {
  const auto middle_range = [&](double r) {
    const double q = g.big_b / (r * r * r);
    return g.big_a > 0.0 && std::fabs(q) > g.big_a ? g.big_a : g.big_a + q;
  };
  double r = std::fmax(norm(g.big_r[1]), 1.0);
  double rho2 = 0.0;
  for (std::uint64_t step = 0; step < FIXED_POINT_STEPS; ++step) {
    rho2 = middle_range(r);
    const double s = rho2 * rho2 + 2.0 * rho2 * g.e + g.q2;
    if (s <= 0.0) break;
    const double next = std::sqrt(s);
    if (std::fabs(next - r) < 1e-14) break;
    r = next;
  }
  return {rho2, r};
}

// p(r) = r^8 + a r^6 + b r^3 + c, the range equation rho2 = A + B / r^3 and
// r^2 = rho2^2 + 2 rho2 E + |R2|^2 with rho2 eliminated.
struct RangePolynomial {
  double a, b, c;
  double operator()(double r) const {
    const double r3 = r * r * r;
    return r3 * r3 * r * r + a * r3 * r3 + b * r3 + c;
  }
  // p'(r) / r^2.
  double reduced_slope(double r) const {
    const double r2 = r * r;
    return 8.0 * r2 * r2 * r + 6.0 * a * r2 * r + 3.0 * b;
  }
};

// The root of the monotone f in [lo, hi] (f(lo), f(hi) of opposite signs) by
// bisection down to adjacent doubles.
template <class F>
double gauss_bisect_root(const F& f, double lo, double hi) {
  const bool rising = f(hi) > 0.0;
  for (int step = 0; step < 2200; ++step) {
    const double mid = 0.5 * (lo + hi);
    if (!(mid > lo && mid < hi)) break;
    if ((f(mid) > 0.0) == rising)
      hi = mid;
    else
      lo = mid;
  }
  return 0.5 * (lo + hi);
}

// At most three positive roots, ascending.
struct PositiveRoots {
  std::array<double, 3> r{};
  std::size_t n = 0;
};

// The positive real roots of the range polynomial. p'(r) = r^2 q(r) with
// q(r) = 8 r^5 + 6 a r^3 + 3 b, and q'(r) = r^2 (40 r^2 + 18 a) changes sign
// at most once on r > 0; so q has at most two positive roots, found on its
// monotone pieces, and p is monotone between them: each sign change of p
// over those pieces brackets exactly one root. All roots lie below Cauchy's
// bound 1 + max(|a|, |b|, |c|).
PositiveRoots gauss_positive_roots(const RangePolynomial& p) {
  PositiveRoots out;
  const double top = 1.0 + std::fmax(std::fabs(p.a), std::fmax(std::fabs(p.b), std::fabs(p.c)));
  if (!std::isfinite(top)) return out;
  const auto q = [&](double r) { return p.reduced_slope(r); };
  // The turn of q, where it has one, splits [0, top] in two.
  const double turn = p.a < 0.0 ? std::sqrt(-0.45 * p.a) : top;
  const std::array<double, 3> pieces{0.0, std::fmin(turn, top), top};
  const std::size_t n_pieces = turn < top ? 3 : 2;
  std::array<double, 4> knots{0.0};
  std::size_t n_knots = 1;
  for (std::size_t k = 0; k + 1 < n_pieces; ++k)
    if ((q(pieces[k]) > 0.0) != (q(pieces[k + 1]) > 0.0))
      knots[n_knots++] = gauss_bisect_root(q, pieces[k], pieces[k + 1]);
  knots[n_knots++] = top;
  for (std::size_t k = 0; k + 1 < n_knots; ++k) {
    const double lo = knots[k], hi = knots[k + 1];
    if (lo < hi && (p(lo) > 0.0) != (p(hi) > 0.0)) out.r[out.n++] = gauss_bisect_root(p, lo, hi);
  }
  return out;
}

}  // namespace

std::expected<GaussSolution, IodError> gauss_iod(const std::array<double, 3>& ra, const std::array<double, 3>& dec,
                                                 const std::array<double, 3>& epochs,
                                                 const std::array<Vec3<double>, 3>& observer_positions,
                                                 const GaussConfig& config, double gm) {
  const auto g = gauss_triplet(ra, dec, epochs, observer_positions, gm);
  if (!g) return std::unexpected(g.error());
  // 4.-5. First estimate by fixed-point iteration, the outer ranges with the
  // plain a1, a3.
  const double rho2 = fixed_point_range(*g).first;
  const double rho1 = (g->d[1][0] - g->a1 * g->d[0][0] - g->a3 * g->d[2][0]) / (g->a1 * g->d0);
  const double rho3 = (g->d[1][2] - g->a1 * g->d[0][2] - g->a3 * g->d[2][2]) / (g->a3 * g->d0);
  if (not_positive(rho3) || not_positive(rho2) || not_positive(rho1))
    return std::unexpected(IodError{IodError::NegativeSlantRange{}});
  return refine_gauss(*g, rho1, rho2, rho3, config, gm);
}

std::vector<GaussSolution> gauss_iod_other_roots(const std::array<double, 3>& ra, const std::array<double, 3>& dec,
                                                 const std::array<double, 3>& epochs,
                                                 const std::array<Vec3<double>, 3>& observer_positions,
                                                 const GaussConfig& config, double gm) {
  const auto g = gauss_triplet(ra, dec, epochs, observer_positions, gm);
  if (!g) return {};
  const RangePolynomial p{-(g->big_a * g->big_a + 2.0 * g->big_a * g->e + g->q2),
                          -2.0 * g->big_b * (g->big_a + g->e), -g->big_b * g->big_b};
  const double first = fixed_point_range(*g).second;
  const double tau = g->tau3 - g->tau1;
  std::vector<GaussSolution> out;
  const PositiveRoots roots = gauss_positive_roots(p);
  for (std::size_t k = 0; k < roots.n; ++k) {
    const double r = roots.r[k];
    // The root that the first estimate settles on is gauss_iod's own.
    if (std::fabs(r - first) <= GAUSS_SAME_ROOT * r) continue;
    const double r3 = r * r * r;
    // The outer weights to the same order as B / r^3 (Curtis, eqs. 5.113 and
    // 5.114), so that all three ranges start on this root.
    const double c1 = g->a1 * (1.0 + gm * (tau * tau - g->tau3 * g->tau3) / (6.0 * r3));
    const double c3 = g->a3 * (1.0 + gm * (tau * tau - g->tau1 * g->tau1) / (6.0 * r3));
    const double rho1 = (g->d[1][0] - c1 * g->d[0][0] - c3 * g->d[2][0]) / (c1 * g->d0);
    const double rho2 = g->big_a + g->big_b / r3;
    const double rho3 = (g->d[1][2] - c1 * g->d[0][2] - c3 * g->d[2][2]) / (c3 * g->d0);
    if (not_positive(rho1) || not_positive(rho2) || not_positive(rho3)) continue;
    if (auto s = refine_gauss(*g, rho1, rho2, rho3, config, gm)) out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace vornalis
