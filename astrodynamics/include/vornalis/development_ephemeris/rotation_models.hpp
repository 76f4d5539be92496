// Body orientation without kernels: the IAU rotation models of the Sun, the
// planets, the Moon and Pluto (pole right ascension and declination and the
// prime-meridian angle as polynomials in time), a built-in Earth model
// (IAU 2006 precession and the Earth rotation angle), and the 3x3 frame
// rotations they are composed of.
// Source: Archinal et al., Report of the IAU Working Group on Cartographic
// Coordinates and Rotational Elements (2009/2015), secular terms only.
#pragma once

#include <array>
#include <expected>

#include "vornalis/coordinates/frame_rotation.hpp"
#include "vornalis/coordinates/origin.hpp"
#include "vornalis/development_ephemeris/bpc.hpp"

namespace vornalis {

// A 3x3 matrix, row by row: element (i, j) at 3 i + j.
using Rotation3 = std::array<double, 9>;

// Frame (passive) rotations by angle a about x, y and z:
// R1(a) = [[1, 0, 0], [0, cos a, sin a], [0, -sin a, cos a]],
// R2(a) = [[cos a, 0, -sin a], [0, 1, 0], [sin a, 0, cos a]],
// R3(a) = [[cos a, sin a, 0], [-sin a, cos a, 0], [0, 0, 1]].
Rotation3 rotation_x(double a) noexcept;
Rotation3 rotation_y(double a) noexcept;
Rotation3 rotation_z(double a) noexcept;
// R1 from the cosine and sine of the angle, so that the obliquity enters with
// its two constants exactly.
Rotation3 rotation_x(double cos_a, double sin_a) noexcept;
// R1(epsilon) and R1(-epsilon) of the J2000 obliquity as matrices: ICRF to
// EclipticJ2000 and back.
Rotation3 icrf_to_ecliptic_matrix() noexcept;
Rotation3 ecliptic_to_icrf_matrix() noexcept;

Rotation3 multiply(const Rotation3& a, const Rotation3& b) noexcept;
Rotation3 transpose(const Rotation3& m) noexcept;
std::array<double, 3> rotate_vector(const Rotation3& m, const std::array<double, 3>& v) noexcept;

// The matrix C that takes body-fixed coordinates to EclipticJ2000 coordinates
// (x_ecliptic = C x_body) from the body's IAU rotation model at an epoch (MJD
// TDB). The Sun, Mercury, Venus, the Earth, the Moon and the Mars to Pluto
// barycentres (with the planet's own model) have one; every other origin is
// `NoRotationModel`.
std::expected<Rotation3, OrientationError> iau_body_orientation(const Origin& origin, double mjd_tdb);

// IAU 2006 precession angles zeta_A, z_A, theta_A (radians) at an epoch (MJD
// TDB), without their fifth-order terms.
struct PrecessionAngles {
  double zeta;
  double z;
  double theta;
};
PrecessionAngles earth_precession_angles(double mjd_tdb) noexcept;

// The Earth rotation angle (radians, in [0, 2 pi)) with the TDB day count
// standing in for UT1.
double earth_rotation_angle(double mjd_tdb) noexcept;

// The built-in Earth orientation: the rotation from EclipticJ2000 to the
// Earth-fixed frame, R3(ERA) R3(-z) R2(theta) R3(-zeta) R1(-epsilon), with
// neither nutation nor polar motion.
Rotation3 builtin_earth_rotation(double mjd_tdb) noexcept;

}  // namespace vornalis
