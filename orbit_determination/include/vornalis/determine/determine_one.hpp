// The determination of one object: from its optical and radar rows to one
// fitted orbit with a residual row for every observation. Inputs that cannot
// be fitted are refused first, then the astrometry is converted, debiased and
// given observers, put in time order, seeded (a supplied orbit or an initial
// orbit), fitted with outlier rejection, retried along an outward-expansion
// schedule when an initial orbit failed, escalated to non-gravitational
// parameters when asked or needed, and assembled.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "vornalis/determine/determine_error.hpp"
#include "vornalis/determine/outward_expansion_retry.hpp"
#include "vornalis/determine/seed.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/iod/initial_orbit_determination.hpp"
#include "vornalis/observation/observation.hpp"
#include "vornalis/observation/observation_row.hpp"
#include "vornalis/observers/observer.hpp"
#include "vornalis/config/od_config.hpp"
#include "vornalis/orbits/orbits.hpp"

namespace vornalis {

// The observations of one object, each list in the caller's order.
struct DetermineInput {
  std::vector<ObservationRow> optical;
  std::vector<RadarObservationRow> radar;
  friend bool operator==(const DetermineInput&, const DetermineInput&) = default;
};

// `supplied`: null, or the batch whose one Cartesian orbit with a covariance
// is the seed; a failed fit from it is final. The origin `Auto` (absent in the
// configuration) fits about the Sun and, when that fit shows trouble, about
// the Earth too. The fitted orbit comes in the configuration's
// `output_representation`. Reads its inputs only; may run on any thread.
std::expected<DetermineResult, DetermineError> determine_one(DetermineInput input, const Orbits* supplied,
                                                             const EphemerisData& ephemeris, const OdConfig& config);

// The origin `Auto`: the Sun run, kept unless it failed, has an observation
// outside the arc (reason 9) or a reduced chi-square above 100; then the Earth
// run, kept when it fails fewer common observations with a non-finite
// chi-square, or as many with a strictly smaller sum. Ties go to the Sun; the
// Sun's error only when both failed.
std::expected<DetermineResult, DetermineError> determine_auto_origin(DetermineInput input, const Orbits* supplied,
                                                                     const EphemerisData& ephemeris,
                                                                     const OdConfig& config);

// Both lists reordered by the TDB date of the observations, stably; lists of
// different lengths are an internal stop.
void order_observations_by_epoch(std::vector<Observation>& observations, std::vector<Observer>& observers);

// The rows given more than once (`repeated_rows`): identifiers seen more
// than once and measurements given again under another identifier.
std::expected<void, DetermineError> check_duplicate_obs_ids(std::span<const Observation> observations);

namespace determine_detail {

// The stages that tests stand in for: the initial orbit, the fit and the
// radar prediction of the residual rows.
struct DetermineStages {
  IodCall iod;
  FitCall fit;
  std::function<std::expected<RadarResult, EphemerisError>(const Orbits&, const std::vector<RadarRequest>&,
                                                           const EphemerisData&, const EphemerisConfig&)>
      predict_radar;
};

// initial_orbit_determination, differential_correction and generate_radar.
const DetermineStages& real_determine_stages();

std::expected<DetermineResult, DetermineError> determine_one(DetermineInput input, const Orbits* supplied,
                                                             const EphemerisData& ephemeris, const OdConfig& config,
                                                             const DetermineStages& stages);
std::expected<DetermineResult, DetermineError> determine_auto_origin(DetermineInput input, const Orbits* supplied,
                                                                     const EphemerisData& ephemeris,
                                                                     const OdConfig& config,
                                                                     const DetermineStages& stages);

}  // namespace determine_detail

}  // namespace vornalis
