// Optical predictions of one trial orbit for orbit determination: the rows of
// the batch generator (angles in radians) and, per observation, what a fit
// needs to predict a nearby trial orbit again without propagating: the
// light-time corrected state, the matrices that move it with a correction and
// the light time. The rows' sensitivities follow the light time too.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vornalis/coordinates/frame.hpp"
#include "vornalis/core/function_ref.hpp"
#include "vornalis/ephemeris/ephemeris_row.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/ephemeris_generation/ephemeris_error.hpp"
#include "vornalis/ephemeris_generation/generate_ephemeris.hpp"
#include "vornalis/ephemeris_result/ephemeris_result.hpp"
#include "vornalis/observers/observer.hpp"
#include "vornalis/orbits/orbits.hpp"
#include "vornalis/propagation/propagation_config.hpp"
#include "vornalis/propagation/propagation_error.hpp"
#include "vornalis/propagation/propagation_result.hpp"
#include "vornalis/states/cartesian_state.hpp"

namespace vornalis {

// The per-observation products of one prediction; the four lists have one
// entry per observer, in the caller's order. The matrices take a correction of
// the orbit's state to the change of the light-time corrected state: the
// state-transition matrices to the emission epoch, plus the target's motion
// over the change of the emission epoch with the correction. Both ecliptic:
// they take a correction in the ecliptic of J2000 to a change of the state in
// the ecliptic of J2000, whatever `frame` is.
struct StmCache {
  std::string orbit_id;
  // The light-time corrected state: emission epoch (TDB), barycentric, ICRF.
  std::vector<CartesianState<double>> states;
  std::vector<std::optional<Matrix6>> stms;
  // The initial state, then A1, A2, A3.
  std::vector<std::optional<Matrix6x9>> stms_wide;
  std::vector<double> light_times;  // days
  std::optional<std::string> object_id;
  Frame frame = Frame::ICRF;  // of the orbit's input state

  std::size_t size() const noexcept { return states.size(); }
  friend bool operator==(const StmCache&, const StmCache&) = default;
};

struct OpticalPrediction {
  EphemerisResult result;  // radians
  StmCache cache;
};

// The rows of the one orbit of `orbits` for every observer, with the cache.
// The orbit is propagated through the propagation entry (its option checks and
// its own force model) over the observer epochs and the light-time pad; the
// state at each observer's epoch is the propagation's own output state there.
// Rows carry no `retarded_covariance`. More or fewer than one orbit is an
// internal stop; an observer epoch that is not finite is refused before any
// propagation.
std::expected<OpticalPrediction, EphemerisError> generate_optical_with_cache(const Orbits& orbits,
                                                                             std::span<const Observer> observers,
                                                                             const EphemerisData& data,
                                                                             const EphemerisConfig& config);

// The same with another propagation in place of the propagation entry (its
// arguments and result are the entry's).
using OpticalPropagation = FunctionRef<std::expected<PropagationResult, PropagationError>(
    const Orbits&, std::span<const Epoch>, const EphemerisData&, const PropagationConfig&)>;
std::expected<OpticalPrediction, EphemerisError> generate_optical_with_cache(const Orbits& orbits,
                                                                             std::span<const Observer> observers,
                                                                             const EphemerisData& data,
                                                                             const EphemerisConfig& config,
                                                                             OpticalPropagation propagation);

// A cache of the entries at `positions`, in that order (repetitions allowed).
// A position beyond the lists is an internal stop.
StmCache select_ephemeris_rows(const StmCache& cache, std::span<const std::size_t> positions);

}  // namespace vornalis
