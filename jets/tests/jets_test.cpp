// Jet storage, arithmetic and elementary functions: the exact cases and the
// IEEE edge cases. Derivatives of composite formulas are checked against an
// independent high-precision reference in tests/test_jets.py.
#include "tavik/jets.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <type_traits>

namespace {

using tavik::Jet;
using tavik::Jet1;
using tavik::Jet2;
using tavik::Jet3;

constexpr double infinity = std::numeric_limits<double>::infinity();

// The checks run at compile time: a jet holds 1 value, n slopes, n(n+1)/2 second and n(n+1)(n+2)/6
// third derivatives, with no padding or extra member. For Jet3<9> that is 1 + 9 + 45 + 165 = 220.
TEST(JetStorage, SizesAreExactlyTheCoefficients) {
  static_assert(sizeof(Jet1<6>) == 7 * sizeof(double));
  static_assert(sizeof(Jet1<9>) == 10 * sizeof(double));
  static_assert(sizeof(Jet1<12>) == 13 * sizeof(double));
  static_assert(sizeof(Jet1<15>) == 16 * sizeof(double));
  static_assert(sizeof(Jet2<6>) == 28 * sizeof(double));
  static_assert(sizeof(Jet2<9>) == 55 * sizeof(double));
  static_assert(sizeof(Jet3<6>) == 84 * sizeof(double));
  static_assert(sizeof(Jet3<9>) == 220 * sizeof(double));
  static_assert(std::is_trivially_copyable_v<Jet3<9>>);
  SUCCEED();
}

// The largest index in each block is the block's size less one: 21 Hessian entries for n = 6 end
// at 20, and 56 third entries end at 55.
TEST(JetStorage, PackedIndices) {
  EXPECT_EQ(tavik::packed_hessian_index(5, 5), 20u);
  EXPECT_EQ(tavik::packed_third_index(5, 5, 5), 55u);
  EXPECT_EQ(tavik::packed_hessian_index(8, 8), 44u);
  EXPECT_EQ(tavik::packed_third_index(8, 8, 8), 164u);
  // Lexicographic order of i >= j >= k, one slot each, no gaps.
  std::size_t expected = 0;
  for (std::size_t i = 0; i < 9; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      // Row i starts after the 1 + 2 + ... + i entries of the rows above it, so (2, 1) lands in
      // slot 3 + 1 = 4.
      EXPECT_EQ(tavik::packed_hessian_index(i, j), i * (i + 1) / 2 + j);
      for (std::size_t k = 0; k <= j; ++k) EXPECT_EQ(tavik::packed_third_index(i, j, k), expected++);
    }
}

TEST(JetStorage, AccessorsAreSymmetricInTheirIndices) {
  // u = x0 * x1 * x2 + x0^2 x2: every entry distinct enough to catch a wrong slot.
  using J = Jet3<4>;
  // Variable 3 exists in the jet but is not used by u, so that derivatives along it must come out
  // as zero.
  const J x0 = J::variable(0.7, 0), x1 = J::variable(-1.3, 1), x2 = J::variable(2.1, 2);
  const J u = x0 * x1 * x2 + x0 * x0 * x2;
  EXPECT_EQ(u.hessian(0, 2), u.hessian(2, 0));
  // The second derivative along x0 and x2 is x1 + 2 x0 = -1.3 + 1.4, which rounds, hence the
  // comparison within a few ulps.
  EXPECT_DOUBLE_EQ(u.hessian(2, 0), -1.3 + 2 * 0.7);
  const std::array<std::array<int, 3>, 6> perms{{{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}};
  // Only x0 x1 x2 contributes to this entry, with coefficient 1, and all six index orders must
  // read the same slot.
  for (const auto& p : perms) EXPECT_EQ(u.third(p[0], p[1], p[2]), 1.0);
  // The term x0^2 x2 gives 2 here; a repeated index checks a slot that the permutations above do
  // not reach.
  EXPECT_EQ(u.third(0, 0, 2), 2.0);
  EXPECT_EQ(u.third(2, 0, 0), 2.0);
  EXPECT_EQ(u.third(3, 0, 0), 0.0);
}

// Index 5 is the last one valid for six variables and 6 the first that must throw, both when a
// variable is made and when a derivative is read.
TEST(JetStorage, IndexAtOrAboveNIsAFault) {
  const Jet3<6> u = Jet3<6>::variable(1.0, 5);
  EXPECT_THROW((void)Jet3<6>::variable(1.0, 6), std::out_of_range);
  EXPECT_THROW((void)u.gradient(6), std::out_of_range);
  EXPECT_THROW((void)u.hessian(0, 6), std::out_of_range);
  EXPECT_THROW((void)u.third(6, 0, 0), std::out_of_range);
  EXPECT_NO_THROW((void)u.third(5, 5, 5));
}

// One generic body for every jet kind the system instantiates.
template <class J>
class JetArithmetic : public ::testing::Test {};
using JetKinds = ::testing::Types<Jet1<2>, Jet1<3>, Jet1<4>, Jet1<6>, Jet1<9>, Jet1<12>, Jet1<15>, Jet2<6>,
                                  Jet2<9>, Jet3<6>, Jet3<9>>;
// Each TYPED_TEST below runs once for each listed kind. The smallest has two variables, so the
// bodies may use only the indices 0 and 1, and they guard higher derivatives with if constexpr on
// the order.
TYPED_TEST_SUITE(JetArithmetic, JetKinds);

// Expects a function of variable 0 alone: the given derivatives along it and zero for the other
// slopes and for the mixed second derivatives with it. Expected values above the jet's order are
// ignored.
template <class J>
void expect_coefficients(const J& u, double value, double g0, double h00, double t000) {
  EXPECT_EQ(u.value(), value);
  EXPECT_EQ(u.gradient(0), g0);
  for (std::size_t i = 1; i < std::size_t(J::n_vars); ++i) EXPECT_EQ(u.gradient(i), 0.0);
  if constexpr (J::order >= 2) {
    EXPECT_EQ(u.hessian(0, 0), h00);
    for (std::size_t i = 1; i < std::size_t(J::n_vars); ++i) EXPECT_EQ(u.hessian(i, 0), 0.0);
  }
  if constexpr (J::order >= 3) {
    EXPECT_EQ(u.third(0, 0, 0), t000);
  }
}

TYPED_TEST(JetArithmetic, SquareOfAVariable) {
  using J = TypeParam;
  const J x = J::variable(3.0, 0);
  // At x = 3 the square has value 9, slope 2 * 3 = 6, second derivative 2 and third derivative 0.
  expect_coefficients(x * x, 9.0, 6.0, 2.0, 0.0);
  if constexpr (J::order >= 2) {
    const J y = J::variable(5.0, 1);
    const J xy = x * y;
    // A product of two different variables has its curvature only in the mixed entry; the diagonal
    // must stay zero.
    EXPECT_EQ(xy.hessian(1, 0), 1.0);
    EXPECT_EQ(xy.hessian(0, 0), 0.0);
    EXPECT_EQ(xy.hessian(1, 1), 0.0);
  }
}

TYPED_TEST(JetArithmetic, ReciprocalMatchesTheCompositionRule) {
  using J = TypeParam;
  const double u0 = 1.7;
  const J u = J::variable(u0, 0);
  // The derivatives of 1/u alternate in sign: -1/u^2, 2/u^3, -6/u^4.
  const J r = 1.0 / u;
  EXPECT_DOUBLE_EQ(r.value(), 1 / u0);
  EXPECT_DOUBLE_EQ(r.gradient(0), -1 / (u0 * u0));
  if constexpr (J::order >= 2) {
    EXPECT_DOUBLE_EQ(r.hessian(0, 0), 2 / (u0 * u0 * u0));
  }
  if constexpr (J::order >= 3) {
    EXPECT_DOUBLE_EQ(r.third(0, 0, 0), -6 / (u0 * u0 * u0 * u0));
  }
}

TYPED_TEST(JetArithmetic, SignsAndNonFiniteValuesPropagate) {
  using J = TypeParam;
  const J zero = J::constant(0.0);
  // Since -0.0 == 0.0 holds, the sign bit is tested as well: negation must flip each coefficient,
  // which 0.0 - c would not do for a zero.
  for (const double c : (-zero).coeff) EXPECT_TRUE(std::signbit(c) && c == 0.0);

  J big = J::variable(1.0, 0);
  big.coeff.fill(infinity);
  // Infinity times zero is NaN, so a shortcut that returned a zero jet for the factor 0 would fail
  // here.
  for (const double c : tavik::scale(big, 0.0).coeff) EXPECT_TRUE(std::isnan(c));

  // This is 1/0 with both operands variable. The slope along the divisor is -1/0^2 = -infinity,
  // and the coefficients with a zero derivative become NaN through 0 * infinity, so none may be
  // finite.
  const J q = J::variable(1.0, 0) / J::variable(0.0, 1);
  EXPECT_EQ(q.value(), infinity);
  EXPECT_EQ(q.gradient(1), -infinity);
  for (const double c : q.coeff) EXPECT_FALSE(std::isfinite(c));

  // c - u is sub(constant(c), u): zero derivatives stay +0.0, unlike neg.
  const J d = 2.0 - J::variable(0.5, 0);
  EXPECT_EQ(d.value(), 1.5);
  EXPECT_EQ(d.gradient(0), -1.0);
  EXPECT_FALSE(std::signbit(d.gradient(1)));
}

TYPED_TEST(JetArithmetic, MixedOperationsWithPlainNumbers) {
  using J = TypeParam;
  // u = 2 * 3 = 6 with slopes 3 and 2. Then w = (6 + 1) * 2 - 0.5 = 13.5: the factor doubles the
  // slopes to 6 and 4, and the added numbers leave them alone.
  const J u = J::variable(2.0, 0) * J::variable(3.0, 1);
  const J w = (u + 1.0) * 2.0 - 0.5;
  EXPECT_EQ(w.value(), 13.5);
  EXPECT_EQ(w.gradient(0), 6.0);
  EXPECT_EQ(w.gradient(1), 4.0);
  if constexpr (J::order >= 2) {
    EXPECT_EQ(w.hessian(1, 0), 2.0);
  }
  const J v = u / 4.0;
  EXPECT_EQ(v.gradient(1), 0.5);
  // Comparisons look at the value only: u == 6.0 holds although u has nonzero slopes and 6.0 has
  // none.
  EXPECT_TRUE(u > 5.0 && u < 7.0 && 5.0 < u && u == 6.0 && u != J(6.5));
}

// A Kepler-like formula: the jets' value must be bitwise the double result, so
// that switching the scalar never changes a propagated orbit.
template <class T>
T kepler_like(const T& x, const T& y, const T& z) {
  using tavik::cos;
  using tavik::sin;
  using tavik::sqrt;
  // The body is shared by double and jets, so both evaluate the operations in the same order;
  // regrouping them for one type could change the last bit.
  const T r = sqrt(x * x + y * y + z * z);
  const T e = 0.3 * sin(x / r) + cos(y);
  return (1.0 - e * cos(z)) / (r * r * r) + tavik::atan2(y, x);
}

TYPED_TEST(JetArithmetic, ValuesAreBitwiseThoseOfDoubles) {
  using J = TypeParam;
  const double x = 0.83, y = -1.21, z = 0.37;
  // z enters as a constant because the smallest kind has only two variables.
  const J w = kepler_like(J::variable(x, 0), J::variable(y, 1), J::constant(z));
  // Deliberately an exact comparison: a tolerance would hide a jet rule that computes its value by
  // another route than the double does.
  EXPECT_EQ(w.value(), kepler_like(x, y, z));
}

// Each row: name, computed jet, expected value, gradient slot 0, Hessian (0,0),
// third (0,0,0); NaN in an expected entry means the coefficient must be NaN.
TEST(JetElementary, ExactCasesOfTheRules) {
  using J = Jet3<6>;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    const char* name;
    J got;
    double value, g0, h00, t000;
  };
  const J x4 = J::variable(4.0, 0);
  const J x0 = J::variable(0.0, 0);
  const J x2 = J::variable(2.0, 0);
  // The table mixes smooth points with the edges of the domains. For pow(0,1) the second
  // derivative holds 1 * 0 * 0^-1 = 0 * infinity, hence NaN. For ln(-1) only the value is NaN,
  // since the slopes come from 1/u = -1.
  const Row rows[] = {
      {"sqrt(4)", tavik::sqrt(x4), 2.0, 0.25, -1.0 / 32, 3.0 / 256},
      {"sin(0)", tavik::sin(x0), 0.0, 1.0, 0.0, -1.0},
      {"cos(0)", tavik::cos(x0), 1.0, 0.0, -1.0, 0.0},
      {"sinh(0)", tavik::sinh(x0), 0.0, 1.0, 0.0, 1.0},
      {"cosh(0)", tavik::cosh(x0), 1.0, 0.0, 1.0, 0.0},
      {"exp(0)", tavik::exp(x0), 1.0, 1.0, 1.0, 1.0},
      {"ln(2)", tavik::ln(x2), std::log(2.0), 0.5, -0.25, 0.25},
      {"pow(2,3)", tavik::powf(x2, 3.0), 8.0, 12.0, 12.0, 6.0},
      {"pow(0,1)", tavik::powf(x0, 1.0), 0.0, 1.0, nan, nan},
      {"abs(-2)", tavik::abs(J::variable(-2.0, 0)), 2.0, -1.0, 0.0, 0.0},
      {"abs(0)", tavik::abs(x0), 0.0, 0.0, 0.0, 0.0},
      {"tan(0)", tavik::tan(x0), 0.0, 1.0, 0.0, 2.0},
      {"atan(0)", tavik::atan(x0), 0.0, 1.0, 0.0, -2.0},
      {"asin(0)", tavik::asin(x0), 0.0, 1.0, 0.0, 1.0},
      {"acos(0)", tavik::acos(x0), std::numbers::pi / 2, -1.0, 0.0, -1.0},
      {"asin(1)", tavik::asin(J::variable(1.0, 0)), std::numbers::pi / 2, infinity, nan, nan},
      {"ln(0)", tavik::ln(x0), -infinity, infinity, nan, nan},
      {"ln(-1)", tavik::ln(J::variable(-1.0, 0)), nan, -1.0, -1.0, -2.0},
      {"clamp(5,1,1)", tavik::clamp(J::constant(5.0), 1.0, 1.0), 1.0, 0.0, 0.0, 0.0},
      {"clamp(x2,0,3)", tavik::clamp(x2, 0.0, 3.0), 2.0, 1.0, 0.0, 0.0},
      {"clamp(x2,3,4)", tavik::clamp(x2, 3.0, 4.0), 3.0, 0.0, 0.0, 0.0},
  };
  // NaN never equals itself, so an expected NaN needs its own test.
  const auto same = [](double got, double want) { return std::isnan(want) ? std::isnan(got) : got == want; };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_PRED2(same, r.got.value(), r.value);
    EXPECT_PRED2(same, r.got.gradient(0), r.g0);
    EXPECT_PRED2(same, r.got.hessian(0, 0), r.h00);
    EXPECT_PRED2(same, r.got.third(0, 0, 0), r.t000);
  }
}

TEST(JetElementary, PowersMatchProducts) {
  using J = Jet3<6>;
  // The value is 1.3 * 0.4 + 0.2 = 0.72, and the slopes along 0, 2 and 5 and the mixed second
  // derivative are nonzero, so the rule is tested with several variables at once.
  const J u = J::variable(1.3, 0) * J::variable(0.4, 2) + J::variable(0.2, 5);
  const J p2 = tavik::powf(u, 2.0), m2 = u * u;
  // The tolerance is relative to each coefficient, so where the product has a zero the power must
  // have one too.
  for (std::size_t m = 0; m < J::n_coefficients; ++m)
    EXPECT_NEAR(p2.coeff[m], m2.coeff[m], 4 * std::numeric_limits<double>::epsilon() * std::fabs(m2.coeff[m]));
  const J p1 = tavik::powf(u, 1.0);
  // Away from zero the power 1 has vanishing higher factors and must return u exactly, unlike
  // pow(0,1) in the table above.
  for (std::size_t m = 0; m < J::n_coefficients; ++m) EXPECT_EQ(p1.coeff[m], u.coeff[m]);
}

TEST(JetElementary, SqrtOfZeroGivesInfiniteOrNaNSlopes) {
  using J = Jet1<6>;
  const J s = tavik::sqrt(J::variable(0.0, 2));
  EXPECT_EQ(s.value(), 0.0);
  // The slope 1 / (2 sqrt(0)) is infinite; along variable 2 it is multiplied by 1 and stays
  // infinite, along the others by 0 and becomes NaN.
  EXPECT_EQ(s.gradient(2), infinity);
  EXPECT_TRUE(std::isnan(s.gradient(0)));
  EXPECT_TRUE(std::isnan(tavik::sqrt(J::variable(-1.0, 0)).value()));
}

TEST(JetElementary, Atan2) {
  // The first argument is y, here variable 1, and the second is x, variable 0. At (1, 1) the
  // slopes are -y/r^2 = -0.5 and x/r^2 = 0.5, and the second derivative along x is 2xy/r^4 = 0.5.
  const Jet2<6> w = tavik::atan2(Jet2<6>::variable(1.0, 1), Jet2<6>::variable(1.0, 0));
  EXPECT_DOUBLE_EQ(w.value(), std::numbers::pi / 4);
  EXPECT_DOUBLE_EQ(w.gradient(0), -0.5);
  EXPECT_DOUBLE_EQ(w.gradient(1), 0.5);
  EXPECT_DOUBLE_EQ(w.hessian(0, 0), 0.5);
  EXPECT_DOUBLE_EQ(w.hessian(1, 1), -0.5);
  EXPECT_DOUBLE_EQ(w.hessian(1, 0), 0.0);

  const Jet1<6> origin = tavik::atan2(Jet1<6>::variable(0.0, 1), Jet1<6>::variable(0.0, 0));
  EXPECT_EQ(origin.value(), 0.0);
  // The value of atan2(0, 0) is defined as 0, but the slopes are 0/0.
  EXPECT_TRUE(std::isnan(origin.gradient(0)) && std::isnan(origin.gradient(1)));

  // Third order across the branch cut keeps the library's value and smooth slopes.
  const Jet3<3> b = tavik::atan2(Jet3<3>::variable(1e-300, 1), Jet3<3>::variable(-2.0, 0));
  EXPECT_EQ(b.value(), std::atan2(1e-300, -2.0));
  // The slope along y is x/r^2 = -2/4 although the value sits next to the jump at pi.
  EXPECT_DOUBLE_EQ(b.gradient(1), -0.5);
}

}  // namespace
