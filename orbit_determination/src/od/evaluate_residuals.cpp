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

constexpr double kArcsecSquaredPerRadianSquared = 42545170296.15221;
constexpr double kDegreesPerRadianExact = 57.29577951308232;

std::array<double, 4> in_square_arcseconds(const std::array<double, 4>& m) {
  return {m[0] * kArcsecSquaredPerRadianSquared, m[1] * kArcsecSquaredPerRadianSquared,
          m[2] * kArcsecSquaredPerRadianSquared, m[3] * kArcsecSquaredPerRadianSquared};
}

}  // namespace

WeightingConfig own_sigma_weighting() {
  WeightingConfig w;
  w.layers.clear();
  w.default_sigma_arcsec = 1.0;
  w.sigma_policy = SigmaPolicy::Own;
  return w;
}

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
    if (r.tag == 1) row.residual_cov = in_square_arcseconds(r.residual_cov);
    row.ra_residual = r.ra * kArcsecPerRadian;
    row.dec_residual = r.dec * kArcsecPerRadian;
    row.chi2 = r.chi2;
    row.dof = r.dof;
    row.probability = r.probability;
    if (k < influence.size()) row.influence = influence[k];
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
    row.selected = k < selected.size() ? selected[k] != 0 : r.selected;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::expected<EvaluatedRows, OdError> evaluate_residuals(const Orbits& orbits,
                                                         std::span<const Observation> observations,
                                                         std::span<const Observer> observers,
                                                         const EphemerisData& data, const OdConfig& config,
                                                         const FittedStationOffsets& station_offsets) {
  if (orbits.size() != 1) return std::unexpected(OdError{OdError::NotSingleOrbit{}});
  if (orbits.states().empty()) internal_stop("orbit batch holds a state");
  if (orbits.states()[0].representation != Representation::Cartesian)
    return std::unexpected(OdError{OdError::NotCartesian{}});
  if (observations.size() != observers.size())
    internal_stop(fmt::format("one observer per observation ({} observations, {} observers)", observations.size(),
                              observers.size()));
  const std::vector<WeightMatrix> weights =
      optical_weight_matrices(config.weighting ? *config.weighting : own_sigma_weighting(), observations);
  const EphemerisConfig settings = od_propagation_settings(config);
  if (observations.empty()) return EvaluatedRows{{}, summarize_residuals({}, 0)};

  auto predicted = generate_optical_with_cache(orbits, observers, data, settings);
  if (!predicted) return std::unexpected(od_error_from_propagation(predicted.error().message()));
  const std::size_t n = observations.size();
  std::vector<double> ra(n), dec(n);
  for (std::size_t k = 0; k < n; ++k) {
    ra[k] = observations[k].ra();
    dec[k] = observations[k].dec();
  }
  std::vector<OpticalResidual> records;
  records.reserve(n);
  const bool offsets = !station_offsets.values.empty();
  std::vector<NuisanceObservation> seen(offsets ? n : 0);
  for (std::size_t k = 0; k < n; ++k) {
    const auto view = ephemeris_row_view(predicted->result, k);
    if (!view) internal_stop(fmt::format("prediction row {} present", k));
    const CartesianState<double>& row = *view->row;
    OpticalResidual rec = optical_residual_record(ra[k], dec[k], row.position[1], row.position[2], row.velocity[1],
                                                  row.velocity[2], weights[k]);
    rec.chi2 = weighted_chi2(rec.ra, rec.dec, weights[k]);
    rec.probability = tavik::chi2_tail_probability(2, rec.chi2);
    records.push_back(rec);
    if (offsets) {
      seen[k].rates = std::pair{row.velocity[1] * std::cos(row.position[2]), row.velocity[2]};
      if (const auto* optical = std::get_if<OpticalObservation>(&observations[k].measurement))
        seen[k].code = optical->stn;
    }
  }
  take_off_station_offsets(station_offsets, seen, weights, records);
  const std::vector<std::uint8_t> mask(n, 1);
  EvaluatedRows out;
  out.rows = build_residual_rows(observations, records, {}, mask);
  out.summary = summarize_residuals(out.rows, 0);
  return out;
}

EvaluatedRows complete_residual_rows(EvaluatedRows evaluated, std::span<const ResidualRow> set_aside,
                                     std::uint64_t n_params) {
  if (set_aside.empty()) return evaluated;
  evaluated.rows.insert(evaluated.rows.end(), set_aside.begin(), set_aside.end());
  sort_residual_rows(evaluated.rows);
  evaluated.summary = summarize_residuals(evaluated.rows, n_params);
  return evaluated;
}

}  // namespace vornalis
