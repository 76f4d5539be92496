// What the first fit of a determination starts from: the supplied orbit, or
// the initial orbit through its gate against unphysical solutions
// (`pathological_iod`, beside the initial-orbit code) and its conversion into
// a one-orbit batch; the force-model tier of an orbit and the one chosen from
// that seed; and the records a determination returns.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vornalis/determine/determine_error.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/iod/initial_orbit_determination.hpp"
#include "vornalis/observation/observation.hpp"
#include "vornalis/observers/observer.hpp"
#include "vornalis/config/od_config.hpp"
#include "vornalis/od/od_result.hpp"
#include "vornalis/orbits/orbits.hpp"
#include "vornalis/propagation/propagation_config.hpp"
#include "vornalis/states/cartesian_state.hpp"
#include "vornalis/states/orbit_state.hpp"

namespace vornalis {

// Where the seed orbit of a determination came from.
struct FitSeed {
  struct Supplied {
    friend bool operator==(const Supplied&, const Supplied&) = default;
  };
  // The initial-orbit result, whole: the retry schedule reads its epoch and
  // its apparition and seed index lists.
  struct Iod {
    IodSolution solution;
  };
  std::variant<Supplied, Iod> value;
};

// A determination's success: the kept fit, its seed, and the distinct codes
// of the observatories whose observations were set aside, in order of first
// appearance.
struct DetermineResult {
  ODResult od_result;
  FitSeed seed;
  std::vector<std::string> unsupported_codes;
};

// `DifferentialCorrection` with the fit's reading of a failed lookup's text:
// `PropagationOutOfCoverage` for an epoch outside the kernels, else
// `EphemerisGeneration`.
DetermineError determine_error_from_propagation(std::string text);

// The initial orbit as a one-orbit batch "iod": barycentric, ICRF, Cartesian,
// with a diagonal covariance of 1e-6 AU^2 per position and 1e-10 (AU/day)^2
// per velocity component.
std::expected<Orbits, DetermineError> orbit_from_iod_state(const CartesianState<double>& state,
                                                           const EphemerisData& ephemeris);

struct SeedChoice {
  Orbits orbit;
  FitSeed seed;
};

// The supplied batch unchanged when there is one; otherwise initial orbit
// determination on the kept observations (epoch order, one observer each),
// gated and converted.
std::expected<SeedChoice, DetermineError> choose_seed(const Orbits* supplied, std::span<const Observation> observations,
                                                      std::span<const Observer> observers,
                                                      const EphemerisData& ephemeris, const OdConfig& config);

namespace determine_detail {

// `initial_orbit_determination`'s shape, so that tests can stand in for it.
using IodCall = std::function<std::expected<IodSolution, IodError>(
    std::span<const Observation>, std::span<const Observer>, const EphemerisData&, const OdConfig&)>;

std::expected<SeedChoice, DetermineError> choose_seed(const Orbits* supplied, std::span<const Observation> observations,
                                                      std::span<const Observer> observers,
                                                      const EphemerisData& ephemeris, const OdConfig& config,
                                                      const IodCall& iod);

}  // namespace determine_detail

// The force-model tier for an orbit under automatic selection: `Basic` for a
// bound heliocentric orbit with perihelion above 1.5 AU and semi-major axis
// above 25 AU, `Standard` for every other (NaN included). The elements are
// read as a Cartesian state in AU and AU/day.
ForceModelTier orbit_force_model_class(const OrbitState& state) noexcept;

// The tier of the fit under automatic choice, from the seed's state: 1 or 2
// for a heliocentric or barycentric state (the Sun's state removed first),
// `configured` for any other origin. A supplied orbit that is not Cartesian is
// `NotCartesian`.
std::expected<ForceModelTier, DetermineError> automatic_force_model(const SeedChoice& seed, ForceModelTier configured,
                                                                    const EphemerisData& ephemeris);

}  // namespace vornalis
