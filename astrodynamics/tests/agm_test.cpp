#include "vornalis/events/impacts/agm.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tavik/linalg/eigen.hpp"
#include "vornalis/core/internal_stop.hpp"

namespace {

using namespace vornalis;

Matrix6 random_covariance(std::mt19937_64& rng) {
  std::normal_distribution<double> n;
  Matrix6 a{};
  for (double& x : a) x = n(rng);
  Matrix6 p{};
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j)
      for (std::size_t k = 0; k < 6; ++k) p[i * 6 + j] += a[i * 6 + k] * a[j * 6 + k] * 1e-10;
  return p;
}

// The mixture of the split components keeps the parent's mean and covariance.
TEST(GaussianSplit, KeepsTheParentsMoments) {
  std::mt19937_64 rng(17);
  std::normal_distribution<double> n;
  for (const std::size_t count : {1, 2, 3, 4, 5, 6, 7, 40}) {
    const Matrix6 p = random_covariance(rng);
    Vector6 mean{};
    Vector6 v{};
    for (std::size_t k = 0; k < 6; ++k) {
      mean[k] = 1e-5 * n(rng);  // of the spread's size, so that mean - mu loses no digits
      v[k] = n(rng);
    }
    const auto split = split_gaussian(mean, p, v, count);
    ASSERT_TRUE(split) << count;
    double weights = 0.0;
    Vector6 m{};
    Matrix6 c = split->covariance;
    for (std::size_t i = 0; i < count; ++i) {
      const Vector6 mi = split->component_mean(i);
      weights += split->component_weight(i);
      for (std::size_t k = 0; k < 6; ++k) m[k] += split->component_weight(i) * mi[k];
    }
    for (std::size_t i = 0; i < count; ++i) {
      const Vector6 mi = split->component_mean(i);
      for (std::size_t a = 0; a < 6; ++a)
        for (std::size_t b = 0; b < 6; ++b)
          c[a * 6 + b] += split->component_weight(i) * (mi[a] - mean[a]) * (mi[b] - mean[b]);
    }
    double largest = 0.0;
    for (const double x : p) largest = std::max(largest, std::fabs(x));
    EXPECT_NEAR(weights, 1.0, 1e-15) << count;
    double largest_mean = 0.0;
    for (const double x : mean) largest_mean = std::max(largest_mean, std::fabs(x));
    for (std::size_t k = 0; k < 6; ++k) EXPECT_NEAR(m[k], mean[k], 1e-14 * largest_mean) << count;
    for (std::size_t k = 0; k < 36; ++k) EXPECT_NEAR(c[k], p[k], 1e-14 * largest) << count << " " << k;
  }
}

// n = 3: weights e / (1 + 2 e), 1 / (1 + 2 e), e / (1 + 2 e) with
// e = exp(-3 / 2), means at mu - s P w / sigma, mu, mu + s P w / sigma with
// sigma^2 = w^T P w and s^2 = 1 / (1 + V), V = 2 e / (1 + 2 e): the variance
// of w^T x drops to s^2 sigma^2 in every component.
TEST(GaussianSplit, ThreeComponentsSitOneComponentWidthApart) {
  std::mt19937_64 rng(3);
  const Matrix6 p = random_covariance(rng);
  const Vector6 mean{1.0, 0.5, -0.2, 0.01, 0.02, -0.003};
  const Vector6 v{3.0, 0.0, 4.0, 0.0, 0.0, 0.0};  // normalised to (0.6, 0, 0.8, 0, 0, 0)
  const auto split = split_gaussian(mean, p, v, 3);
  ASSERT_TRUE(split);
  const Vector6 u{0.6, 0.0, 0.8, 0.0, 0.0, 0.0};
  const double sigma = std::sqrt(quadratic_form_6(u, p));
  Vector6 g{};
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) g[i] += p[i * 6 + j] * u[j];
  const double e = std::exp(-1.5);
  const double s2 = 1.0 / (1.0 + 2.0 * e / (1.0 + 2.0 * e));
  for (std::size_t i = 0; i < 3; ++i) {
    const Vector6 m = split->component_mean(i);
    const double along = (static_cast<double>(i) - 1.0) * std::sqrt(s2);
    for (std::size_t k = 0; k < 6; ++k) EXPECT_NEAR(m[k], mean[k] + along * g[k] / sigma, 1e-15) << i << k;
    EXPECT_NEAR(split->component_weight(i), (i == 1 ? 1.0 : e) / (1.0 + 2.0 * e), 4e-16) << i;
  }
  EXPECT_NEAR(quadratic_form_6(u, split->covariance), s2 * sigma * sigma, 1e-14 * sigma * sigma);
}

// The mixture's density along the split is the parent's: a unit Gaussian split
// into n, each component split again the same way, three levels deep, against
// the normal density over +-2 sigma (where a probability region's mass is
// read). Bounds: the rule's own accuracy, 1.2 % for 3 and 4 components, 0.5 %
// for 5 to 9; two components can only come within 5 %. Equal weights at
// means one sigma apart (n = 3) miss by 16 % at the centre after one level.
TEST(GaussianSplit, KeepsTheParentsDensityAlongTheSplit) {
  Matrix6 p{};
  for (std::size_t k = 0; k < 6; ++k) p[k * 7] = 1.0;
  const Vector6 along{1.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  for (std::size_t n = 2; n <= 9; ++n) {
    const auto split = split_gaussian(Vector6{}, p, along, n);
    ASSERT_TRUE(split) << n;
    const double s = std::sqrt(split->covariance[0]);
    // The leaves of three levels: weight, mean (the component's own spread
    // scales every deeper offset by s).
    std::vector<std::pair<double, double>> leaves{{1.0, 0.0}};
    double width = 1.0;
    for (int level = 0; level < 3; ++level) {
      std::vector<std::pair<double, double>> next;
      for (const auto& [w, m] : leaves)
        for (std::size_t i = 0; i < n; ++i)
          next.emplace_back(w * split->component_weight(i), m + width * split->component_mean(i)[0]);
      leaves = std::move(next);
      width *= s;
    }
    double worst = 0.0;
    for (double y = -2.0; y <= 2.0; y += 0.01) {
      double density = 0.0;
      for (const auto& [w, m] : leaves) density += w * std::exp(-0.5 * (y - m) * (y - m) / (width * width)) / width;
      worst = std::max(worst, std::fabs(density / std::exp(-0.5 * y * y) - 1.0));
    }
    EXPECT_LT(worst, n == 2 ? 0.05 : n <= 4 ? 0.012 : 0.005) << n;
  }
}

// A direction far from every eigenvector of P: removing (n - 1)/n sigma^2 w w^T
// would leave 1e-4 - 1/6 on the diagonal here; the components stay Gaussians.
TEST(GaussianSplit, ComponentCovarianceStaysPositiveSemidefinite) {
  Matrix6 p{};
  const double diagonal[6] = {1.0, 1e-4, 1.0, 1.0, 1.0, 1.0};
  for (std::size_t k = 0; k < 6; ++k) p[k * 6 + k] = diagonal[k];
  const auto split = split_gaussian(Vector6{}, p, Vector6{1.0, 1.0, 0, 0, 0, 0}, 3);
  ASSERT_TRUE(split);
  const Matrix6& c = split->covariance;
  for (std::size_t k = 0; k < 6; ++k) EXPECT_GE(c[k * 6 + k], 0.0) << k;
  EXPECT_GE(c[0] * c[7] - c[1] * c[6], -1e-18);
  // The variance of (x0 + x1)/sqrt(2) is the components' share of the parent's.
  const Vector6 u{1.0 / std::sqrt(2.0), 1.0 / std::sqrt(2.0), 0, 0, 0, 0};
  const double e = std::exp(-1.5);
  EXPECT_NEAR(quadratic_form_6(u, c), quadratic_form_6(u, p) / (1.0 + 2.0 * e / (1.0 + 2.0 * e)), 1e-15);
}

TEST(GaussianSplit, Refusals) {
  std::mt19937_64 rng(1);
  const Matrix6 p = random_covariance(rng);
  const Vector6 mean{1, 2, 3, 4, 5, 6};
  const Vector6 v{1, 0, 0, 0, 0, 0};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Vector6 bad_mean = mean;
  bad_mean[4] = nan;
  Matrix6 bad_p = p;
  bad_p[7] = inf;
  Vector6 bad_v = v;
  bad_v[2] = nan;
  Matrix6 negative{};
  negative[0] = -1e-10;
  struct Case {
    const char* what;
    Vector6 mean;
    Matrix6 p;
    Vector6 v;
    std::size_t n;
  };
  for (const Case& c : {Case{"non-finite mean", bad_mean, p, v, 3}, Case{"non-finite covariance", mean, bad_p, v, 3},
                        Case{"non-finite direction", mean, p, bad_v, 3}, Case{"zero direction", mean, p, Vector6{}, 3},
                        Case{"overflowing direction", mean, p, Vector6{1e300, 1e300, 0, 0, 0, 0}, 3},
                        Case{"sigma^2 < 0", mean, negative, v, 2}, Case{"n = 0", mean, p, v, 0}})
    EXPECT_FALSE(split_gaussian(c.mean, c.p, c.v, c.n)) << c.what;
  // n = 1 is the parent itself, whatever the variance along v.
  const auto one = split_gaussian(mean, negative, v, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->covariance, negative);
  EXPECT_EQ(one->component_mean(0), mean);
  EXPECT_EQ(one->component_weight(0), 1.0);
}

// H = 0: the power iteration returns its start vector, all components 1/sqrt(6).
TEST(GaussianSplit, ZeroHessianSplitsAlongTheStartVector) {
  std::mt19937_64 rng(2);
  const Matrix6 p = random_covariance(rng);
  const Vector6 v = tavik::power_iteration_6x6(mul_6x6(Matrix6{}, p), 200, 1e-12).vector;
  for (const double x : v) EXPECT_EQ(x, 0.4082482904638631);
  const auto split = split_gaussian(Vector6{}, p, v, 2);
  ASSERT_TRUE(split);
  // The means move along P w for that w.
  Vector6 g{};
  double g2 = 0.0;
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t j = 0; j < 6; ++j) g[i] += p[i * 6 + j] / std::sqrt(6.0);
    g2 += g[i] * g[i];
  }
  for (std::size_t k = 0; k < 6; ++k) EXPECT_NEAR(split->direction[k], g[k] / std::sqrt(g2), 1e-15);
}

TEST(MixtureParameters, OnlyMixtureMethodsCarryThem) {
  UncertaintyMethod m;
  m.value = UncertaintyMethod::GaussianMixture{0.5, 2, 5};
  const auto gm = mixture_parameters(m);
  ASSERT_TRUE(gm);
  EXPECT_EQ(gm->threshold, 0.5);
  EXPECT_EQ(gm->max_depth, 2u);
  EXPECT_EQ(gm->n_components, 5u);
  UncertaintyMethod::Auto a;
  a.threshold_mixture = 7.0;
  a.threshold_second = 99.0;
  a.gm_max_depth = 4;
  a.gm_components_per_split = 6;
  m.value = a;
  const auto au = mixture_parameters(m);
  ASSERT_TRUE(au);
  EXPECT_EQ(au->threshold, 7.0);
  EXPECT_EQ(au->max_depth, 4u);
  EXPECT_EQ(au->n_components, 6u);
  for (const auto& other : {UncertaintyMethod{UncertaintyMethod::FirstOrder{}},
                            UncertaintyMethod{UncertaintyMethod::SecondOrder{}},
                            UncertaintyMethod{UncertaintyMethod::ThirdOrder{}},
                            UncertaintyMethod{UncertaintyMethod::MonteCarlo{}}})
    EXPECT_FALSE(mixture_parameters(other));
}

}  // namespace

namespace {

TEST(MixtureGates, NonlinearityTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::optional<double> nonlinearity;
    double threshold;
    bool step;
    bool entry;
    bool component;
  };
  const std::vector<Case> cases = {
      {2.0, 1.0, true, true, true},      {1.0, 1.0, false, false, false}, {0.5, 1.0, false, false, false},
      {nan, 1.0, false, true, false},    {nan, -1.0, false, true, false}, {std::nullopt, -1.0, true, true, true},
      {std::nullopt, 0.0, false, false, false}, {0.0, -1.0, true, true, true},
  };
  for (const Case& c : cases) {
    vornalis::ImpactRecord r;
    r.nonlinearity = c.nonlinearity;
    const std::string what = (c.nonlinearity ? std::to_string(*c.nonlinearity) : "none") + " vs " + std::to_string(c.threshold);
    EXPECT_EQ(vornalis::step_gate_open(r, c.threshold), c.step) << what;
    EXPECT_EQ(vornalis::recursion_entry_open(r, c.threshold), c.entry) << what;
    EXPECT_EQ(vornalis::component_gate_open(r, c.threshold), c.component) << what;
  }
}

}  // namespace

namespace {

TEST(MixtureMatching, NearestApproachOfTheBodyInEpoch) {
  using J2 = tavik::Jet2<6>;
  const auto event = [](vornalis::Origin body, double t) {
    vornalis::typed_events::CloseApproach<J2> ca;
    ca.body_origin = body;
    ca.t = t;
    return vornalis::TypedEvent<J2>{ca};
  };
  using vornalis::Origin;
  // The Earth twice (the second nearer to te), the Moon nearest of all.
  const std::vector<vornalis::TypedEvent<J2>> runs = {event(Origin::Earth, 59990.0), event(Origin::Moon, 60000.0),
                                                      event(Origin::Earth, 60001.5), event(Origin::Earth, 59998.5)};
  const auto* a = vornalis::nearest_close_approach(runs, Origin::Earth, 60000.0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->t, 60001.5);  // a tie: the earlier in the list stays
  EXPECT_EQ(vornalis::nearest_close_approach(runs, Origin::Venus, 60000.0), nullptr);
  const std::vector<vornalis::TypedEvent<J2>> nan = {event(Origin::Earth, 59990.0),
                                                     event(Origin::Earth, std::numeric_limits<double>::quiet_NaN())};
  EXPECT_THROW(vornalis::nearest_close_approach(nan, Origin::Earth, 60000.0), vornalis::InternalStop);
}

}  // namespace
