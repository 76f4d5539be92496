/*
 * Settles where a fit starts and which force model tier suits that start. A supplied orbit is
 * taken as it is; otherwise initial orbit determination runs, its state is screened, and the state
 * is moved to the solar system barycentre as a one-orbit batch. The seed keeps the solution beside
 * the orbit, and the tier choice later reads it back. That choice works on heliocentric Cartesian
 * elements, so barycentric states have the Sun's state subtracted first.
 */
#include "vornalis/determine/seed.hpp"

#include <cmath>
#include <utility>

#include "vornalis/body_states/body_states.hpp"
#include "vornalis/orbits/sun_gm.hpp"

namespace vornalis {

namespace {

OrbitState cartesian_orbit_state(const CartesianState<double>& s) {
  OrbitState out;
  out.representation = Representation::Cartesian;
  out.epoch = s.epoch;
  out.origin = s.origin;
  out.frame = s.frame;
  for (std::size_t k = 0; k < 3; ++k) {
    out.elements[k] = s.position[k];
    out.elements[k + 3] = s.velocity[k];
  }
  return out;
}

CartesianState<double> cartesian_state(const OrbitState& s) {
  CartesianState<double> out;
  out.epoch = s.epoch;
  out.origin = s.origin;
  out.frame = s.frame;
  for (std::size_t k = 0; k < 3; ++k) {
    out.position[k] = s.elements[k];
    out.velocity[k] = s.elements[k + 3];
  }
  return out;
}

}  // namespace

DetermineError determine_error_from_propagation(std::string text) {
  return DetermineError{DetermineError::DifferentialCorrection{od_error_from_propagation(std::move(text))}};
}

// Adding the origin body's own barycentric state at the same epoch moves the state to the
// barycentre; a state already there needs no lookup. The axes are relabelled ICRF without a
// rotation, so the input vectors must already be in ICRF.
std::expected<Orbits, DetermineError> orbit_from_iod_state(const CartesianState<double>& state,
                                                           const EphemerisData& ephemeris) {
  CartesianState<double> barycentric = state;
  if (state.origin != Origin::SolarSystemBarycenter) {
    // A lookup that fails (an epoch outside the kernels) is reported as
    // the fit's propagation failures are, not as an internal stop.
    const auto origin = body_state(ephemeris.spk(), state.origin, Origin::SolarSystemBarycenter, state.epoch,
                                   Frame::ICRF);
    if (!origin) return std::unexpected(determine_error_from_propagation(origin.error().message()));
    for (std::size_t k = 0; k < 3; ++k) {
      barycentric.position[k] += origin->position[k];
      barycentric.velocity[k] += origin->velocity[k];
    }
  }
  barycentric.origin = Origin::SolarSystemBarycenter;
  barycentric.frame = Frame::ICRF;
  OrbitState orbit = cartesian_orbit_state(barycentric);
  std::array<double, 36> covariance{};
  // Index k * 7 walks the diagonal of the row-major 6x6: 0, 7 and 14 get the position variance
  // 1e-6 (sigma 1e-3), and 21, 28 and 35 the velocity variance 1e-10 (sigma 1e-5).
  for (std::size_t k = 0; k < 6; ++k) covariance[k * 7] = k < 3 ? 1e-6 : 1e-10;
  orbit.covariance = covariance;
  auto batch = Orbits::create({"iod"}, {orbit});
  if (!batch) return std::unexpected(determine_error_from_propagation(batch.error().message()));
  return std::move(*batch);
}

std::expected<SeedChoice, DetermineError> choose_seed(const Orbits* supplied, std::span<const Observation> observations,
                                                      std::span<const Observer> observers,
                                                      const EphemerisData& ephemeris, const OdConfig& config) {
  return determine_detail::choose_seed(supplied, observations, observers, ephemeris, config,
                                       initial_orbit_determination);
}

std::expected<SeedChoice, DetermineError> determine_detail::choose_seed(const Orbits* supplied,
                                                                        std::span<const Observation> observations,
                                                                        std::span<const Observer> observers,
                                                                        const EphemerisData& ephemeris,
                                                                        const OdConfig& config, const IodCall& iod_call) {
  // The supplied batch is copied without the screening below, and the observations are not looked
  // at.
  if (supplied != nullptr) return SeedChoice{*supplied, FitSeed{FitSeed::Supplied{}}};
  auto iod = iod_call(observations, observers, ephemeris, config);
  if (!iod) return std::unexpected(DetermineError{DetermineError::Iod{std::move(iod.error())}});
  // A refused state is reported as a differential correction error, not as an Iod one, and is
  // never converted.
  if (auto refused = pathological_iod(iod->state, ephemeris))
    return std::unexpected(DetermineError{DetermineError::DifferentialCorrection{std::move(*refused)}});
  auto orbit = orbit_from_iod_state(iod->state, ephemeris);
  if (!orbit) return std::unexpected(std::move(orbit.error()));
  // The solution is moved only here, after the conversion has read its state.
  return SeedChoice{std::move(*orbit), FitSeed{FitSeed::Iod{std::move(*iod)}}};
}

ForceModelTier orbit_force_model_class(const OrbitState& state) noexcept {
  const auto& x = state.elements;
  const double r = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
  const double v2 = x[3] * x[3] + x[4] * x[4] + x[5] * x[5];
  // Vis-viva: 1/a = 2/r - v^2/GM, zero for a parabola and negative for a hyperbola, so the test
  // below also guards the division.
  const double inverse_a = 2.0 / r - v2 / GM_SUN_GAUSSIAN;
  if (inverse_a <= 0.0) return ForceModelTier::Standard;
  const double a = 1.0 / inverse_a;
  const double rv = x[0] * x[3] + x[1] * x[4] + x[2] * x[5];
  const double radial = v2 / GM_SUN_GAUSSIAN - 1.0 / r;
  double e2 = 0.0;
  for (int k = 0; k < 3; ++k) {
    // One component of the eccentricity vector, (v^2/GM - 1/r) x - (r.v/GM) v; its squared length
    // is e^2.
    const double e = radial * x[k] - rv / GM_SUN_GAUSSIAN * x[k + 3];
    e2 += e * e;
  }
  // Perihelion distance a(1 - e). With a = 30, e = 0.1 gives q = 27 and Basic, while e = 0.96
  // gives q = 1.2 and Standard. A NaN fails both comparisons and ends in Standard.
  const double q = (1.0 - std::sqrt(e2)) * a;
  if (q <= 1.5) return ForceModelTier::Standard;
  return a > 25.0 ? ForceModelTier::Basic : ForceModelTier::Standard;
}

std::expected<ForceModelTier, DetermineError> automatic_force_model(const SeedChoice& seed, ForceModelTier configured,
                                                                    const EphemerisData& ephemeris) {
  CartesianState<double> state;
  if (const auto* iod = std::get_if<FitSeed::Iod>(&seed.seed.value)) {
    // The solution's own state, not the barycentric orbit made from it, so a heliocentric one
    // needs no Sun lookup.
    state = iod->solution.state;
  } else {
    if (seed.orbit.empty()) return std::unexpected(DetermineError{DetermineError::DifferentialCorrection{
        OdError{OdError::NotSingleOrbit{}}}});
    const OrbitState& first = seed.orbit.states()[0];
    if (first.representation != Representation::Cartesian)
      return std::unexpected(DetermineError{DetermineError::DifferentialCorrection{OdError{OdError::NotCartesian{}}}});
    state = cartesian_state(first);
  }
  if (state.origin == Origin::SolarSystemBarycenter) {
    // Asked for in the state's own frame, so that the subtraction mixes no axes.
    const auto sun = body_state(ephemeris.spk(), Origin::Sun, Origin::SolarSystemBarycenter, state.epoch, state.frame);
    if (!sun) return std::unexpected(determine_error_from_propagation(sun.error().message()));
    for (std::size_t k = 0; k < 3; ++k) {
      state.position[k] -= sun->position[k];
      state.velocity[k] -= sun->velocity[k];
    }
    state.origin = Origin::Sun;
  } else if (state.origin != Origin::Sun) {
    // Elements about another body say nothing of a heliocentric orbit, so the configured tier
    // stands.
    return configured;
  }
  return orbit_force_model_class(cartesian_orbit_state(state));
}

}  // namespace vornalis
