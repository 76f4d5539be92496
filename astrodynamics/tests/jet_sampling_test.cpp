// Reading jets back at a target: the tensors of a polynomial map whose
// derivatives are known, in every index permutation and without any factor;
// the wide Jacobian's layout; the two covariance mappings; the sensitivity
// row's parts.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "vornalis/coordinates/covariance_map.hpp"
#include "vornalis/propagation/jet_sampling.hpp"

namespace {

using namespace vornalis;

// f_i(x) = c_i + sum_a w_ia x_a + sum_{a<=b} M_iab x_a x_b / m(a,b) + sum_{a<=b<=c} T_iabc x_a x_b x_c / m(a,b,c)
// at x = 0, with m the product of the factorials of the repeated indices, so
// that the derivatives are exactly c, w, M and T.
template <int N>
struct PolynomialMap {
  std::array<double, 6> c{};
  // Row-major with stride N: w[i * N + a] is the derivative of component i with respect to
  // variable a. Components 0 to 2 are the position and 3 to 5 the velocity.
  std::array<double, 6 * N> w{};
  std::vector<double> m = std::vector<double>(6 * N * N);      // symmetric in the last two
  std::vector<double> t = std::vector<double>(6 * N * N * N);  // symmetric in the last three

  // Each independent coefficient is drawn once, for d <= b <= a, and then mirrored, which is what
  // makes m and t symmetric. A fixed seed gives a repeatable map.
  explicit PolynomialMap(unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    for (double& x : c) x = u(rng);
    for (double& x : w) x = u(rng);
    for (std::size_t i = 0; i < 6; ++i)
      for (std::size_t a = 0; a < N; ++a)
        for (std::size_t b = 0; b <= a; ++b) {
          const double v = u(rng);
          m[(i * N + a) * N + b] = m[(i * N + b) * N + a] = v;
          for (std::size_t d = 0; d <= b; ++d) {
            const double x = u(rng);
            // The six orderings of one index triple. With a=2, b=1, d=0 they fill six different
            // slots; when indices repeat, some orderings name the same slot and rewrite the same
            // value.
            for (const auto& [p, q, r] : {std::array{a, b, d}, std::array{a, d, b}, std::array{b, a, d},
                                          std::array{b, d, a}, std::array{d, a, b}, std::array{d, b, a}})
              t[((i * N + p) * N + q) * N + r] = x;
          }
        }
  }

  // Builds the state by jet arithmetic alone, so the derivatives come out of the products and sums
  // rather than being copied in. The order argument gates only the cubic terms.
  template <class J>
  CartesianState<J> evaluate(int order) const {
    std::array<J, N> x;
    // Expanding about zero keeps the orders apart: at x = 0 a quadratic term adds nothing to the
    // value or gradient, and a cubic term nothing to the second derivatives either.
    for (std::size_t a = 0; a < N; ++a) x[a] = J::variable(0.0, a);
    CartesianState<J> s;
    s.epoch = Epoch{60000.5, TimeScale::TDB};
    s.frame = Frame::EclipticJ2000;
    for (std::size_t i = 0; i < 6; ++i) {
      J f(c[i]);
      for (std::size_t a = 0; a < N; ++a) f = f + w[i * N + a] * x[a];
      for (std::size_t a = 0; a < N; ++a)
        for (std::size_t b = 0; b <= a; ++b) {
          // The loop meets each pair once. For a == b the second derivative of x_a^2 is 2, so a
          // coefficient of 3 enters as 1.5 x_a^2 and differentiates back to 3; a mixed product
          // needs no divisor.
          f = f + (m[(i * N + a) * N + b] / (a == b ? 2.0 : 1.0)) * (x[a] * x[b]);
          if (order < 3) continue;
          for (std::size_t d = 0; d <= b; ++d) {
            // Since d <= b <= a, a == d can hold only when all three are equal, so comparing
            // neighbours is enough. The third derivative of x^3 is 6, and that of x^2 y, twice in
            // x and once in y, is 2.
            const double k = (a == b && b == d) ? 6.0 : (a == b || b == d) ? 2.0 : 1.0;
            f = f + (t[((i * N + a) * N + b) * N + d] / k) * (x[a] * x[b] * x[d]);
          }
        }
      (i < 3 ? s.position[i] : s.velocity[i - 3]) = f;
    }
    return s;
  }
};

// Runs one map through extract_jet_sample and compares each tensor with the map's coefficients.
// The jet type sets both the number of variables and the order, and with them which optional
// tensors must be present.
template <class J>
void check_tensors(unsigned seed) {
  constexpr int n = J::n_vars;
  const PolynomialMap<n> map(seed);
  const CartesianState<J> state = map.template evaluate<J>(J::order);
  // The covariance is zero because only the tensors are checked here.
  std::vector<double> p(n * n, 0.0);
  auto sample = std::make_unique<JetSample>();
  extract_jet_sample(state, p, *sample);
  // Products of a few terms in double: a few ulps of the largest term.
  const double tol = 1e-13;
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_NEAR(i < 3 ? sample->state.position[i] : sample->state.velocity[i - 3], map.c[i], tol);
    // The narrow tensors have stride 6 even when the jet has nine variables, so they must hold the
    // leading block of the map, whose own stride is n.
    for (std::size_t a = 0; a < 6; ++a) EXPECT_NEAR(sample->stm[i * 6 + a], map.w[i * n + a], tol);
    for (std::size_t a = 0; a < 6; ++a)
      for (std::size_t b = 0; b < 6; ++b)
        ASSERT_NEAR((*sample->stt)[i * 36 + a * 6 + b], map.m[(i * n + a) * n + b], tol) << i << a << b;
    if constexpr (n == 9) {
      for (std::size_t a = 0; a < 9; ++a) {
        // The wide Jacobian keeps 15 slots per row whatever the number of columns in use: row 1
        // starts at 15, not at 9.
        EXPECT_NEAR(sample->stm_wide->values[i * 15 + a], map.w[i * 9 + a], tol);
        for (std::size_t b = 0; b < 9; ++b)
          ASSERT_NEAR((*sample->stt_wide)[i * 81 + a * 9 + b], map.m[(i * 9 + a) * 9 + b], tol) << i << a << b;
      }
      // Slots beyond the nine variables must be exactly zero, and n_columns tells how many are
      // meaningful.
      for (std::size_t a = 9; a < 15; ++a) EXPECT_EQ(sample->stm_wide->values[i * 15 + a], 0.0);
      EXPECT_EQ(sample->stm_wide->n_columns, 9u);
    } else {
      EXPECT_FALSE(sample->stm_wide);
      EXPECT_FALSE(sample->stt_wide);
    }
    if constexpr (J::order == 3) {
      for (std::size_t a = 0; a < 6; ++a)
        for (std::size_t b = 0; b < 6; ++b)
          for (std::size_t d = 0; d < 6; ++d)
            ASSERT_NEAR((*sample->stt3)[i * 216 + a * 36 + b * 6 + d], map.t[((i * n + a) * n + b) * n + d], tol)
                << i << a << b << d;
      if constexpr (n == 9) {
        for (std::size_t a = 0; a < 9; ++a)
          for (std::size_t b = 0; b < 9; ++b)
            for (std::size_t d = 0; d < 9; ++d)
              ASSERT_NEAR((*sample->stt3_wide)[i * 729 + a * 81 + b * 9 + d], map.t[((i * 9 + a) * 9 + b) * 9 + d],
                          tol);
      } else {
        EXPECT_FALSE(sample->stt3_wide);
      }
    } else {
      EXPECT_FALSE(sample->stt3);
      EXPECT_FALSE(sample->stt3_wide);
    }
  }
  EXPECT_EQ(sample->state.epoch, state.epoch);
  EXPECT_EQ(sample->state.frame, Frame::EclipticJ2000);
}

TEST(JetSampling, TensorsOfAPolynomialMapInEveryPermutation) {
  check_tensors<tavik::Jet2<6>>(1);
  check_tensors<tavik::Jet2<9>>(2);
  check_tensors<tavik::Jet3<6>>(3);
  check_tensors<tavik::Jet3<9>>(4);
}

// A diagonal-dominant covariance with correlations.
template <int N>
std::vector<double> covariance(unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g;
  std::vector<double> a(N * N), p(N * N, 0.0);
  for (double& x : a) x = g(rng);
  // Forms A A^T, which is symmetric and has no negative variance.
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = 0; j < N; ++j)
      for (std::size_t k = 0; k < N; ++k) p[i * N + j] += a[i * N + k] * a[j * N + k];
  return p;
}

TEST(JetSampling, CovarianceMappings) {
  // Six-variable third order: J P J^T.
  {
    const PolynomialMap<6> map(5);
    const auto state = map.evaluate<tavik::Jet3<6>>(3);
    const std::vector<double> p = covariance<6>(6);
    auto sample = std::make_unique<JetSample>();
    extract_jet_sample(state, p, *sample);
    Matrix6 pm{};
    std::copy(p.begin(), p.end(), pm.begin());
    const Matrix6 expected = congruence_6x6(sample->stm, pm);
    // Exact equality: the sampler must give the same bits as congruence_6x6 on the same inputs.
    for (std::size_t k = 0; k < 36; ++k) EXPECT_EQ(sample->covariance[k], expected[k]);
  }
  // Nine variables with a negative variance of A3: as if its row and column were zero.
  {
    const PolynomialMap<9> map(7);
    const auto state = map.evaluate<tavik::Jet2<9>>(2);
    std::vector<double> p = covariance<9>(8);
    std::vector<double> zeroed = p;
    // Clears row and column 8 in the reference copy only. p keeps its nonzero cross terms there,
    // so the test fails if the sampler drops just the negative variance at index 80 (8 * 9 + 8).
    for (std::size_t k = 0; k < 9; ++k) zeroed[8 * 9 + k] = zeroed[k * 9 + 8] = 0.0;
    p[80] = -1.0;
    auto sample = std::make_unique<JetSample>();
    extract_jet_sample(state, p, *sample);
    for (std::size_t i = 0; i < 6; ++i)
      for (std::size_t j = 0; j < 6; ++j) {
        double expected = 0.0;
        for (std::size_t a = 0; a < 9; ++a)
          for (std::size_t b = 0; b < 9; ++b)
            expected += map.w[i * 9 + a] * zeroed[a * 9 + b] * map.w[j * 9 + b];
        // The relative part covers rounding in the 81-term sum; the absolute part keeps the bound
        // usable when the terms nearly cancel.
        EXPECT_NEAR(sample->covariance[i * 6 + j], expected, 1e-12 * std::fabs(expected) + 1e-13);
      }
  }
}

TEST(JetSampling, IdentityAtTheSeedAndTheSensitivityRow) {
  // The seeded state of a nine-variable first-order run: [I | 0].
  const CartesianState<double> initial{Epoch{60000.0, TimeScale::TDB}, Origin::Sun, {1.0, 2.0, 3.0},
                                       {0.0, 0.01, 0.02}, Frame::EclipticJ2000};
  const CartesianState<tavik::Jet1<9>> seed = seed_jet_state<tavik::Jet1<9>>(initial);
  EXPECT_EQ(seed.origin, Origin::Sun);
  EXPECT_EQ(seed.velocity[2].value(), 0.02);
  std::vector<double> p(81, 0.0);
  // Step 10 walks the diagonal of a 9 by 9 matrix, giving distinct variances from 1e-8 to 9e-8 so
  // that a misplaced one shows.
  for (std::size_t k = 0; k < 9; ++k) p[k * 10] = 1e-8 * static_cast<double>(k + 1);
  auto sample = std::make_unique<JetSample>();
  extract_jet_sample(seed, p, *sample);
  ASSERT_TRUE(sample->stm_wide);
  EXPECT_EQ(sample->stm_wide->n_columns, 9u);
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 15; ++j) EXPECT_EQ(sample->stm_wide->values[i * 15 + j], i == j ? 1.0 : 0.0);
  // With [I | 0] the mapping returns the leading 6 by 6 block of p unchanged. The index i * 10
  // follows the 9-wide input: i = 2 gives p[20] = 3e-8.
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) EXPECT_EQ(sample->covariance[i * 6 + j], i == j ? p[i * 10] : 0.0);
  EXPECT_FALSE(sample->stt);

  SensitivitySeries series;
  // A first-order sample has no higher tensors, yet the row must still add an empty entry for
  // them, so that one index addresses the same epoch in each column.
  push_sensitivity_row(series, 60000.0, *sample);
  ASSERT_EQ(series.size(), 1u);
  EXPECT_TRUE(series.stms_wide[0]);
  EXPECT_FALSE(series.stts[0]);
  EXPECT_FALSE(series.stts_wide[0]);
  EXPECT_FALSE(series.stts3[0]);
  EXPECT_FALSE(series.stts3_wide[0]);
  EXPECT_EQ(series.stts3_wide.size(), 1u);

  const PolynomialMap<9> map(9);
  // Refills the sample used for the first-order run, so the tensors that were absent must now
  // appear.
  extract_jet_sample(map.evaluate<tavik::Jet3<9>>(3), p, *sample);
  push_sensitivity_row(series, 60001.0, *sample);
  EXPECT_TRUE(series.stts[1] && series.stts_wide[1] && series.stts3[1] && series.stts3_wide[1]);
  EXPECT_EQ(series.epochs[1], 60001.0);
}

}  // namespace
