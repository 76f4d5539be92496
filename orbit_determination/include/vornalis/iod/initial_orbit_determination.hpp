// The entry of initial orbit determination: from the optical observations of
// one object, the choice of the observations to work on (best apparition,
// an arc window, slow movers), one candidate, its weighted two-body
// refinement with a covariance, and the refusal of a semi-major axis that the
// observations do not determine.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "vornalis/common/iod_error.hpp"
#include "vornalis/common/od_error.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/iod/iod_candidate.hpp"
#include "vornalis/observation/observation.hpp"
#include "vornalis/observers/observer.hpp"
#include "vornalis/config/od_config.hpp"
#include "vornalis/states/cartesian_state.hpp"

namespace vornalis {

struct IodSolution {
  // Of `state` (AU, AU/day), row-major: the inverse of the refinement's last
  // normal matrix; absent when the refinement failed, ran no iteration or the
  // matrix is singular.
  std::optional<std::array<double, 36>> covariance;
  std::optional<std::array<std::uint64_t, 3>> triplet;  // indices into the caller's list
  // The apparitions, best first, then by distance of mid-epochs from it;
  // absent without splitting or with one apparition.
  std::optional<std::vector<std::vector<std::uint64_t>>> apparitions;
  // The observations the candidate was generated from and refined against,
  // ascending; absent when all were used without a choice.
  std::optional<std::vector<std::uint64_t>> subset;
  CartesianState<double> state;          // refined; the candidate's when the refinement failed
  CartesianState<double> initial_state;  // as candidate generation returned it
  // A candidate of another Gauss root that the observations cannot refuse
  // (its sum of squares above the kept one's by less than the 0.999 point of
  // chi-square with six degrees of freedom, in units of the kept fit's
  // variance), refined where the refinement succeeds: the determination fits
  // both and keeps the better.
  std::optional<CartesianState<double>> rival;
  std::uint64_t iterations = 0;
  bool converged = false;
  IodMethod method = IodMethod::Gauss;
};

// Optical observations ordered by epoch with one observer each (barycentric,
// ICRF). Lists of different lengths, a radar observation or a Sun state the
// kernels cannot give at an observer epoch are internal stops.
std::expected<IodSolution, IodError> initial_orbit_determination(std::span<const Observation> observations,
                                                                 std::span<const Observer> observers,
                                                                 const EphemerisData& ephemeris,
                                                                 const OdConfig& config);

// The refusal of an initial orbit with e > 100 or |a| > 1000 AU (eccentricity
// tested first; NaN passes), as `PathologicalIOD`: the determination's gate
// on its seed, and the test by which a widened window's orbit is sound. The
// GM is the Sun's, or the loaded Earth GM for an Earth-centred state (the
// Sun's when none is loaded).
std::optional<OdError> pathological_iod(const CartesianState<double>& state, const EphemerisData& ephemeris);

// Helpers over the working arrays of one call (epochs MJD TDB, angles in
// radians), exposed for their tests.

// The observations split at every gap longer than `gap_days`, the best
// apparition first and the others by the distance of their mid-epochs from it;
// none with a single apparition.
std::optional<std::vector<std::vector<std::uint64_t>>> iod_apparitions(std::span<const double> t,
                                                                      std::span<const double> ra,
                                                                      std::span<const double> dec, double gap_days);
// Observations times arc length over (median sky rate in deg/day + 1).
double apparition_score(std::span<const std::uint64_t> indices, std::span<const double> t,
                        std::span<const double> ra, std::span<const double> dec);
// The longest contiguous part of `indices` spanning at most `span_days`; the
// earliest of equally long ones.
std::vector<std::uint64_t> longest_arc_window(std::span<const std::uint64_t> indices, double span_days,
                                              std::span<const double> t);
// The entries whose sky rate against a neighbour is at most 10 deg/day; none
// when fewer than 3 remain (or were given).
std::optional<std::vector<std::uint64_t>> select_slow_observations(std::span<const std::uint64_t> indices,
                                                                   std::span<const double> t,
                                                                   std::span<const double> ra,
                                                                   std::span<const double> dec);

}  // namespace vornalis
