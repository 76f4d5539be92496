#include "vornalis/development_ephemeris/rotation_models.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace vornalis {
namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();

void expect_orthonormal(const Rotation3& m) {
  const Rotation3 p = multiply(m, transpose(m));
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(p[3 * i + j], i == j ? 1.0 : 0.0, 8 * kEps);
}

TEST(RotationModels, EarthAtJ2000HasTheIcrfPole) {
  const Rotation3 c = iau_body_orientation(Origin::Earth, 51544.5).value();
  const auto pole = rotate_vector(c, {0.0, 0.0, 1.0});
  EXPECT_NEAR(pole[0], 0.0, 2 * kEps);
  EXPECT_NEAR(pole[1], kSinObliquityJ2000, 2 * kEps);
  EXPECT_NEAR(pole[2], kCosObliquityJ2000, 2 * kEps);
  // With the pole on the ICRF pole, the body x axis lies in the equator at
  // W + alpha from the ICRF x axis: W = 190.147 degrees, alpha = 90 degrees.
  const double w = 190.147 * 0.017453292519943295;
  const auto x = rotate_vector(transpose(icrf_to_ecliptic_matrix()), rotate_vector(c, {1.0, 0.0, 0.0}));
  EXPECT_NEAR(x[0], std::cos(w + 1.5707963267948966), 4 * kEps);
  EXPECT_NEAR(x[1], std::sin(w + 1.5707963267948966), 4 * kEps);
  EXPECT_NEAR(x[2], 0.0, 4 * kEps);
}

TEST(RotationModels, EveryRowIsARotationAndOtherOriginsHaveNone) {
  const std::vector<Origin> with = {Origin::Sun,
                                    Origin::Mercury,
                                    Origin::Venus,
                                    Origin::Earth,
                                    Origin::Moon,
                                    Origin::MarsBarycenter,
                                    Origin::JupiterBarycenter,
                                    Origin::SaturnBarycenter,
                                    Origin::UranusBarycenter,
                                    Origin::NeptuneBarycenter,
                                    Origin::PlutoBarycenter};
  for (const Origin& o : with)
    for (const double mjd : {33282.0, 51544.5, 60123.25}) expect_orthonormal(iau_body_orientation(o, mjd).value());
  for (const Origin& o : {Origin::SolarSystemBarycenter, Origin::asteroid(433), Origin::observatory('5', '0', '0')}) {
    const auto r = iau_body_orientation(o, 51544.5);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (OrientationError{OrientationError::NoRotationModel{o}}));
  }
}

TEST(RotationModels, PrimeMeridianTurnsAtItsRate) {
  // ICRF to body-fixed, M = (R1(-eps) C)^T.
  const auto icrf_to_body = [](const Origin& o, double mjd) {
    return transpose(multiply(ecliptic_to_icrf_matrix(), iau_body_orientation(o, mjd).value()));
  };
  // Over a quarter of a day Jupiter turns 870.536 / 4 = 217.634 degrees about
  // a pole that moves by 8e-10 rad.
  const Rotation3 turn =
      multiply(icrf_to_body(Origin::JupiterBarycenter, 51545.0), transpose(icrf_to_body(Origin::JupiterBarycenter, 51544.75)));
  EXPECT_NEAR(std::atan2(turn[1], turn[0]), (870.536 * 0.25 - 360.0) * 0.017453292519943295, 1e-9);
  EXPECT_NEAR(turn[8], 1.0, 1e-18 + 4 * kEps);
}

TEST(RotationModels, BuiltinEarthModelAtJ2000KeepsThePole) {
  // At T = 0 the precession leaves the ICRF pole where it is, so the pole's
  // ecliptic coordinates map onto the body z axis.
  const Rotation3 m = builtin_earth_rotation(51544.5);
  expect_orthonormal(m);
  const auto z = rotate_vector(m, {0.0, kSinObliquityJ2000, kCosObliquityJ2000});
  EXPECT_NEAR(z[0], 0.0, 1e-9);  // zeta + z at T = 0 is 2.65 arcsec minus 2.65 arcsec
  EXPECT_NEAR(z[1], 0.0, 1e-9);
  EXPECT_NEAR(z[2], 1.0, 4 * kEps);
  EXPECT_NEAR(earth_rotation_angle(51544.5), 2 * 3.141592653589793 * 0.779057273264, 8 * kEps);
  // A negative day count still gives an angle in [0, 2 pi).
  for (const double mjd : {51544.5 - 0.779057273264 / 1.0027378119113546, 20000.3, 51544.5 - 1e-17}) {
    const double era = earth_rotation_angle(mjd);
    EXPECT_GE(era, 0.0);
    EXPECT_LT(era, 2 * 3.141592653589793);
  }
}

}  // namespace
}  // namespace vornalis
