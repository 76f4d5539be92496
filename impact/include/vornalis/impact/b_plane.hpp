// The target plane of one close approach: the frame S, T, R, the miss vector B
// with its components, the asymptotic speed, the body's radii and, when an
// uncertainty is supplied, the 2x2 covariance of B with its 3-sigma ellipse.
// Lengths in km, speeds in km/s. Also the ordering of the distinct
// close-approach epochs of one orbit, which the b-plane export re-propagates to.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornalis/time/epoch.hpp"

namespace vornalis {

struct BPlaneCovariance {
  double cov_tt_km2 = 0.0;
  double cov_tr_km2 = 0.0;
  double cov_rr_km2 = 0.0;
  friend bool operator==(const BPlaneCovariance&, const BPlaneCovariance&) = default;
};

struct BPlaneRecord {
  std::string body;  // unchanged
  Epoch epoch;       // unchanged
  double b_dot_t_km = 0.0;
  double b_dot_r_km = 0.0;
  double b_mag_km = 0.0;
  // Hyperbolic excess speed on the asymptote plane; the relative speed on the
  // rectilinear plane.
  double v_inf_km_s = 0.0;
  double effective_radius_km = 0.0;  // the caller's, else body_radius_km
  double body_radius_km = 0.0;
  // The four below are present together or absent together.
  std::optional<BPlaneCovariance> covariance;
  std::optional<double> semi_major_3sig_km;
  std::optional<double> semi_minor_3sig_km;
  std::optional<double> ellipse_angle_rad;  // of the semi-major axis, from T towards R
  std::optional<double> ip_linear;          // never filled here
  friend bool operator==(const BPlaneRecord&, const BPlaneRecord&) = default;
};

// The radius (km) of a body by its whole name, case-sensitive ("Earth" 6371);
// 0 for any other name.
double body_radius_km(std::string_view name);

using Matrix6View = std::span<const double, 36>;  // row-major 6x6

// The b-plane of the relative state (r AU, v AU/day, in the frame of the
// output) at a close approach. gm_km3_s2 <= 0 means none: the plane is then
// the rectilinear one. A covariance at the encounter (AU, AU/day) takes
// precedence over the pair of a state-transition matrix and an initial
// covariance; only one of that pair is no uncertainty. Cannot fail: a zero
// relative velocity gives non-finite values.
BPlaneRecord compute_b_plane(const std::array<double, 3>& r, const std::array<double, 3>& v, std::string_view body,
                             const Epoch& epoch, double gm_km3_s2, std::optional<double> body_radius,
                             std::optional<double> effective_radius, std::optional<Matrix6View> covariance,
                             std::optional<Matrix6View> stm, std::optional<Matrix6View> initial_covariance);

// The distinct close-approach epochs of one orbit as MJD TDB, ascending by a
// stable sort; an epoch within 1e-9 day of the previous kept one counts as it.
// A UTC epoch before 1972 stops with mjd_tdb's message, a NaN date as an
// internal invariant.
std::vector<double> distinct_close_approach_epochs(std::span<const Epoch> epochs);

}  // namespace vornalis
