// The target plane's disc integrals against references taken here in long
// double, on random spreads of fixed seeds; prints the figures of
// docs/measurements.md ("The disc integrals' accuracy"):
//   1. the node's disc integral (conditional_disc_probability) on random
//      ellipses against an adaptive Gauss-Kronrod integral at 1e-12;
//   2. the second-order probability (quadratic_disc_probability) of random
//      lines bending along themselves against the same rule over the line;
//   3. the inline erf series against the long-double erf;
//   4. the edge's centroid (disc_edge_centroid) against the trapezoid rule
//      on 131,072 nodes of the turn.
// The references share no code with the rules they check but the Kronrod
// nodes: the chord's probability is the C library's erf and erfc, in long
// double. The disc's radius is 1 throughout.
//
//   disc_accuracy_probe [ellipses lines erf_points centroids]
// (defaults 390000 400 44000 2330; 0 skips a sweep); some five minutes in
// all. With DISC_PROBE_WORST set, the bending lines and the centroids print
// each new worst case, whole, as it is found.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include "events/impacts/normal_quadrature.hpp"
#include "vornalis/events/impacts/component.hpp"
#include "vornalis/events/impacts/target_plane.hpp"

namespace {

using LD = long double;
constexpr LD kPi = 3.141592653589793238462643383279502884L;

// splitmix64: the same draws on every platform.
struct Draws {
  std::uint64_t state;
  double uniform() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return double(z >> 11) / 9007199254740992.0;
  }
  // log-uniform in [lo, hi]
  double between(double lo, double hi) { return lo * std::pow(hi / lo, uniform()); }
};

// P(|X| <= c) for X ~ N(m, s): erf's sum where the band holds the mean, the
// difference of erfc's tails where it does not (neither cancels).
LD chord_probability(LD m, LD s, LD c) {
  if (!(c > 0.0L)) return 0.0L;
  m = std::fabs(m);
  const LD k = 1.0L / (s * std::sqrt(2.0L));
  if (m < c) return 0.5L * (std::erf((c - m) * k) + std::erf((c + m) * k));
  return 0.5L * (std::erfc((m - c) * k) - std::erfc((m + c) * k));
}

// Gauss-Kronrod 7-15 on [lo, hi]: the Kronrod value, the difference from
// the Gauss one as its error.
template <class F>
LD kronrod(const F& f, LD lo, LD hi, LD& error) {
  using namespace vornalis::impacts_detail;
  const LD c = 0.5L * (lo + hi), h = 0.5L * (hi - lo);
  const LD fc = f(c);
  LD k = fc * LD(kDiscKronrodWeights[7]), g = fc * LD(kDiscGaussWeights[3]);
  for (std::size_t i = 0; i < 7; ++i) {
    const LD x = h * LD(kDiscKronrodNodes[i]);
    const LD sum = f(c - x) + f(c + x);
    k += LD(kDiscKronrodWeights[i]) * sum;
    if (i % 2 == 1) g += LD(kDiscGaussWeights[i / 2]) * sum;
  }
  error = std::fabs((k - g) * h);
  return k * h;
}

// Each panel bisected until its error estimate is below `density` times its
// width (the whole integral's tolerance spread evenly over its spans); a
// panel 2^-60 of its span, or any once an integral has taken a million
// panels, is kept as it is and counted.
int g_unresolved = 0;
long g_panels = 0;

template <class F>
LD adaptive_panel(const F& f, LD lo, LD hi, LD density, int depth) {
  LD error = 0.0L;
  const LD value = kronrod(f, lo, hi, error);
  if (error <= density * (hi - lo)) return value;
  if (depth == 0 || ++g_panels > 1000000) {
    ++g_unresolved;
    return value;
  }
  const LD mid = 0.5L * (lo + hi);
  return adaptive_panel(f, lo, mid, density, depth - 1) + adaptive_panel(f, mid, hi, density, depth - 1);
}

// The integral of f over the breakpoints `at` (ascending), each span first
// cut into `cuts` panels, to `tolerance` of its value: taken once at the
// tolerance of a first sum of the panels, again where the result moves that
// by more than half.
template <class F>
LD adaptive(const F& f, const std::vector<LD>& at, int cuts, LD tolerance) {
  LD width = 0.0L, first = 0.0L;
  for (std::size_t i = 0; i + 1 < at.size(); ++i) {
    width += at[i + 1] - at[i];
    for (int j = 0; j < cuts; ++j) {
      LD error = 0.0L;
      const LD lo = at[i] + (at[i + 1] - at[i]) * j / cuts, hi = at[i] + (at[i + 1] - at[i]) * (j + 1) / cuts;
      first += kronrod(f, lo, hi, error);
    }
  }
  if (!(width > 0.0L)) return 0.0L;
  const auto run = [&](LD scale) {
    g_panels = 0;
    LD sum = 0.0L;
    for (std::size_t i = 0; i + 1 < at.size(); ++i)
      for (int j = 0; j < cuts; ++j) {
        const LD lo = at[i] + (at[i + 1] - at[i]) * j / cuts, hi = at[i] + (at[i + 1] - at[i]) * (j + 1) / cuts;
        sum += adaptive_panel(f, lo, hi, tolerance * scale / width, 60);
      }
    return sum;
  };
  LD value = run(std::fabs(first));
  if (std::fabs(value) < 0.5L * std::fabs(first)) value = run(std::fabs(value));
  return value;
}

// The disc probability of N(mean, covariance) in long double: across the
// ellipse's minor axis, y = sin(theta) over the twelve-sigma band of y (the
// rest carries below 4e-33), breaks at the mean and three sigmas either side;
// along the major axis the chord's probability.
LD reference_disc(const std::array<double, 2>& mean, const std::array<double, 3>& cov, LD tolerance) {
  const LD m = 0.5L * (LD(cov[0]) + cov[2]);
  const LD r = std::hypot(0.5L * (LD(cov[0]) - cov[2]), LD(cov[1]));
  const LD angle = 0.5L * std::atan2(2.0L * cov[1], LD(cov[0]) - cov[2]);
  const LD ca = std::cos(angle), sa = std::sin(angle);
  const LD x = mean[0] * ca + mean[1] * sa, y = -mean[0] * sa + mean[1] * ca;
  const LD sx = std::sqrt(m + r), sy = std::sqrt(std::max(m - r, 0.0L));
  const LD lo = std::max(-1.0L, y - 12.0L * sy), hi = std::min(1.0L, y + 12.0L * sy);
  if (!(lo < hi)) return 0.0L;
  std::vector<LD> at = {std::asin(lo)};
  for (const LD k : {-3.0L, 0.0L, 3.0L})
    if (y + k * sy > lo && y + k * sy < hi) at.push_back(std::asin(y + k * sy));
  at.push_back(std::asin(hi));
  const LD norm = 1.0L / (sy * std::sqrt(2.0L * kPi));
  const auto f = [&](LD theta) {
    const LD c = std::cos(theta), z = (std::sin(theta) - y) / sy;
    return c * norm * std::exp(-0.5L * z * z) * chord_probability(x, sx, c);
  };
  return adaptive(f, at, 4, tolerance);
}

std::array<double, 3> ellipse(double sx, double sy, double angle) {
  const double c = std::cos(angle), s = std::sin(angle);
  return {sx * sx * c * c + sy * sy * s * s, (sx * sx - sy * sy) * c * s, sx * sx * s * s + sy * sy * c * c};
}

// A random spread: the major sigma 0.02 to 10 R, its axes 1:1 to 1000:1
// (log-uniform), turned at random; the mean in a random direction, half
// the draws within eight major sigmas of the edge, half anywhere out to
// that band's outer side.
struct Spread {
  std::array<double, 2> mean;
  std::array<double, 3> covariance;
};

Spread random_spread(Draws& d) {
  const double sx = d.between(0.02, 10.0), sy = sx / d.between(1.0, 1000.0);
  const double turn = double(kPi) * d.uniform(), direction = 2.0 * double(kPi) * d.uniform();
  const double reach = 1.0 + 8.0 * sx;
  const double distance = d.uniform() < 0.5 ? std::max(0.0, 1.0 + 8.0 * sx * (2.0 * d.uniform() - 1.0))
                                            : reach * d.uniform();
  return {{distance * std::cos(direction), distance * std::sin(direction)}, ellipse(sx, sy, turn)};
}

void node_rule(long n) {
  Draws d{1};
  long kept = 0;
  double worst = 0.0;
  Spread at_worst{};
  double p_worst = 0.0;
  for (long i = 0; i < n; ++i) {
    const Spread s = random_spread(d);
    const LD want = reference_disc(s.mean, s.covariance, 1e-12L);
    if (!(want >= 1e-13L)) continue;
    ++kept;
    const double got = vornalis::conditional_disc_probability(s.mean, s.covariance, 1.0);
    const double error = double(std::fabs(got - want) / want);
    if (error > worst) worst = error, at_worst = s, p_worst = double(want);
  }
  std::printf("node's disc integral: %ld ellipses, %ld with p >= 1e-13: largest error %.2e of p (at p %.3e, mean "
              "(%.4g, %.4g), covariance (%.4g, %.4g, %.4g))\n",
              n, kept, worst, p_worst, at_worst.mean[0], at_worst.mean[1], at_worst.covariance[0],
              at_worst.covariance[1], at_worst.covariance[2]);
}

// A line along u, length L (1 to 100 R a sigma), W across it (0.01 to 0.1 R),
// bending by kappa (0.1 to 40 R per sigma^2) in a random direction v: the
// point L u t + W u' z + kappa v t^2 / 2 plus a centre placed so that the
// bent line passes within 1.5 R of the disc's centre some four sigmas of t
// either side of its middle. Given t the point lies on a segment across the
// line, so the disc holds it by the chord's probability along u'.
void bending_lines(long n) {
  Draws d{2};
  std::array<double, 36> p{};
  for (std::size_t i = 0; i < 6; ++i) p[i * 7] = 1.0;
  long kept = 0;
  double worst = 0.0, p_worst = 0.0, residual_worst = 0.0, worst_above = 0.0;
  for (long i = 0; i < n; ++i) {
    const double length = d.between(1.0, 100.0), width = d.between(0.01, 0.1), kappa = d.between(0.1, 40.0);
    const double a = 2.0 * double(kPi) * d.uniform(), b = 2.0 * double(kPi) * d.uniform();
    const std::array<double, 2> u = {std::cos(a), std::sin(a)}, across = {-u[1], u[0]};
    const std::array<double, 2> v = {std::cos(b), std::sin(b)};
    const double t0 = 8.0 * d.uniform() - 4.0;
    const std::array<double, 2> off = {3.0 * d.uniform() - 1.5, 3.0 * d.uniform() - 1.5};
    vornalis::QuadraticPoint q;
    for (std::size_t k = 0; k < 2; ++k) {
      q.b0[k] = off[k] - length * u[k] * t0 - 0.5 * kappa * v[k] * t0 * t0;
      q.jacobian[k][0] = length * u[k];
      q.jacobian[k][1] = width * across[k];
      q.hessians[k][0] = kappa * v[k];
    }
    const std::array<double, 3> linear = {
        length * length * u[0] * u[0] + width * width * across[0] * across[0],
        length * length * u[0] * u[1] + width * width * across[0] * across[1],
        length * length * u[1] * u[1] + width * width * across[1] * across[1]};
    const auto split = vornalis::target_plane_second_order(linear, q.hessians, p).split_form;
    vornalis::ConditioningLeft left;
    const double got = vornalis::quadratic_disc_probability(q, p, {0.0, 0.0, 0.0}, split, 1.0, &left);
    // along u and across it at t
    const LD c_along = LD(q.b0[0]) * u[0] + LD(q.b0[1]) * u[1], c_across = LD(q.b0[0]) * across[0] + LD(q.b0[1]) * across[1];
    const LD k_along = LD(kappa) * (LD(v[0]) * u[0] + LD(v[1]) * u[1]);
    const LD k_across = LD(kappa) * (LD(v[0]) * across[0] + LD(v[1]) * across[1]);
    const auto along = [&](LD t) { return c_along + length * t + 0.5L * k_along * t * t; };
    const LD norm = 1.0L / std::sqrt(2.0L * kPi);
    const auto f = [&](LD t) {
      const LD x = along(t);
      if (!(std::fabs(x) < 1.0L)) return 0.0L;
      const LD chord = std::sqrt((1.0L - x) * (1.0L + x));
      return norm * std::exp(-0.5L * t * t) * chord_probability(c_across + 0.5L * k_across * t * t, width, chord);
    };
    // Breaks where the line along u meets the disc's edge and at its turn.
    std::vector<LD> at = {-10.0L, 10.0L};
    for (const LD edge : {-1.0L, 1.0L}) {
      const LD qa = 0.5L * k_along, qb = length, qc = c_along - edge;
      if (std::fabs(qa) > 0.0L) {
        const LD disc = qb * qb - 4.0L * qa * qc;
        if (disc >= 0.0L) {
          const LD root = -0.5L * (qb + std::copysign(std::sqrt(disc), qb));
          at.push_back(root / qa);
          if (root != 0.0L) at.push_back(qc / root);
        }
      } else {
        at.push_back(-qc / qb);
      }
    }
    if (k_along != 0.0L) at.push_back(-length / k_along);
    std::erase_if(at, [](LD t) { return !(std::fabs(t) <= 10.0L); });
    std::sort(at.begin(), at.end());
    // Each span is taken in s, t = t_i + (t_i+1 - t_i)(3 s^2 - 2 s^3): the
    // chord's square-root end at a break becomes smooth in s.
    std::vector<LD> spans(at.size());
    for (std::size_t j = 0; j < at.size(); ++j) spans[j] = LD(j);
    const auto g = [&](LD s) {
      const std::size_t j = std::min(std::size_t(s), at.size() - 2);
      const LD r = s - LD(j), h = at[j + 1] - at[j];
      return f(at[j] + h * r * r * (3.0L - 2.0L * r)) * h * 6.0L * r * (1.0L - r);
    };
    const LD want = adaptive(g, spans, 64, 1e-12L);
    if (!(want > 1e-14L)) continue;
    ++kept;
    const double error = double(std::fabs(got - want) / want);
    if (error > worst) {
      worst = error, p_worst = double(want), residual_worst = left.residual;
      if (std::getenv("DISC_PROBE_WORST") != nullptr)
        std::printf("line %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g\n", length, width, kappa, a, b,
                    q.b0[0], q.b0[1], got, double(want));
    }
    if (want >= 1e-4L) worst_above = std::max(worst_above, error);
  }
  std::printf("second-order probability: %ld bending lines, %ld with p > 1e-14: largest error %.2e of p (at p %.3e, "
              "conditioning residual %.2e); %.2e of p where p >= 1e-4\n",
              n, kept, worst, p_worst, residual_worst, worst_above);
}

void erf_series(long n) {
  double worst = 0.0, x_worst = 0.0;
  for (long k = 1; k <= n; ++k) {
    const double x = vornalis::impacts_detail::kErfSeriesReach * double(k) / double(n);
    const LD want = std::erf(LD(x));
    const double error = double(std::fabs(vornalis::impacts_detail::erf_near_zero(x) - want) / want);
    if (error > worst) worst = error, x_worst = x;
  }
  std::printf("erf series: %ld points of (0, %.2f]: largest error %.2e of erf (at x %.6f)\n", n,
              vornalis::impacts_detail::kErfSeriesReach, worst, x_worst);
}

// The edge's centroid in long double by the trapezoid rule on 131,072 nodes
// of the turn, checked against the rule on every other node: spreads whose
// two rules differ by more than 1e-17 R, or whose edge the centroid does not
// reach, are drawn again.
void edge_centroids(long n) {
  constexpr std::size_t kNodes = 131072;
  std::vector<LD> cs(kNodes), sn(kNodes), w(kNodes);
  for (std::size_t k = 0; k < kNodes; ++k) {
    cs[k] = std::cos(2.0L * kPi * LD(k) / LD(kNodes));
    sn[k] = std::sin(2.0L * kPi * LD(k) / LD(kNodes));
  }
  Draws d{3};
  long drawn = 0, kept = 0;
  double worst = 0.0;
  while (kept < n) {
    ++drawn;
    const Spread s = random_spread(d);
    const std::optional<std::array<double, 2>> got = vornalis::disc_edge_centroid(s.mean, s.covariance, 1.0);
    if (!got) continue;
    const LD det = LD(s.covariance[0]) * s.covariance[2] - LD(s.covariance[1]) * s.covariance[1];
    const LD i00 = s.covariance[2] / det, i01 = -s.covariance[1] / det, i11 = s.covariance[0] / det;
    LD lowest = std::numeric_limits<LD>::infinity();
    for (std::size_t k = 0; k < kNodes; ++k) {
      const LD dx = cs[k] - s.mean[0], dy = sn[k] - s.mean[1];
      w[k] = dx * (i00 * dx + i01 * dy) + dy * (i01 * dx + i11 * dy);
      lowest = std::min(lowest, w[k]);
    }
    std::array<LD, 3> all{}, even{};
    for (std::size_t k = 0; k < kNodes; ++k) {
      const LD e = std::exp(-0.5L * (w[k] - lowest));
      std::array<LD, 3>& half = k % 2 == 0 ? even : all;
      half[0] += e, half[1] += e * cs[k], half[2] += e * sn[k];
    }
    for (std::size_t j = 0; j < 3; ++j) all[j] += even[j];
    const LD x = all[1] / all[0], y = all[2] / all[0];
    if (!(std::hypot(x - even[1] / even[0], y - even[2] / even[0]) <= 1e-17L)) continue;
    ++kept;
    const double error = double(std::hypot((*got)[0] - x, (*got)[1] - y));
    if (error > worst) {
      worst = error;
      if (std::getenv("DISC_PROBE_WORST") != nullptr)
        std::printf("spread %.17g %.17g %.17g %.17g %.17g got %.17g %.17g want %.17g %.17g\n", s.mean[0], s.mean[1],
                    s.covariance[0], s.covariance[1], s.covariance[2], (*got)[0], (*got)[1], double(x), double(y));
    }
  }
  std::printf("edge's centroid: %ld ellipses resolved of %ld drawn: largest error %.2e R\n", kept, drawn, worst);
}

}  // namespace

int main(int argc, char** argv) {
  const auto count = [&](int i, long fallback) { return argc > i ? std::atol(argv[i]) : fallback; };
  const auto step = [](auto sweep, long size) {
    if (size > 0) sweep(size);
    std::fflush(stdout);
  };
  step(node_rule, count(1, 390000));
  step(bending_lines, count(2, 400));
  step(erf_series, count(3, 44000));
  step(edge_centroids, count(4, 2330));
  if (g_unresolved > 0) std::printf("reference panels left at their finest: %d\n", g_unresolved);
  return 0;
}
