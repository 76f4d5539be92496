// The zonal terms of a gravity field to degree 4 (the Sun's J2, the Earth's
// J2 to J4) about the body's pole, in closed form, with their Jacobian: the
// harmonic group sum (spherical_harmonics.cpp) and the force evaluation's
// planned groups (equations_of_motion.cpp) take them by the same operations.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

#include "core/vector_lanes.hpp"
#include "tavik/jets.hpp"
#include "vornalis/dynamics/forces/gravity/coefficients.hpp"
#include "vornalis/integrators/perturber.hpp"
#include "vornalis/integrators/point_masses.hpp"

namespace vornalis::zonal_terms {

inline constexpr double kAuKm = 149597870.7;
// km^3/s^2 to AU^3/day^2: 86400^2 / 149597870.7^3.
inline constexpr double kAuCubedKm = 3.347928975810748e24;

// The sums of the zonal terms up to degree 4 (the Sun's J2, the Earth's J2 to
// J4, which every evaluation needs) at s = z / r and rho = R / r, in closed
// form: what the recursion of `harmonic_field_acceleration` sums to rounding
// at a fraction of its cost. From U_n = mu C_n0 R^n r^-(n+1) P_n(s):
// grad U_n = mu C_n0 (R/r)^n / r^3 (-A_n (x, y, z) + r P_n'(s) e_z),
// A_n = (n + 1) P_n(s) + s P_n'(s), with e_z the pole.
template <tavik::Scalar T>
struct ZonalSums {
  T a{0.0};  // sum of C_n0 rho^n A_n
  T d{0.0};  // sum of C_n0 rho^n P_n'
  // With the derivatives (plain numbers): sums of n C_n0 rho^n A_n and
  // n C_n0 rho^n P_n' (their derivatives in r times -r), and of C_n0 rho^n
  // A_n' and C_n0 rho^n P_n'' (in s).
  double radial_a = 0.0, radial_d = 0.0, slope_a = 0.0, slope_d = 0.0;
};

template <bool kJacobian, tavik::Scalar T>
[[gnu::always_inline]] inline ZonalSums<T> zonal_sums(std::span<const double> c, std::uint64_t u, const T& sl,
                                                      const T& rho) {
  static_assert(!kJacobian || std::is_same_v<T, double>);
  const T s2 = sl * sl;
  T rho_n = rho * rho;
  ZonalSums<T> out;
  for (std::uint64_t n = 2; n <= u; ++n) {
    const double cn = c[n * (n + 1) / 2];
    if (cn != 0.0) {
      T a_n(0.0), d_n(0.0);  // A_n and P_n'
      T a_s(0.0), d_s(0.0);  // their derivatives in s
      if (n == 2) {
        a_n = 7.5 * s2 - 1.5;  // 3 P2 + s P2' = (15 s^2 - 3) / 2
        d_n = 3.0 * sl;
        if constexpr (kJacobian) {
          a_s = 15.0 * sl;
          d_s = 3.0;
        }
      } else if (n == 3) {
        a_n = sl * (17.5 * s2 - 7.5);  // 4 P3 + s P3' = (35 s^3 - 15 s) / 2
        d_n = 7.5 * s2 - 1.5;
        if constexpr (kJacobian) {
          a_s = 52.5 * s2 - 7.5;
          d_s = 15.0 * sl;
        }
      } else {
        a_n = (39.375 * s2 - 26.25) * s2 + 1.875;  // 5 P4 + s P4' = (315 s^4 - 210 s^2 + 15) / 8
        d_n = sl * (17.5 * s2 - 7.5);
        if constexpr (kJacobian) {
          a_s = sl * (157.5 * s2 - 52.5);
          d_s = 52.5 * s2 - 7.5;
        }
      }
      out.a += cn * (rho_n * a_n);
      out.d += cn * (rho_n * d_n);
      if constexpr (kJacobian) {
        const double w = cn * rho_n;
        const double nd = static_cast<double>(n);
        out.radial_a += nd * w * a_n;
        out.radial_d += nd * w * d_n;
        out.slope_a += w * a_s;
        out.slope_d += w * d_s;
      }
    }
    rho_n = rho_n * rho;
  }
  return out;
}

// Rows of a 3 x 3 Jacobian in vector lanes over the columns: each lane takes
// the operations a scalar entry would, so the lanes' width changes no bit. The
// fourth lane repeats the third and is never read (why not a zero:
// docs/measurements.md, "Force model").
using JacobianRow = LaneQuad;

// The degree-2 term alone (the Sun's J2), written directly: with w = pole . d,
// r = |d|, s = w / r and the field's constant K = mu C_20 R^2
// (`degree_two_constant`), a = K / r^5 (3 w pole - (7.5 s^2 - 1.5) d), the
// sums' degree-2 term without the powers of R / r and the sums' products,
// each a rounding more; every factor stays within its own scale (s^2 <= 1),
// so that no intermediate overflows where the term itself is finite. `r` is
// |d| as the point mass of the same body forms it. With `kJacobian`, the
// derivatives d a_i / d d_j added to row i of `rows`: grad (K / r^5) =
// -5 (K / r^5) d / r^2, grad s = (pole - s d / r) / r, grad (7.5 s^2) = 15 s
// grad s.
inline double degree_two_constant(std::span<const double> c, double radius_au, double mu_au3_day2) noexcept {
  return mu_au3_day2 * c[3] * (radius_au * radius_au);
}

template <bool kJacobian, tavik::Scalar T>
[[gnu::always_inline]] inline std::array<T, 3> degree_two_about_pole(double k2, const std::array<double, 3>& pole,
                                                                     const std::array<T, 3>& d, const T& r,
                                                                     JacobianRow* rows) {
  const T inv_r = 1.0 / r;
  const T q = inv_r * inv_r;
  const T k5 = k2 * (q * q * inv_r);
  const T w = pole[0] * d[0] + pole[1] * d[1] + pole[2] * d[2];
  const T s = w * inv_r;
  const T axial = 3.0 * w;
  const T radial = 7.5 * (s * s) - 1.5;
  const std::array<T, 3> f{axial * pole[0] - radial * d[0], axial * pole[1] - radial * d[1],
                           axial * pole[2] - radial * d[2]};
  if constexpr (kJacobian) {
    const JacobianRow dl{d[0], d[1], d[2], d[2]}, pl{pole[0], pole[1], pole[2], pole[2]};
    const JacobianRow gs = inv_r * (pl - (s * inv_r) * dl);
    const JacobianRow gb = (15.0 * s) * gs;
    const double g5 = -5.0 * k5 * q;
    for (std::size_t i = 0; i < 3; ++i) {
      JacobianRow row = (g5 * f[i]) * dl + k5 * ((3.0 * pole[i]) * pl - d[i] * gb);
      row[i] -= k5 * radial;
      rows[i] += row;
    }
  }
  return {k5 * f[0], k5 * f[1], k5 * f[2]};
}

// The same terms at an offset `d` from the body in any axes, given the unit
// vector of the pole in them: a zonal field is symmetric about its pole, so
// the pull k (r S_d e_z - S_a p) of body-fixed axes is k (r S_d pole - S_a d)
// with s = pole . d / r in every frame, and needs neither the body's rotation
// about its pole nor a change of axes. With `kJacobian`, the derivatives
// d a_i / d d_j added to row i of `rows`.
// NOTE: always inline, so that the Jacobian's lanes take the caller's target.
// `r` is |d|, as the point mass of the same body forms it; a field summed to
// degree 2 takes the direct form.
template <bool kJacobian, tavik::Scalar T>
[[gnu::always_inline]] inline std::array<T, 3> zonal_about_pole_at(std::span<const double> c, double radius_au,
                                                                   double mu_au3_day2, std::uint64_t u,
                                                                   const std::array<double, 3>& pole,
                                                                   const std::array<T, 3>& d, const T& r,
                                                                   JacobianRow* rows) {
  if (u == 2)
    return degree_two_about_pole<kJacobian>(degree_two_constant(c, radius_au, mu_au3_day2), pole, d, r, rows);
  const T inv_r = 1.0 / r;
  const T sl = (pole[0] * d[0] + pole[1] * d[1] + pole[2] * d[2]) * inv_r;
  const ZonalSums<T> sums = zonal_sums<kJacobian>(c, u, sl, T(radius_au * inv_r));
  const T k = mu_au3_day2 * (inv_r * inv_r * inv_r);
  const T axial = r * sums.d;
  const std::array<T, 3> f{axial * pole[0] - sums.a * d[0], axial * pole[1] - sums.a * d[1],
                           axial * pole[2] - sums.a * d[2]};
  if constexpr (kJacobian) {
    // grad k = -3 k e / r, grad s = (pole - s e) / r, grad S = -(radial sum)
    // e / r + (slope sum) grad s, with the unit vector e = d / r; in lanes
    // over the column j.
    const JacobianRow dl{d[0], d[1], d[2], d[2]}, pl{pole[0], pole[1], pole[2], pole[2]};
    const JacobianRow e = dl * inv_r;
    const JacobianRow ds = (pl - sl * e) * inv_r;
    const JacobianRow ga = -sums.radial_a * inv_r * e + sums.slope_a * ds;
    const JacobianRow gd = -sums.radial_d * inv_r * e + sums.slope_d * ds;
    const JacobianRow dk = -3.0 * k * e * inv_r;
    const JacobianRow t = e * sums.d + r * gd;
    for (std::size_t i = 0; i < 3; ++i) {
      JacobianRow w = pole[i] * t;
      w[i] -= sums.a;
      rows[i] += dk * f[i] + k * (w - d[i] * ga);
    }
  }
  return {k * f[0], k * f[1], k * f[2]};
}

template <bool kJacobian, tavik::Scalar T>
[[gnu::always_inline]] inline std::array<T, 3> zonal_about_pole(std::span<const double> c, double radius_au,
                                                                double mu_au3_day2, std::uint64_t u,
                                                                const std::array<double, 3>& pole,
                                                                const std::array<T, 3>& d, JacobianRow* rows) {
  const T r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  return zonal_about_pole_at<kJacobian>(c, radius_au, mu_au3_day2, u, pole, d, T(tavik::sqrt(r2)), rows);
}

// The field's GM (AU^3/day^2) and reference radius (AU) as the sums take them.
inline double field_mu_au3_day2(const GravityField& field) noexcept {
  return field.gm_km3_s2() * 86400.0 * 86400.0 / kAuCubedKm;
}
inline double field_radius_au(const GravityField& field) noexcept { return field.radius_km() / kAuKm; }

// The degree to which an attachment's field is summed, when it is zonal to
// degree 4 at most (summed about its pole alone, by `zonal_about_pole`), or
// none for other fields and a degree below 2 (0 then: nothing to sum).
[[gnu::always_inline]] inline std::optional<std::uint64_t> zonal_degree(const HarmonicsAttachment& att) noexcept {
  // A field's lists hold the whole triangle of its own maximum degree.
  const GravityField& field = *att.field;
  const std::uint64_t u = std::min(att.max_degree, field.max_degree());
  if (u < 2) return 0;
  if (u > 4 || (att.max_order > 0 && field.max_order() > 0)) return std::nullopt;
  return u;
}

}  // namespace vornalis::zonal_terms

namespace vornalis {

// `harmonic_acceleration_with_jacobian` of a group planned with the point-mass
// lanes: the same operations in the same order, without the look-ups.
void planned_group_with_jacobian(const PointMassLanes::Group& group,
                                 const std::array<std::array<double, 3>, kMaxCacheColumns>& positions,
                                 const std::array<double, 3>& position, const std::array<double, 3>& origin_position,
                                 std::array<double, 3>& acceleration, std::array<double, 9>& jacobian);

}  // namespace vornalis
