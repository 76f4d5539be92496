// The axes the impact draws colour their standard normal deviates in: ICRF,
// whatever axes a run integrates in (ICRF or the ecliptic of J2000). A
// triangular factor does not turn with its covariance (the Cholesky factor
// of R P R^T is not R L), so deviates coloured in the run's own axes would
// be other states in each frame, and one orbit would read two answers and
// two errors. The draws take their factor of the covariance turned into
// ICRF axes and turn each coloured deviation back; in ICRF every function
// here returns its argument as it is.
#pragma once

#include <array>
#include <cstddef>

#include "vornalis/coordinates/covariance_map.hpp"
#include "vornalis/coordinates/frame.hpp"
#include "vornalis/coordinates/frame_rotation.hpp"

namespace vornalis::impacts_detail {

// A state deviation (position AU, velocity AU/day) given in `axes`, in ICRF
// axes: R^T d.
inline Vector6 to_draw_axes(const Vector6& d, Frame axes) noexcept {
  if (axes != Frame::EclipticJ2000) return d;
  const std::array<double, 3> p = ecliptic_to_icrf(std::array<double, 3>{d[0], d[1], d[2]});
  const std::array<double, 3> v = ecliptic_to_icrf(std::array<double, 3>{d[3], d[4], d[5]});
  return {p[0], p[1], p[2], v[0], v[1], v[2]};
}

// A deviation given in ICRF axes, in `axes`: R d.
inline Vector6 from_draw_axes(const Vector6& d, Frame axes) noexcept {
  if (axes != Frame::EclipticJ2000) return d;
  const std::array<double, 3> p = icrf_to_ecliptic(std::array<double, 3>{d[0], d[1], d[2]});
  const std::array<double, 3> v = icrf_to_ecliptic(std::array<double, 3>{d[3], d[4], d[5]});
  return {p[0], p[1], p[2], v[0], v[1], v[2]};
}

// A state covariance given in `axes`, in ICRF axes: R^T P R, as f(f(P)) for
// f(M) = (R^T M)^T = M^T R, each column of M turned and the whole transposed.
inline Matrix6 covariance_in_draw_axes(const Matrix6& p, Frame axes) noexcept {
  if (axes != Frame::EclipticJ2000) return p;
  const auto turned_transposed = [axes](const Matrix6& m) {
    Matrix6 out{};
    for (std::size_t j = 0; j < 6; ++j) {
      Vector6 column{};
      for (std::size_t i = 0; i < 6; ++i) column[i] = m[i * 6 + j];
      column = to_draw_axes(column, axes);
      for (std::size_t i = 0; i < 6; ++i) out[j * 6 + i] = column[i];
    }
    return out;
  };
  return turned_transposed(turned_transposed(p));
}

}  // namespace vornalis::impacts_detail
