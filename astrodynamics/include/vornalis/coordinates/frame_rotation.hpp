// The constant rotations between the engine's inertial frames and the unit
// changes of kernel states. Every ICRF <-> EclipticJ2000 rotation of the engine
// uses these two obliquity numbers (IAU 1976, 84381.448 arcseconds), so that a
// state rotated anywhere agrees to the last bit with one rotated elsewhere.
#pragma once

#include <array>

#include "tavik/jets.hpp"

namespace vornalis {

inline constexpr double kCosObliquityJ2000 = 0.9174820620691818;
inline constexpr double kSinObliquityJ2000 = 0.39777715593191365;

inline constexpr double kKmPerAu = 149597870.7;
inline constexpr double kSecondsPerDay = 86400.0;

// ICRF to galactic axes: the Hipparcos matrix to ten decimals (ESA SP-1200, vol. 1, 1.5.3).
inline constexpr std::array<double, 9> kIcrfToGalactic = {
    -0.0548755604, -0.8734370902, -0.4838350155,  //
    0.4941094279,  -0.4448296300, 0.7469822445,   //
    -0.8676661490, -0.1980763734, 0.4559837762,
};

// Ecliptic axes of a vector given in ICRF axes. On jets the value and every
// partial turn alike.
template <tavik::Scalar T>
constexpr std::array<T, 3> icrf_to_ecliptic(const std::array<T, 3>& v) {
  return {v[0], v[1] * kCosObliquityJ2000 + v[2] * kSinObliquityJ2000,
          v[2] * kCosObliquityJ2000 - v[1] * kSinObliquityJ2000};
}

// ICRF axes of a vector given in ecliptic axes.
template <tavik::Scalar T>
constexpr std::array<T, 3> ecliptic_to_icrf(const std::array<T, 3>& v) {
  return {v[0], v[1] * kCosObliquityJ2000 - v[2] * kSinObliquityJ2000,
          v[1] * kSinObliquityJ2000 + v[2] * kCosObliquityJ2000};
}

// Galactic axes of a vector given in ICRF axes.
constexpr std::array<double, 3> icrf_to_galactic(const std::array<double, 3>& v) {
  const auto& g = kIcrfToGalactic;
  return {g[0] * v[0] + g[1] * v[1] + g[2] * v[2], g[3] * v[0] + g[4] * v[1] + g[5] * v[2],
          g[6] * v[0] + g[7] * v[1] + g[8] * v[2]};
}

}  // namespace vornalis
