// The first-orbit methods that candidate generation chains, behind one record
// so that tests can stand in for any of them (a Herget result that real
// residuals cannot give, a Gauss method that counts its calls).
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vornalis/iod/gauss.hpp"
#include "vornalis/iod/herget.hpp"
#include "vornalis/iod/initial_orbit_determination.hpp"
#include "vornalis/iod/iod_candidates.hpp"
#include "vornalis/systematic_ranging/systematic_ranging.hpp"

namespace vornalis::iod_detail {

struct IodMethods {
  std::function<std::expected<GaussSolution, IodError>(
      const std::array<double, 3>&, const std::array<double, 3>&, const std::array<double, 3>&,
      const std::array<Vec3<double>, 3>&, const GaussConfig&, double)>
      gauss;
  // The solutions from the triplet's other roots; may be left empty.
  std::function<std::vector<GaussSolution>(const std::array<double, 3>&, const std::array<double, 3>&,
                                           const std::array<double, 3>&, const std::array<Vec3<double>, 3>&,
                                           const GaussConfig&, double)>
      gauss_other_roots;
  std::function<std::expected<std::vector<HergetSolution>, IodError>(
      std::span<const double>, std::span<const double>, std::span<const double>, double,
      std::span<const Vec3<double>>, const HergetConfig&, std::optional<std::pair<double, double>>)>
      herget;
  std::function<std::expected<RangingCandidate, IodError>(std::span<const double>, std::span<const double>,
                                                          std::span<const double>, std::span<const Vec3<double>>,
                                                          std::span<const Vec3<double>>,
                                                          const SystematicRangingConfig&)>
      iod_ranging;
  std::function<std::expected<SystematicRangingResult, IodError>(
      std::span<const double>, std::span<const double>, double, std::span<const double>,
      std::span<const Vec3<double>>, std::span<const Vec3<double>>, const SystematicRangingConfig&)>
      ranging;
};

// gauss_iod, gauss_iod_other_roots, herget_iod, iod_systematic_ranging and
// systematic_ranging.
IodMethods real_iod_methods();

std::expected<IodCandidate, IodError> generate_iod_candidates(const IodObservations& observations,
                                                              const OdConfig& config, const EphemerisData& ephemeris,
                                                              const IodMethods& methods);

std::expected<OriginGaussSolution, IodError> try_origin_gauss(const Origin& origin, const IodObservations& observations,
                                                              const OdConfig& config, const EphemerisData& ephemeris,
                                                              const IodMethods& methods);

// The Gauss state refined for light time (the Newton iteration on the state at
// the middle epoch and the three ranges).
CartesianState<double> light_time_refinement(const CartesianState<double>& gauss, const IodTriplet& triplet,
                                             const IodObservations& observations, const GaussConfig& config);

// The kept candidate and, when one from another root fitted the observations
// about as well, that rival: the determination fits both.
struct GeneratedCandidate {
  GeneratedCandidate(IodCandidate kept) : best(std::move(kept)) {}  // NOLINT: a lone candidate converts
  IodCandidate best;
  std::optional<IodCandidate> rival;
};

// Candidate generation with its rival (generate_iod_candidates keeps the
// kept candidate only).
std::expected<GeneratedCandidate, IodError> generate_iod_candidate_and_rival(const IodObservations& observations,
                                                                             const OdConfig& config,
                                                                             const EphemerisData& ephemeris,
                                                                             const IodMethods& methods);

using CandidateGenerator = std::function<std::expected<GeneratedCandidate, IodError>(
    const IodObservations&, const OdConfig&, const EphemerisData&)>;

// The entry with candidate generation replaced, so that tests can hand the
// refinement a candidate that the real chain cannot give (an Earth-centred
// one without the Earth's GM).
std::expected<IodSolution, IodError> initial_orbit_determination(std::span<const Observation> observations,
                                                                 std::span<const Observer> observers,
                                                                 const EphemerisData& ephemeris,
                                                                 const OdConfig& config,
                                                                 const CandidateGenerator& generate);

}  // namespace vornalis::iod_detail
