// Observing geometry on a constant solar system built in memory (the Sun at
// the barycentre, the Earth-Moon barycentre 1 AU along x, the Earth on it, the
// Moon 384400 km along y): the edge cases of the horizon angles, the motion
// angles and the kernel failures. Cross-checks against ERFA, astropy and
// numpy are in tests/test_observing_geometry.py.
#include "vornalis/ephemeris/observing_geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "daf_builder.hpp"
#include "vornalis/coordinates/frame_rotation.hpp"

namespace vornalis {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kT = 60000.0;

// A body at a fixed position (km) relative to its centre over 59000..61000.
daf_test::Segment fixed(std::int32_t target, std::int32_t center, std::array<double, 3> km) {
  const double init = (59000.0 - 51544.5) * 86400.0, intlen = 2000.0 * 86400.0;
  return {init, init + intlen, target, center, 2, daf_test::type2_array(init, intlen, {{km[0], km[1], km[2]}}, 1)};
}

SpkCollection kernels(bool sun, bool earth, bool moon) {
  std::vector<daf_test::Segment> s;
  if (sun) s.push_back(fixed(10, 0, {0, 0, 0}));
  if (earth) {
    s.push_back(fixed(3, 0, {kKmPerAu, 0, 0}));
    s.push_back(fixed(399, 3, {0, 0, 0}));
  }
  if (moon) s.push_back(fixed(301, 3, {0, 384400.0, 0}));
  if (s.empty()) return SpkCollection{};
  return std::move(*SpkCollection::load(daf_test::Image::spk(s).fd()));
}

const std::array<double, 3> kEarth{1, 0, 0};

ObservingGeometryInputs inputs(std::array<double, 3> geocentric, double ra, double dec) {
  ObservingGeometryInputs in;
  in.t_obs = kT;
  for (int k = 0; k < 3; ++k) in.observer[k] = kEarth[k] + geocentric[k];
  // The target 2 AU away along (ra, dec).
  const std::array<double, 3> line{std::cos(dec) * std::cos(ra), std::cos(dec) * std::sin(ra), std::sin(dec)};
  for (int k = 0; k < 3; ++k) in.target[k] = in.observer[k] + 2.0 * line[k];
  in.ra = ra;
  in.dec = dec;
  in.vra = 0.01;
  in.vdec = 0.0;
  return in;
}

TEST(ObservingGeometry, HorizonAnglesAndMotionAtTheirEdges) {
  const SpkCollection spk = kernels(true, true, true);
  const double site = 4.26e-5;  // an Earth radius in AU

  // Due west of a site on the x axis (north is +z there, east +y): azimuth pi/2.
  auto west = observing_geometry(inputs({site, 0, 0}, 1.5 * kPi, 0.0), spk);
  ASSERT_TRUE(west.has_value());
  EXPECT_NEAR(*west->azimuth, kPi / 2, 1e-15);
  EXPECT_NEAR(*west->zenith_angle, kPi / 2, 1e-15);
  auto east = observing_geometry(inputs({site, 0, 0}, 0.5 * kPi, 0.0), spk);
  EXPECT_NEAR(*east->azimuth, 1.5 * kPi, 1e-15);
  // A target straight up: zenith angle 0 to the bit.
  EXPECT_EQ(*observing_geometry(inputs({site, 0, 0}, 0.0, 0.0), spk)->zenith_angle, 0.0);

  // Hour angle: the vertical's right ascension (0) minus ra = pi gives -pi, stored as pi.
  EXPECT_EQ(*observing_geometry(inputs({site, 0, 0}, kPi, 0.0), spk)->hour_angle, kPi);
  EXPECT_NEAR(*observing_geometry(inputs({site, 0, 0}, 0.5 * kPi, 0.0), spk)->hour_angle, -0.5 * kPi, 1e-15);

  // At the geocentre: no horizon angles, everything else.
  auto centre = observing_geometry(inputs({0, 0, 0}, 0.3, 0.2), spk);
  EXPECT_FALSE(centre->zenith_angle || centre->azimuth || centre->hour_angle);
  EXPECT_TRUE(centre->phase_angle && centre->elongation && centre->heliocentric_distance && centre->lunar_elongation &&
              centre->position_angle && centre->sky_rate);
  // On the rotation axis, or off it by rounding: a zenith angle, neither
  // azimuth nor hour angle (north and the vertical's right ascension are
  // undefined there).
  for (double z : {site, -site}) {
    EXPECT_NEAR(*observing_geometry(inputs({0, 0, z}, 0.3, 0.2), spk)->zenith_angle,
                z > 0 ? kPi / 2 - 0.2 : kPi / 2 + 0.2, 1e-15);
    for (double off : {0.0, 3e-16, 6e-13}) {
      auto pole = observing_geometry(inputs({off, -off, z}, 0.3, 0.2), spk);
      EXPECT_TRUE(pole->zenith_angle);
      EXPECT_FALSE(pole->azimuth || pole->hour_angle);
    }
  }

  // Motion due east (vdec 0, vra > 0): position angle pi/2; due south: pi.
  auto in = inputs({site, 0, 0}, 0.3, 0.2);
  auto moving = observing_geometry(in, spk);
  EXPECT_EQ(*moving->position_angle, kPi / 2);
  EXPECT_NEAR(*moving->sky_rate, 0.01 * std::cos(0.2), 1e-17);
  in.vra = 0.0;
  in.vdec = -0.02;
  EXPECT_EQ(*observing_geometry(in, spk)->position_angle, kPi);
  EXPECT_EQ(*observing_geometry(in, spk)->sky_rate, 0.02);

  // Without photometry no magnitude; a target at the observer gives 0 angles.
  EXPECT_FALSE(moving->mag || moving->mag_sigma);
  auto at_observer = inputs({site, 0, 0}, 0.3, 0.2);
  at_observer.target = at_observer.observer;
  auto zero = observing_geometry(at_observer, spk);
  EXPECT_EQ(*zero->phase_angle, 0.0);
  EXPECT_EQ(*zero->elongation, 0.0);
  // The solar elongation of a target opposite the Sun is pi, its phase angle 0.
  auto opposite = observing_geometry(inputs({site, 0, 0}, 0.0, 0.0), spk);
  EXPECT_NEAR(*opposite->elongation, kPi, 1e-7);
  EXPECT_NEAR(*opposite->phase_angle, 0.0, 1e-7);
  EXPECT_NEAR(*opposite->heliocentric_distance, 3.0 + site, 1e-15);
}

TEST(ObservingGeometry, KernelLookupsFailInTheOrderSunEarthMoon) {
  const auto message = [](const SpkCollection& spk) {
    auto g = observing_geometry(inputs({4e-5, 0, 0}, 0.3, 0.2), spk);
    return g ? std::string("no failure") : g.error().message();
  };
  EXPECT_EQ(message(kernels(false, true, true)), "SPK evaluation error: No SPK segment path found for target=10, center=0");
  EXPECT_EQ(message(kernels(true, false, true)),
            "SPK evaluation error: No SPK segment path found for target=399, center=0");
  EXPECT_EQ(message(kernels(true, true, false)),
            "SPK evaluation error: No SPK segment path found for target=301, center=0");
  EXPECT_EQ(message(kernels(true, true, true)), "no failure");
  auto late = inputs({4e-5, 0, 0}, 0.3, 0.2);
  late.t_obs = 62000.0;
  EXPECT_EQ(observing_geometry(late, kernels(true, true, true)).error().message(),
            "SPK evaluation error: No SPK segment covers epoch MJD TDB 62000 for target=10, center=0");
}

}  // namespace
}  // namespace vornalis
