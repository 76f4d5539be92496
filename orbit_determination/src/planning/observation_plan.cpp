/*
 * Estimates how far a set of proposed optical and radar observations would tighten one orbit's
 * covariance, using predicted partials and noise levels instead of measurements.
 * evaluate_observation_plan puts the orbit and its covariance in Cartesian form and hands two
 * prediction callbacks to evaluate_plan_with. That function inverts the covariance into an
 * information matrix, visits the candidates in time order and lets each add its weighted partials.
 * The information matrix is the shared state, so the gain credited to an entry depends on what was
 * added before it. An error in one candidate abandons the whole plan.
 */
#include "vornalis/planning/observation_plan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "tavik/linalg/eigen.hpp"
#include "tavik/linalg/generic.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/ephemeris_generation/optical_ephemeris.hpp"
#include "vornalis/influence/influence.hpp"
#include "vornalis/observers/observer.hpp"
#include "vornalis/config/od_config.hpp"
#include "vornalis/od/od_propagation_settings.hpp"

namespace vornalis {
namespace {

constexpr double kArcsecPerRadian = 206264.806247;
constexpr double kKm2PerAu2 = 2.2379522917973916e16;           // 149597870.7^2
constexpr double kMs2PerAuDay2 = 2997942777720.7;              // (149597870700 / 86400)^2
constexpr double kSingularPivot = 1e-300;

// I += j j^T / sigma^2.
void add_scalar_information(Matrix6& information, const std::array<double, 6>& j, double sigma) {
  // Sigma must be non-zero and in the unit of the quantity that j differentiates; a sigma of 0.5
  // gives a weight of 4.
  const double w = 1.0 / (sigma * sigma);
  for (std::size_t a = 0; a < 6; ++a)
    for (std::size_t b = 0; b < 6; ++b) information[a * 6 + b] += j[a] * j[b] * w;
}

// Along-track and cross-track sigmas (arcsec) of an east/north sky-plane
// covariance, for motion at position angle theta.
std::pair<double, double> along_cross_arcsec(double s11, double s12, double s22, double theta) {
  // Each variance is u^T S u, with u = (sin, cos) along the motion and (cos, -sin) across it, east
  // first. At theta = 90 degrees, pure eastward motion, along is s11 and cross is s22.
  const double s = std::sin(theta);
  const double c = std::cos(theta);
  const double along = s * s * s11 + 2.0 * s * c * s12 + c * c * s22;
  const double cross = c * c * s11 - 2.0 * s * c * s12 + s * s * s22;
  return {std::sqrt(std::abs(along)) * kArcsecPerRadian, std::sqrt(std::abs(cross)) * kArcsecPerRadian};
}

std::optional<Matrix6> covariance_of(const Matrix6& information) { return tavik::invert_6x6(information); }

std::unexpected<PlanError> singular_information() {
  return std::unexpected(PlanError{PlanError::SingularInformation{}});
}

void close_entry(PlanEntry& entry, const CovarianceSummary& before, const CovarianceSummary& after) {
  // The sixth root of the determinant ratio is a mean scaling of variance, not of sigma: if every
  // sigma halves, the determinant falls by 4^6 and the factor is 0.25. When either log determinant
  // is not finite the ratio means nothing, so the factor falls back to 1, no change.
  entry.volume_factor = std::isfinite(before.log_det) && std::isfinite(after.log_det)
                            ? std::exp((after.log_det - before.log_det) / 6.0)
                            : 1.0;
  entry.position_sigma_reduction =
      before.position_sigma_km > 0.0 ? 1.0 - after.position_sigma_km / before.position_sigma_km : 0.0;
  entry.posterior = after;
  entry.n_params = 6;
}

// The entry of one optical candidate, with its information added to I.
std::expected<PlanEntry, PlanError> assimilate_optical(const PlanCandidate::Optical& optical,
                                                       const SkyPrediction& p, Matrix6& information,
                                                       const CovarianceSummary& before) {
  PlanEntry entry;
  entry.label = optical.station;
  const OpticalSpec spec = optical.optical_spec.value_or(OpticalSpec{});
  // Weights are inverse variances in radians, to match the partials: 1 arcsec is about 4.85e-6 rad
  // and weighs about 4.25e10.
  const double w_ra = 1.0 / std::pow(spec.sigma_ra_arcsec / kArcsecPerRadian, 2);
  const double w_dec = 1.0 / std::pow(spec.sigma_dec_arcsec / kArcsecPerRadian, 2);
  const double cos_dec = std::cos(p.dec);

  // The RA rate times cos(dec) is the eastward rate on the sky, so atan2(east, north) runs from
  // north through east: eastward motion gives 90 degrees. With almost no motion the direction is
  // undefined and theta stays 0, which makes along-track mean north-south.
  const double a = p.ra_rate * cos_dec;
  const double b = p.dec_rate;
  const double theta = std::sqrt(a * a + b * b) > 1e-20 ? std::atan2(a, b) : 0.0;
  entry.position_angle_deg = theta * kDegreesPerRadian;
  if (p.covariance) {
    const auto [var_ra, cov_ra_dec, var_dec] = *p.covariance;
    // The predicted covariance is in RA itself, so the variance takes cos(dec) twice and the cross
    // term once to become on-sky. At dec 60 degrees the RA sigma halves.
    entry.prior_sigma_ra_arcsec = std::sqrt(std::abs(var_ra) * cos_dec * cos_dec) * kArcsecPerRadian;
    entry.prior_sigma_dec_arcsec = std::sqrt(std::abs(var_dec)) * kArcsecPerRadian;
    std::tie(entry.prior_along_track_arcsec, entry.prior_cross_track_arcsec) =
        along_cross_arcsec(var_ra * cos_dec * cos_dec, cov_ra_dec * cos_dec, var_dec, theta);
  }
  // A missing elongation counts as 0 and fails a positive limit, while a missing magnitude passes.
  // The flag is only reported: the candidate's information is added whichever way it turns out.
  if (optical.optical_spec) {
    const double elongation_deg = p.elongation.value_or(0.0) * kDegreesPerRadian;
    entry.observable = elongation_deg >= spec.min_elongation_deg &&
                       (!p.magnitude || spec.limiting_magnitude >= *p.magnitude);
  }

  // Without partials the information matrix stays as it is and the entry reports no gain.
  // close_entry still runs to fill in the posterior summary; its two gain figures are then
  // overwritten so that rounding cannot show up as a change.
  if (!p.jacobian) {
    const auto c = covariance_of(information);
    if (!c) return singular_information();
    close_entry(entry, before, summarize_covariance(*c));
    entry.volume_factor = 1.0;
    entry.position_sigma_reduction = 0.0;
    entry.posterior_along_track_arcsec = entry.prior_along_track_arcsec;
    entry.posterior_cross_track_arcsec = entry.prior_cross_track_arcsec;
    return entry;
  }
  Matrix2x6 j = *p.jacobian;
  // Only the first row, RA, is scaled; both rows are then on-sky angles, and sigma_ra_arcsec acts
  // as an on-sky sigma.
  for (std::size_t k = 0; k < 6; ++k) j[k] *= cos_dec;
  const Matrix6 added = optical_information_6x6(j, WeightMatrix{w_ra, 0.0, 0.0, w_dec});
  for (std::size_t k = 0; k < added.size(); ++k) information[k] += added[k];
  const auto c = covariance_of(information);
  if (!c) return singular_information();
  close_entry(entry, before, summarize_covariance(*c));
  // The sky covariance after the update is J C J^T, built as (J C) times J^T. It is symmetric, so
  // s[2] repeats s[1] and is not passed on.
  const Matrix2x6 jc = mul_2x6_by_6x6(j, *c);
  double s[4] = {};
  for (std::size_t r = 0; r < 2; ++r)
    for (std::size_t q = 0; q < 2; ++q)
      for (std::size_t k = 0; k < 6; ++k) s[r * 2 + q] += jc[r * 6 + k] * j[q * 6 + k];
  std::tie(entry.posterior_along_track_arcsec, entry.posterior_cross_track_arcsec) =
      along_cross_arcsec(s[0], s[1], s[3], theta);
  return entry;
}

// Adds each radar row as an independent scalar measurement, then inverts once for the whole
// candidate. A failed prediction leaves the matrix untouched, but a singular result leaves it
// already changed, so the caller must stop there, as evaluate_plan_with does.
std::expected<PlanEntry, PlanError> assimilate_radar(const RadarMeasurementSpec& spec, const Epoch& epoch,
                                                     RadarPredictor predict_radar, Matrix6& information,
                                                     const CovarianceSummary& before) {
  auto radar = predict_radar(spec, epoch);
  if (!radar) return std::unexpected(std::move(radar.error()));
  for (const RadarInformationRow& row : radar->rows) add_scalar_information(information, row.row, row.sigma);
  const auto c = covariance_of(information);
  if (!c) return singular_information();
  PlanEntry entry;
  entry.label = spec.receiver.code;
  entry.is_radar = true;
  entry.notes = std::move(radar->notes);
  entry.snr = radar->snr;
  entry.range_km = radar->range_km;
  entry.mode = spec.mode;
  entry.observable = true;
  close_entry(entry, before, summarize_covariance(*c));
  return entry;
}

// The Cartesian form of the orbit with `covariance`, in its own frame and
// origin, with its other columns.
std::expected<Orbits, PlanError> cartesian_orbit(const Orbits& orbit, const Matrix6& covariance,
                                                 const EphemerisData& data) {
  OrbitState state = orbit.states()[0];
  state.covariance = covariance;
  auto cartesian = cartesian_input_state(state, data);
  if (!cartesian)
    return std::unexpected(PlanError{PlanError::EphemerisGeneration{
        "Transform error for '" + orbit.ids()[0] + "': " + cartesian.error().message()}});
  Orbits out;
  if (auto pushed = out.push(orbit.ids()[0], std::move(*cartesian)); !pushed)
    return std::unexpected(PlanError{PlanError::EphemerisGeneration{"Orbits error: " + pushed.error().message()}});
  // push receives only the id and the state, so these columns are copied by hand; otherwise the
  // predictions would lose the orbit's non-gravitational, photometric and thrust data.
  out.object_ids()[0] = orbit.object_ids()[0];
  out.non_grav()[0] = orbit.non_grav()[0];
  out.photometry()[0] = orbit.photometry()[0];
  out.thrust()[0] = orbit.thrust()[0];
  return out;
}

// The predictions of the optical candidates at `positions` through one
// optical generation for the Cartesian orbit.
std::expected<std::vector<SkyPrediction>, PlanError> predict_optical(const Orbits& orbit,
                                                                     std::span<const PlanCandidate> candidates,
                                                                     std::span<const std::size_t> positions,
                                                                     const EphemerisData& data,
                                                                     const EphemerisConfig& settings) {
  std::vector<Observer> observers;
  observers.reserve(positions.size());
  for (const std::size_t i : positions) {
    const auto& optical = *std::get_if<PlanCandidate::Optical>(&candidates[i].observation);
    auto observer = observatory_state(optical.station, candidates[i].epoch, data);
    if (!observer)
      return std::unexpected(PlanError{PlanError::ObserverConstruction{optical.station, observer.error().message()}});
    observers.push_back(std::move(*observer));
  }
  auto predicted = generate_optical_with_cache(orbit, observers, data, settings);
  if (!predicted) return std::unexpected(PlanError{PlanError::EphemerisGeneration{predicted.error().message()}});
  const EphemerisResult& rows = predicted->result;
  const std::string& orbit_id = orbit.ids()[0];
  const Frame frame = orbit.states()[0].frame;

  std::vector<SkyPrediction> out(positions.size());
  std::vector<std::pair<std::string, std::size_t>> seen;  // code, candidates so far
  for (std::size_t k = 0; k < positions.size(); ++k) {
    SkyPrediction& p = out[k];
    const CartesianState<double>& row = rows.state[k];
    p.dec = row.position[2];
    p.ra_rate = row.velocity[1];
    p.dec_rate = row.velocity[2];
    // Slots 1 and 2 of the row are RA and Dec, so elements 7, 8 and 14 of the row-major 6x6
    // matrix, (1,1), (1,2) and (2,2), are the RA variance, the covariance and the Dec variance.
    if (const auto* cov = rows.covariance.get(k)) p.covariance = std::array<double, 3>{(*cov)[7], (*cov)[8], (*cov)[14]};
    p.elongation = rows.elongation[k];
    p.magnitude = rows.mag[k];

    const std::string code(reinterpret_cast<const char*>(observers[k].code.data()), observers[k].code.size());
    auto at = std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return s.first == code; });
    if (at == seen.end()) at = seen.insert(seen.end(), {code, 0});
    // Partials are grouped by station, so a candidate needs its rank within its own station:
    // stations A, B, A give 0, 0, 1. This relies on each group listing partials in observer order.
    // Counting before the continue statements below keeps later candidates in step.
    const std::size_t nth = at->second++;
    const auto group = std::find_if(rows.sensitivities.begin(), rows.sensitivities.end(), [&](const auto& s) {
      return s.orbit_id == orbit_id && s.obs_code == code;
    });
    // Missing partials are not an error: the Jacobian stays empty and assimilate_optical reports a
    // candidate that adds nothing.
    if (group == rows.sensitivities.end()) continue;
    // NOTE: the groups are always about the barycentre while the partials are
    // with respect to the orbit's own initial state: a change of origin at
    // that epoch is a translation, so only the axes must agree.
    if (group->frame != frame)
      return std::unexpected(PlanError{PlanError::FrameMismatch{std::string(debug_text(group->frame)), frame}});
    if (nth >= group->jacobians.size()) continue;
    if (const auto* jac = group->jacobians.get(nth)) {
      Matrix2x6 j{};
      // Skips the first row of six and copies the next two, the RA and Dec partials.
      std::copy_n(jac->begin() + 6, 12, j.begin());
      p.jacobian = j;
    }
  }
  return out;
}

}  // namespace

CovarianceSummary summarize_covariance(const Matrix6& covariance) {
  Matrix6 scaled = covariance;
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) {
      // The mixed position-velocity blocks keep their units, since nothing below reads them from
      // scaled.
      if (i < 3 && j < 3) scaled[i * 6 + j] *= kKm2PerAu2;
      else if (i >= 3 && j >= 3) scaled[i * 6 + j] *= kMs2PerAuDay2;
    }
  CovarianceSummary out;
  // Root of the summed axis variances: sigmas of 3, 4 and 12 km give 13 km.
  out.position_sigma_km = std::sqrt(scaled[0] + scaled[7] + scaled[14]);
  out.velocity_sigma_m_s = std::sqrt(scaled[21] + scaled[28] + scaled[35]);
  tavik::Matrix<3> position{};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) position[i * 3 + j] = scaled[i * 6 + j];
  const auto eigen = tavik::symmetric_eigenvalues_3x3(position);
  // eigen[0] is taken as the largest eigenvalue and eigen[2] as the smallest. Clamping at 0 keeps
  // a slightly negative one, left by rounding, out of sqrt.
  out.major_axis_sigma_km = std::sqrt(std::max(eigen[0], 0.0));
  out.minor_axis_sigma_km = std::sqrt(std::max(eigen[2], 0.0));

  // Gaussian elimination with partial pivoting on the unscaled matrix.
  Matrix6 a = covariance;
  // Logs of the pivots are summed because their product could underflow: six pivots of 1e-60 would
  // give 1e-360, below the range of a double.
  double log_det = 0.0;
  for (std::size_t col = 0; col < 6; ++col) {
    std::size_t pivot = col;
    for (std::size_t r = col + 1; r < 6; ++r)
      if (std::abs(a[r * 6 + col]) > std::abs(a[pivot * 6 + col])) pivot = r;
    // The negated test also catches NaN, which fails the comparison. Minus infinity then makes
    // close_entry report a volume factor of 1.
    if (!(std::abs(a[pivot * 6 + col]) >= kSingularPivot)) {
      log_det = -std::numeric_limits<double>::infinity();
      break;
    }
    if (pivot != col)
      for (std::size_t k = 0; k < 6; ++k) std::swap(a[col * 6 + k], a[pivot * 6 + k]);
    const double p = a[col * 6 + col];
    log_det += std::log(std::abs(p));
    for (std::size_t r = col + 1; r < 6; ++r) {
      const double f = a[r * 6 + col] / p;
      for (std::size_t k = col; k < 6; ++k) a[r * 6 + k] -= f * a[col * 6 + k];
    }
  }
  out.log_det = log_det;
  return out;
}

EphemerisConfig planning_settings(const PlanOptions& options) {
  // NOTE: the fit's settings come from a plain `OdConfig`, whose propagation
  // fields are the defaults', without reading the default debiasing table,
  // which planning never uses.
  OdConfig config;
  config.force_model = options.force_model;
  config.epsilon = options.epsilon;
  config.max_light_time_iterations = 3;
  config.excluded_perturbers_naif.clear();
  // This call returns a new settings object, so the overrides below have to come after it.
  EphemerisConfig settings = od_propagation_settings(config);
  // NOTE: the fit's settings leave the observing geometry out; without it no
  // prediction has a solar elongation and every candidate with a visibility
  // limit would read as unobservable.
  settings.compute_diagnostics = true;
  // NOTE: a plan propagates one orbit at a time: a pool of its own would only
  // add a thread arena per prediction, which callers planning many objects on
  // their own threads paid for with oversubscription.
  settings.propagation.num_threads = 1;
  return settings;
}

std::expected<PlanResult, PlanError> evaluate_plan_with(std::string orbit_id, const Matrix6& covariance,
                                                        std::span<const PlanCandidate> candidates,
                                                        OpticalPredictor predict_optical,
                                                        RadarPredictor predict_radar) {
  PlanResult result;
  result.orbit_id = std::move(orbit_id);
  if (candidates.empty()) return std::unexpected(PlanError{PlanError::NoObservations{}});
  result.prior = summarize_covariance(covariance);
  // From here on the covariance is carried as its inverse, because the contributions of
  // independent measurements simply add in that form.
  auto information = tavik::invert_6x6(covariance);
  if (!information) return std::unexpected(PlanError{PlanError::SingularPrior{}});

  std::vector<double> tdb(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    tdb[i] = mjd_tdb(candidates[i].epoch);
    // NaN compares false with everything and would break the strict ordering that stable_sort
    // requires.
    if (std::isnan(tdb[i])) internal_stop("planned observation epochs must compare (NaN epoch)");
  }
  std::vector<std::size_t> order(candidates.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Entries come out in this order, not in input order, and ties keep their input order: TDB 5, 3,
  // 5 gives indices 1, 0, 2.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return tdb[a] < tdb[b]; });

  std::vector<std::size_t> optical;
  // Filled in sorted order, so that the n-th optical candidate met in the main loop matches
  // sky[n].
  for (const std::size_t i : order)
    if (std::holds_alternative<PlanCandidate::Optical>(candidates[i].observation)) optical.push_back(i);
  std::vector<SkyPrediction> sky;
  if (!optical.empty()) {
    auto predicted = predict_optical(optical);
    if (!predicted) return std::unexpected(std::move(predicted.error()));
    if (predicted->size() != optical.size()) internal_stop("optical predictions must match the optical candidates");
    sky = std::move(*predicted);
  }

  std::uint64_t n_optical = 0;
  std::uint64_t n_radar = 0;
  result.entries.reserve(candidates.size());
  for (const std::size_t i : order) {
    // For the first candidate this is the prior recovered through a second inversion, so it can
    // differ from result.prior by rounding.
    const auto before_c = covariance_of(*information);
    if (!before_c) return singular_information();
    const CovarianceSummary before = summarize_covariance(*before_c);
    std::expected<PlanEntry, PlanError> entry;
    if (const auto* o = std::get_if<PlanCandidate::Optical>(&candidates[i].observation)) {
      entry = assimilate_optical(*o, sky[n_optical], *information, before);
      // Optical and radar candidates are counted separately in time order: optical, radar, optical
      // gives 0, 0, 1.
      if (entry) entry->kind_index = n_optical;
      ++n_optical;
    } else {
      entry = assimilate_radar(*std::get_if<RadarMeasurementSpec>(&candidates[i].observation), candidates[i].epoch,
                               predict_radar, *information, before);
      if (entry) entry->kind_index = n_radar;
      ++n_radar;
    }
    if (!entry) return std::unexpected(std::move(entry.error()));
    result.entries.push_back(std::move(*entry));
  }
  const auto final_c = covariance_of(*information);
  if (!final_c) return singular_information();
  result.posterior = summarize_covariance(*final_c);
  result.n_params = 6;
  return result;
}

std::expected<PlanResult, PlanError> evaluate_observation_plan(const Orbits& orbit, const Matrix6& covariance,
                                                               std::span<const PlanCandidate> candidates,
                                                               const EphemerisData& data, const PlanOptions& options) {
  if (orbit.size() != 1) internal_stop("evaluate_observation_plan requires exactly one orbit");
  // Repeats the check in evaluate_plan_with so that an empty plan fails before any conversion is
  // done.
  if (candidates.empty()) return std::unexpected(PlanError{PlanError::NoObservations{}});
  const auto cartesian = cartesian_orbit(orbit, covariance, data);
  if (!cartesian) return std::unexpected(cartesian.error());
  const OrbitState& state = cartesian->states()[0];
  const EphemerisConfig settings = planning_settings(options);

  const auto optical = [&](std::span<const std::size_t> positions) {
    return predict_optical(*cartesian, candidates, positions, data, settings);
  };
  const auto radar = [&](const RadarMeasurementSpec& spec, const Epoch& epoch) {
    return radar_candidate_information(spec, epoch, *cartesian, data, settings, state.frame);
  };
  // Passes the converted covariance, not the argument, because the partials are taken with respect
  // to the Cartesian state.
  return evaluate_plan_with(orbit.ids()[0], *state.covariance, candidates, optical, radar);
}

}  // namespace vornalis
