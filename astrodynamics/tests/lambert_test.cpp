#include "vornalis/orbits/lambert.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <variant>

namespace {

using vornalis::LambertError;
using vornalis::Vec3;

constexpr double MU_SUN = 0.00029591220828411956;

double distance(const Vec3<double>& a, const Vec3<double>& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

TEST(Lambert, FailureCases) {
  const Vec3<double> r1{1.0, 0.2, 0.1};
  const LambertError degenerate{LambertError::Degenerate{}};
  struct Row {
    const char* what;
    Vec3<double> r1, r2;
    unsigned max_iterations;
    LambertError expected;
  };
  const Row rows[] = {
      {"zero first position", {0.0, 0.0, 0.0}, {1.0, 1.0, 0.0}, 100, degenerate},
      {"zero second position", r1, {0.0, 0.0, 0.0}, 100, degenerate},
      // Exact in binary, so that the cosine of the angle is exactly 1 or -1.
      {"parallel, same way", {3.0, 4.0, 0.0}, {6.0, 8.0, 0.0}, 100, degenerate},
      {"antiparallel", {3.0, 4.0, 0.0}, {-1.5, -2.0, 0.0}, 100, degenerate},
      {"no iterations allowed", r1, {0.2, 1.1, 0.0}, 0, LambertError{LambertError::NotConverged{0, 0.0}}},
  };
  for (const Row& r : rows) {
    const auto solved = vornalis::lambert_solve(r.r1, r.r2, r.max_iterations, 60.0, MU_SUN, 1e-12);
    const auto velocities = vornalis::lambert_velocities(r.r1, r.r2, r.max_iterations, 60.0, MU_SUN, 1e-12);
    ASSERT_FALSE(solved.has_value()) << r.what;
    ASSERT_FALSE(velocities.has_value()) << r.what;
    EXPECT_EQ(solved.error(), r.expected) << r.what;
    EXPECT_EQ(velocities.error(), r.expected) << r.what;
  }
  // Too few iterations: the count and the last iterate.
  const auto short_of = vornalis::lambert_solve(r1, {0.2, 1.1, 0.0}, 2, 60.0, MU_SUN, 1e-12);
  ASSERT_FALSE(short_of.has_value());
  const auto* nc = std::get_if<LambertError::NotConverged>(&short_of.error().value);
  ASSERT_NE(nc, nullptr);
  EXPECT_EQ(nc->iterations, 2u);
  EXPECT_NE(nc->z, 0.0);
}

struct Transfer {
  Vec3<double> r1, r2;
  double dt;
  bool long_way;
};

// Elliptic and hyperbolic transfers, short way (counter-clockwise through less
// than pi) and long way (beyond pi).
const Transfer TRANSFERS[] = {
    {{1.0, 0.1, 0.02}, {0.6, 0.9, 0.05}, 45.0, false},
    {{1.0, 0.1, 0.02}, {-1.1, -0.3, 0.05}, 200.0, true},
    {{1.0, 0.1, 0.02}, {0.3, -1.2, 0.05}, 120.0, true},
    {{2.1, -0.4, 0.3}, {-1.2, 1.9, -0.2}, 400.0, false},
    {{0.4, 0.9, -0.1}, {1.3, 0.2, 0.2}, 30.0, true},
    {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, 10.0, false},  // hyperbolic: z < 0
};

// The velocities carry each end to the other over the transfer time.
TEST(Lambert, SolutionsJoinBothPositionsShortAndLongWay) {
  for (const Transfer& r : TRANSFERS) {
    const auto sol = vornalis::lambert_solve(r.r1, r.r2, 100, r.dt, MU_SUN, 1e-12);
    const auto vel = vornalis::lambert_velocities(r.r1, r.r2, 100, r.dt, MU_SUN, 1e-12);
    ASSERT_TRUE(sol.has_value() && vel.has_value()) << r.dt;
    EXPECT_EQ(sol->sin_dnu < 0.0, r.long_way) << r.dt;
    EXPECT_EQ(vel->iterations, sol->iterations);
    const auto forward = vornalis::propagate_two_body_vectors(r.r1, vel->v1, r.dt, MU_SUN);
    const auto backward = vornalis::propagate_two_body_vectors(r.r2, vel->v2, -r.dt, MU_SUN);
    ASSERT_TRUE(forward.has_value() && backward.has_value());
    EXPECT_LT(distance(forward->position, r.r2), 1e-10) << r.dt;
    EXPECT_LT(distance(forward->velocity, vel->v2), 1e-10) << r.dt;
    EXPECT_LT(distance(backward->position, r.r1), 1e-10) << r.dt;
  }
}

// Mirroring both positions in y flips R1 x R2: the same angle, run the other way
// round, so the solver takes the other transfer.
TEST(Lambert, SignOfTheTransferFollowsTheZComponentOfR1CrossR2) {
  const auto up = vornalis::lambert_solve({1.0, 0.3, 0.2}, {-0.2, 1.1, 0.1}, 100, 80.0, MU_SUN, 1e-12);
  const auto down = vornalis::lambert_solve({1.0, -0.3, 0.2}, {-0.2, -1.1, 0.1}, 100, 80.0, MU_SUN, 1e-12);
  ASSERT_TRUE(up.has_value() && down.has_value());
  EXPECT_GT(up->sin_dnu, 0.0);
  EXPECT_EQ(down->sin_dnu, -up->sin_dnu);
  EXPECT_EQ(down->a, -up->a);
  EXPECT_GT(down->z, up->z);  // the long way round is the slower conic
}

// The reported dF/dz against a central difference of the time equation
// F(z) = (y/c2)^1.5 c3 + A sqrt(y) - sqrt(mu) dt; the difference is good to
// about h^2 and 1e-16 / h relative.
TEST(Lambert, DerivativeOfTheTimeEquationAtTheSolution) {
  for (const Transfer& r : TRANSFERS) {
    const double dt = r.dt;
    const auto sol = vornalis::lambert_solve(r.r1, r.r2, 100, dt, MU_SUN, 1e-12);
    ASSERT_TRUE(sol.has_value());
    const auto f = [&](double z) {
      const auto c = vornalis::stumpff_functions(z);
      const double y = sol->r1 + sol->r2 + sol->a * (z * c.c3 - 1.0) / std::sqrt(c.c2);
      return std::pow(y / c.c2, 1.5) * c.c3 + sol->a * std::sqrt(y) - std::sqrt(MU_SUN) * dt;
    };
    const double h = 1e-5 * (1.0 + std::fabs(sol->z));
    EXPECT_NEAR(sol->dfdz, (f(sol->z + h) - f(sol->z - h)) / (2.0 * h), 1e-7 * std::fabs(sol->dfdz)) << dt;
    EXPECT_NEAR(f(sol->z), 0.0, 1e-12 * std::sqrt(MU_SUN) * dt) << dt;
  }
}

}  // namespace
