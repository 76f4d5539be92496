// The two-position boundary-value problem: the conic that joins two positions in
// a given time, by Newton iteration on the universal variable z (Bate, Mueller &
// White, section 5.3; Curtis, Algorithm 5.2). Single revolution; the transfer is
// the one that runs counter-clockwise about the z axis. Plain numbers only.
#pragma once

#include <cstdint>
#include <expected>
#include <variant>

#include "vornalis/orbits/two_body.hpp"

namespace vornalis {

// No messages of its own: initial orbit determination maps the cases to its errors.
struct LambertError {
  // No unique transfer plane (parallel or antiparallel positions), a position of
  // zero length, or a zero parameter.
  struct Degenerate {
    friend bool operator==(const Degenerate&, const Degenerate&) = default;
  };
  // The iteration count ran out; z is the last iterate.
  struct NotConverged {
    std::uint32_t iterations;
    double z;
    friend bool operator==(const NotConverged&, const NotConverged&) = default;
  };
  // The auxiliary quantity y of the solution is negative.
  struct NegativeY {
    friend bool operator==(const NegativeY&, const NegativeY&) = default;
  };
  std::variant<Degenerate, NotConverged, NegativeY> value;

  friend bool operator==(const LambertError&, const LambertError&) = default;
};

struct LambertSolution {
  double z;            // universal variable of the transfer (alpha chi^2)
  double dfdz;         // exact derivative of the time equation F at z
  double a;            // A = sin(dnu) sqrt(|R1| |R2| / (1 - cos(dnu)))
  double sin_dnu;      // sine of the transfer angle, with its sign
  double r1;           // |R1|, AU
  double r2;           // |R2|, AU
  std::uint32_t iterations;
};

// Gauss passes max_iterations 100 and tolerance 1e-12 (on the step in z).
std::expected<LambertSolution, LambertError> lambert_solve(const Vec3<double>& r1, const Vec3<double>& r2,
                                                           std::uint32_t max_iterations, double dt, double mu,
                                                           double tolerance);

struct LambertVelocities {
  Vec3<double> v1;  // AU/day at R1
  Vec3<double> v2;  // AU/day at R2
  std::uint32_t iterations;
};

std::expected<LambertVelocities, LambertError> lambert_velocities(const Vec3<double>& r1, const Vec3<double>& r2,
                                                                  std::uint32_t max_iterations, double dt,
                                                                  double mu, double tolerance);

}  // namespace vornalis
