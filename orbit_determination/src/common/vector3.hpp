// Three-vector arithmetic shared by the initial-orbit methods, over plain
// numbers or jets.
#pragma once

#include <cmath>

#include "tavik/jets.hpp"
#include "vornalis/orbits/two_body.hpp"

namespace vornalis::iod_detail {

template <class T>
inline T dot(const Vec3<T>& a, const Vec3<T>& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

template <class T>
inline Vec3<T> cross(const Vec3<T>& a, const Vec3<T>& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

inline double norm(const Vec3<double>& a) { return std::sqrt(dot(a, a)); }

template <class T>
inline Vec3<T> sub(const Vec3<T>& a, const Vec3<T>& b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

// a + s b
template <class T, class S>
inline Vec3<T> add_scaled(const Vec3<double>& a, const S& s, const Vec3<T>& b) {
  return {a[0] + s * b[0], a[1] + s * b[1], a[2] + s * b[2]};
}

// The unit line of sight of right ascension `ra` and declination `dec`.
template <class T>
inline Vec3<T> line_of_sight(const T& ra, const T& dec) {
  const T cd = tavik::cos(dec);
  return {cd * tavik::cos(ra), cd * tavik::sin(ra), tavik::sin(dec)};
}

}  // namespace vornalis::iod_detail
