#include "vornalis/events/impacts/component.hpp"

#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tavik/jets.hpp"
#include "vornalis/events/impacts/linear.hpp"
#include "vornalis/events/impacts/target_plane.hpp"

namespace {

using namespace vornalis;
using J2 = tavik::Jet2<6>;
using CA2 = typed_events::CloseApproach<J2>;

// Position jets r(x) = r0 + A x + (x^T B_k x) / 2 of a polynomial map.
std::array<J2, 3> polynomial_position(std::mt19937_64& rng, const std::array<double, 3>& r0, double linear,
                                      double quadratic) {
  std::normal_distribution<double> n;
  std::array<J2, 3> r;
  for (std::size_t k = 0; k < 3; ++k) {
    r[k] = J2(r0[k]);
    for (std::size_t j = 0; j < 6; ++j) r[k].gradient_data()[j] = linear * n(rng);
    for (std::size_t j = 0; j < 21; ++j) r[k].hessian_data()[j] = quadratic * n(rng);
  }
  return r;
}

CA2 approach(const std::array<J2, 3>& position, std::optional<double> radius) {
  CA2 ca;
  ca.radius = radius;
  ca.body = "Earth";
  ca.body_origin = Origin::Earth;
  ca.gm = 8.9e-10;
  ca.t = 60000.0;
  for (std::size_t k = 0; k < 3; ++k) ca.relative_position[k] = position[k].value();
  ca.distance = std::hypot(ca.relative_position[0], ca.relative_position[1], ca.relative_position[2]);
  ca.relative_speed = 0.01;
  ca.nearer_state.position = position;
  return ca;
}

std::optional<ImpactRecord> record(const CA2& ca, const std::array<double, 36>& p) {
  return component_impact_probability<2, 6>(ca, std::span<const double, 36>(p), "orbit", std::nullopt);
}

std::array<double, 36> diagonal(double s2) {
  std::array<double, 36> p{};
  for (std::size_t i = 0; i < 6; ++i) p[i * 7] = s2;
  return p;
}

// H against the exact Hessian of |r(x)|, which the jet library's own sqrt
// gives for the same polynomial map.
TEST(ComponentImpact, HessianIsTheExactHessianOfTheDistance) {
  std::mt19937_64 rng(5);
  for (int trial = 0; trial < 20; ++trial) {
    const auto position = polynomial_position(rng, {3e-4, -1e-4, 2e-4}, 10.0, 1e3);
    const CA2 ca = approach(position, 4e-5);
    const J2 distance = tavik::sqrt(position[0] * position[0] + position[1] * position[1] + position[2] * position[2]);
    const auto rec = record(ca, diagonal(1e-12));
    ASSERT_TRUE(rec && rec->miss_distance_hessian);
    double largest = 0.0;
    for (std::size_t i = 0; i < 6; ++i)
      for (std::size_t j = 0; j < 6; ++j) largest = std::max(largest, std::fabs(distance.hessian(i, j)));
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_NEAR(rec->miss_distance_gradient[i], distance.gradient(i), 1e-14 * std::fabs(distance.gradient(i)) + 1e-15);
      for (std::size_t j = 0; j < 6; ++j)
        EXPECT_NEAR((*rec->miss_distance_hessian)[i * 6 + j], distance.hessian(i, j), 1e-13 * largest) << i << j;
    }
  }
}

TEST(ComponentImpact, EdgeCases) {
  std::mt19937_64 rng(9);
  const auto position = polynomial_position(rng, {3e-5, 1e-5, 0.0}, 1.0, 1e2);
  // No radius: no record.
  EXPECT_FALSE(record(approach(position, std::nullopt), diagonal(1e-12)));
  // d below 1e-30: a certain impact, with the second-order statistics of no
  // spread; no direction, so no Hessian, and no skewness without a spread.
  std::array<J2, 3> at_centre = position;
  for (J2& x : at_centre) x.coeff[0] = 0.0;
  const auto centre = record(approach(at_centre, 4e-5), diagonal(1e-12));
  ASSERT_TRUE(centre && centre->ip_second_order && centre->nonlinearity && centre->mean_second_order_au &&
              centre->sigma_second_order_au);
  EXPECT_EQ(centre->ip_linear, 1.0);
  EXPECT_EQ(*centre->ip_second_order, 1.0);
  EXPECT_EQ(*centre->nonlinearity, 0.0);
  EXPECT_EQ(*centre->mean_second_order_au, centre->miss_distance_au);
  EXPECT_EQ(*centre->sigma_second_order_au, 0.0);
  EXPECT_EQ(centre->sigma_distance_au, 0.0);
  EXPECT_EQ(centre->effective_radius_au, 4e-5);
  EXPECT_EQ(centre->miss_distance_gradient, (std::array<double, 6>{}));
  EXPECT_FALSE(centre->miss_distance_hessian || centre->skewness_second_order || centre->ip_mc);
  // P = 0: both probabilities are steps at the (mean) miss distance, nonlinearity 0.
  const CA2 inside = approach(position, 4e-5);
  const auto zero = record(inside, diagonal(0.0));
  ASSERT_TRUE(zero && zero->ip_second_order);
  EXPECT_EQ(zero->ip_linear, 1.0);
  EXPECT_EQ(*zero->ip_second_order, 1.0);
  EXPECT_EQ(*zero->nonlinearity, 0.0);
  EXPECT_EQ(record(approach(position, 2e-5), diagonal(0.0))->ip_second_order, 0.0);
  // The focused radius is for asymptotic impact parameters only.
  EXPECT_EQ(zero->effective_radius_au, 4e-5);
}

// H = 0: the second order reduces to the first.
TEST(ComponentImpact, ZeroHessianGivesTheLinearStatistics) {
  const std::array<double, 6> g{0.3, -0.2, 0.5, 10.0, 4.0, -3.0};
  const std::array<double, 36> p = diagonal(1e-11);
  double gpg = 0.0;
  for (const double x : g) gpg += x * x * 1e-11;
  const double sigma = std::sqrt(gpg);
  const auto s = second_order_miss_statistics(g, std::array<double, 36>{}, p, 3e-5);
  EXPECT_EQ(s.mean_second_order_au, 3e-5);
  EXPECT_DOUBLE_EQ(s.sigma_second_order_au, sigma);
  EXPECT_EQ(s.skewness_second_order, 0.0);
}

}  // namespace

namespace {

// The disc integral against closed forms: a round Gaussian about the centre
// holds 1 - exp(-R^2 / (2 sigma^2)) (the Rayleigh distribution), whatever the
// spread; a line (one axis of zero width) is the strip of its chord; an
// ellipse is invariant under a rotation of the plane. The quadrature is asked
// for 1e-9 of the integral.
TEST(TargetPlaneDisc, AgainstClosedForms) {
  const double r = 4.26e-5;
  for (const double ratio : {0.01, 0.3, 1.0, 3.0, 100.0}) {
    const double s = ratio * r;
    const double want = -std::expm1(-r * r / (2.0 * s * s));
    EXPECT_NEAR(disc_probability({0.0, 0.0}, {s * s, 0.0, s * s}, r), want, 1e-9 * want + 1e-15) << ratio;
  }
  for (const double y : {0.0, 0.5, 0.99})
    for (const double x : {0.0, 0.7, 2.0}) {
      const double s = 0.4 * r;
      const double chord = std::sqrt(r * r - y * y * r * r);
      // The line along the first axis, at height y R: the strip of its chord.
      const auto phi = [](double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); };
      const double strip = phi((chord - x * r) / s) - phi((-chord - x * r) / s);
      EXPECT_NEAR(disc_probability({x * r, y * r}, {s * s, 0.0, 0.0}, r), strip, 1e-14) << x << " " << y;
    }
  // Lines whose chord's two ends lie within two sigmas of their mean, where
  // the chord's probability is a sum of two error functions: to rounding of
  // the two terms, each below 1.
  for (const double y : {0.6, 0.9, 0.99, 0.9999})
    for (const double x : {0.0, 0.05, 0.3}) {
      const double s = 0.4 * r;
      const double chord = std::sqrt(r * r - y * y * r * r);
      const auto phi = [](double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); };
      const double strip = phi((chord - x * r) / s) - phi((-chord - x * r) / s);
      EXPECT_NEAR(disc_probability({x * r, y * r}, {s * s, 0.0, 0.0}, r), strip,
                  4.0 * std::numeric_limits<double>::epsilon())
          << x << " " << y;
    }
  // Rotations of an offset ellipse 10:1.
  const double a = 1.0 * r, b = 0.1 * r;
  const double first = disc_probability({1.1 * r, 0.0}, {a * a, 0.0, b * b}, r);
  for (const double angle : {0.3, 1.2, 2.5}) {
    const double c = std::cos(angle), s = std::sin(angle);
    const std::array<double, 3> cov = {c * c * a * a + s * s * b * b, c * s * (a * a - b * b), s * s * a * a + c * c * b * b};
    EXPECT_NEAR(disc_probability({1.1 * r * c, 1.1 * r * s}, cov, r), first, 1e-9) << angle;
  }
  EXPECT_EQ(disc_probability({0.0, 0.0}, {0.0, 0.0, 0.0}, r), 1.0);
  EXPECT_EQ(disc_probability({2.0 * r, 0.0}, {0.0, 0.0, 0.0}, r), 0.0);
  EXPECT_EQ(disc_probability({0.0, 0.0}, {1e-10, 0.0, 1e-10}, 0.0), 0.0);
  EXPECT_TRUE(std::isnan(disc_probability({NAN, 0.0}, {1e-10, 0.0, 1e-10}, r)));
}

// Off the centre, against integrals computed apart from the engine: a round
// Gaussian of sigma s offset by m holds the noncentral chi-square's
// distribution function with 2 degrees of freedom at R^2 / s^2 (noncentrality
// m^2 / s^2); an ellipse with axes s1, s2 whose mean lies at (m1, m2) in its
// axes holds the integral over the chord x of N(x; m1, s1) times the normal
// mass of the chord, to 30 digits. In units of R, from
//   scipy.stats.ncx2.cdf(1 / s**2, 2, m**2 / s**2)
//   mpmath.quad(lambda x: mpmath.npdf(x, m1, s1) * (mpmath.ncdf((mpmath.sqrt(1 - x * x) - m2) / s2)
//               - mpmath.ncdf((-mpmath.sqrt(1 - x * x) - m2) / s2)), [-1, -0.5, 0, 0.5, 1])
// and, for the tail (p down to 2e-9) and the 1000:1 ellipses, the same
// integrand at mp.dps = 30 on mpmath.linspace(-1, 1, 1201), which agrees with
// 401 pieces and with the integral over y of the chord in x to 1e-26.
// Each ellipse is turned by an angle of the plane, and the quadrature holds
// 1e-9 of the integral as it is asked to, in the tail as well, where moving
// the disc's edge by a hundredth of a sigma moves the probability by some 5 %.
struct DiscCase {
  double m1, m2, s1, s2, want;
};

// The case's point in the plane: its mean and covariance with the axes turned
// by `angle`, in units of the radius r.
std::pair<std::array<double, 2>, std::array<double, 3>> turned_disc_case(const DiscCase& k, double angle, double r) {
  const double c = std::cos(angle), s = std::sin(angle);
  const double a = k.s1 * r, b = k.s2 * r;
  return {{(c * k.m1 - s * k.m2) * r, (s * k.m1 + c * k.m2) * r},
          {c * c * a * a + s * s * b * b, c * s * (a * a - b * b), s * s * a * a + c * c * b * b}};
}

TEST(TargetPlaneDisc, OffTheCentreAgainstIndependentIntegrals) {
  const double r = 4.26e-5;
  const DiscCase cases[] = {
      {0.5, 0.0, 0.3, 0.3, 0.9268119324077425},      {1.0, 0.0, 1.0, 1.0, 0.2671201962031797},
      {2.0, 0.0, 3.0, 3.0, 0.04353745673822728},     {1.5, 0.0, 0.5, 0.5, 0.11327924559760769},
      {0.8, 0.9, 1.0, 0.1, 0.22021054892977655},     {1.1, 0.3, 3.0, 0.3, 0.21915472297815185},
      {0.2, 1.05, 0.5, 0.05, 0.046268978593209946},  {1.5, -0.6, 0.7, 0.35, 0.14040364942352689},
      // The tail, round and 10:1.
      {5.3, 0.0, 1.0, 1.0, 3.3737294513632508e-6},   {2.0, 0.0, 0.2, 0.2, 1.9936354810421115e-7},
      {0.0, 1.45, 1.0, 0.1, 4.7960111841945772e-7},
      // 1000:1: lines across the disc, past its top, beyond its limb along
      // the offset and across it.
      {0.3, 0.2, 3.0, 0.003, 0.25479501903555635},   {0.7, 0.9, 30.0, 0.03, 0.011428604522579069},
      {0.0, 1.015, 3.0, 0.003, 2.2686039832138627e-9}, {15.0, 0.0, 3.0, 0.003, 1.4824021354002457e-6},
      {1.014, 0.0, 0.003, 3.0, 1.2488121296071575e-8}, {4.0, 0.0, 0.6, 0.0006, 2.8665112582492349e-7},
  };
  for (const DiscCase& k : cases)
    for (const double angle : {0.0, 0.7, 2.9}) {
      const auto [mean, cov] = turned_disc_case(k, angle, r);
      // A turned covariance is rounded in doubles, which moves its minor
      // variance by a few epsilon times the major one (kappa, 1e6 at 1000:1);
      // in the tail p moves (z^2 + 1) / 2 times as much, z the disc's distance
      // in minor sigmas (at most 5 here). Unturned, the inputs are exact.
      const double kappa = std::pow(std::max(k.s1, k.s2) / std::min(k.s1, k.s2), 2);
      const double rounding = angle == 0.0 ? 0.0 : 64.0 * std::numeric_limits<double>::epsilon() * kappa;
      EXPECT_NEAR(disc_probability(mean, cov, r), k.want, (1e-9 + rounding) * k.want)
          << k.m1 << " " << k.m2 << " " << angle;
    }
}

// The disc integral at each node of the second-order quadrature, against the
// same independent integrals: wide spreads about and far from the disc (down
// to 1e-10, several minor sigmas out), lines of a twentieth of the disc
// across sliding over its edge, a spread five radii wide, thinner lines along
// the edge and small spreads in its tail, each turned by an angle of the
// plane. In units of R, the mean (m1, m2) on the axes of
// sigmas s1 and s2, from
//   f = lambda t: mpmath.npdf(mpmath.sin(t), m2, s2) * mpmath.cos(t) * (mpmath.ncdf((mpmath.cos(t) - m1) / s1)
//                 - mpmath.ncdf((-mpmath.cos(t) - m1) / s1))
//   mpmath.quad(f, mpmath.linspace(-mpmath.pi / 2, mpmath.pi / 2, 401))
// at mp.dps = 30 (401 pieces agree with 601 to 1e-28; 801 and 1201 for the
// last five rows). Each node is asked for 1e-7 of its value.
TEST(TargetPlaneDisc, AtEachNodeAgainstIndependentIntegrals) {
  const double r = 4.26e-5;
  const DiscCase cases[] = {
      {0.5, 0.3, 1.0, 1.0, 0.34507018497821465},     {3.0, 0.0, 1.6, 1.0, 0.053791896870063904},
      {0.0, 3.0, 1.7, 0.38, 1.0491609173071752e-8},  {0.0, 1.05, 0.8, 0.05, 0.031965883336476209},
      {0.0, 0.93, 0.8, 0.05, 0.32327050638492045},   {0.4, -0.66, 1.15, 0.27, 0.40218157581256019},
      {-0.15, -2.6, 1.5, 0.37, 1.3637285775403404e-6}, {10.0, 0.0, 3.0, 1.0, 0.00065881245740136431},
      {0.2, 0.2, 5.0, 2.0, 0.047977346667114556},    {1.2, 0.9, 0.6, 0.3, 0.11534338261024469},
      {0.0, 4.0, 2.0, 0.5, 1.339125867545067e-10},
      // Lines a sixtieth to a seventieth of the disc across along its edge,
      // their means 0.1 R inside it and at it: the chord along the edge
      // shortens steeply within their tails.
      {-0.167, 0.988, 0.112, 0.013, 0.41200249509801945}, {0.071, 0.906, 0.126, 0.0157, 0.99623058745105454},
      // Spreads a twentieth of the disc wide 4 to 7 of their sigmas outside
      // it, about and off its nearest point.
      {0.3, 1.12, 0.04, 0.03, 9.1227340592631838e-8},  {0.0, 1.2, 0.05, 0.03, 1.0437197177895484e-11},
      {0.6, 0.95, 0.045, 0.025, 3.676797550068991e-5},
  };
  for (const DiscCase& k : cases)
    for (const double angle : {0.0, 0.7, 2.9}) {
      const auto [mean, cov] = turned_disc_case(k, angle, r);
      EXPECT_NEAR(conditional_disc_probability(mean, cov, r), k.want, 1e-7 * k.want)
          << k.m1 << " " << k.m2 << " " << k.s1 << " " << k.s2 << " " << angle;
    }
}


// The centroid of the disc's edge under the point's density, against
//   q = lambda t: ((mpmath.cos(t) - m1) / s1)**2 + ((mpmath.sin(t) - m2) / s2)**2
//   f = lambda t, g: mpmath.exp(-(q(t) - q_min) / 2) * g(t)
//   (mpmath.quad(lambda t: f(t, mpmath.cos), pts), mpmath.quad(lambda t: f(t, mpmath.sin), pts)) / mpmath.quad(lambda t: f(t, lambda t: 1), pts)
// at mp.dps = 30 over [-pi, pi] split at 720 equal pieces and at 800 points
// about each minimum of q, spaced by its width (units of R, the case's axes
// as in the disc table). Rows: a round spread off the centre and one wider
// than the disc (the weight nearly even over the turn); a line across the
// disc (its centroid near the middle of the chord, weighted by the density
// at the two crossings) and one across its top; a line tangent to the limb,
// whose weight peaks as the fourth power of the angle, and the same a
// millionth of a radius thin; a line 1e-5 R thin across the middle, its two
// peaks a millionth of the turn wide; spreads in the tail along and across
// the offset. The rules converge to 1e-10 of the edge's weight, so 1e-9 R
// holds them; a turned covariance rounds its minor variance by a few epsilon
// times the major one (kappa), which moves a thin line's centroid as much,
// relative, and the thinnest rows are taken unturned.
TEST(TargetPlaneDisc, EdgeCentroidAgainstIndependentIntegrals) {
  const double r = 4.26e-5;
  struct EdgeCase {
    DiscCase disc;
    double ex, ey;
  };
  const EdgeCase cases[] = {
      {{0.5, 0.3, 1.0, 1.0, 0.0}, 0.23994385065290593, 0.14396631039174355},
      {{0.2, 0.1, 5.0, 2.0, 0.0}, 0.0041046174225755898, 0.012170978753485904},
      {{1.2, -0.9, 0.6, 0.3, 0.0}, 0.54989290163242633, -0.74837382311891843},
      {{0.3, 0.2, 3.0, 0.003, 0.0}, 0.031988299645182479, 0.20000207307948621},
      {{0.7, 0.9, 30.0, 0.03, 0.0}, 0.00013959047038917667, 0.90529164228504983},
      {{0.0, 1.0, 30.0, 0.03, 0.0}, 0.0, 0.98559849441438285},
      {{0.0, 1.0, 30.0, 1e-6, 0.0}, 0.0, 0.99999952201113493},
      {{0.0, 0.5, 100.0, 1e-5, 0.0}, 0.0, 0.50000000006667167},
      {{5.3, 0.0, 1.0, 1.0, 0.0}, 0.89990453705775616, 0.0},
      {{1.014, 0.0, 0.003, 3.0, 0.0}, 0.99969747252817193, 0.0},
  };
  for (const EdgeCase& k : cases) {
    const double kappa = std::pow(std::max(k.disc.s1, k.disc.s2) / std::min(k.disc.s1, k.disc.s2), 2);
    for (const double angle : {0.0, 0.7, 2.9}) {
      if (angle != 0.0 && kappa > 1e7) continue;
      const auto [mean, cov] = turned_disc_case(k.disc, angle, r);
      const double rounding = angle == 0.0 ? 0.0 : 64.0 * std::numeric_limits<double>::epsilon() * kappa;
      const auto e = disc_edge_centroid(mean, cov, r);
      ASSERT_TRUE(e) << k.disc.m1 << " " << k.disc.m2;
      const double c = std::cos(angle), s = std::sin(angle);
      EXPECT_NEAR((*e)[0], (c * k.ex - s * k.ey) * r, (1e-9 + rounding) * r) << k.disc.m1 << " " << k.disc.m2 << " " << angle;
      EXPECT_NEAR((*e)[1], (s * k.ex + c * k.ey) * r, (1e-9 + rounding) * r) << k.disc.m1 << " " << k.disc.m2 << " " << angle;
    }
  }
  // A round spread about the centre weighs the edge evenly; no density
  // reaches the edge in doubles from 40 sigmas, nor from a spread a hundredth
  // of the disc wide about its centre; a NaN gives none.
  const auto even = disc_edge_centroid({0.0, 0.0}, {r * r, 0.0, r * r}, r);
  ASSERT_TRUE(even);
  EXPECT_LE(std::hypot((*even)[0], (*even)[1]), 1e-15 * r);
  EXPECT_FALSE(disc_edge_centroid({0.0, 40.0 * r}, {r * r, 0.0, r * r}, r));
  EXPECT_FALSE(disc_edge_centroid({0.0, 0.0}, {1e-4 * r * r, 0.0, 1e-4 * r * r}, r));
  EXPECT_FALSE(disc_edge_centroid({std::nan(""), 0.0}, {r * r, 0.0, r * r}, r));
}
}  // namespace

namespace {

// A quadratic target-plane point in whitened units: delta = s z with
// z ~ N(0, I), b(z) = R (c + A z + (z^T G_k z / 2)_k) in units of the disc's
// radius R, so that J = R A / s and H_k = R G_k / s^2.
struct WhitenedPoint {
  std::array<double, 2> c{};
  std::array<std::array<double, 6>, 2> a{};
  std::array<std::array<double, 36>, 2> g{};
};

constexpr double kDisc = 4.26e-5;  // AU
constexpr double kSpread = 1e-6;   // AU (and AU/day): the state's sigma in every variable

QuadraticPoint physical(const WhitenedPoint& w) {
  QuadraticPoint q;
  for (std::size_t k = 0; k < 2; ++k) {
    q.b0[k] = kDisc * w.c[k];
    for (std::size_t j = 0; j < 6; ++j) q.jacobian[k][j] = kDisc * w.a[k][j] / kSpread;
    for (std::size_t i = 0; i < 36; ++i) q.hessians[k][i] = kDisc * w.g[k][i] / (kSpread * kSpread);
  }
  return q;
}

struct McEstimate {
  double p = 0.0, se = 0.0;
};

// The share of draws z ~ N(0, I) whose quadratic point lies in the unit disc,
// by importance sampling: z is drawn about `centre` and weighted by
// exp(-centre . z + |centre|^2 / 2), so that a tail near 1e-6 is measured to a
// few percent by a million draws.
McEstimate quadratic_point_monte_carlo(const WhitenedPoint& w, const std::array<double, 6>& centre, std::size_t n,
                                       std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  double c2 = 0.0;
  for (const double x : centre) c2 += x * x;
  double sum = 0.0, sum2 = 0.0;
  for (std::size_t draw = 0; draw < n; ++draw) {
    std::array<double, 6> z{};
    double cz = 0.0;
    for (std::size_t i = 0; i < 6; ++i) {
      z[i] = centre[i] + normal(rng);
      cz += centre[i] * z[i];
    }
    std::array<double, 2> b = w.c;
    for (std::size_t k = 0; k < 2; ++k)
      for (std::size_t i = 0; i < 6; ++i) {
        b[k] += w.a[k][i] * z[i];
        for (std::size_t j = 0; j < 6; ++j) b[k] += 0.5 * w.g[k][i * 6 + j] * z[i] * z[j];
      }
    if (b[0] * b[0] + b[1] * b[1] < 1.0) {
      const double weight = std::exp(-cz + 0.5 * c2);
      sum += weight;
      sum2 += weight * weight;
    }
  }
  const double p = sum / double(n);
  return {p, std::sqrt(std::max(sum2 / double(n) - p * p, 0.0) / double(n))};
}

std::array<double, 36> isotropic_state() { return diagonal(kSpread * kSpread); }

// The record's probability of the point under the isotropic state, with the
// record's own split form.
double second_order_probability(const QuadraticPoint& q, const std::array<double, 3>& extra = {}) {
  const std::array<double, 36> p = isotropic_state();
  std::array<double, 3> linear{};
  for (std::size_t i = 0; i < 6; ++i) {
    linear[0] += q.jacobian[0][i] * q.jacobian[0][i] * p[i * 7];
    linear[1] += q.jacobian[0][i] * q.jacobian[1][i] * p[i * 7];
    linear[2] += q.jacobian[1][i] * q.jacobian[1][i] * p[i * 7];
  }
  return quadratic_disc_probability(q, p, extra, target_plane_second_order(linear, q.hessians, p).split_form, kDisc);
}

void set_symmetric(std::array<double, 36>& g, std::size_t i, std::size_t j, double value) {
  g[i * 6 + j] = g[j * 6 + i] = value;
}

// The record's second order is the measure of the initial deviations whose
// quadratic point falls in the disc, against a Monte Carlo of the quadratic
// map itself. z0 runs along a thin line of variations (sigma 3 to 100 R,
// 0.02 to 0.05 R across), z1 across it; the lines bend across themselves by
// up to 40 R per sigma^2, so that a Gaussian with the point's moments spreads
// the whole line's bend over the disc (within the disc the bend is a few
// hundredths of R). Curvature along one direction is what conditioning on it
// takes exactly: these hold to 4 standard errors of the draws.
TEST(QuadraticDisc, AgainstAMonteCarloOfTheQuadraticMap) {
  struct Case {
    const char* name;
    WhitenedPoint w;
    std::array<double, 6> centre;  // where the draws are made, in sigmas
  };
  std::vector<Case> cases;
  {  // a long line through the disc bending across itself
    WhitenedPoint w;
    w.c = {0.0, 0.5};
    w.a[0][0] = 30.0;
    w.a[1][1] = 0.05;
    set_symmetric(w.g[1], 0, 0, 20.0);
    cases.push_back({"long line through the disc", w, {}});
  }
  {  // a line beside the disc that its bend brings in, with a cross term
    WhitenedPoint w;
    w.c = {1.0, 1.1};
    w.a[0][0] = 3.0;
    w.a[1][1] = 0.03;
    set_symmetric(w.g[1], 0, 0, -3.0);
    set_symmetric(w.g[1], 0, 2, 0.02);
    set_symmetric(w.g[0], 0, 0, 0.4);
    cases.push_back({"bend brings the line in", w, {-0.4, 0, 0, 0, 0, 0}});
  }
  {  // the tail: the line lies 2 R out, 100 sigma of its width; 4 sigma
     // along it, its bend crosses the disc (p near 3e-6)
    WhitenedPoint w;
    w.c = {-400.0, 2.0};
    w.a[0][0] = 100.0;
    w.a[1][1] = 0.02;
    set_symmetric(w.g[1], 0, 0, -0.25);
    cases.push_back({"tail", w, {4.0, 0, 0, 0, 0, 0}});
  }
  {  // curvature in a direction that moves the point little (z2)
    WhitenedPoint w;
    w.c = {0.0, 1.05};
    w.a[0][0] = 0.8;
    w.a[1][1] = 0.05;
    w.a[1][2] = 0.01;
    set_symmetric(w.g[1], 2, 2, -0.4);
    cases.push_back({"curvature off the line", w, {}});
  }
  for (const Case& k : cases) {
    const McEstimate mc = quadratic_point_monte_carlo(k.w, k.centre, 1'000'000, 17);
    const double got = second_order_probability(physical(k.w));
    EXPECT_NEAR(got, mc.p, 4.0 * mc.se) << k.name << ": Monte Carlo " << mc.p << " +- " << mc.se;
    EXPECT_LT(mc.se, 0.03 * mc.p) << k.name;
  }
}

// Maps that bend two ways: conditioning takes the bend along one direction
// exactly and the rest by its moments, so the second order errs by what it
// leaves, which the record reports (its conditioning residual, in linear
// standard deviations). Rows: a 3 R line bent across by its length and along
// by its width; a round spread of the disc's size bent in x and y; a thin line
// bent across by its length and by a direction that moves it nowhere; a mixed
// bend. The control row bends one way (residual 0.01). Against a Monte Carlo
// of the same quadratic map (10^6 draws), the error stays within 4 standard
// errors plus kTwoBendShare times the residual, and that share at most, of
// the reference: measured -7.9 % at residual 0.75, -15.2 % at 8.7, +0.7 % at
// 0.86 and 0.2 % at 0.01 and 0.15, up to 0.11 of the residual and 0.152 of
// the reference. Every row whose error passes 5 % has a residual above 0.5:
// the record tells where its second order errs.
TEST(QuadraticDisc, TwoBendMapsAgainstAMonteCarloWithTheResidual) {
  constexpr double kTwoBendShare = 0.15;
  struct Case {
    const char* name;
    WhitenedPoint w;
  };
  std::vector<Case> cases;
  {
    WhitenedPoint w;
    w.c = {0.0, 0.6};
    w.a[0][0] = 3.0;
    w.a[1][1] = 0.03;
    set_symmetric(w.g[1], 0, 0, 1.0);
    cases.push_back({"one bend (control)", w});
  }
  {
    WhitenedPoint w;
    w.c = {0.0, 0.6};
    w.a[0][0] = 3.0;
    w.a[1][1] = 0.03;
    set_symmetric(w.g[1], 0, 0, 1.0);
    set_symmetric(w.g[0], 1, 1, 0.5);
    cases.push_back({"3 R line bent across and along", w});
  }
  {
    WhitenedPoint w;
    w.c = {0.4, 0.4};
    w.a[0][0] = 0.5;
    w.a[1][1] = 0.5;
    set_symmetric(w.g[0], 0, 0, 0.6);
    set_symmetric(w.g[1], 1, 1, 0.6);
    cases.push_back({"round spread bent in x and y", w});
  }
  {
    WhitenedPoint w;
    w.c = {0.0, 0.8};
    w.a[0][0] = 3.0;
    w.a[1][1] = 0.03;
    set_symmetric(w.g[1], 0, 0, 1.0);
    set_symmetric(w.g[1], 2, 2, 0.3);
    cases.push_back({"thin line bent twice across", w});
  }
  {
    WhitenedPoint w;
    w.c = {0.3, 0.2};
    w.a[0][0] = 0.8;
    w.a[1][1] = 0.4;
    set_symmetric(w.g[0], 0, 1, 0.4);
    set_symmetric(w.g[1], 0, 0, 0.5);
    set_symmetric(w.g[1], 1, 1, -0.4);
    cases.push_back({"mixed bend", w});
  }
  const std::array<double, 36> p = isotropic_state();
  for (const Case& k : cases) {
    const QuadraticPoint q = physical(k.w);
    std::array<double, 3> linear{};
    for (std::size_t i = 0; i < 6; ++i) {
      linear[0] += q.jacobian[0][i] * q.jacobian[0][i] * p[i * 7];
      linear[1] += q.jacobian[0][i] * q.jacobian[1][i] * p[i * 7];
      linear[2] += q.jacobian[1][i] * q.jacobian[1][i] * p[i * 7];
    }
    ConditioningLeft left;
    const double got = quadratic_disc_probability(q, p, {}, target_plane_second_order(linear, q.hessians, p).split_form,
                                                  kDisc, &left);
    const McEstimate mc = quadratic_point_monte_carlo(k.w, {}, 1'000'000, 29);
    std::printf("%-32s second order %.5f, Monte Carlo %.5f +- %.5f (%+.1f %%), residual %.3f\n", k.name, got, mc.p,
                mc.se, 100.0 * (got / mc.p - 1.0), left.residual);
    EXPECT_NEAR(got, mc.p, 4.0 * mc.se + kTwoBendShare * std::min(left.residual, 1.0) * mc.p)
        << k.name << ": residual " << left.residual;
    if (std::fabs(got - mc.p) > 0.05 * mc.p + 4.0 * mc.se) {
      EXPECT_GT(left.residual, 0.5) << k.name;
    }
  }
}

// A line 30 of its widths long whose far side bends across it by 20, in
// whitened variables.
WhitenedPoint bending_line() {
  WhitenedPoint w;
  w.c = {0.2, 0.6};
  w.a[0][0] = 30.0;
  w.a[1][1] = 0.05;
  set_symmetric(w.g[1], 0, 0, 20.0);
  return w;
}

// A close approach whose target-plane point carries the jets of `w`'s
// quadratic map.
CA2 approach_through(const WhitenedPoint& w) {
  const QuadraticPoint q = physical(w);
  typed_events::TargetPlanePoint<J2> point;
  for (std::size_t k = 0; k < 2; ++k) {
    point.b[k] = J2(q.b0[k]);
    for (std::size_t j = 0; j < 6; ++j) point.b[k].gradient_data()[j] = q.jacobian[k][j];
    for (std::size_t i = 0; i < 6; ++i)
      for (std::size_t j = 0; j <= i; ++j) point.b[k].hessian_data()[i * (i + 1) / 2 + j] = q.hessians[k][i * 6 + j];
  }
  std::mt19937_64 rng(3);
  CA2 ca = approach(polynomial_position(rng, {q.b0[0], q.b0[1], 0.0}, 1.0, 0.0), kDisc);
  ca.target_plane = point;
  return ca;
}

// The same through the record (the point's jets in the close approach): the
// second order of a bending line against the Monte Carlo.
TEST(QuadraticDisc, RecordOfABendingLine) {
  const WhitenedPoint w = bending_line();
  const CA2 ca = approach_through(w);
  const auto rec = record(ca, isotropic_state());
  ASSERT_TRUE(rec && rec->ip_second_order);
  const McEstimate mc = quadratic_point_monte_carlo(w, {}, 1'000'000, 23);
  EXPECT_NEAR(*rec->ip_second_order, mc.p, 4.0 * mc.se) << mc.p << " +- " << mc.se << ", linear " << rec->ip_linear;
  // It bends along its length alone: the conditioning leaves next to nothing.
  ASSERT_TRUE(rec->conditioning_residual);
  EXPECT_LT(*rec->conditioning_residual, 0.05);
}

// The mixture reads each component's Gaussian through its parent's picture:
// at the parent's own mean that is the record's second order, and about an
// offset it is what a record of the same jets reads of the Gaussian moved
// there. The bending line of the test above, moved along itself by 9 R and
// across by 0.1 R and both.
TEST(QuadraticDisc, APictureReadsAMovedGaussianAsTheMovedRecord) {
  const CA2 ca = approach_through(bending_line());
  const std::array<double, 36> p = isotropic_state();
  SecondOrderPicture picture;
  const auto rec = component_impact_probability<2, 6>(ca, std::span<const double, 36>(p), "orbit", std::nullopt,
                                                       &picture);
  ASSERT_TRUE(rec && rec->ip_second_order);
  EXPECT_EQ(picture_probability(picture, {}, p), *rec->ip_second_order);
  const std::array<std::array<double, 6>, 3> offsets = {{{0.3 * kSpread, 0.0, 0.0, 0.0, 0.0, 0.0},
                                                         {0.0, 2.0 * kSpread, 0.0, 0.0, 0.0, 0.0},
                                                         {-0.3 * kSpread, -2.0 * kSpread, 0.0, 0.0, 0.0, 0.0}}};
  for (const std::array<double, 6>& o : offsets) {
    const auto moved = component_impact_probability<2, 6>(ca, std::span<const double, 36>(p), "orbit",
                                                          std::nullopt, nullptr, &o);
    ASSERT_TRUE(moved && moved->ip_second_order);
    EXPECT_GT(std::fabs(*moved->ip_second_order - *rec->ip_second_order), 0.02 * *rec->ip_second_order) << o[0];
    EXPECT_NEAR(picture_probability(picture, o, p), *moved->ip_second_order, 1e-9 * *moved->ip_second_order)
        << o[0] << " " << o[1];
  }
}

// The focused disc of a record is read at the excess speed of the states on
// its edge. Each row is a line of variations along z0 (the point's
// coordinate T = rho0 (t0 + t1 z0 + t2 z0^2 / 2)) with a Gaussian width
// across it along z1 (R = rho0 (c + w z1)), drawn through a conic state 8.2
// body radii out whose squared speed s0 (1 + a1 z0 / 2)^2 and squared distance
// d0^2 (1 + q1 z0 + q2 z0^2 / 2) move with z0, as a start's inside the
// body's well do: v = sqrt(speed2 - 2 mu / sqrt(distance2)), 5 km/s at the
// mean. The reference takes each state's own hit test, |b| below
// R_b sqrt(1 + 2 mu / (R_b v^2)) at its own v, integrated over z0 on a fine
// grid with the normal mass across in closed form. One radius for the whole
// edge holds that region to first order in the radius's change along the
// edge; the rows change it by up to 7 % along the edge, so the remainder, of
// the order of that change squared, stays within 5e-3 of p. The nominal's
// radius misses by 9, 8 and 3 % (the reference with the nominal's disc, by
// the same grid). Rows: a line crossing 4 sigmas out with the speed falling
// towards the hits; a line that bends along itself (the linear picture puts
// the disc half a sigma past it) and nears the body, v some 10 % lower at
// the hits; a round spread of the disc's size whose mean lies on its edge.
TEST(FocusedDisc, ReadAtTheSpeedOfTheStatesOnItsEdge) {
  constexpr double kBody = 4.26e-5;                        // AU
  constexpr double kGm = 8.9e-10;                          // AU^3 / day^2
  constexpr double kSpeed = 5.0 * 86400.0 / 149597870.7;  // AU / day
  const double d0 = 8.2 * kBody;
  const double s0 = kSpeed * kSpeed + 2.0 * kGm / d0;
  const auto focused = [](double v) { return kBody * std::sqrt(1.0 + 2.0 * kGm / (kBody * v * v)); };
  const double rho0 = focused(kSpeed);
  struct Row {
    double t0, t1, t2, c, w, a1, q1, q2;
  };
  const Row rows[] = {
      {-6.0, 1.5, 0.0, 0.3, 0.02, -0.015, 0.0, 0.0},
      {-3.0, 1.2, 0.3, 0.2, 0.02, 0.0, -0.3, 0.1},
      {0.9, 0.8, 0.0, 0.3, 0.8, 0.05, 0.0, 0.0},
  };
  const double sigma = 1e-6;  // of z0 and z1 in the state's units
  for (const Row& row : rows) {
    const auto speed = [&](double z) {
      const double stretch = 1.0 + 0.5 * row.a1 * z;
      return std::sqrt(s0 * stretch * stretch - 2.0 * kGm / (d0 * std::sqrt(1.0 + row.q1 * z + 0.5 * row.q2 * z * z)));
    };
    // The reference: the hit interval of z1 at each z0, by the trapezoid
    // rule over z0 in [-10, 10] (the integrand's square-root ends cost
    // 1e-7 of it at this step).
    const auto phi = [](double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); };
    double want = 0.0;
    const int n = 400000;
    for (int i = 0; i <= n; ++i) {
      const double z = -10.0 + 20.0 * i / n;
      const double t = rho0 * (row.t0 + row.t1 * z + 0.5 * row.t2 * z * z);
      const double r = focused(speed(z));
      const double half = r * r - t * t;
      if (!(half > 0.0)) continue;
      const double chord = std::sqrt(half) / rho0;
      const double across = phi((chord - row.c) / row.w) - phi((-chord - row.c) / row.w);
      want += (i == 0 || i == n ? 0.5 : 1.0) * across * std::exp(-0.5 * z * z) / 2.5066282746310002;
    }
    want *= 20.0 / n;
    typed_events::TargetPlanePoint<J2> point;
    point.focused = true;
    point.v_inf = kSpeed;
    point.b[0] = J2(rho0 * row.t0);
    point.b[0].gradient_data()[0] = rho0 * row.t1 / sigma;
    point.b[0].hessian_data()[0] = rho0 * row.t2 / (sigma * sigma);
    point.b[1] = J2(rho0 * row.c);
    point.b[1].gradient_data()[1] = rho0 * row.w / sigma;
    // The state the conic is drawn through, linear in z0 as a start is:
    // |v|^2 = s0 (1 + a1 z0 / 2)^2, |rho|^2 = d0^2 (1 + q1 z0 + q2 z0^2 / 2).
    std::array<std::array<J2, 3>, 2> start{};
    start[0] = {J2(d0), J2(0.0), J2(0.0)};
    start[0][0].gradient_data()[0] = 0.5 * d0 * row.q1 / sigma;
    start[0][1].gradient_data()[0] = d0 * std::sqrt(0.5 * row.q2 - 0.25 * row.q1 * row.q1) / sigma;
    start[1] = {J2(std::sqrt(s0)), J2(0.0), J2(0.0)};
    start[1][0].gradient_data()[0] = 0.5 * std::sqrt(s0) * row.a1 / sigma;
    const auto square = [](const std::array<J2, 3>& x) { return x[0] * x[0] + x[1] * x[1] + x[2] * x[2]; };
    point.distance2 = square(start[0]);
    point.speed2 = square(start[1]);
    point.start = start;
    std::mt19937_64 rng(5);
    CA2 ca = approach(polynomial_position(rng, {rho0 * row.t0, rho0 * row.c, 0.0}, 1.0, 0.0), kBody);
    ca.gm = kGm;
    ca.target_plane = point;
    std::array<double, 36> p{};
    p[0] = p[7] = sigma * sigma;
    const auto rec = record(ca, p);
    ASSERT_TRUE(rec && rec->ip_second_order);
    EXPECT_NEAR(*rec->ip_second_order, want, 5e-3 * want) << row.t0 << ": nominal disc " << rho0 << ", read "
                                                        << rec->effective_radius_au << ", linear " << rec->ip_linear;
    if (row.t2 == 0.0) {
      EXPECT_NEAR(rec->ip_linear, want, 5e-3 * want) << row.t0;
    }
  }
}

// The disc is round: turning or mirroring the plane's axes (the point, its
// first and second partials alike) leaves the probability as it is, to the
// quadratures' tolerances (1e-6 of the integral along t, 1e-7 of each disc
// integral). A long line bending across itself, and a spread of the disc's
// size 3 R out bending by up to 14 R per sigma^2, whose halved spans of t
// fill their table with resolved and unresolved spans at once.
TEST(QuadraticDisc, TheAxesOfThePlaneDoNotMatter) {
  std::vector<WhitenedPoint> points(2);
  points[0].c = {0.2, 0.6};
  points[0].a[0][0] = 30.0;
  points[0].a[1][1] = 0.05;
  set_symmetric(points[0].g[1], 0, 0, 20.0);
  points[1].c = {2.2, 2.1};
  points[1].a[0] = {2.6, -0.46, -0.1, 0.0, 0.0, 0.0};
  points[1].a[1] = {0.78, 1.55, -0.03, 0.0, 0.0, 0.0};
  set_symmetric(points[1].g[0], 0, 0, -5.4);
  set_symmetric(points[1].g[0], 2, 2, -2.2);
  set_symmetric(points[1].g[1], 0, 0, 28.0);
  set_symmetric(points[1].g[1], 0, 1, -5.9);
  // (cos, sin) of the turn and whether the second axis is mirrored first
  const std::array<std::array<double, 3>, 4> frames = {std::array<double, 3>{0.8, 0.6, 0.0},
                                                       std::array<double, 3>{0.0, 1.0, 0.0},
                                                       std::array<double, 3>{-0.28, -0.96, 0.0},
                                                       std::array<double, 3>{1.0, 0.0, 1.0}};
  for (std::size_t k = 0; k < points.size(); ++k) {
    const double want = second_order_probability(physical(points[k]));
    ASSERT_GT(want, 1e-3) << k;
    for (const auto& [c, s, mirror] : frames) {
      WhitenedPoint w = points[k];
      const double sign = mirror != 0.0 ? -1.0 : 1.0;
      const auto turn = [&](double x, double y) {
        return std::array<double, 2>{c * x - s * sign * y, s * x + c * sign * y};
      };
      w.c = turn(points[k].c[0], points[k].c[1]);
      for (std::size_t j = 0; j < 6; ++j) {
        const auto a = turn(points[k].a[0][j], points[k].a[1][j]);
        w.a[0][j] = a[0], w.a[1][j] = a[1];
      }
      for (std::size_t i = 0; i < 36; ++i) {
        const auto g = turn(points[k].g[0][i], points[k].g[1][i]);
        w.g[0][i] = g[0], w.g[1][i] = g[1];
      }
      EXPECT_NEAR(second_order_probability(physical(w)), want, 2e-6 * want)
          << k << " " << c << " " << s << " " << mirror;
    }
  }
}

// H = 0 is the linear disc integral of N(b0, J P J^T + extra), whatever
// conditioning does: round and thin spreads, a line 60 of its widths out
// (p near 1e-9), a further independent spread in the plane, small and broad
// spreads at the disc's edge (where the point given t is taken by its closed
// forms, bounds and fixed rules rather than the adaptive one). The outer
// quadrature is asked for 1e-6 of the integral.
TEST(QuadraticDisc, WithoutCurvatureItIsTheLinearDiscIntegral) {
  struct Case {
    std::array<double, 2> c;
    std::array<double, 4> a;  // the plane's rows on z0 and z1
    std::array<double, 3> extra;  // R^2
  };
  const Case cases[] = {
      {{0.3, 0.2}, {1.0, 0.2, -0.3, 0.9}, {0.0, 0.0, 0.0}},
      {{1.1, 0.4}, {30.0, 0.0, 0.0, 0.05}, {0.0, 0.0, 0.0}},
      {{-50.0, 1.5}, {20.0, 0.3, 0.0, 0.01}, {0.0, 0.0, 0.0}},
      {{0.9, -0.6}, {3.0, 1.0, 0.5, 0.1}, {0.04, 0.01, 0.02}},
      // spreads of a tenth of the disc or less about its edge, round and
      // tilted to it, a few of their sigmas inside or outside, the chord's
      // end a few sigmas off
      {{0.8, 0.65}, {0.05, 0.01, -0.01, 0.04}, {0.0, 0.0, 0.0}},
      {{0.9, 0.2}, {0.3, 0.0, 0.3, 0.02}, {0.0, 0.0, 0.0}},
      {{-0.5, 0.85}, {0.2, 0.0, 0.1, 0.03}, {0.0, 0.0, 0.0}},
      {{0.1, 0.2}, {0.05, 0.0, 0.0, 0.03}, {0.0, 0.0, 0.0}},
      {{1.3, 0.1}, {0.05, 0.01, 0.0, 0.05}, {0.0, 0.0, 0.0}},
      {{0.3, -1.1}, {0.6, 0.0, -0.2, 0.02}, {0.001, 0.0, 0.001}},
      {{0.6, 0.1}, {0.12, 0.0, 0.0, 0.1}, {0.0, 0.0, 0.0}},
      {{0.0, 0.75}, {0.3, 0.0, 0.0, 0.06}, {0.0, 0.0, 0.0}},
      {{0.2, 0.85}, {0.2, 0.0, 0.05, 0.03}, {0.0, 0.0, 0.0}},
      {{0.0, 0.9}, {0.1, 0.0, 0.0, 0.1}, {0.0, 0.0, 0.0}},
      {{0.3, 0.9}, {0.5, 0.0, 0.0, 0.25}, {0.0, 0.0, 0.0}},
      {{-0.8, 0.4}, {0.6, 0.3, -0.2, 0.4}, {0.0, 0.0, 0.0}},
  };
  for (const Case& k : cases) {
    WhitenedPoint w;
    w.c = k.c;
    w.a[0][0] = k.a[0], w.a[0][1] = k.a[1], w.a[1][0] = k.a[2], w.a[1][1] = k.a[3];
    const std::array<double, 3> extra = {k.extra[0] * kDisc * kDisc, k.extra[1] * kDisc * kDisc,
                                         k.extra[2] * kDisc * kDisc};
    const std::array<double, 3> cov = {
        (k.a[0] * k.a[0] + k.a[1] * k.a[1]) * kDisc * kDisc + extra[0],
        (k.a[0] * k.a[2] + k.a[1] * k.a[3]) * kDisc * kDisc + extra[1],
        (k.a[2] * k.a[2] + k.a[3] * k.a[3]) * kDisc * kDisc + extra[2]};
    const double want = disc_probability({k.c[0] * kDisc, k.c[1] * kDisc}, cov, kDisc);
    const double got = second_order_probability(physical(w), extra);
    EXPECT_NEAR(got, want, 1e-6 * want) << k.c[0] << " " << k.c[1];
  }
}

// A tail of a start spread that meets the body through its own conic, drawn
// where it lies: a hyperbolic approach 10 radii out at 8 km/s, offset across
// it by y with y ~ N(y0, sigma^2) (and a spread a thousand times thinner out
// of the plane), whose states hit where the periapsis of their conic,
// q = h^2 / (mu (1 + e)), lies below the radius. The share is the normal
// tail beyond the offset where q = R, found here from that closed form.
TEST(StartConicDraws, ATailDrawnWhereItLiesAgainstItsClosedForm) {
  constexpr double kAu = 149597870.7;
  const double mu = 398600.4418 * 86400.0 * 86400.0 / (kAu * kAu * kAu);  // AU^3 / day^2
  const double radius = 6378.137 / kAu;
  const double speed = 8.0 * 86400.0 / kAu;
  const double x0 = -10.0 * radius;
  const auto periapsis = [&](double y) {
    const double r = std::hypot(x0, y), h = std::fabs(y) * speed;
    const double energy = 0.5 * speed * speed - mu / r;
    const double e = std::sqrt(1.0 + 2.0 * energy * h * h / (mu * mu));
    return h * h / (mu * (1.0 + e));
  };
  double lo = 0.0, hi = 10.0 * radius;  // q(lo) < R < q(hi)
  for (int i = 0; i < 200; ++i) (periapsis(0.5 * (lo + hi)) < radius ? lo : hi) = 0.5 * (lo + hi);
  const double edge = 0.5 * (lo + hi);
  const auto phi = [](double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); };

  StartConic conic;
  conic.gm = mu;
  conic.body_radius = radius;
  conic.axes = {{{0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}};
  for (std::size_t k = 0; k < 6; ++k) conic.partials[k][k] = 1.0;
  const double sigma = 0.5 * radius;
  std::array<double, 36> p{};
  p[1 * 6 + 1] = sigma * sigma;
  p[2 * 6 + 2] = 1e-6 * sigma * sigma;
  const std::array<double, 6> across{0.0, sigma, 0.0, 0.0, 0.0, 0.0}, out{0.0, 0.0, 1e-3 * sigma, 0.0, 0.0, 0.0};
  for (const double sigmas : {3.0, 4.5, 5.5}) {
    const double y0 = edge + sigmas * sigma;
    conic.start = {x0, y0, 0.0, speed, 0.0, 0.0};
    const double want = phi(-sigmas);
    const auto hits = start_conic_nearest_hit(conic, p, Frame::ICRF, across, out);
    ASSERT_TRUE(hits) << sigmas;
    EXPECT_NEAR((*hits)[1], edge - y0, 1e-6 * sigma) << sigmas;
    const HitFraction plain = start_conic_hit_fraction(conic, p, Frame::ICRF, {0.0, 0.0, 0.0}, 50000);
    const HitFraction tail = start_conic_hit_fraction(conic, p, Frame::ICRF, {0.0, 0.0, 0.0}, 50000, *hits);
    std::printf("%.1f sigmas: %.5g +- %.2g (%llu hits) against %.5g; plain draws %llu hits\n", sigmas, tail.p,
                tail.standard_error, static_cast<unsigned long long>(tail.hits), want,
                static_cast<unsigned long long>(plain.hits));
    EXPECT_LE(std::fabs(tail.p - want), 3.0 * tail.standard_error) << sigmas;
    EXPECT_LE(tail.standard_error, 0.02 * want) << sigmas;
    EXPECT_GE(tail.hits, 20000u) << sigmas;
  }
}

}  // namespace
