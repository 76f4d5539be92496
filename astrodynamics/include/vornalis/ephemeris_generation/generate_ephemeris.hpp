// Observer ephemerides of a batch of orbits: every orbit propagated once over
// the observer epochs (padded by a light-time margin) on its own task, one row
// per observer, turned into degrees by the workers and moved into the
// result's columns in order as the runs of rows come, then assembled. The
// preparation steps are shared with the orbit-determination and radar
// predictors.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "vornalis/core/core_error.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/ephemeris_generation/ephemeris_error.hpp"
#include "vornalis/ephemeris_result/ephemeris_result.hpp"
#include "vornalis/integrators/system.hpp"
#include "vornalis/observers/observer.hpp"
#include "vornalis/orbits/orbits.hpp"
#include "vornalis/propagation/propagation_config.hpp"
#include "vornalis/propagation/propagation_result.hpp"
#include "vornalis/states/orbit_state.hpp"

namespace vornalis {

inline constexpr double kDegreesPerRadian = 57.29577951308232;

// The settings of one generation.
struct EphemerisConfig {
  // Only the uncertainty method, force-model tier, state-transition switch,
  // exclusions, integrator settings and thread count are read: a prediction
  // always integrates in the ecliptic of J2000.
  PropagationConfig propagation;
  std::uint64_t max_light_time_iterations = 3;
  double light_time_tolerance_days = 1e-10;
  // Adds the observing geometry and magnitudes to every row.
  bool compute_diagnostics = false;
};

// The state in Cartesian form with its own epoch, frame and origin; a
// covariance is carried through the conversion's Jacobian.
std::expected<OrbitState, TransformError> cartesian_input_state(const OrbitState& state, const SpkCollection& spk,
                                                                const GmTable& gm);
std::expected<OrbitState, TransformError> cartesian_input_state(const OrbitState& state,
                                                                const EphemerisData& data);

// The propagation settings of a prediction: the caller's method, tier,
// state-transition switch, exclusions, integrator settings and thread count;
// all events on, no diagnostics, the step cache on (rows read its dense
// trajectory), and the ecliptic of J2000 as the integration frame whatever the
// caller's frame code.
//
// NOTE: the rows, the optical cache and the radar partials read every
// propagated state, dense sample and state-transition matrix as ecliptic. With
// the caller's frame copied, an ICRF run would have its states rotated by the
// obliquity a second time and an ITRF93 run would be refused; the caller's
// frame code therefore never reaches the propagation. Orbits in other frames
// are refused by the propagation's own conversion of their state.
PropagationConfig ephemeris_propagation_config(const EphemerisConfig& config);

// The propagation settings of a prediction over `n_epochs` target epochs:
// those of `ephemeris_propagation_config`, with a step-cache budget that
// keeps every step.
//
// NOTE: every target epoch ends an integrator step, and the rows read the
// step cache across the whole span. A cache past half its budget starts
// dropping steps (and keeps none past the budget), which left gaps that the
// light-time solution reported as "ephemeris trajectory out of coverage": at
// the default of 100000, a single orbit with 10^5 observer epochs failed.
// The budget grows by twice the epoch count, so a run whose own steps stay
// within half the configured budget is never thinned.
PropagationConfig ephemeris_propagation_config(const EphemerisConfig& config, std::size_t n_epochs);

// Days of propagation before the earliest observer epoch that the light time
// can need, from a Cartesian state (AU, AU/day, about any origin), the Sun's
// GM and `span_days`, the largest distance in time from the state's epoch to
// an epoch asked about: (R + 1.5) * 3 / c, with R the smaller of the farthest
// the orbit goes (Q, the apocentre distance of a bound orbit, r + 10
// otherwise) and the farthest the body gets within the span, r + |v| span
// (beyond r the Sun's pull only slows it); at least 0.05 day. A comet on a
// near-parabolic ellipse has a Q of 1e6 AU and more: its light time over a
// span of some years is that of some AU.
double light_time_pad(const std::array<double, 3>& position, const std::array<double, 3>& velocity,
                      double span_days);

// The largest |t - t0| over the TDB dates `epochs_tdb` (0 for none): the span
// `light_time_pad` reads.
double epochs_span_days(std::span<const double> epochs_tdb, double t0);

// For each of the first `n_observers` epochs, its index in the propagation
// result's per-epoch lists: epochs at or after t0 first in ascending time,
// then the earlier ones in descending time, ties in input order.
std::vector<std::size_t> epoch_index_map(std::span<const double> epochs_tdb, std::size_t n_observers, double t0);

// The observers' TDB dates; the first observer whose date is not finite is
// refused with a text naming its index ("observer 3 has a non-finite epoch
// (MJD TDB NaN)"), as is one whose position or velocity is not finite
// ("observer 3 has a non-finite position or velocity").
std::expected<std::vector<double>, std::string> observer_epochs_tdb(std::span<const Observer> observers);

// Rows of every orbit for every observer, orbit-major, angles in degrees. A
// failure of any orbit fails the call with the message of the lowest-indexed
// failing orbit ("Propagation error: " and the ephemeris error's text).
std::expected<EphemerisResult, CoreError> generate_ephemeris(const EphemerisData& data, const Orbits& orbits,
                                                             std::span<const Observer> observers,
                                                             const EphemerisConfig& config);

// Multiplies the angular quantities of rows by the degrees per radian: ra,
// dec and their rates, the covariance by f_i f_j, the angle columns of the
// geometry, and the angle rows of every sensitivity matrix. The assembly
// copies the row sensitivities unchanged, so rows turned into degrees before
// it give the result turned into degrees after it, bit for bit.
void convert_rows_to_degrees(EphemerisBlock& rows);

// The one-orbit batch that a prediction propagates: the Cartesian state under
// the orbit's identifier, with its non-gravitational model and thrust record.
std::expected<Orbits, PropagationError> single_orbit_batch(const Orbits& orbits, std::size_t i,
                                                           const OrbitState& cartesian);

// Per epoch of a one-orbit result, whether the run kept a second-order tensor.
struct SecondOrderFlags {
  std::unique_ptr<bool[]> values;
  std::size_t size = 0;
  std::span<const bool> view() const noexcept { return {values.get(), size}; }
};
SecondOrderFlags second_order_flags(const PropagationResult& result);

}  // namespace vornalis
