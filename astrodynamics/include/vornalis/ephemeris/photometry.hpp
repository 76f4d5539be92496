// Apparent magnitudes of small bodies under the IAU H, G system (Bowell et al.
// 1989, the two-term form) and the H, G1, G2 and H, G12 systems (Muinonen et
// al. 2010, Icarus 209, 542), with the one-sigma uncertainty of the magnitude
// from the photometric covariance and from the orbit's state covariance.
#pragma once

#include <array>
#include <optional>

#include "vornalis/coordinates/covariance_map.hpp"
#include "vornalis/orbits/orbits.hpp"

namespace vornalis {

// The basis functions of the H, G1, G2 system at a phase angle (radians):
// below 7.5 degrees the published linear forms 1 - 6 alpha / pi and
// 1 - 9 alpha / (5 pi); from 7.5 degrees the published cubic splines (nodes at
// 7.5, 30, 60, 90, 120, 150 degrees with their end derivatives, continued
// linearly beyond 150 degrees); Phi3 a cubic spline through its nodes from 0 to
// 30 degrees and 0 beyond. Negative values are taken as 0.
struct Hg1g2Basis {
  double phi1;
  double phi2;
  double phi3;
};
Hg1g2Basis hg1g2_basis(double alpha);

// The H, G12 mapping to (G1, G2): the branch below 0.2 (also for a G12 that is
// not a number), and the one from 0.2 up.
std::array<double, 2> g12_to_g1_g2(double g12);

// V = H + 5 log10(r delta) - 2.5 log10(Phi(alpha)); r and delta in AU, alpha
// in radians. Non-finite where Phi <= 0 or r delta <= 0.
double apparent_magnitude(const PhotometricModel& model, double r, double delta, double alpha);

// The one-sigma uncertainty of the magnitude: the photometric part g C_p g^T
// from the model's 3x3 covariance (partials with respect to h_mag, slope1,
// slope2 at fixed geometry), plus the state part g M[0:3] C (g M[0:3])^T,
// where g is the gradient of the magnitude with respect to the target position
// (recomputed from the three positions, the phase angle frozen once
// |cos alpha| > 0.9999), M the 6x6 map of the orbit's initial state onto the
// target's ICRF state at the row's epoch and C the orbit's covariance. None
// when neither part applies or the variance is not positive.
std::optional<double> magnitude_sigma(const PhotometricModel& model, const std::array<double, 3>& target,
                                      const std::array<double, 3>& observer, const std::array<double, 3>& sun,
                                      const Matrix6* state_map, const Matrix6* state_covariance, double r,
                                      double delta, double alpha);

}  // namespace vornalis
