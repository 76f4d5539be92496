#include "vornalis/systematic_ranging/systematic_ranging.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "tavik/grids.hpp"
#include "vornalis/core/internal_stop.hpp"

namespace {

using vornalis::IodError;
using vornalis::SystematicRangingConfig;
using vornalis::Vec3;

constexpr double MU = 0.00029591220828411956;
constexpr double TWO_PI = 6.283185307179586;

// A main-belt object seen from an Earth on a circular orbit over one night or
// a few days, geometric, from the engine's own propagation (the cross-checks
// in tests/test_iod_ranging.py use CSPICE and real sites).
struct Track {
  std::vector<double> ra, dec, t;
  std::vector<Vec3<double>> positions, velocities;
};

Track track(std::size_t n, double span_days) {
  Track s;
  const Vec3<double> r0 = {2.5, 0.3, 0.2};
  const Vec3<double> v0 = {-0.0013, 0.0108, 0.0021};
  const double rate = std::sqrt(MU);
  for (std::size_t i = 0; i < n; ++i) {
    const double dt = n == 1 ? 0.0 : span_days * double(i) / double(n - 1);
    const auto moved = vornalis::propagate_two_body_vectors<double>(r0, v0, dt, MU);
    const double lon = 0.1 + rate * dt;
    const Vec3<double> o = {std::cos(lon), std::sin(lon) * 0.9175, std::sin(lon) * 0.3978};
    const Vec3<double> d = {moved->position[0] - o[0], moved->position[1] - o[1], moved->position[2] - o[2]};
    s.t.push_back(60000.0 + dt);
    s.ra.push_back(std::fmod(std::atan2(d[1], d[0]) + TWO_PI, TWO_PI));
    s.dec.push_back(std::atan2(d[2], std::hypot(d[0], d[1])));
    s.positions.push_back(o);
    s.velocities.push_back({-rate * std::sin(lon), rate * std::cos(lon) * 0.9175, rate * std::cos(lon) * 0.3978});
  }
  return s;
}

auto run(const Track& s, const SystematicRangingConfig& c) {
  return vornalis::systematic_ranging(s.ra, s.dec, MU, s.t, s.positions, s.velocities, c);
}

SystematicRangingConfig small() {
  SystematicRangingConfig c;
  c.rho_samples = 6;
  c.rho_dot_samples = 4;
  return c;
}

TEST(SystematicRanging, GridEdgeCases) {
  const Track night = track(4, 0.1);
  // Two observations: the fit runs with one degree of freedom.
  const Track two = track(2, 0.1);
  const auto pair = run(two, small());
  ASSERT_TRUE(pair.has_value());
  ASSERT_FALSE(pair->samples.empty());
  for (const auto& s : pair->samples) EXPECT_EQ(s.reduced_chi2, s.chi2);
  const auto four = run(night, small());
  ASSERT_TRUE(four.has_value());
  for (const auto& s : four->samples) EXPECT_EQ(s.reduced_chi2, s.chi2 / 4.0);

  // One (or no) boundary node: the midpoint of the grid limits, sampled alone.
  for (const std::uint64_t nodes : {0u, 1u}) {
    SystematicRangingConfig c = small();
    c.boundary_grid_points = nodes;
    c.rho_min_au = 1.0;
    c.rho_max_au = 2.0;
    const auto out = run(night, c);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->region.rho_grid, std::vector<double>{1.5});
    EXPECT_EQ(out->n_evaluated, 6u * 4u);
    for (const auto& s : out->samples) EXPECT_EQ(s.rho, 1.5);
  }

  // One range: the geometric middle of the admissible span, or the arithmetic one.
  for (const bool log_samples : {true, false}) {
    SystematicRangingConfig c = small();
    c.rho_samples = 1;
    c.log_rho_samples = log_samples;
    c.max_reduced_chi2 = INFINITY;
    const auto out = run(night, c);
    ASSERT_TRUE(out.has_value());
    const auto& r = out->region;
    double lo = NAN, hi = NAN;
    for (std::size_t k = 0; k < r.rho_grid.size(); ++k)
      if (!std::isnan(r.rho_dot_lower[k])) {
        if (std::isnan(lo)) lo = r.rho_grid[k];
        hi = r.rho_grid[k];
      }
    const double middle = log_samples ? std::exp(std::log(lo) + 0.5 * (std::log(hi) - std::log(lo))) : lo + 0.5 * (hi - lo);
    for (const auto& s : out->samples) EXPECT_EQ(s.rho, middle);
  }

  // One range rate: the middle of the interval; none: no samples at all.
  {
    SystematicRangingConfig c = small();
    c.rho_dot_samples = 1;
    c.max_reduced_chi2 = INFINITY;
    const auto out = run(night, c);
    ASSERT_TRUE(out.has_value());
    for (const auto& s : out->samples) {
      const double lo = tavik::grid_interpolate(out->region.rho_grid, out->region.rho_dot_lower, s.rho);
      const double hi = tavik::grid_interpolate(out->region.rho_grid, out->region.rho_dot_upper, s.rho);
      EXPECT_EQ(s.rho_dot, lo + 0.5 * (hi - lo));
    }
    c.rho_dot_samples = 0;
    const auto none = run(night, c);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->n_evaluated, 0u);
    EXPECT_TRUE(none->samples.empty());
  }
}

TEST(SystematicRanging, RangesBetweenFullAndEmptyNodesAreSkipped) {
  // A coarse linear grid whose last admissible node lies below the upper end:
  // samples between it and the next (empty) node interpolate to NaN.
  const Track night = track(4, 0.1);
  SystematicRangingConfig c = small();
  c.rho_samples = 40;
  c.rho_dot_samples = 1;
  c.max_reduced_chi2 = INFINITY;
  c.max_semi_major_axis_au = 3.0;
  const auto out = run(night, c);
  ASSERT_TRUE(out.has_value());
  const auto& r = out->region;
  ASSERT_LT(r.n_admissible, r.rho_grid.size());
  std::set<double> sampled;
  for (const auto& s : out->samples) sampled.insert(s.rho);
  EXPECT_LT(out->n_evaluated, 40u);
  EXPECT_EQ(sampled.size(), out->samples.size());
}

TEST(SystematicRanging, Errors) {
  const Track night = track(4, 0.1);
  const auto text = [](const auto& out) { return out.error().message(); };
  Track one = track(1, 0.0);
  EXPECT_EQ(text(run(one, small())), "need at least 3 observations, got 1");
  Track none;
  EXPECT_EQ(text(run(none, small())), "need at least 3 observations, got 0");
  const Track long_arc = track(4, 31.0);
  EXPECT_EQ(text(run(long_arc, small())), "no positive real root for r\xE2\x82\x82");
  Track same_time = night;
  for (double& t : same_time.t) t = 60000.0;
  EXPECT_EQ(run(same_time, small()).error(), IodError{IodError::NoPositiveRoot{}});
  // An energy bound no orbit meets: no admissible node.
  SystematicRangingConfig tight = small();
  tight.max_semi_major_axis_au = 0.01;
  EXPECT_EQ(run(night, tight).error(), IodError{IodError::NoPositiveRoot{}});
  // Lists of different lengths stop the operation.
  Track short_dec = night;
  short_dec.dec.pop_back();
  EXPECT_THROW((void)run(short_dec, small()), vornalis::InternalStop);
  Track short_epochs = night;
  short_epochs.t.pop_back();
  EXPECT_THROW((void)run(short_epochs, small()), vornalis::InternalStop);
  // The heliocentric wrapper names the method in front of the inner text.
  const auto wrapped = vornalis::iod_systematic_ranging(long_arc.ra, long_arc.dec, long_arc.t, long_arc.positions,
                                                        long_arc.velocities, small());
  EXPECT_EQ(text(wrapped), "all IOD methods failed: systematic ranging: no positive real root for r\xE2\x82\x82");
  SystematicRangingConfig strict = small();
  strict.max_reduced_chi2 = 0.0;
  const auto empty = vornalis::iod_systematic_ranging(night.ra, night.dec, night.t, night.positions,
                                                      night.velocities, strict);
  EXPECT_EQ(empty.error(), IodError{IodError::NoPositiveRoot{}});
}

TEST(SystematicRanging, WrapperDistances) {
  const Track days = track(5, 4.0);
  const auto r = vornalis::iod_systematic_ranging(days.ra, days.dec, days.t, days.positions, days.velocities, small());
  ASSERT_TRUE(r.has_value());
  const auto& p = r->state.position;
  const auto& o = days.positions.front();
  // rho_first at the state's own epoch, without propagation.
  EXPECT_EQ(r->rho_first, std::sqrt((p[0] - o[0]) * (p[0] - o[0]) + (p[1] - o[1]) * (p[1] - o[1]) +
                                    (p[2] - o[2]) * (p[2] - o[2])));
  const auto moved = vornalis::propagate_two_body(r->state, days.t.back() - r->state.epoch.mjd, MU);
  const auto& q = moved->position;
  const auto& ol = days.positions.back();
  EXPECT_EQ(r->rho_last, std::sqrt((q[0] - ol[0]) * (q[0] - ol[0]) + (q[1] - ol[1]) * (q[1] - ol[1]) +
                                   (q[2] - ol[2]) * (q[2] - ol[2])));
  EXPECT_EQ(r->state.epoch, (vornalis::Epoch{60002.0, vornalis::TimeScale::TDB}));
}

}  // namespace
