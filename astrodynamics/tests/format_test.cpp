/*
 * Pins the exact text of four number formatters. Plain and debug forms are compared row by row
 * over one table, and the fixed and exponent forms are checked for rounding at a given number of
 * digits.
 */
#include "vornalis/core/format.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

// Plain form never switches to an exponent; debug form does for 1e-5 and 1.5e16 but not yet for
// 1e-4 or 9999999999999998. Debug also marks whole numbers with ".0", and both keep the sign of
// zero.
TEST(NumberFormat, Forms) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    double x;
    const char* plain;
    const char* debug;
  };
  const Row rows[] = {
      {3.0, "3", "3.0"},
      {0.5, "0.5", "0.5"},
      {1e-5, "0.00001", "1e-5"},
      {2.5e-7, "0.00000025", "2.5e-7"},
      {1e-4, "0.0001", "0.0001"},
      {0.000123, "0.000123", "0.000123"},
      {1.5e16, "15000000000000000", "1.5e16"},
      {9999999999999998.0, "9999999999999998", "9999999999999998.0"},
      {60000.123457, "60000.123457", "60000.123457"},
      {-1234.5, "-1234.5", "-1234.5"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {0.0, "0", "0.0"},
      {-0.0, "-0", "-0.0"},
      {1e300, nullptr, "1e300"},
      {-5e-324, nullptr, "-5e-324"},
      {nan, "NaN", "NaN"},
      {inf, "inf", "inf"},
      {-inf, "-inf", "-inf"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.debug);
    // A null plain text marks values whose expansion is too long for the table; they are checked
    // after the loop.
    if (r.plain) {
      EXPECT_EQ(vornalis::format_plain(r.x), r.plain);
    }
    EXPECT_EQ(vornalis::format_debug(r.x), r.debug);
  }
  EXPECT_EQ(vornalis::format_plain(1e300), "1" + std::string(300, '0'));
  EXPECT_EQ(vornalis::format_plain(-5e-324), "-0." + std::string(323, '0') + "5");
}

TEST(NumberFormat, FixedAndExponentPrecision) {
  EXPECT_EQ(vornalis::format_fixed(60000.1234567, 6), "60000.123457");
  EXPECT_EQ(vornalis::format_fixed(2.5, 0), "2");  // exact tie: to even
  EXPECT_EQ(vornalis::format_fixed(0.125, 2), "0.12");
  EXPECT_EQ(vornalis::format_fixed(0.35, 1), "0.3");  // 0.35 is 0.34999... in binary
  EXPECT_EQ(vornalis::format_fixed(-0.0, 3), "-0.000");
  EXPECT_EQ(vornalis::format_fixed(12.0, 1), "12.0");
  EXPECT_EQ(vornalis::format_exp(0.000123456, 3), "1.235e-4");
  // 1.2345 is an exact tie at three decimals, so it goes to the even digit 4.
  EXPECT_EQ(vornalis::format_exp(12345.0, 3), "1.234e4");
  EXPECT_EQ(vornalis::format_exp(0.0, 3), "0.000e0");
}

}  // namespace
