#include "vornalis/determine/seed.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "vornalis/body_states/body_states.hpp"
#include "vornalis/determine/determine_all.hpp"
#include "vornalis/iod/two_body_jet.hpp"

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

double dot(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

}  // namespace

DetermineError determine_error_from_propagation(std::string text) {
  return DetermineError{DetermineError::DifferentialCorrection{od_error_from_propagation(std::move(text))}};
}

std::optional<OdError> pathological_iod(const CartesianState<double>& state, const EphemerisData& ephemeris) {
  double mu = IOD_GM_SUN;
  if (state.origin == Origin::Earth) mu = ephemeris.gm(Origin::Earth).value_or(IOD_GM_SUN);
  const double r = std::sqrt(dot(state.position, state.position));
  const double v2 = dot(state.velocity, state.velocity);
  const double energy = v2 / 2.0 - mu / r;
  // A NaN energy gives a NaN axis, which the tests below let pass.
  const double a = std::fabs(energy) <= 1e-30 ? std::numeric_limits<double>::infinity() : -mu / (2.0 * energy);
  const double radial = v2 / mu - 1.0 / r;
  const double rv = dot(state.position, state.velocity) / mu;
  std::array<double, 3> ecc{};
  for (std::size_t k = 0; k < 3; ++k) ecc[k] = radial * state.position[k] - rv * state.velocity[k];
  const double e = std::sqrt(dot(ecc, ecc));
  if (e > 100.0)
    return OdError{OdError::PathologicalIOD{a, e, OdError::kEccentricityAbove100}};
  if (std::fabs(a) > 1000.0)
    return OdError{OdError::PathologicalIOD{a, e, OdError::kSemiMajorAxisAbove1000AU}};
  return std::nullopt;
}

std::expected<Orbits, DetermineError> orbit_from_iod_state(const CartesianState<double>& state,
                                                           const EphemerisData& ephemeris) {
  CartesianState<double> barycentric = state;
  if (state.origin != Origin::SolarSystemBarycenter) {
    // NOTE: a lookup that fails (an epoch outside the kernels) is reported as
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
  if (supplied != nullptr) return SeedChoice{*supplied, FitSeed{FitSeed::Supplied{}}};
  auto iod = iod_call(observations, observers, ephemeris, config);
  if (!iod) return std::unexpected(DetermineError{DetermineError::Iod{std::move(iod.error())}});
  if (auto refused = pathological_iod(iod->state, ephemeris))
    return std::unexpected(DetermineError{DetermineError::DifferentialCorrection{std::move(*refused)}});
  auto orbit = orbit_from_iod_state(iod->state, ephemeris);
  if (!orbit) return std::unexpected(std::move(orbit.error()));
  return SeedChoice{std::move(*orbit), FitSeed{FitSeed::Iod{std::move(*iod)}}};
}

std::expected<ForceModelTier, DetermineError> automatic_force_model(const SeedChoice& seed, ForceModelTier configured,
                                                                    const EphemerisData& ephemeris) {
  CartesianState<double> state;
  if (const auto* iod = std::get_if<FitSeed::Iod>(&seed.seed.value)) {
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
    const auto sun = body_state(ephemeris.spk(), Origin::Sun, Origin::SolarSystemBarycenter, state.epoch, state.frame);
    if (!sun) return std::unexpected(determine_error_from_propagation(sun.error().message()));
    for (std::size_t k = 0; k < 3; ++k) {
      state.position[k] -= sun->position[k];
      state.velocity[k] -= sun->velocity[k];
    }
    state.origin = Origin::Sun;
  } else if (state.origin != Origin::Sun) {
    return configured;
  }
  return orbit_force_model_class(cartesian_orbit_state(state));
}

}  // namespace vornalis
