// Gauss-Jordan solve and inverse: the cases where the pivot rules and the two
// thresholds decide the outcome. Random systems against numpy and a
// step-by-step transcription of the elimination are in tests/test_linalg.py.
#include "tavik/linalg/generic.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace {

using tavik::Matrix;
using tavik::Vector;

constexpr double inf = std::numeric_limits<double>::infinity();
const double kNotANumber = std::numeric_limits<double>::quiet_NaN();

TEST(DenseSolve, WhenThereIsNoSolution) {
  struct Row {
    const char* what;
    Matrix<2> a;
    bool present;
  };
  const Row rows[] = {
      {"identity", {1, 0, 0, 1}, true},
      {"swap", {0, 1, 1, 0}, true},
      {"zero row", {1, 2, 0, 0}, false},
      {"zero column", {0, 1, 0, 2}, false},
      {"all rows tiny, perfectly conditioned", {1e-200, 0, 0, 1e-200}, false},
      {"one row tiny, the other regular", {1, 0, 0, 1e-160}, false},
      {"row scale just at the limit", {1, 0, 0, 1e-150}, true},
      {"second pivot ratio about 1e-15", {1, 1, 1, 1 + 1e-15}, false},
      {"second pivot ratio about 1e-13", {1, 1, 1, 1 + 1e-13}, true},
      {"NaN column", {kNotANumber, 1, kNotANumber, 2}, false},
      {"infinite entry: its ratio is NaN and never wins", {inf, 0, 0, 1}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(tavik::invert_2x2(r.a).has_value(), r.present);
    EXPECT_EQ(tavik::solve_2x2(r.a, {1.0, 2.0}).has_value(), r.present);
  }
}

TEST(DenseSolve, ExactCases) {
  const Matrix<9> id9 = [] {
    Matrix<9> m{};
    for (std::size_t i = 0; i < 9; ++i) m[i * 10] = 1.0;
    return m;
  }();
  EXPECT_EQ(tavik::invert_9x9(id9), id9);
  const Vector<9> b{1, -2, 3, -4, 5, -6, 7, -8, 9.5};
  EXPECT_EQ(tavik::solve_9x9(id9, b), b);

  // Pivots on row 1 at column 0 and inverts to itself.
  EXPECT_EQ(tavik::invert_2x2({0, 1, 1, 0}), (Matrix<2>{0, 1, 1, 0}));
  EXPECT_EQ(tavik::solve_2x2({0, 1, 1, 0}, {3, 4}), (Vector<2>{4, 3}));
  // Equal ratios keep row 0; every step is exact.
  EXPECT_EQ(tavik::invert_2x2({2, 1, 2, 1.5}), (Matrix<2>{1.5, -1, -2, 2}));
  // Infinities are not screened: the elimination runs on, and 0 * inf spreads
  // NaN through the rows instead of reporting a singular matrix.
  const auto x = tavik::solve_2x2({1, 0, 0, 1}, {inf, 1});
  ASSERT_TRUE(x.has_value());
  EXPECT_TRUE(std::isnan((*x)[0]) && std::isnan((*x)[1]));
}

TEST(DenseSolve, ScaledPivotingOnABadlyScaledRow) {
  // Row 0 has ratio 2e-9 at column 0 against 1 for row 1, although |2| > |1|.
  const Matrix<2> a{2, 1e9, 1, 1};
  const auto inv = tavik::invert_2x2(a);
  ASSERT_TRUE(inv.has_value());
  const double det = 2.0 - 1e9;
  const Matrix<2> exact{1 / det, -1e9 / det, -1 / det, 2 / det};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR((*inv)[i], exact[i], 4 * std::numeric_limits<double>::epsilon() * std::fabs(exact[i]));
}

TEST(DenseSolve, GenericSizesAgreeWithTheNamedOnes) {
  // A 6x6 system and a 4x4 one through the generic entry; a 3x3 inverse.
  Matrix<6> a{};
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) a[i * 6 + j] = i == j ? 4.0 : 1.0 / double(1 + i + j);
  const auto inv = tavik::invert_6x6(a);
  ASSERT_TRUE(inv.has_value());
  EXPECT_EQ(inv, tavik::invert<6>(a));
  const Vector<6> b{1, 2, 3, 4, 5, 6};
  const auto x = tavik::solve<6>(a, b);
  ASSERT_TRUE(x.has_value());
  const Vector<6> ax = tavik::mat_vec_6x6(a, *x);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(ax[i], b[i], 16 * std::numeric_limits<double>::epsilon() * 6);

  const auto x4 = tavik::solve<4>({0, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0}, {1, 2, 3, 4});
  EXPECT_EQ(x4, (Vector<4>{4, 3, 2, 1}));
  EXPECT_EQ(tavik::invert<3>({2, 0, 0, 0, 4, 0, 0, 0, 8}), (Matrix<3>{0.5, 0, 0, 0, 0.25, 0, 0, 0, 0.125}));
}

}  // namespace
