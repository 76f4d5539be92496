/*
 * Pins the exact results of the two grid builders and of the interpolation on a grid. The builders
 * are checked for ends that equal the arguments bit for bit, for interior points and for very
 * small counts. The interpolation runs through a table of grids, values and positions, followed by
 * the inputs that must throw.
 */
#include "tavik/grids.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace {

using V = std::vector<double>;

TEST(Grids, EndPointsAreExact) {
  EXPECT_EQ(tavik::linspace(0, 1, 2), (V{0, 1}));
  EXPECT_EQ(tavik::linspace(0, 1, 5), (V{0, 0.25, 0.5, 0.75, 1}));
  // The ends are compared with EXPECT_EQ because a last point summed from rounded steps could miss
  // 0.7 by an ulp.
  EXPECT_EQ(tavik::linspace(0.1, 0.7, 7).back(), 0.7);
  EXPECT_EQ(tavik::linspace(0.1, 0.7, 7).front(), 0.1);
  EXPECT_EQ(tavik::linspace(3, -2, 2), (V{3, -2}));

  const V l = tavik::logspace(1, 1000, 4);
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0], 1.0);
  EXPECT_EQ(l[3], 1000.0);
  // Interior points get a few ulps of slack, unlike the ends.
  EXPECT_NEAR(l[1], 10.0, 4 * 10.0 * std::numeric_limits<double>::epsilon());
  EXPECT_NEAR(l[2], 100.0, 4 * 100.0 * std::numeric_limits<double>::epsilon());
  for (std::size_t n = 2; n < 40; ++n) {
    const V g = tavik::logspace(1e-3, 7.3, n);
    EXPECT_EQ(g.front(), 1e-3);
    EXPECT_EQ(g.back(), 7.3);
    const V h = tavik::linspace(-0.3, 7.3, n);
    EXPECT_EQ(h.front(), -0.3);
    EXPECT_EQ(h.back(), 7.3);
  }
  // A non-positive end spoils only the interior.
  const V bad = tavik::logspace(-1, 10, 3);
  EXPECT_EQ(bad[0], -1.0);
  EXPECT_TRUE(std::isnan(bad[1]));
  EXPECT_EQ(bad[2], 10.0);
  // Counts below two, which no caller passes.
  EXPECT_EQ(tavik::linspace(2, 5, 0), V{});
  // V{2} is a list with the single element 2.0, not two zeros: a count of one gives just the
  // start.
  EXPECT_EQ(tavik::linspace(2, 5, 1), V{2});
  EXPECT_EQ(tavik::logspace(2, 5, 1), V{2});
}

TEST(Grids, Interpolation) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    V grid, values;
    double x, expected;
  };
  // Positions outside the grid take the end value; inside, 1.75 gives 10 + 0.75 * 10 = 17.5. A
  // grid of one node gives its value even for a NaN position, while longer grids pass the NaN on.
  const Row rows[] = {
      {{0, 1, 2}, {0, 10, 20}, -5, 0},
      {{0, 1, 2}, {0, 10, 20}, 0, 0},
      {{0, 1, 2}, {0, 10, 20}, 0.5, 5},
      {{0, 1, 2}, {0, 10, 20}, 1, 10},
      {{0, 1, 2}, {0, 10, 20}, 1.75, 17.5},
      {{0, 1, 2}, {0, 10, 20}, 2, 20},
      {{0, 1, 2}, {0, 10, 20}, 7, 20},
      // The last node not above x starts the interval: [1, 2] from node 2.
      {{0, 1, 1, 2}, {0, 10, 30, 40}, 1, 30},
      {{0, 1, 1, 2}, {0, 10, 30, 40}, 0.5, 5},
      {{0, 1, 1, 2}, {0, 10, 30, 40}, 1.5, 35},
      {{4}, {9}, -1e300, 9},
      {{4}, {9}, 4, 9},
      {{4}, {9}, nan, 9},
      // Longer value tables are fine; only one value per node is read.
      {{0, 2}, {1, 3, 99}, 1, 2},
      {{0, 1, 2}, {0, nan, 20}, 0.5, nan},
      {{0, 1, 2}, {0, 10, 20}, nan, nan},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "x = " << r.x);
    const double got = tavik::grid_interpolate(r.grid, r.values, r.x);
    if (std::isnan(r.expected))
      EXPECT_TRUE(std::isnan(got));
    else
      EXPECT_EQ(got, r.expected);
  }
  EXPECT_THROW(tavik::grid_interpolate(V{}, V{}, 0.0), std::out_of_range);
  // Both values around 0.5 are present here, yet a table shorter than the grid must still throw.
  EXPECT_THROW(tavik::grid_interpolate(V{0, 1, 2}, V{0, 1}, 0.5), std::out_of_range);
}

}  // namespace
