// Chi-square tail: the special values and the closed forms for one, two and
// three degrees of freedom. The grid against scipy is in tests/test_statistics.py.
#include "tavik/statistics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace {

constexpr double kUnitRoundoff = std::numeric_limits<double>::epsilon();

TEST(ChiSquareTail, SpecialValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(tavik::chi2_tail_probability(1, 0.0), 1.0);
  EXPECT_EQ(tavik::chi2_tail_probability(3, -1.0), 1.0);
  EXPECT_EQ(tavik::chi2_tail_probability(3, -std::numeric_limits<double>::infinity()), 1.0);
  // Half the smallest subnormal rounds to zero: no probability mass below it.
  EXPECT_EQ(tavik::chi2_tail_probability(2, 5e-324), 1.0);
  EXPECT_TRUE(std::isnan(tavik::chi2_tail_probability(4, nan)));
  EXPECT_TRUE(std::isnan(tavik::chi2_tail_probability(0, 5.0)));
  EXPECT_TRUE(std::isnan(tavik::chi2_tail_probability(0, -5.0)));
  EXPECT_EQ(tavik::chi2_tail_probability(2, std::numeric_limits<double>::infinity()), 0.0);
  EXPECT_EQ(tavik::chi2_tail_probability(500, std::numeric_limits<double>::infinity()), 0.0);
}

// Rounding bound of the method: the exponent a ln y - y - ln Gamma(a) carries
// an absolute error of a few units of roundoff times its terms, which exp turns into a
// relative one; below y = a + 1 the result is 1 - P and P's error grows by P/Q.
double tolerance(double k, double x, double q) {
  const double a = k / 2, y = x / 2;
  double cond = 1 + std::fabs(a * std::log(y)) + y + std::fabs(std::lgamma(a));
  if (y < a + 1) cond *= std::fmax(1.0, (1 - q) / q);
  return 4 * kUnitRoundoff * cond * q;
}

TEST(ChiSquareTail, ClosedFormsForFewDegrees) {
  // k = 2: exp(-x/2), by the series below x = 4 and by the continued fraction above.
  for (double x : {1e-300, 1e-10, 0.01, 0.5, 1.0, 2.0, 3.999, 4.0, 4.001, 9.21, 30.0, 200.0, 1400.0}) {
    SCOPED_TRACE(x);
    const double ref = std::exp(-x / 2);
    EXPECT_NEAR(tavik::chi2_tail_probability(2, x), ref, tolerance(2, x, ref));
  }
  EXPECT_NEAR(tavik::chi2_tail_probability(2, 9.21), 0.01, 1e-5);
  EXPECT_NEAR(tavik::chi2_tail_probability(1, 3.841), 0.05, 1e-4);
  // k = 1: erfc(sqrt(x/2)); k = 3: erfc(sqrt(x/2)) + sqrt(2x/pi) exp(-x/2).
  for (double x : {0.001, 0.3, 1.0, 2.5, 3.841, 8.0, 40.0, 300.0}) {
    SCOPED_TRACE(x);
    const double r1 = std::erfc(std::sqrt(x / 2));
    const double r3 = r1 + std::sqrt(2 * x / std::numbers::pi) * std::exp(-x / 2);
    EXPECT_NEAR(tavik::chi2_tail_probability(1, x), r1, tolerance(1, x, r1));
    EXPECT_NEAR(tavik::chi2_tail_probability(3, x), r3, tolerance(3, x, r3));
  }
}

}  // namespace
