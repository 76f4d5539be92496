// The orbit side of the least-squares fit: the problem of one solve, the
// predicted observations of a trial correction (fresh, or linearised about the
// state-transition cache), the whitened residuals and partials of a trial
// correction, and the normal equations handed to the solver.
//
// Everything is written once over the number of fitted parameters N: 6 (the
// Cartesian state) or 9 (the state and A1, A2, A3); both are instantiated in
// the library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vornalis/common/od_error.hpp"
#include "vornalis/ephemeris/ephemeris_row.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/ephemeris_generation/generate_ephemeris.hpp"
#include "vornalis/ephemeris_generation/optical_ephemeris.hpp"
#include "vornalis/ephemeris_result/ephemeris_result.hpp"
#include "vornalis/nuisance/nuisance_block.hpp"
#include "vornalis/observation/observation.hpp"
#include "vornalis/observers/observer.hpp"
#include "vornalis/od/lm_error.hpp"
#include "vornalis/config/od_config.hpp"
#include "vornalis/orbits/orbits.hpp"
#include "vornalis/radar_generation/radar.hpp"
#include "vornalis/time/epoch.hpp"
#include "vornalis/weighting/weighting.hpp"

namespace vornalis {

// A Cartesian state without covariance: what a fit corrects, and where a
// state-transition cache was built.
struct StateHead {
  Epoch epoch;
  Origin origin = Origin::SolarSystemBarycenter;
  std::array<double, 6> elements{};  // AU, AU/day
  Frame frame = Frame::ICRF;
  friend bool operator==(const StateHead&, const StateHead&) = default;
};

// A cache handed from one fit to the next, with the state it was built at.
struct CachedPredictions {
  StmCache cache;
  StateHead build_state;
};

// Consecutive observations less than half a day apart; the representative is
// the member nearest the middle of the span.
struct ObservationSpan {
  std::size_t representative = 0;
  std::vector<std::size_t> members;
  friend bool operator==(const ObservationSpan&, const ObservationSpan&) = default;
};

// Spans of epochs in increasing order (TDB). A NaN epoch is an internal stop.
std::vector<ObservationSpan> observation_spans(std::span<const double> epochs);

template <std::size_t N>
struct RadarCache {
  std::array<double, N> key{};
  std::vector<double> values;
  std::vector<std::array<double, N>> rows;
};

// The residual record of one optical observation (angles in radians).
struct OpticalResidual {
  std::uint64_t tag = 0;
  std::array<double, 4> residual_cov{};  // never set by the fit
  // 0 direction of motion without covariance, 1 with it, 2 no usable direction.
  std::uint64_t track_kind = 2;
  std::array<double, 4> track_cov{};  // [[sa^2, c], [c, sc^2]]
  double along = 0.0;
  double cross = 0.0;
  double sigma_along = 0.0;
  double sigma_cross = 0.0;
  double position_angle = 0.0;  // atan2(east rate, north rate)
  double ra = 0.0;              // times cos of the observed Dec
  double dec = 0.0;
  double chi2 = 0.0;
  std::uint64_t dof = 2;
  double probability = 0.0;
  bool selected = true;
};

// r_ra (W00 r_ra + W01 r_dec) + r_dec (W10 r_ra + W11 r_dec).
double weighted_chi2(double r_ra, double r_dec, const WeightMatrix& w);

// The residuals (RA wrapped into (-pi, pi] then times cos of the observed
// Dec) and the along/cross-track quantities of one observation against one
// predicted row; chi2 and probability are left to the caller. A rate below
// 1e-20 rad/day (not NaN) has no direction; a W that cannot be inverted gives
// no track covariance and NaN sigmas.
OpticalResidual optical_residual_record(double ra_observed, double dec_observed, double ra_computed,
                                        double dec_computed, double ra_rate, double dec_rate, const WeightMatrix& w);

template <std::size_t N>
struct OpticalResiduals {
  std::vector<OpticalResidual> records;
  // The RA row (of alpha cos delta) then the Dec row.
  std::vector<std::array<double, 2 * N>> partials;
  std::vector<std::array<double, 2>> residuals;
  std::vector<double> chi2;
  std::array<double, N * N> normal{};  // sum H^T W H
  std::array<double, N> rhs{};         // sum H^T W r
};

template <std::size_t N>
struct ObservationPredictions {
  EphemerisResult ephemeris;  // radians; its notes are the predictions' notes
  std::optional<StmCache> cache;
  std::array<double, N> cache_correction{};  // where the cache of these predictions was built
  bool from_cache = false;
  bool cache_refreshed = false;
  std::array<double, 3> non_grav_corrections{};
};

template <std::size_t N>
struct StagedEvaluation {
  std::vector<double> residuals;  // whitened, computed minus observed
  std::vector<std::array<double, N>> jacobian;
  double cost = 0.0;
  OpticalResiduals<N> optical;
  std::size_t left_out = 0;
  std::optional<StmCache> cache;
  std::array<double, N> cache_correction{};
  bool cache_refreshed = false;
  std::array<double, 3> non_grav_corrections{};
  std::array<double, N> key{};
};

template <std::size_t N>
struct FitProblem {
  EphemerisConfig settings;
  StateHead reference;
  Matrix6 reference_covariance{};
  // The reference orbit's model; the nine-parameter fresh path moves A1..A3.
  std::optional<NonGravModel> non_grav_model;
  std::string object_id;
  // Borrowed for the solve: one observer per observation, in fit order.
  std::span<const Observation> observations;
  std::span<const Observer> observers;
  std::vector<double> ra;   // observed, radians
  std::vector<double> dec;  // observed, radians
  std::vector<WeightMatrix> weights;
  std::vector<std::array<double, 4>> whitening;  // U = [[a, h], [0, b]], U^T U = W
  std::optional<std::vector<ObservationSpan>> spans;
  const EphemerisData* data = nullptr;
  RadarInputs radar;
  std::optional<RadarCache<N>> radar_cache;
  std::optional<StmCache> cache;
  StateHead cache_build_state;
  std::array<double, N> cache_correction{};
  bool use_stm_cache = true;
  bool cache_refreshed = false;
  std::array<double, 3> non_grav_corrections{};
  std::optional<StagedEvaluation<N>> staged;
  std::optional<OpticalResiduals<N>> accepted;
  std::size_t accepted_left_out = 0;
};

// What a solve's answer serves: the fit's answer, whose minimum and
// covariance must be those of exact evaluations; or the seed of another solve
// that begins with an exact evaluation of its own (at the output epoch),
// which gives the covariance at no further cost. A seed's minimum must still
// be one the exact cost has: the other solve starts from it.
enum class SolveAnswer : std::uint8_t { final, seed };

// One solve's inputs: the orbit it starts from and the observations it fits,
// in the fit's order. The solver and the fit with station offsets take them
// whole, so an input is added here and read where it is used.
template <std::size_t N>
struct SolveInputs {
  StateHead reference{};
  Matrix6 reference_covariance{};
  // The reference orbit's model: the nine-parameter fit moves its A1, A2, A3,
  // from the corrections the start already holds.
  std::optional<NonGravModel> non_grav_model{};
  std::array<double, 3> non_grav{};
  std::string object_id{};
  std::span<const Observation> observations{};  // borrowed for the solve
  std::span<const Observer> observers{};        // one per observation
  std::vector<double> ra{};                     // observed, radians
  std::vector<double> dec{};                    // observed, radians
  std::vector<WeightMatrix> weights{};
  std::span<const Epoch> epochs{};  // TDB
  // A state-transition cache from an earlier fit, with the state it was built at.
  std::optional<CachedPredictions> handed_in{};
  // An information matrix centred on the reference state.
  std::optional<std::array<double, N * N>> prior{};
  const RadarInputs* radar = nullptr;  // absent: none
  // Station nuisance blocks: with any (even one without a station) the solve
  // is the fit with nuisance parameters, which takes no radar observations.
  std::span<const std::unique_ptr<NuisanceBlock>> blocks{};
  SolveAnswer answer = SolveAnswer::final;
};

// The problem of one solve, made from its inputs: the observed angles, the
// weights, the model, the identifier and the handed-in cache move into it. A
// weight matrix that is not positive definite, or NaN epochs under span
// grouping, are internal stops.
//
// NOTE: a handed-in cache keeps its own build state, and the cache correction
// starts at build elements minus reference elements (position and velocity;
// the A part at 0). Starting it at zero would linearise the cache about the
// reference although it was built elsewhere: a cache from the previous fit of
// the rejection loop, built up to 0.001 AU away, would predict "build state +
// correction" for "reference + correction", 100" off at 5e-4 AU for an object
// 1 AU away.
template <std::size_t N>
FitProblem<N> new_fit_problem(SolveInputs<N>&& inputs, const EphemerisData& data, const OdConfig& config);

// The predictions at a trial correction: linearised about the cache when it
// holds every narrow matrix, is allowed and the position part of the
// correction is within 0.001 AU of the cache's (or 1 % of the reference
// position sigma); fresh otherwise. Changes nothing in the problem.
template <std::size_t N>
std::expected<ObservationPredictions<N>, OdError> predict_observations(const FitProblem<N>& problem,
                                                                       const std::array<double, N>& delta);

// How far the cache's linearisation reaches at a correction: an estimate of
// the relative error of the cache's partials there, the largest over the
// observations. The displacement D of a cached target state that its
// matrices give for the correction since the build, over the length on which
// the motion curves (the distance r from the barycentre, or from the observer
// within the Earth's sphere of influence, 0.01 AU). With six parameters,
// outside that sphere, D changes the Sun's tidal acceleration by 3 D / r,
// which reaches the state-transition matrix in proportion to GM t^2 / r^3 (t
// from the reference epoch); the estimate is D / r times the smaller of 1 and
// 3 GM t^2 / r^3: on a five-day arc at 0.68 AU 0.07 D / r against 0.044
// measured, on a year's main-belt arc D / r against 0.73. The A1..A3
// columns act through g(r) and the radial and transverse directions, which
// change by D / r on any arc: nine parameters keep D / r. The view from the
// observer is not linearised: the cache path recomputes it at the moved
// state. 0 without a cache; NaN when a displacement is NaN.
template <std::size_t N>
double linearisation_reach(const FitProblem<N>& problem, const std::array<double, N>& delta);

// Residuals, partials, chi-squares and normal equations of the optical
// observations. The three lists must cover every observation (internal stop).
template <std::size_t N>
std::expected<OpticalResiduals<N>, OdError> optical_residuals(const ObservationPredictions<N>& predictions,
                                                              std::span<const Observation> observations,
                                                              const std::string& object_id,
                                                              std::span<const double> ra, std::span<const double> dec,
                                                              std::span<const WeightMatrix> weights);

// Stages the whitened residuals and partials at `delta`; a staged evaluation
// at a bit-identical correction is reused. A failure leaves the staged
// evaluation and the radar cache as they were.
template <std::size_t N>
std::expected<void, OdError> compute_residuals_and_partials(FitProblem<N>& problem, const std::array<double, N>& delta);

// What the solver passes to `stage_evaluation`.
template <std::size_t N>
struct StagingContext {
  bool has_prior = false;
  std::array<double, N * N> prior{};  // information matrix
  std::array<double, N> centre{};
  FitProblem<N>* problem = nullptr;
};

template <std::size_t N>
struct Evaluation {
  double cost = 0.0;
  std::array<double, N * N> normal{};
  std::array<double, N> rhs{};
  std::vector<double> residuals;
};

// The failures of a staged evaluation besides an `OdError`.
struct EmptyResidualVector {
  friend bool operator==(const EmptyResidualVector&, const EmptyResidualVector&) = default;
};
struct ResidualJacobianMismatch {
  std::size_t residuals = 0;
  std::size_t jacobian_rows = 0;
  friend bool operator==(const ResidualJacobianMismatch&, const ResidualJacobianMismatch&) = default;
};
using StagingFailure = std::variant<OdError, EvaluationError, EmptyResidualVector, ResidualJacobianMismatch>;

template <std::size_t N>
std::expected<Evaluation<N>, StagingFailure> stage_evaluation(StagingContext<N>& context,
                                                              const std::array<double, N>& x);

// Checks and normal equations of a staged evaluation (the part of
// `stage_evaluation` after the prediction).
template <std::size_t N>
std::expected<Evaluation<N>, StagingFailure> evaluation_from_staged(const StagedEvaluation<N>& staged,
                                                                    const StagingContext<N>& context,
                                                                    const std::array<double, N>& x);

// Puts `staged` on the problem at `delta`, with the optical rows and what the
// predictions they came from hand to the step that accepts them: their cache,
// where it was built, whether it was rebuilt, and the A corrections. The one
// place a staged evaluation takes them from its predictions.
template <std::size_t N>
void stage_predictions(FitProblem<N>& problem, StagedEvaluation<N> staged, OpticalResiduals<N> optical,
                       ObservationPredictions<N>&& predicted, const std::array<double, N>& delta);

// Commits the staged evaluation at exactly `x`; otherwise an internal stop.
template <std::size_t N>
void on_step_accepted(FitProblem<N>& problem, const std::array<double, N>& x);

// (A + A^T) / 2.
template <std::size_t N>
std::array<double, N * N> symmetrize(const std::array<double, N * N>& a);

RadarInputs clone_radar_inputs(const RadarInputs& inputs);

// The predicted spherical row i of an ephemeris result, or none past the last.
struct EphemerisRowView {
  const std::string* orbit_id = nullptr;
  const CartesianState<double>* row = nullptr;  // (rho, ra, dec) and their rates
  const std::optional<Observer>* observer = nullptr;
};
std::optional<EphemerisRowView> ephemeris_row_view(const EphemerisResult& result, std::size_t i);

}  // namespace vornalis
