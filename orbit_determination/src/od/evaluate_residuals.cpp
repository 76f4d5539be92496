/*
 * Propagates one Cartesian orbit to each observation, differences the predicted sky position from
 * the observed one, and returns either finished rows with a summary or a single chi-squared over a
 * kept selection. Both results start from the same internal step, which checks the inputs, forms
 * the weights and generates the ephemeris; they part over whether known station offsets are taken
 * off or best ones are solved for. Angles stay in radians until the rows are built, where they
 * become arcseconds and degrees. Rows set aside from a fit can be merged in afterwards, which
 * sorts and summarises the joined list again.
 */
#include "vornalis/od/evaluate_residuals.hpp"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "tavik/statistics.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/ephemeris_generation/optical_ephemeris.hpp"
#include "vornalis/observation/ordering.hpp"
#include "vornalis/od/fit_step_with_nuisance.hpp"
#include "vornalis/od/od_propagation_settings.hpp"
#include "vornalis/weighting/weighting.hpp"

namespace vornalis {

namespace {

// A covariance carries its angle unit twice, so it scales by the square of the arcseconds in a
// radian, about 206264.8 squared.
constexpr double kArcsecSquaredPerRadianSquared = 42545170296.15221;
constexpr double kDegreesPerRadianExact = 57.29577951308232;

std::array<double, 4> in_square_arcseconds(const std::array<double, 4>& m) {
  return {m[0] * kArcsecSquaredPerRadianSquared, m[1] * kArcsecSquaredPerRadianSquared,
          m[2] * kArcsecSquaredPerRadianSquared, m[3] * kArcsecSquaredPerRadianSquared};
}

}  // namespace

// Fallback for a config that carries no weighting: no layers, and one arcsecond as the default
// sigma.
WeightingConfig own_sigma_weighting() {
  WeightingConfig w;
  w.layers.clear();
  w.default_sigma_arcsec = 1.0;
  w.sigma_policy = SigmaPolicy::Own;
  return w;
}

// Pairs observation k with record k purely by position, so both lists must be in the same order.
// Extra observations are ignored, while too few stop the program.
std::vector<ResidualRow> build_residual_rows(std::span<const Observation> observations,
                                             std::span<const OpticalResidual> records,
                                             std::span<const InfluenceRecord> influence,
                                             std::span<const std::uint8_t> selected) {
  if (observations.size() < records.size())
    internal_stop(fmt::format("an observation for every residual record ({} observations, {} records)",
                              observations.size(), records.size()));
  std::vector<ResidualRow> rows;
  rows.reserve(records.size());
  for (std::size_t k = 0; k < records.size(); ++k) {
    const OpticalResidual& r = records[k];
    const Observation& o = observations[k];
    ResidualRow row;
    // Without tag 1 the record has no usable covariance, and the row keeps its default one.
    if (r.tag == 1) row.residual_cov = in_square_arcseconds(r.residual_cov);
    row.ra_residual = r.ra * kArcsecPerRadian;
    row.dec_residual = r.dec * kArcsecPerRadian;
    row.chi2 = r.chi2;
    row.dof = r.dof;
    row.probability = r.probability;
    // Influence may cover fewer rows than there are records, or none at all; the rest keep their
    // default.
    if (k < influence.size()) row.influence = influence[k];
    // Kind 1 has track components and their covariance, kind 0 has components only because the
    // weight matrix could not be inverted, and kind 2 has no sky motion to define a track, so
    // row.track is left unset.
    if (r.track_kind == 0 || r.track_kind == 1) {
      TrackDecomposition t;
      if (r.track_kind == 1) t.covariance = in_square_arcseconds(r.track_cov);
      t.along_track = r.along * kArcsecPerRadian;
      t.cross_track = r.cross * kArcsecPerRadian;
      t.along_track_error = r.sigma_along * kArcsecPerRadian;
      t.cross_track_error = r.sigma_cross * kArcsecPerRadian;
      t.track_position_angle = r.position_angle * kDegreesPerRadianExact;
      row.track = t;
    }
    row.obs_id = o.obs_id;
    if (const auto* optical = std::get_if<OpticalObservation>(&o.measurement)) {
      row.stn = optical->stn;
      row.ast_cat = optical->ast_cat;
    }
    row.obs_epoch = mjd_tdb(o.epoch);
    // The mask decides where it reaches; past its end the record's own flag is used.
    row.selected = k < selected.size() ? selected[k] != 0 : r.selected;
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

// The residual records of the one Cartesian orbit of `orbits`, in observation
// order, with their weights and, with `seen_by_stations`, what station blocks
// see of each observation.
struct OpticalRecords {
  std::vector<OpticalResidual> records;
  std::vector<WeightMatrix> weights;
  std::vector<NuisanceObservation> seen;
};

std::expected<OpticalRecords, OdError> optical_records(const Orbits& orbits,
                                                       std::span<const Observation> observations,
                                                       std::span<const Observer> observers,
                                                       const EphemerisData& data, const OdConfig& config,
                                                       bool seen_by_stations) {
  if (orbits.size() != 1) return std::unexpected(OdError{OdError::NotSingleOrbit{}});
  if (orbits.states().empty()) internal_stop("orbit batch holds a state");
  if (orbits.states()[0].representation != Representation::Cartesian)
    return std::unexpected(OdError{OdError::NotCartesian{}});
  if (observations.size() != observers.size())
    internal_stop(fmt::format("one observer per observation ({} observations, {} observers)", observations.size(),
                              observers.size()));
  OpticalRecords out;
  // Weights are formed before the early return, so an empty observation list still yields a
  // well-formed result without any propagation.
  out.weights = optical_weight_matrices(config.weighting ? *config.weighting : own_sigma_weighting(), observations);
  if (observations.empty()) return out;
  const EphemerisConfig settings = od_propagation_settings(config);
  auto predicted = generate_optical_with_cache(orbits, observers, data, settings);
  if (!predicted) return std::unexpected(od_error_from_propagation(predicted.error().message()));
  const std::size_t n = observations.size();
  out.records.reserve(n);
  out.seen.resize(seen_by_stations ? n : 0);
  for (std::size_t k = 0; k < n; ++k) {
    const auto view = ephemeris_row_view(predicted->result, k);
    if (!view) internal_stop(fmt::format("prediction row {} present", k));
    const CartesianState<double>& row = *view->row;
    // In a predicted row, position 1 and 2 are right ascension and declination in radians, and
    // velocity 1 and 2 are their rates.
    OpticalResidual rec = optical_residual_record(observations[k].ra(), observations[k].dec(), row.position[1],
                                                  row.position[2], row.velocity[1], row.velocity[2], out.weights[k]);
    // The record builder leaves chi-squared and probability to its caller. Two degrees of freedom
    // stand for the two sky coordinates.
    rec.chi2 = weighted_chi2(rec.ra, rec.dec, out.weights[k]);
    rec.probability = tavik::chi2_tail_probability(2, rec.chi2);
    out.records.push_back(rec);
    if (seen_by_stations) {
      // The cosine turns the right ascension rate into motion on the sky, comparable with the
      // declination rate: at 60 degrees it is halved.
      out.seen[k].rates = std::pair{row.velocity[1] * std::cos(row.position[2]), row.velocity[2]};
      if (const auto* optical = std::get_if<OpticalObservation>(&observations[k].measurement))
        out.seen[k].code = optical->stn;
    }
  }
  return out;
}

}  // namespace

std::expected<EvaluatedRows, OdError> evaluate_residuals(const Orbits& orbits,
                                                         std::span<const Observation> observations,
                                                         std::span<const Observer> observers,
                                                         const EphemerisData& data, const OdConfig& config,
                                                         const FittedStationOffsets& station_offsets) {
  // What stations see is gathered only if there are offsets to apply.
  auto made = optical_records(orbits, observations, observers, data, config, !station_offsets.values.empty());
  if (!made) return std::unexpected(std::move(made.error()));
  if (observations.empty()) return EvaluatedRows{{}, summarize_residuals({}, 0)};
  // Must come before the rows are built, because they copy their values out of these records.
  take_off_station_offsets(station_offsets, made->seen, made->weights, made->records);
  const std::vector<std::uint8_t> mask(observations.size(), 1);
  EvaluatedRows out;
  out.rows = build_residual_rows(observations, made->records, {}, mask);
  // Zero parameters, since the orbit is taken as given here and nothing is fitted.
  out.summary = summarize_residuals(out.rows, 0);
  return out;
}

// Evaluates the orbit as it stands and leaves the offset solution to the blocks. The observations
// outside the selection are still predicted, so that all lists keep one index.
std::expected<std::optional<double>, OdError> kept_chi2_with_best_offsets(
    const Orbits& orbits, std::span<const Observation> observations, std::span<const Observer> observers,
    const EphemerisData& data, const OdConfig& config, std::span<const std::unique_ptr<NuisanceBlock>> blocks,
    std::span<const std::uint8_t> kept) {
  if (kept.size() != observations.size())
    internal_stop(fmt::format("one selection per observation ({} observations, {} selections)",
                              observations.size(), kept.size()));
  auto made = optical_records(orbits, observations, observers, data, config, true);
  if (!made) return std::unexpected(std::move(made.error()));
  return chi2_with_best_offsets(blocks, made->seen, made->weights, made->records, kept);
}

EvaluatedRows complete_residual_rows(EvaluatedRows evaluated, std::span<const ResidualRow> set_aside,
                                     std::uint64_t n_params) {
  // With nothing to merge, the existing summary is returned as it is and n_params has no effect.
  if (set_aside.empty()) return evaluated;
  evaluated.rows.insert(evaluated.rows.end(), set_aside.begin(), set_aside.end());
  // The insertion puts the set-aside rows at the end, so the order has to be restored before the
  // summary is taken over the whole list.
  sort_residual_rows(evaluated.rows);
  evaluated.summary = summarize_residuals(evaluated.rows, n_params);
  return evaluated;
}

}  // namespace vornalis
