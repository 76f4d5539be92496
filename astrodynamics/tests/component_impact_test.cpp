#include "vornalis/events/impacts/component.hpp"

#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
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
  // d below 1e-30: the degenerate record.
  std::array<J2, 3> at_centre = position;
  for (J2& x : at_centre) x.coeff[0] = 0.0;
  const auto centre = record(approach(at_centre, 4e-5), diagonal(1e-12));
  ASSERT_TRUE(centre);
  EXPECT_EQ(centre->ip_linear, 1.0);
  EXPECT_EQ(centre->sigma_distance_au, 0.0);
  EXPECT_EQ(centre->effective_radius_au, 4e-5);
  EXPECT_EQ(centre->miss_distance_gradient, (std::array<double, 6>{}));
  EXPECT_FALSE(centre->miss_distance_hessian || centre->ip_second_order || centre->nonlinearity ||
               centre->mean_second_order_au || centre->sigma_second_order_au || centre->skewness_second_order);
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
TEST(TargetPlaneDisc, OffTheCentreAgainstIndependentIntegrals) {
  const double r = 4.26e-5;
  struct Case {
    double m1, m2, s1, s2, want;
  };
  const Case cases[] = {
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
  for (const Case& k : cases)
    for (const double angle : {0.0, 0.7, 2.9}) {
      const double c = std::cos(angle), s = std::sin(angle);
      const double a = k.s1 * r, b = k.s2 * r;
      const std::array<double, 3> cov = {c * c * a * a + s * s * b * b, c * s * (a * a - b * b),
                                         s * s * a * a + c * c * b * b};
      const std::array<double, 2> mean = {(c * k.m1 - s * k.m2) * r, (s * k.m1 + c * k.m2) * r};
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

}  // namespace
