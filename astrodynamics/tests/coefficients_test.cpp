/*
 * Checks how GravityField turns a list of {n, J_n} terms, a radius and a GM value into coefficient
 * tables. The tables are triangular, with orders 0 to n for each degree n, so degree 2 takes 6
 * entries and degree 4 takes 15. One test ties the normalized and unnormalized values together,
 * one feeds the same terms in two orders, and the last expects construction to throw InternalStop.
 */
#include "vornalis/dynamics/forces/gravity/coefficients.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vornalis/core/internal_stop.hpp"

namespace vornalis {
namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();

TEST(GravityField, ZonalFieldFromJ2Alone) {
  const double j2 = 0.0010826358;
  const GravityField f("J2 only", {{2, j2}}, 6378.137, 398600.4415);
  EXPECT_EQ(f.name(), "J2 only");
  EXPECT_EQ(f.max_degree(), 2u);
  EXPECT_EQ(f.max_order(), 0u);
  EXPECT_EQ(f.radius_km(), 6378.137);
  EXPECT_EQ(f.gm_km3_s2(), 398600.4415);
  ASSERT_EQ(f.c().size(), 6u);
  ASSERT_EQ(f.s().size(), 6u);
  ASSERT_EQ(f.normalized_c().size(), 6u);
  ASSERT_EQ(f.normalized_s().size(), 6u);
  EXPECT_EQ(f.normalized_c()[0], 1.0);
  EXPECT_EQ(f.c()[0], 1.0);
  // The normalized zonal coefficient is -J_n / sqrt(2n + 1), which gives sqrt(5) at n = 2.
  EXPECT_EQ(f.normalized_c()[GravityField::index(2, 0)], -j2 / std::sqrt(5.0));
  EXPECT_EQ(f.c()[GravityField::index(2, 0)], f.normalized_c()[GravityField::index(2, 0)] * std::sqrt(5.0));
  // Dividing by sqrt(5) and multiplying back rounds twice, so the result may miss -j2 in its last
  // bit.
  EXPECT_NEAR(f.c()[GravityField::index(2, 0)], -j2, j2 * kEps);
  // Every entry other than (0,0) and (2,0) is zero, tesseral terms included.
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(f.s()[i], 0.0);
    EXPECT_EQ(f.normalized_s()[i], 0.0);
    if (i != 0 && i != GravityField::index(2, 0)) {
      EXPECT_EQ(f.c()[i], 0.0) << i;
      EXPECT_EQ(f.normalized_c()[i], 0.0) << i;
    }
  }
}

TEST(GravityField, TermOrderDoesNotMatter) {
  const GravityField in_order("a", {{2, 1e-3}, {3, -2.5e-6}, {4, -1.6e-6}}, 1.0, 1.0);
  const GravityField out_of_order("a", {{4, -1.6e-6}, {2, 1e-3}, {3, -2.5e-6}}, 1.0, 1.0);
  EXPECT_EQ(out_of_order.max_degree(), 4u);
  ASSERT_EQ(in_order.c().size(), 15u);
  for (std::size_t i = 0; i < 15; ++i) {
    EXPECT_EQ(in_order.c()[i], out_of_order.c()[i]);
    EXPECT_EQ(in_order.normalized_c()[i], out_of_order.normalized_c()[i]);
  }
  // Degree 1 is no term but gets its (zero) slot.
  EXPECT_EQ(in_order.c()[GravityField::index(1, 0)], 0.0);
  for (std::uint64_t n = 2; n <= 4; ++n) {
    const double jn = n == 2 ? 1e-3 : n == 3 ? -2.5e-6 : -1.6e-6;
    EXPECT_NEAR(in_order.c()[GravityField::index(n, 0)], -jn, std::abs(jn) * 2 * kEps);
  }
}

TEST(GravityField, DegreeBelowTwoStopsTheBuild) {
  for (std::uint64_t n : {0u, 1u}) {
    try {
      // The valid degree 2 term comes first, so the message has to name the offending term, not
      // just the first.
      GravityField("bad", {{2, 1e-3}, {n, 1e-3}}, 1.0, 1.0);
      ADD_FAILURE() << "no stop for n = " << n;
    } catch (const InternalStop& e) {
      EXPECT_EQ(std::string(e.what()), "J_n requires n >= 2, got n = " + std::to_string(n));
    }
  }
}

}  // namespace
}  // namespace vornalis
