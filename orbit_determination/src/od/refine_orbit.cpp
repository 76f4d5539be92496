/*
 * Refines one Cartesian orbit with new observations, using its own covariance as the prior,
 * without rejecting any observation. The entry point checks the input and picks six or nine
 * parameters; the templated worker inverts the covariance into a prior, runs a single fit step
 * from the given state, and rebuilds the orbit from the answer. Covariance, influence and residual
 * rows are then derived from that fit's optical partials and normal matrix. Conversion to the
 * requested output representation comes last, so everything before it is Cartesian.
 */
#include "vornalis/od/refine_orbit.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "tavik/linalg/generic.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/influence/influence.hpp"
#include "vornalis/nuisance/nuisance_block.hpp"
#include "vornalis/od/differential_correction.hpp"
#include "vornalis/od/evaluate_residuals.hpp"
#include "vornalis/od/fit_problem.hpp"
#include "vornalis/od/fitted_orbit_output.hpp"
#include "vornalis/od/fit_step.hpp"
#include "vornalis/od/levenberg_marquardt.hpp"

namespace vornalis {

namespace {

// Builds the N x N prior as the inverse of the given covariance. The state block and the
// non-gravitational block are inverted separately, so the prior holds no correlation between them.
// The caller must have checked that the state covariance is present, since it is dereferenced
// here. A singular block is an error rather than a missing prior.
template <std::size_t N>
std::expected<std::array<double, N * N>, OdError> prior_precision(const OrbitState& given,
                                                                  const std::optional<NonGravModel>& model) {
  const std::optional<Matrix6> state = tavik::invert_6x6(*given.covariance);
  if (!state) return std::unexpected(OdError{OdError::PriorConstruction{std::string(kSingularStatePrior)}});
  std::array<double, N * N> p{};
  // The source has rows of 6 and the target rows of N: with N = 9, element (1, 2) goes from index
  // 8 to index 11.
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) p[i * N + j] = (*state)[i * 6 + j];
  if constexpr (N == 9) {
    // Without a model covariance these three rows and columns stay zero, so the prior does not
    // constrain the non-gravitational parameters. With one, the block starts at index 6 * 9 + 6 =
    // 60.
    if (model && model->covariance) {
      const std::optional<tavik::Matrix<3>> a = tavik::invert<3>(*model->covariance);
      if (!a) return std::unexpected(OdError{OdError::PriorConstruction{std::string(kSingularNonGravPrior)}});
      for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) p[(6 + i) * N + 6 + j] = (*a)[i * 3 + j];
    }
  }
  return p;
}

template <std::size_t N>
std::optional<std::array<double, N * N>> inverse(const std::array<double, N * N>& a) {
  if constexpr (N == 6) return tavik::invert_6x6(a);
  else return tavik::invert_9x9(a);
}

// Problems with the given orbit come back as an OdError, while a broken agreement between the
// arguments, such as unequal numbers of observations and observers, is an internal stop.
template <std::size_t N>
std::expected<ODResult, OdError> refine(const Orbits& orbits, std::span<const Observation> observations,
                                        std::span<const Observer> observers, const EphemerisData& data,
                                        const OdConfig& config) {
  if (orbits.states().empty()) internal_stop("orbit batch holds a state");
  const OrbitState& given = orbits.states()[0];
  if (given.representation != Representation::Cartesian) return std::unexpected(OdError{OdError::NotCartesian{}});
  if (!given.covariance) return std::unexpected(OdError{OdError::NoCovarianceOnOrbit{}});
  const std::size_t n = observations.size();
  if (observers.size() != n)
    internal_stop(fmt::format("one observer per observation ({} observations, {} observers)", n, observers.size()));
  // Must come before the next statement, which reads entry 0 of the same list.
  if constexpr (N == 9)
    if (orbits.non_grav().empty()) internal_stop("orbit batch has no non-gravitational entry for its orbit");
  const std::optional<NonGravModel> model = N == 9 ? orbits.non_grav()[0] : std::nullopt;
  const std::string& id = orbits.ids()[0];
  const StateHead head{given.epoch, given.origin, given.elements, given.frame};

  auto prior = prior_precision<N>(given, model);
  if (!prior) return std::unexpected(std::move(prior.error()));
  const NuisanceBlocks blocks = build_nuisance_blocks(config.station_bias_specs, observations);
  const std::vector<WeightMatrix> weights = optical_weight_matrices(fit_weighting(config), observations);
  ObservedAngles angles = observed_angles(observations);

  // The angles are moved out here but the epochs are not, because the arc length for the
  // acceptability test still needs them after the fit.
  auto solved = fit_step<N>({.reference = head,
                             .reference_covariance = *given.covariance,
                             .non_grav_model = model,
                             .object_id = id,
                             .observations = observations,
                             .observers = observers,
                             .ra = std::move(angles.ra),
                             .dec = std::move(angles.dec),
                             .weights = weights,
                             .epochs = angles.epochs,
                             .prior = *prior,
                             .blocks = blocks},
                            data, config);
  if (!solved) return std::unexpected(std::move(solved.error()));
  const LmFitResult<N>& fit = *solved;

  // The fit returns corrections, not values, so they are added to the model given. An orbit
  // without a model stays without one here, even in nine parameters; the corrections themselves
  // are still reported in the result.
  std::optional<NonGravModel> fitted_model = model;
  if (fitted_model) {
    fitted_model->a1 += fit.non_grav_corrections[0];
    fitted_model->a2 += fit.non_grav_corrections[1];
    fitted_model->a3 += fit.non_grav_corrections[2];
  }
  // The upper left 6 x 6 block of the solver's covariance, which is the marginal covariance of the
  // state.
  Matrix6 solver6{};
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) solver6[i * 6 + j] = fit.covariance[i * N + j];
  OrbitState fitted{Representation::Cartesian, given.epoch, given.origin, fit.state.elements, given.frame, solver6,
                    std::nullopt};
  auto batch = Orbits::create({id}, {std::move(fitted)});
  if (!batch) return std::unexpected(od_error_from_propagation(batch.error().message()));
  if constexpr (N == 9) batch->non_grav()[0] = fitted_model;

  // With nuisance blocks the solver's covariance is already the marginal one
  // of the state; otherwise (N + P)^-1 from the optical normal matrix.
  std::optional<std::array<double, N * N>> refined;
  if (!blocks.empty()) {
    refined = symmetrize<N>(fit.covariance);
  } else {
    // Symmetrized before the inversion and again after it, so that rounding leaves no difference
    // between mirrored elements.
    std::array<double, N * N> a = symmetrize<N>(fit.optical.normal);
    for (std::size_t k = 0; k < N * N; ++k) a[k] += (*prior)[k];
    if (auto inv = inverse<N>(a)) refined = symmetrize<N>(*inv);
  }
  // The solver's block stands in when the inversion above fails; the 9 x 9 covariance is then left
  // empty.
  Matrix6 covariance = solver6;
  std::optional<std::array<double, 81>> covariance_9x9;
  if (refined) {
    for (std::size_t i = 0; i < 6; ++i)
      for (std::size_t j = 0; j < 6; ++j) covariance[i * 6 + j] = (*refined)[i * N + j];
    if constexpr (N == 9) covariance_9x9 = *refined;
  }

  // Each row holds N partials of the first angle, then N of the second. With N = 9 the second set
  // starts at index 9 and is copied to index 6, which drops the three non-gravitational columns of
  // each.
  const std::vector<std::array<double, 2 * N>>& partials = fit.optical.partials;
  // The loops below index the weights by partial row, and the span of the first rows would
  // otherwise run past the end.
  if (partials.size() > weights.size()) internal_stop("a weight for every partial row");
  std::vector<Matrix2x6> state_partials(partials.size());
  for (std::size_t k = 0; k < partials.size(); ++k)
    for (std::size_t j = 0; j < 6; ++j) {
      state_partials[k][j] = partials[k][j];
      state_partials[k][6 + j] = partials[k][N + j];
    }
  // Without the prior, and with the state's six columns also in nine
  // parameters (the Cook distance stays over six).
  Matrix6 information{};
  for (std::size_t k = 0; k < partials.size(); ++k) {
    const Matrix6 i_k = optical_information_6x6(state_partials[k], weights[k]);
    for (std::size_t e = 0; e < 36; ++e) information[e] += i_k[e];
  }
  // No records is not an error: the residual rows are then built from an empty span.
  const std::optional<std::vector<InfluenceRecord>> records = observation_influence(
      state_partials, std::span<const WeightMatrix>(weights).first(partials.size()), fit.optical.residuals, information);
  // Every observation is marked as kept, since no rejection pass runs here; the same mask gives
  // the arc its full extent.
  const std::vector<std::uint8_t> all(n, 1);
  std::vector<ResidualRow> rows = build_residual_rows(
      observations, fit.optical.records, records ? std::span<const InfluenceRecord>(*records) : std::span<const InfluenceRecord>{},
      all);

  ODResult result;
  result.summary = summarize_residuals(rows, N);
  result.acceptability = assess_acceptability(fit.converged, result.summary, kept_arc(angles.epochs, all, {}),
                                              covariance, fit.state, config, data.gm_table());
  result.orbit = std::move(*batch);
  result.iterations = fit.iterations;
  result.update_norm = fit.last_update_norm;
  result.covariance = covariance;
  result.covariance_representation = Representation::Cartesian;
  result.covariance_9x9 = covariance_9x9;
  if constexpr (N == 9) result.non_grav_delta = fit.non_grav_corrections;
  result.rejection_passes = 0;
  result.num_oppositions_fit = 1;
  result.force_model_used = config.force_model;
  // A refinement never escalates: under the automatic choice it fits the
  // state alone, and the result names what was fitted, not the choice.
  result.solve_for_used = N == 9 ? SolveForParams::StateAndNonGrav : SolveForParams::StateOnly;
  // Moved only now, after the summary and the acceptability test have been taken from the rows.
  result.residuals = std::move(rows);
  result.station_biases = fit.station_biases;
  return output_orbit_transform(std::move(result), config.output_representation, data.gm_table());
}

}  // namespace

std::expected<ODResult, OdError> refine_orbit(const Orbits& orbits, std::span<const Observation> observations,
                                              std::span<const Observer> observers, const EphemerisData& data,
                                              const OdConfig& config) {
  if (orbits.size() != 1) return std::unexpected(OdError{OdError::NotSingleOrbit{}});
  // An observation listed twice would add its information twice and make the covariance too small.
  if (OdError::DuplicateObsIds repeats = repeated_rows(observations); !repeats.empty())
    return std::unexpected(OdError{std::move(repeats)});
  if (config.solve_for == SolveForParams::StateAndNonGrav)
    return refine<9>(orbits, observations, observers, data, config);
  return refine<6>(orbits, observations, observers, data, config);
}

}  // namespace vornalis
