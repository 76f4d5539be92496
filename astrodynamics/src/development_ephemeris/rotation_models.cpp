/*
 * Builds the 3x3 matrices that turn position vectors between the ICRF, the J2000 ecliptic and
 * body-fixed frames. Angles come from polynomials in time since J2000 (MJD 51544.5), are converted
 * to radians and go through elementary axis rotations, which are then chained by matrix products.
 * Matrices are row-major and act on column vectors, so in a product the right-hand factor applies
 * first. The two epoch-dependent results point opposite ways: iau_body_orientation goes from
 * body-fixed to ecliptic, builtin_earth_rotation from ecliptic to Earth-fixed.
 */
#include "vornalis/development_ephemeris/rotation_models.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vornalis {
namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kArcsecToRad = 4.84813681109536e-6;
constexpr double kTwoPi = 6.283185307179586;

// Coefficients run from the constant term upwards, and each n_ count says how many leading entries
// are used. The remaining slots are padding: kSun has n_ra = 1, so its right ascension stays at
// 286.13 degrees at every epoch.
struct IauModel {
  std::int32_t naif_id;  // the body whose published model this is
  std::array<double, 2> ra;
  std::size_t n_ra;
  std::array<double, 2> dec;
  std::size_t n_dec;
  std::array<double, 3> w;
  std::size_t n_w;
};

// Secular terms of the published models, degrees (RA, Dec per Julian century,
// W per day). The barycentre origins take the planet's own model.
constexpr IauModel kSun{10, {286.13, 0.0}, 1, {63.87, 0.0}, 1, {84.176, 14.1844, 0.0}, 2};
constexpr IauModel kMercury{199, {281.0103, -0.0328}, 2, {61.4155, -0.0049}, 2, {329.5988, 6.1385108, 0.0}, 2};
constexpr IauModel kVenus{299, {272.76, 0.0}, 1, {67.16, 0.0}, 1, {160.2, -1.4813688, 0.0}, 2};
constexpr IauModel kEarth{399, {0.0, -0.641}, 2, {90.0, -0.557}, 2, {190.147, 360.9856235, 0.0}, 2};
constexpr IauModel kMoon{301, {269.9949, 0.0031}, 2, {66.5392, 0.013}, 2, {38.3213, 13.17635815, -1.4e-12}, 3};
constexpr IauModel kMars{499, {317.269202, -0.10927547}, 2, {54.432516, -0.05827105}, 2,
                         {176.049863, 350.891982443297, 0.0}, 2};
constexpr IauModel kJupiter{599, {268.056595, -0.006499}, 2, {64.495303, 0.002413}, 2, {284.95, 870.536, 0.0}, 2};
constexpr IauModel kSaturn{699, {40.589, -0.036}, 2, {83.537, -0.004}, 2, {38.9, 810.7939024, 0.0}, 2};
constexpr IauModel kUranus{799, {257.311, 0.0}, 1, {-15.175, 0.0}, 1, {203.81, -501.1600928, 0.0}, 2};
constexpr IauModel kNeptune{899, {299.36, 0.0}, 1, {43.46, 0.0}, 1, {253.18, 536.3128492, 0.0}, 2};
constexpr IauModel kPluto{999, {132.993, 0.0}, 1, {-6.163, 0.0}, 1, {302.695, 56.3625225, 0.0}, 2};

// Returns a pointer to a constant with static storage, so it stays valid and nobody frees it. Null
// marks an origin without a model, which iau_body_orientation turns into an error.
const IauModel* model_of(const Origin& origin) noexcept {
  switch (origin.kind()) {
    case Origin::Kind::Sun: return &kSun;
    case Origin::Kind::Mercury: return &kMercury;
    case Origin::Kind::Venus: return &kVenus;
    case Origin::Kind::Earth: return &kEarth;
    case Origin::Kind::Moon: return &kMoon;
    case Origin::Kind::MarsBarycenter: return &kMars;
    case Origin::Kind::JupiterBarycenter: return &kJupiter;
    case Origin::Kind::SaturnBarycenter: return &kSaturn;
    case Origin::Kind::UranusBarycenter: return &kUranus;
    case Origin::Kind::NeptuneBarycenter: return &kNeptune;
    case Origin::Kind::PlutoBarycenter: return &kPluto;
    default: return nullptr;
  }
}

// Horner's scheme from the highest coefficient; an empty list is 0.
double polynomial(std::span<const double> c, double x) noexcept {
  // The guard must come first: back() on an empty span is undefined and size() - 1 would wrap
  // around.
  if (c.empty()) return 0.0;
  double value = c.back();
  // Testing before decrementing lets the unsigned index stop after 0. With two coefficients the
  // body runs once and gives c[1] * x + c[0]; with one it doesn't run and the constant is
  // returned.
  for (std::size_t k = c.size() - 1; k-- > 0;) value = value * x + c[k];
  return value;
}

}  // namespace

// Turns the axes, not the vector: a positive angle puts +sin in row 1 and -sin in row 2.
// rotation_y and rotation_z keep the same sense, and the products below depend on it.
Rotation3 rotation_x(double cos_a, double sin_a) noexcept {
  return {1.0, 0.0, 0.0, 0.0, cos_a, sin_a, 0.0, -sin_a, cos_a};
}

Rotation3 rotation_x(double a) noexcept { return rotation_x(std::cos(a), std::sin(a)); }

Rotation3 rotation_y(double a) noexcept {
  const double c = std::cos(a), s = std::sin(a);
  return {c, 0.0, -s, 0.0, 1.0, 0.0, s, 0.0, c};
}

Rotation3 rotation_z(double a) noexcept {
  const double c = std::cos(a), s = std::sin(a);
  return {c, s, 0.0, -s, c, 0.0, 0.0, 0.0, 1.0};
}

Rotation3 icrf_to_ecliptic_matrix() noexcept { return rotation_x(kCosObliquityJ2000, kSinObliquityJ2000); }
// Negating the sine reverses the angle, which makes this the exact transpose of
// icrf_to_ecliptic_matrix.
Rotation3 ecliptic_to_icrf_matrix() noexcept { return rotation_x(kCosObliquityJ2000, -kSinObliquityJ2000); }

Rotation3 multiply(const Rotation3& a, const Rotation3& b) noexcept {
  Rotation3 out{};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j)
      out[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
  return out;
}

// For a pure rotation the transpose is also the inverse.
Rotation3 transpose(const Rotation3& m) noexcept {
  return {m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8]};
}

std::array<double, 3> rotate_vector(const Rotation3& m, const std::array<double, 3>& v) noexcept {
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

std::expected<Rotation3, OrientationError> iau_body_orientation(const Origin& origin, double mjd_tdb) {
  const IauModel* model = model_of(origin);
  if (model == nullptr) return std::unexpected(OrientationError{OrientationError::NoRotationModel{origin}});
  const double d = mjd_tdb - 51544.5;
  // Right ascension and declination take centuries while W takes days, so t and d must not be
  // swapped.
  const double t = d / 36525.0;
  // The body's equator crosses the ICRF equator 90 degrees past the pole's right ascension, hence
  // the added quarter turn.
  const double alpha = polynomial({model->ra.data(), model->n_ra}, t) * kDegToRad + kHalfPi;
  const double delta = polynomial({model->dec.data(), model->n_dec}, t) * kDegToRad;
  const double w = polynomial({model->w.data(), model->n_w}, d) * kDegToRad;
  // ICRF to body-fixed; its transpose goes back, and R1(epsilon) on to the ecliptic.
  const Rotation3 m = multiply(multiply(rotation_z(w), rotation_x(kHalfPi - delta)), rotation_z(alpha));
  return multiply(icrf_to_ecliptic_matrix(), transpose(m));
}

// At J2000 theta is 0 while zeta and z are +2.650545 and -2.650545 arcseconds; they cancel in the
// product, leaving no precession.
PrecessionAngles earth_precession_angles(double mjd_tdb) noexcept {
  const double t = (mjd_tdb - 51544.5) / 36525.0;
  // Capitaine, Wallace and Chapront (2003), as adopted by IAU 2006, to T^4.
  const double zeta = 2.650545 + t * (2306.083227 + t * (0.2988499 + t * (0.01801828 + t * -5.971e-6)));
  const double z = -2.650545 + t * (2306.077181 + t * (1.0927348 + t * (0.01826837 + t * -2.8596e-5)));
  const double theta = t * (2004.191903 + t * (-0.4294934 + t * (-0.04182264 + t * -7.089e-6)));
  return {zeta * kArcsecToRad, z * kArcsecToRad, theta * kArcsecToRad};
}

double earth_rotation_angle(double mjd_tdb) noexcept {
  const double d = mjd_tdb - 51544.5;
  const double turns = 0.779057273264 + 1.0027378119113546 * d;
  // floor rounds downwards, so epochs before J2000 also give a positive fraction: turns = -0.25
  // becomes 0.75.
  double f = turns - std::floor(turns);
  // NOTE: a tiny negative `turns` rounds up to 1 after the subtraction; the
  // angle is kept in [0, 2 pi).
  if (f >= 1.0) f = 0.0;
  return kTwoPi * f;
}

Rotation3 builtin_earth_rotation(double mjd_tdb) noexcept {
  const PrecessionAngles p = earth_precession_angles(mjd_tdb);
  // Factors are appended on the right, so a vector meets them in reverse: ecliptic to ICRF, -zeta,
  // theta, -z, then the daily spin.
  Rotation3 m = multiply(rotation_z(earth_rotation_angle(mjd_tdb)), rotation_z(-p.z));
  m = multiply(m, rotation_y(p.theta));
  m = multiply(m, rotation_z(-p.zeta));
  return multiply(m, ecliptic_to_icrf_matrix());
}

}  // namespace vornalis
