#include "vornalis/od/differential_correction.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "od/rejection_measures.hpp"
#include "vornalis/coordinates/state_transforms.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/nuisance/nuisance_block.hpp"
#include "vornalis/od/evaluate_residuals.hpp"
#include "vornalis/od/fitted_orbit_output.hpp"
#include "vornalis/propagation/propagate.hpp"
#include "vornalis/weighting/weighting.hpp"
#include "tavik/linalg/eigen.hpp"
#include "tavik/linalg/generic.hpp"

namespace vornalis {

std::expected<void, OdError> check_fit_input(const Orbits& orbits) {
  if (orbits.size() != 1) return std::unexpected(OdError{OdError::NotSingleOrbit{}});
  const OrbitState& s = orbits.states()[0];
  if (s.representation != Representation::Cartesian) return std::unexpected(OdError{OdError::NotCartesian{}});
  if (!s.covariance) return std::unexpected(OdError{OdError::NoCovarianceOnOrbit{}});
  return {};
}

WeightingConfig fit_weighting(const OdConfig& config) {
  return config.weighting ? *config.weighting : own_sigma_weighting();
}

double output_epoch_target(const OutputEpoch& output, std::span<const double> active_epochs_tdb,
                           double state_epoch_tdb) noexcept {
  double earliest = std::numeric_limits<double>::infinity();
  double latest = -std::numeric_limits<double>::infinity();
  for (double t : active_epochs_tdb) {
    if (std::isnan(t)) continue;
    earliest = std::fmin(earliest, t);
    latest = std::fmax(latest, t);
  }
  switch (output.mode) {
    case OutputEpoch::Mode::StartEpoch: return state_epoch_tdb;
    case OutputEpoch::Mode::LastObservation: return latest;
    case OutputEpoch::Mode::Explicit: return output.mjd_tdb;
    case OutputEpoch::Mode::MidArc:
    case OutputEpoch::Mode::MidArcAlternate: break;
  }
  if (active_epochs_tdb.empty() || earliest > latest) return std::numeric_limits<double>::quiet_NaN();
  return (earliest + latest) / 2.0;
}

PropagationConfig output_epoch_propagation_config(const OdConfig& config) {
  PropagationConfig p;
  p.uncertainty_method = UncertaintyMethod{UncertaintyMethod::FirstOrder{}};
  p.force_model = config.force_model;
  p.excluded_perturbers = config.excluded_perturbers_naif;
  p.epsilon = config.epsilon;
  p.origin_switching = config.origin_switching;
  p.dt_initial = std::nullopt;
  p.dt_min = std::nullopt;
  p.encounter_timescale_divisor = 1000.0;
  p.max_steps = 10000000;
  p.max_dense_steps = 100000;
  p.integrator = IntegratorKind::GR15;
  p.cache_integrator_steps = false;
  // The events block of the predictions' propagations; the geometry block
  // keeps its defaults (match tolerance 1e-10 day, its five switches on).
  p.events.close_approaches = true;
  p.events.impacts = true;
  p.events.atmospheric = true;
  p.events.possible_impacts = true;
  p.events.shadow_events = true;
  p.events.dense_output_cadence_days = 1.0 / 288.0;
  return p;
}

ObservedAngles observed_angles(std::span<const Observation> observations) {
  ObservedAngles out;
  out.ra.reserve(observations.size());
  out.dec.reserve(observations.size());
  out.epochs.reserve(observations.size());
  for (const Observation& o : observations) {
    out.ra.push_back(o.ra());
    out.dec.push_back(o.dec());
    out.epochs.push_back(Epoch{mjd_tdb(o.epoch), TimeScale::TDB});
  }
  return out;
}

namespace {

// Where the output-epoch propagation delivers its state: it starts every run
// from the barycentre and no option of the fit switches origin.
const Origin kOutputOrigin = Origin::SolarSystemBarycenter;

template <std::size_t N>
Matrix6 state_block(const std::array<double, N * N>& m) {
  Matrix6 out{};
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) out[i * 6 + j] = m[i * N + j];
  return out;
}

// The squared distance in the covariance of the edge of the fit's 99.9 %
// region.
constexpr double kRegionEdgeChi2 = rejection_detail::kOutsideRegionChi2;
// The squared normal deviate outside which an orbit lies with 1 % chance
// (2.5758^2).
constexpr double kOnePercentChi2 = 6.6349;
// NOTE: a covariance is the linearised region of the orbits the rows allow,
// and on a short arc of a distant object that region is curved: the valley
// of the rows' chi-square bends away from the straight line the covariance
// draws. At the edge of the region along the direction it holds least, the
// straight line then leaves the valley and the rows' chi-square rises by R
// times the K^2 = 22.458 the covariance promises; the valley there lies
// off the line by a displacement that costs (R - 1) K^2 in the covariance,
// growing as the square of the distance along it, so an orbit t sigmas
// along the valley lies at d^2 = t^2 + (R - 1) t^4 / K^2 in the covariance.
// The region still holds the truth with 99 % chance where that passes K^2
// no nearer than t^2 = 6.635, that is for R up to
// 1 + (K^2 - 6.635) K^2 / 6.635^2 = 9.07. Beyond it the region misplaces
// the orbits the rows allow, and the arc is too short for the orbit to be
// carried away from it with that covariance: Jupiter Trojans on three nights within three
// weeks at 0.3" leave the truth outside a fit's 99.9 % region in a quarter
// of the draws, at R of 30 to 1e5; main-belt arcs so short rise by 1.7 to
// 4.8 and hold it as promised.
constexpr double kCurvedRise = 1.0 + (kRegionEdgeChi2 - kOnePercentChi2) * kRegionEdgeChi2 /
                                         (kOnePercentChi2 * kOnePercentChi2);
// The edge's distance from the fit, relative to the orbit's own distance
// and speed, within which no curvature of its motion bends the rows'
// chi-square measurably: the rise grows as its square, by about 3 at 0.19.
constexpr double kStraightEdge = 1e-2;

// The kept rows' chi-square at an orbit; with station offsets, the offsets
// fitted afresh to that orbit, as the fit's own cost takes them (their prior
// counted), and none where their system cannot be solved.
std::expected<std::optional<double>, OdError> kept_chi2_at(const Orbits& orbit, const FitInputs& in,
                                                            std::span<const std::uint8_t> selected,
                                                            const EphemerisData& data, const OdConfig& config) {
  if (!in.nuisance_blocks.empty())
    return kept_chi2_with_best_offsets(orbit, in.observations, in.observers, data, config, in.nuisance_blocks,
                                       selected);
  auto scored = evaluate_residuals(orbit, in.observations, in.observers, data, config);
  if (!scored) return std::unexpected(std::move(scored.error()));
  double chi2 = 0.0;
  for (std::size_t i = 0; i < scored->rows.size(); ++i)
    if (selected[i] == 1) chi2 += scored->rows[i].chi2;
  return chi2;
}

// Whether the rows kept by `selected` rise at the edge of the fit's region,
// along the direction its covariance of the state holds least relative to
// the orbit's distance and speed, beyond what the covariance can answer for;
// `kept_chi2` is their chi-square at the fit with its station offsets taken
// off. With A1..A3 or station offsets beside the state, the region of the
// state is that of the orbits with those parameters fitted afresh: in the
// linear picture A1..A3 follow a move of the state by their regression on
// it (their covariance with the state times the state covariance's inverse
// applied to the move), and the offsets, which enter their rows linearly,
// are fitted afresh exactly.
std::expected<bool, OdError> region_curved(const FitInputs& in, const StateHead& state,
                                           const std::array<double, 3>& non_grav, const Matrix6& covariance,
                                           const std::optional<std::array<double, 81>>& covariance_9x9,
                                           double kept_chi2, std::span<const std::uint8_t> selected,
                                           const EphemerisData& data, const OdConfig& config) {
  const double r = std::hypot(state.elements[0], state.elements[1], state.elements[2]);
  const double v = std::hypot(state.elements[3], state.elements[4], state.elements[5]);
  if (!(r > 0.0 && v > 0.0 && std::isfinite(kept_chi2))) return false;
  const std::array<double, 6> scale{r, r, r, v, v, v};
  tavik::Matrix<6> relative{};
  double trace = 0.0;
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) relative[i * 6 + j] = covariance[i * 6 + j] / (scale[i] * scale[j]);
  for (std::size_t i = 0; i < 6; ++i) trace += relative[i * 7];
  // The trace bounds the largest eigenvalue: a region this small is straight.
  if (!(kRegionEdgeChi2 * trace > kStraightEdge * kStraightEdge)) return false;
  const tavik::EigenPair axis = tavik::eigenvector_max_6x6(relative);
  if (!(axis.value > 0.0)) return false;
  const double reach = std::sqrt(kRegionEdgeChi2 * axis.value);
  const auto orbit_at = [&](double side) {
    StateHead edge = state;
    std::array<double, 3> a = non_grav;
    for (std::size_t k = 0; k < 6; ++k) {
      edge.elements[k] += side * reach * scale[k] * axis.vector[k];
      // The covariance is S R S (S the scales, R u = value u), so its
      // inverse takes the move s S u to s S^-1 u / value.
      const double pull = side * reach * axis.vector[k] / (scale[k] * axis.value);
      if (covariance_9x9)
        for (std::size_t j = 0; j < 3; ++j) a[j] += (*covariance_9x9)[(6 + j) * 9 + k] * pull;
    }
    return single_orbit_from_fit(in.object_id, edge, covariance, in.non_grav_model, a);
  };
  double at_fit = kept_chi2;
  if (!in.nuisance_blocks.empty()) {
    auto best = kept_chi2_at(orbit_at(0.0), in, selected, data, config);
    if (!best) return std::unexpected(std::move(best.error()));
    if (!*best) return false;
    at_fit = **best;
  }
  for (const double side : {1.0, -1.0}) {
    // An edge whose rows cannot even be predicted (its light leaves the
    // span any propagation of the fit covers) lies among orbits far from
    // any the fit answers for: the region is not straight there either.
    auto chi2 = kept_chi2_at(orbit_at(side), in, selected, data, config);
    if (!chi2) return true;
    if (*chi2 && **chi2 - at_fit > kCurvedRise * kRegionEdgeChi2) return true;
  }
  return false;
}

}  // namespace

template <std::size_t N>
std::expected<ODResult, OdError> fit_orbit(const Orbits& orbits, std::span<const Observation> observations,
                                           std::span<const Observer> observers, const EphemerisData& data,
                                           const OdConfig& config, const ExpansionSchedule* schedule,
                                           const RadarInputs& radar, const WeightingConfig& weighting) {
  const std::size_t n = observations.size();
  if (observers.size() != n)
    internal_stop(fmt::format("one observer per observation ({} observations, {} observers)", n, observers.size()));
  const OrbitState& given = orbits.states()[0];
  if (given.representation != Representation::Cartesian || !given.covariance)
    internal_stop("internal error: entered unreachable code: caller validated Cartesian");

  const std::vector<WeightMatrix> weights = optical_weight_matrices(weighting, observations);
  const NuisanceBlocks blocks = build_nuisance_blocks(config.station_bias_specs, observations);
  const ObservedAngles angles = observed_angles(observations);
  const std::vector<Epoch>& epochs = angles.epochs;
  FitInputs in;
  in.object_id = orbits.ids()[0];
  if (N == 9 && !orbits.non_grav().empty()) in.non_grav_model = orbits.non_grav()[0];
  in.observations = observations;
  in.observers = observers;
  in.ra = angles.ra;
  in.dec = angles.dec;
  in.weights = weights;
  in.epochs = epochs;
  in.radar = &radar;
  in.nuisance_blocks = blocks;

  ExpansionState<N> work;
  work.mask.assign(n, 0);
  if (schedule) {
    for (std::size_t i : schedule->front()) {
      if (i >= n) internal_stop(fmt::format("schedule index {} beyond the {} observations", i, n));
      work.mask[i] = 1;
    }
    work.active = schedule->front();
  } else {
    work.mask.assign(n, 1);
    work.active.resize(n);
    for (std::size_t k = 0; k < n; ++k) work.active[k] = k;
  }

  // NOTE: the fit runs in the output frame and origin from its seed on. A
  // rotation and a shift of origin move no minimum, so one solve answers in
  // the frame the result is given in, whether or not a propagation to the
  // output epoch follows (it delivers there too); a seed already there is
  // kept to the bit. Else an orbit kept at its epoch would come out in its
  // seed's frame (ICRF for an initial orbit, whatever a caller supplied).
  const PropagationConfig moving_config = output_epoch_propagation_config(config);
  auto expressed = transform_state(given, moving_config.frame, kOutputOrigin, data);
  if (!expressed)
    return std::unexpected(od_error_from_propagation("seed in the output frame: " + expressed.error().message()));
  const OrbitState& seed = expressed->state;
  if (!seed.covariance) internal_stop("a transformed seed keeps its covariance");
  FitSlots<N>& live = work.live;
  live.state = StateHead{seed.epoch, seed.origin, seed.elements, seed.frame};
  live.covariance = *seed.covariance;

  std::vector<double> active_epochs;
  active_epochs.reserve(work.active.size());
  for (std::size_t i : work.active) active_epochs.push_back(epochs[i].mjd);
  const double t_state = mjd_tdb(live.state.epoch);
  const double target = output_epoch_target(config.output_epoch, active_epochs, t_state);
  // NOTE: an expansion's stages are fitted at the middle of its first stage,
  // and the orbit moves to the output epoch once they are done: a minimum
  // moves with its orbit, and each evaluation of a stage's fit then
  // propagates over the stages' own span, not from an epoch that may lie
  // years from them, where an orbit fixed by a few nights is carried so far
  // that the distance alone can make its normal matrix singular.
  const bool staged = schedule != nullptr && schedule->size() > 1;
  const double working = staged ? output_epoch_target(OutputEpoch{}, active_epochs, t_state) : target;
  const auto apart = [](double to, double from) { return !std::isnan(to) && !(std::fabs(to - from) <= 1e-10); };
  const bool moves = apart(working, t_state);
  // The live fit propagated to `to` and solved again there on `selection`,
  // the iterations of both solves summed.
  const auto solve_at = [&](double to, std::span<const std::size_t> selection)
      -> std::expected<LmFitResult<N>, OdError> {
    const Orbits moving =
        single_orbit_from_fit(in.object_id, live.state, live.covariance, in.non_grav_model, live.non_grav_corrections);
    const Epoch at{to, TimeScale::TDB};
    auto moved = propagate(moving, std::span<const Epoch>(&at, 1), data, moving_config);
    if (!moved)
      return std::unexpected(od_error_from_propagation("output epoch propagation: " + moved.error().message()));
    if (moved->states.coordinates.empty()) internal_stop("output epoch propagation returned no state");
    const CartesianState<double>& s = moved->states.coordinates[0];
    live.state = StateHead{
        s.epoch, s.origin, {s.position[0], s.position[1], s.position[2], s.velocity[0], s.velocity[1], s.velocity[2]},
        s.frame};
    if (!moved->states.covariances.empty() && moved->states.covariances[0])
      live.covariance = *moved->states.covariances[0];
    const std::uint64_t earlier_iterations = live.iterations;
    auto solved = solve_selection<N>(in, selection, live, std::nullopt, data, config);
    if (!solved) return std::unexpected(std::move(solved.error()));
    take_solve<N>(live, *solved);
    live.iterations += earlier_iterations;
    if (!solved->converged)
      return std::unexpected(OdError{OdError::NotConverged{live.iterations, live.update_norm, solved->stop}});
    return solved;
  };
  // A solve that an output-epoch solve follows only seeds it: that one begins
  // with an exact evaluation, which gives the covariance; the seed settles
  // only where the linearisation cannot hold its minimum.
  auto seeded = solve_selection<N>(in, work.active, live, std::nullopt, data, config,
                                   moves ? SolveAnswer::seed : SolveAnswer::final);
  if (!seeded) return std::unexpected(std::move(seeded.error()));
  if (seeded->converged) {
    take_solve<N>(live, *seeded);
    LmFitResult<N> last = std::move(*seeded);
    if (moves) {
      auto second = solve_at(working, work.active);
      if (!second) return std::unexpected(std::move(second.error()));
      last = std::move(*second);
    }
    work.cache_slot = StmCacheSlot{std::move(last.cache), work.active};
    last.cache.reset();
    work.cached = CachedFit<N>{std::move(last), work.active};
  } else if (std::holds_alternative<RejectionConfig::Disabled>(config.rejection.value)) {
    take_solve<N>(live, *seeded);
    return std::unexpected(OdError{OdError::NotConverged{live.iterations, live.update_norm, seeded->stop}});
  } else {
    // A first fit that found no minimum goes to the rejection as it ended,
    // the live fit left where it began: the rejection sets aside the row
    // that kept it from one and fits the rest from there.
    seeded->cache.reset();
    work.cached = CachedFit<N>{std::move(*seeded), work.active};
  }

  auto expanded = outward_expansion<N>(work, schedule, in, data, config);
  if (!expanded) return std::unexpected(std::move(expanded.error()));
  // The solver covariance of the accepted fit, in the parameters its
  // partials are taken in.
  const std::optional<std::array<double, N * N>> accepted_covariance = live.solver_covariance;
  if (apart(target, mjd_tdb(live.state.epoch))) {
    std::vector<std::size_t> kept;
    for (std::size_t i : work.active)
      if (work.mask[i] == 1) kept.push_back(i);
    if (auto delivered = solve_at(target, kept); !delivered) return std::unexpected(std::move(delivered.error()));
  }
  const ExpansionOutcome<N>& outcome = *expanded;
  const FitSlots<N>& fit = work.live;

  Orbits batch =
      single_orbit_from_fit(in.object_id, fit.state, fit.covariance, in.non_grav_model, fit.non_grav_corrections);

  // NOTE: the candidate is the solver's own covariance, the inverse of the
  // normal matrix of everything the accepted solve used: radar rows included
  // (and the stations eliminated with nuisance blocks). The optical normal
  // matrix alone would give a fit with radar the covariance of its optical
  // data only.
  Matrix6 covariance = fit.covariance;
  std::optional<std::array<double, 81>> covariance_9x9;
  if (fit.solver_covariance) {
    const std::array<double, N * N> c = symmetrize<N>(*fit.solver_covariance);
    covariance = state_block<N>(c);
    if constexpr (N == 9) covariance_9x9 = c;
  }
  attach_fitted_non_grav(batch.non_grav(), covariance_9x9);

  // The rows are the fit's, with the station offsets it estimated taken
  // off, as its rejection judged them: a site displaced by 1" would
  // otherwise keep the displacement in every residual and in the chi-square.
  auto evaluated = evaluate_residuals(batch, observations, observers, data, config,
                                      FittedStationOffsets{blocks, fit.station_offsets});
  if (!evaluated) return std::unexpected(std::move(evaluated.error()));
  std::vector<ResidualRow>& rows = evaluated->rows;
  std::vector<std::uint8_t> excluded(n, 0);
  for (std::size_t i : outcome.excluded) excluded[i] = 1;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (excluded[i]) {
      rows[i].selected = false;
      RejectionRecord r;
      r.kept = false;
      r.reason = static_cast<std::uint8_t>(RejectionReason::OutsideArc);
      rows[i].rejection = r;
    } else {
      rows[i].selected = work.mask[i] != 0;
    }
  }
  const RejectionFitOutcome<N>& accepted = outcome.accepted;
  for (std::size_t k = 0; k < accepted.indices.size(); ++k) {
    const std::size_t i = accepted.indices[k];
    if (excluded[i]) continue;
    if (k < accepted.influence.size()) rows[i].influence = accepted.influence[k];
    if (k < accepted.rejection.size()) rows[i].rejection = accepted.rejection[k];
  }
  for (const auto& [i, record] : accepted.set_aside)
    if (!excluded[i]) rows[i].rejection = record;

  // With station offsets fitted, a tracklet's offset is partly its site's,
  // which the orbit's columns alone do not show.
  const bool tracklet_off = blocks.empty() && accepted_covariance &&
                            tracklet_off_the_orbit<N>(accepted, in, *accepted_covariance, rows);
  ODResult result;
  result.summary = summarize_residuals(rows, N);
  std::vector<std::uint8_t> selected(n, 0);
  double kept_chi2 = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    selected[i] = rows[i].selected ? 1 : 0;
    if (rows[i].selected) kept_chi2 += rows[i].chi2;
  }
  const KeptArc arc = kept_arc(epochs, selected, excluded);
  // An arc that fails the arc test on its days needs no look at its region.
  const bool region_tested = arc.tested_nights >= 2 && arc.tested_days >= config.acceptability.min_arc_days;
  bool curved = false;
  if (region_tested) {
    auto tested = region_curved(in, fit.state, fit.non_grav_corrections, covariance, covariance_9x9, kept_chi2,
                                selected, data, config);
    if (!tested) return std::unexpected(std::move(tested.error()));
    curved = *tested;
  }
  // An answer of fewer rows whose orbit lies outside a straight region lies
  // there by what the rows it sets aside carry; outside a region not known
  // to be straight it marks the orbits the covariance does not hold. With
  // A1..A3 or station offsets, which can take up what a displaced row
  // carries (a comet-like arc of 24 days whose nine parameters bend to an
  // outlier: d^2 3.7e4, its rival of fewer rows the only sign), it counts
  // however straight the region.
  const bool straight = N == 6 && blocks.empty() && region_tested && !curved;
  const bool rival = accepted.rival_outside_covariance || (accepted.lesser_rival_outside_covariance && !straight);
  result.acceptability = assess_acceptability(true, result.summary, arc, covariance,
                                              fit.state, config, data.gm_table(), rival || tracklet_off, curved);
  result.orbit = std::move(batch);
  result.iterations = fit.iterations;
  result.update_norm = fit.update_norm;
  result.covariance = covariance;
  result.covariance_representation = Representation::Cartesian;
  result.covariance_9x9 = covariance_9x9;
  if constexpr (N == 9) result.non_grav_delta = fit.non_grav_corrections;
  result.rejection_passes = outcome.rejection_passes;
  result.num_oppositions_fit = outcome.accepted_stages;
  result.force_model_used = config.force_model;
  result.solve_for_used = config.solve_for;
  result.residuals = std::move(rows);
  result.station_biases = fit.station_biases;
  return output_orbit_transform(std::move(result), config.output_representation, data.gm_table());
}

std::expected<ODResult, OdError> differential_correction(const Orbits& orbits,
                                                         std::span<const Observation> observations,
                                                         std::span<const Observer> observers,
                                                         const EphemerisData& data, const OdConfig& config,
                                                         const ExpansionSchedule* schedule, const RadarInputs& radar) {
  if (auto ok = check_fit_input(orbits); !ok) return std::unexpected(std::move(ok.error()));
  const WeightingConfig weighting = fit_weighting(config);
  if (config.solve_for == SolveForParams::StateAndNonGrav)
    return fit_orbit<9>(orbits, observations, observers, data, config, schedule, radar, weighting);
  return fit_orbit<6>(orbits, observations, observers, data, config, schedule, radar, weighting);
}

#define VORNALIS_FIT_DRIVER(N)                                                                                      \
  template std::expected<ODResult, OdError> fit_orbit<N>(                                                          \
      const Orbits&, std::span<const Observation>, std::span<const Observer>, const EphemerisData&,               \
      const OdConfig&, const ExpansionSchedule*, const RadarInputs&, const WeightingConfig&);

VORNALIS_FIT_DRIVER(6)
VORNALIS_FIT_DRIVER(9)

#undef VORNALIS_FIT_DRIVER

}  // namespace vornalis
