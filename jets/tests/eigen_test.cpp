// Closed-form 3x3 eigenvalues and the 6x6 power iteration: the exact cases.
// Random matrices against numpy.linalg are in tests/test_linalg.py.
#include "tavik/linalg/eigen.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using tavik::Matrix;
using tavik::Vector;

constexpr double eps = std::numeric_limits<double>::epsilon();
constexpr double start = 0.4082482904638631;

TEST(SymmetricEigenvalues3x3, OrderedByMagnitude) {
  const auto d = tavik::symmetric_eigenvalues_3x3({1, 0, 0, 0, -3, 0, 0, 0, 2});
  EXPECT_NEAR(d[0], -3, 8 * eps);
  EXPECT_NEAR(d[1], 2, 8 * eps);
  EXPECT_NEAR(d[2], 1, 8 * eps);
  // A multiple of the identity returns the mean exactly, before any division by p.
  EXPECT_EQ(tavik::symmetric_eigenvalues_3x3({5, 0, 0, 0, 5, 0, 0, 0, 5}), (Vector<3>{5, 5, 5}));
  EXPECT_EQ(tavik::symmetric_eigenvalues_3x3({0, 0, 0, 0, 0, 0, 0, 0, 0}), (Vector<3>{0, 0, 0}));
  const auto b = tavik::symmetric_eigenvalues_3x3({2, 1, 0, 1, 2, 0, 0, 0, 0});
  EXPECT_NEAR(b[0], 3, 8 * eps);
  EXPECT_NEAR(b[1], 1, 8 * eps);
  EXPECT_NEAR(b[2], 0, 8 * eps);
  // Equal magnitudes keep the order l1, l2, l3 of the method: diag(2, -2, 0).
  const auto e = tavik::symmetric_eigenvalues_3x3({2, 0, 0, 0, -2, 0, 0, 0, 0});
  EXPECT_NEAR(e[0], 2, 8 * eps);
  EXPECT_NEAR(e[1], -2, 8 * eps);
  EXPECT_NEAR(e[2], 0, 8 * eps);
}

TEST(SymmetricEigenvalues3x3, ReadsOnlyTheUpperTriangle) {
  const Matrix<3> upper{4, 1, -2, 1, 3, 0.5, -2, 0.5, -1};
  Matrix<3> skewed = upper;
  skewed[3] = 100;  // (1, 0)
  skewed[6] = -7;   // (2, 0)
  skewed[7] = 1e9;  // (2, 1)
  EXPECT_EQ(tavik::symmetric_eigenvalues_3x3(skewed), tavik::symmetric_eigenvalues_3x3(upper));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double l : tavik::symmetric_eigenvalues_3x3({1, nan, 0, 0, 2, 0, 0, 0, 3})) EXPECT_TRUE(std::isnan(l));
}

TEST(PowerIteration6x6, ExactCases) {
  const Vector<6> s{start, start, start, start, start, start};

  const auto zero = tavik::eigenvector_max_6x6(Matrix<6>{});
  EXPECT_EQ(zero.vector, s);
  EXPECT_EQ(zero.value, 0.0);

  Matrix<6> neg{};
  for (std::size_t i = 0; i < 6; ++i) neg[i * 7] = -2.0;
  const auto n = tavik::eigenvector_max_6x6(neg);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(n.vector[i], -start, 2 * eps);
  EXPECT_NEAR(n.value, -2.0, 8 * eps);

  Matrix<6> id{};
  for (std::size_t i = 0; i < 6; ++i) id[i * 7] = 1.0;
  const auto one = tavik::eigenvector_max_6x6(id);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(one.vector[i], start, 2 * eps);
  EXPECT_NEAR(one.value, 1.0, 8 * eps);
}

TEST(PowerIteration6x6, SlowConvergenceOnACloseGap) {
  // Components shrink like (5/6)^k: a relative residual of 1e-12 takes about
  // 140 steps, within the limit of 200.
  Matrix<6> d{};
  for (std::size_t i = 0; i < 6; ++i) d[i * 7] = double(i + 1);
  const auto r = tavik::eigenvector_max_6x6(d);
  EXPECT_GT(r.vector[5], 0.0);
  EXPECT_NEAR(r.vector[5], 1.0, 1e-12);
  EXPECT_NEAR(r.value, 6.0, 6 * 1e-12);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_LT(std::fabs(r.vector[i]), 1e-11);

  // The step limit stops the iteration where it is: after 10 steps v is along
  // d^10 (1, ..., 1).
  const auto early = tavik::power_iteration_6x6(d, 10, 1e-12);
  EXPECT_NEAR(early.vector[4] / early.vector[5], std::pow(5.0 / 6.0, 10), 1e-14);
}

}  // namespace
