/*
 * Evaluates trial corrections in a least-squares orbit fit with six state parameters, or nine when
 * three non-gravitational ones are added. A trial is predicted either by moving cached states
 * linearly or by a fresh propagation, then differenced from the observations, whitened by the
 * weights and joined with radar terms. The outcome is staged under its exact correction, from
 * which the normal equations and any prior terms are formed. Accepting a step moves the staged
 * results into the problem, so an evaluation at that same point must come first. Corrections are
 * measured from the fixed reference state, not from the previous step.
 */
#include "vornalis/od/fit_problem.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <string_view>

#include "tavik/linalg/generic.hpp"
#include "tavik/statistics.hpp"
#include "vornalis/coordinates/frame_rotation.hpp"
#include "vornalis/core/format.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/od/od_propagation_settings.hpp"
#include "vornalis/orbits/sun_gm.hpp"

namespace vornalis {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kCacheRadiusAu = 0.001;
constexpr double kCacheSigmaFraction = 0.01;
// Within this distance of the Earth its pull, not the Sun's, bends the path.
constexpr double kEarthHillRadiusAu = 0.01;

// Equality is exact, with no tolerance. A NaN entry never matches, so a correction holding one is
// never taken as already staged.
template <std::size_t N>
bool same_key(const std::array<double, N>& a, const std::array<double, N>& b) {
  for (std::size_t i = 0; i < N; ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

// Whether a correction's position part lies within the linearisation radius:
// 0.001 AU, or 1 % of the reference position sigma. NaN is outside.
bool within_cache_radius(double distance, const Matrix6& covariance) {
  // Entries 0, 7 and 14 are the position variances on the diagonal of the row-major 6x6 matrix.
  // With a sigma of 0.5 AU the limit is 0.005 AU, so a shift of 0.004 AU passes although it
  // exceeds the fixed radius.
  const double sigma = std::sqrt(covariance[0] + covariance[7] + covariance[14]);
  return distance < kCacheSigmaFraction * sigma || distance < kCacheRadiusAu;
}

std::string weight_text(const WeightMatrix& w) {
  return "[[" + format_debug(w[0]) + ", " + format_debug(w[1]) + "], [" + format_debug(w[2]) + ", " +
         format_debug(w[3]) + "]]";
}

// Valid for optical observations only: std::get throws for another measurement type. The view
// points into the observation, which has to outlive it.
std::string_view code_text(const Observation& o) {
  const std::string& stn = std::get<OpticalObservation>(o.measurement).stn;
  return stn;
}

// The ecliptic components of an ICRF 6-vector, and back.
std::array<double, 6> icrf_to_ecliptic6(const std::array<double, 6>& v) {
  // Both triples turn about the shared x axis, so components 0 and 3 pass through unchanged. The
  // inverse below differs only in the sign of the sine terms.
  const double c = kCosObliquityJ2000, s = kSinObliquityJ2000;
  return {v[0], c * v[1] + s * v[2], -s * v[1] + c * v[2], v[3], c * v[4] + s * v[5], -s * v[4] + c * v[5]};
}
std::array<double, 6> ecliptic_to_icrf6(const std::array<double, 6>& v) {
  const double c = kCosObliquityJ2000, s = kSinObliquityJ2000;
  return {v[0], c * v[1] - s * v[2], s * v[1] + c * v[2], v[3], c * v[4] - s * v[5], s * v[4] + c * v[5]};
}

std::array<double, 6> mat6_vec(const Matrix6& m, const std::array<double, 6>& v) {
  std::array<double, 6> out{};
  for (std::size_t i = 0; i < 6; ++i) {
    double sum = 0.0;
    for (std::size_t j = 0; j < 6; ++j) sum += m[i * 6 + j] * v[j];
    out[i] = sum;
  }
  return out;
}

// The batch of one Cartesian orbit at reference + delta.
std::expected<Orbits, OdError> trial_batch(const StateHead& reference, const Matrix6& covariance,
                                           const std::string& object_id, const std::array<double, 6>& elements,
                                           const std::optional<NonGravModel>& model) {
  // The covariance is the reference's own and isn't moved to the trial point; only the elements
  // differ from the reference.
  OrbitState state;
  state.representation = Representation::Cartesian;
  state.epoch = reference.epoch;
  state.origin = reference.origin;
  state.elements = elements;
  state.frame = reference.frame;
  state.covariance = covariance;
  auto batch = Orbits::create({object_id}, {state});
  if (!batch) return std::unexpected(od_error_from_propagation(batch.error().message()));
  if (model) batch->non_grav()[0] = model;
  return std::move(*batch);
}

template <std::size_t N>
std::array<double, 6> state_part(const std::array<double, N>& v) {
  std::array<double, 6> out{};
  std::copy_n(v.begin(), 6, out.begin());
  return out;
}

// Every other column of a linearised row holds nothing.
void push_empty_columns(EphemerisBlock& block) {
  // Even an empty entry has to be pushed, so that one index means the same row in every column.
  // The wide Jacobian isn't handled here, because the caller may have a real value for it.
  block.object_id.push_back(std::nullopt);
  for (auto* column : {&block.phase_angle, &block.elongation, &block.heliocentric_distance, &block.mag,
                       &block.mag_sigma, &block.zenith_angle, &block.azimuth, &block.hour_angle,
                       &block.lunar_elongation, &block.position_angle, &block.sky_rate})
    column->push_back(std::nullopt);
  block.retarded_state.push_back(std::nullopt);
  block.retarded_covariance.push(std::nullopt);
  block.sensitivity_rows.hessian.push(std::nullopt);
  block.sensitivity_rows.hessian_wide.push(std::nullopt);
}

// The correction since the cache's build, whole and as the ecliptic state
// part its narrow matrices take.
template <std::size_t N>
struct CacheOffset {
  std::array<double, N> d{};
  std::array<double, 6> d6{};
};

template <std::size_t N>
CacheOffset<N> cache_offset(const FitProblem<N>& problem, const std::array<double, N>& delta) {
  const StmCache& cache = *problem.cache;
  const std::size_t n = problem.observers.size();
  // The cache may hold more entries than there are observers but not fewer. With no observers none
  // of these comparisons can be true, so n - 1 is not formed from zero.
  if (cache.states.size() < n || cache.stms.size() < n || cache.stms_wide.size() < n || cache.light_times.size() < n)
    internal_stop(fmt::format("observation {} beyond the cached lists ({})", n - 1, cache.size()));
  CacheOffset<N> out;
  // Both corrections are measured from the reference, so their difference is the shift from the
  // point where the cache was built. A trial at 0.0005 with a cache built at 0.0002 gives 0.0003.
  for (std::size_t i = 0; i < N; ++i) out.d[i] = delta[i] - problem.cache_correction[i];
  out.d6 = state_part(out.d);
  // Only d6 is turned. The full offset d stays in the cache's frame, since the wide matrices are
  // rotated to suit it when they are applied.
  if (cache.frame == Frame::ICRF) out.d6 = icrf_to_ecliptic6(out.d6);
  return out;
}

// The ICRF change of cached state i for that offset: through the wide matrix
// in the nine-parameter fit when it has one, else through the narrow one;
// none without either.
template <std::size_t N>
std::optional<std::array<double, 6>> cached_change(const StmCache& cache, std::size_t i, const CacheOffset<N>& o) {
  const std::optional<Matrix6>& phi = cache.stms[i];
  const std::optional<Matrix6x9>& phi_wide = cache.stms_wide[i];
  // The wide matrix comes first because it alone carries the effect of parameters 6 to 8. If only
  // the narrow matrix exists, a change in those three does not move the state.
  if constexpr (N == 9) {
    if (phi_wide) {
      const Matrix6x9 m = rotate_state_jacobian(cache.frame, *phi_wide);
      std::array<double, 6> change{};
      for (std::size_t r = 0; r < 6; ++r) {
        double sum = 0.0;
        for (std::size_t k = 0; k < 9; ++k) sum += m[r * 9 + k] * o.d[k];
        change[r] = sum;
      }
      return change;
    }
  }
  // The narrow matrix works in ecliptic components on both sides, so its product is turned back to
  // ICRF before it is added to a cached state.
  if (!phi) return std::nullopt;
  return ecliptic_to_icrf6(mat6_vec(*phi, o.d6));
}

// Makes the same kind of result as a propagation, but from the cached states plus a first-order
// change. Nothing in the problem is altered.
template <std::size_t N>
ObservationPredictions<N> predict_from_cache(const FitProblem<N>& problem, const std::array<double, N>& delta) {
  const StmCache& cache = *problem.cache;
  const std::size_t n = problem.observers.size();
  const CacheOffset<N> offset = cache_offset(problem, delta);

  EphemerisBlock block;
  std::vector<DiagnosticNote> placeholder_notes;
  for (std::size_t i = 0; i < n; ++i) {
    const Observer& observer = problem.observers[i];
    const std::optional<Matrix6>& phi = cache.stms[i];
    const std::optional<Matrix6x9>& phi_wide = cache.stms_wide[i];
    const std::optional<std::array<double, 6>> change = cached_change(cache, i, offset);
    if (!change) {
      CartesianState<double> row;
      row.epoch = observer.state.epoch;
      row.origin = Origin::observatory(observer.code);
      row.frame = Frame::ICRF;
      // The placeholder holds the place of this observation, so that later rows keep the index of
      // theirs. It has neither covariance nor sensitivity.
      push_ephemeris_row(block, cache.orbit_id, row, std::nullopt, observer, std::nullopt, std::nullopt);
      push_empty_columns(block);
      block.sensitivity_rows.jacobian_wide.push(std::nullopt);
      const std::string code(reinterpret_cast<const char*>(observer.code.data()), observer.code.size());
      placeholder_notes.push_back(DiagnosticNote{DiagnosticNote::Station{
          code, N == 9 ? "no STM (wide or narrow) in cache; placeholder row pushed (unusable)"
                       : "no STM in cache; placeholder row pushed (unusable)"}});
      continue;
    }
    // Works on a copy, because the cache has to stay at its build point for later trials.
    CartesianState<double> state = cache.states[i];
    for (std::size_t k = 0; k < 3; ++k) {
      state.position[k] += (*change)[k];
      state.velocity[k] += (*change)[k + 3];
    }
    const CartesianState<double> topo = topocentric_from_aberrated(state, observer);
    Matrix6 jac{};
    // Fills jac with the derivatives of the spherical values by the Cartesian ones, which the
    // chain rule below needs for both the narrow and the wide sensitivity.
    const std::array<double, 6> values = spherical_values_with_jacobian(cartesian_values(topo), jac);
    // The narrow matrix can be absent here only in the nine-parameter fit, where the wide one
    // supplied the change. A zero matrix is then passed in its place.
    const RowSensitivity s = row_covariance_and_sensitivity(
        jac, phi ? rotate_state_transition(cache.frame, *phi) : Matrix6{}, problem.reference_covariance);
    // The light time is the cached one; it isn't solved again for the moved state.
    push_ephemeris_row(block, cache.orbit_id, spherical_row(topo, values), s.covariance, observer,
                       cache.light_times[i], s.sensitivity);
    push_empty_columns(block);
    if (phi_wide)
      block.sensitivity_rows.jacobian_wide.push(
          mat6_times_jacobian6x9(jac, rotate_state_jacobian(cache.frame, *phi_wide)));
    else
      block.sensitivity_rows.jacobian_wide.push(std::nullopt);
  }

  // Has to run while the block still owns its columns, since they are moved out just below.
  OrbitSensitivities grouped =
      assemble_ephemeris_result_od(block, block.sensitivity_rows, cache.orbit_id, cache.object_id, cache.frame);
  ObservationPredictions<N> out;
  // Moves just the part that the block and the result share; the grouped sensitivities are
  // attached separately.
  static_cast<EphemerisRows&>(out.ephemeris) = std::move(static_cast<EphemerisRows&>(block));
  out.ephemeris.sensitivities = std::move(grouped.sensitivities);
  out.ephemeris.notes = std::move(placeholder_notes);
  for (DiagnosticNote& note : grouped.notes) out.ephemeris.notes.push_back(std::move(note));
  // No new cache was made, so the build point, the refreshed flag and the non-gravitational
  // corrections belonging to it are handed on unchanged. The cache member of the result is left
  // unset, which later tells acceptance to keep the present one.
  out.cache_correction = problem.cache_correction;
  out.from_cache = true;
  out.cache_refreshed = problem.cache_refreshed;
  out.non_grav_corrections = problem.non_grav_corrections;
  return out;
}

template <std::size_t N>
std::expected<ObservationPredictions<N>, OdError> predict_fresh(const FitProblem<N>& problem,
                                                                const std::array<double, N>& delta) {
  // Adds the whole correction to the reference elements, unlike the cached path, which works with
  // the shift from the build point.
  std::array<double, 6> elements{};
  for (std::size_t i = 0; i < 6; ++i) elements[i] = problem.reference.elements[i] + delta[i];
  std::array<double, 3> non_grav = problem.non_grav_corrections;
  std::optional<NonGravModel> model;
  if constexpr (N == 9) {
    // The stored corrections already include everything up to the cache's build point, so only the
    // remainder is added. With 3 stored, a build point at 3 and a trial at 4, the result is 4;
    // adding the full trial value would give 7.
    for (std::size_t k = 0; k < 3; ++k) non_grav[k] += delta[6 + k] - problem.cache_correction[6 + k];
    // Without a model the batch gets none, though the corrections are still tracked in the result.
    if (problem.non_grav_model) {
      model = problem.non_grav_model;
      model->a1 += non_grav[0];
      model->a2 += non_grav[1];
      model->a3 += non_grav[2];
    }
  }
  auto batch = trial_batch(problem.reference, problem.reference_covariance, problem.object_id, elements, model);
  if (!batch) return std::unexpected(std::move(batch.error()));
  auto predicted = generate_optical_with_cache(*batch, problem.observers, *problem.data, problem.settings);
  if (!predicted) return std::unexpected(od_error_from_propagation(predicted.error().message()));
  ObservationPredictions<N> out;
  out.ephemeris = std::move(predicted->result);
  out.cache = std::move(predicted->cache);
  // The new cache was built at this very trial, which therefore becomes the point that later
  // linear shifts are measured from.
  out.cache_correction = delta;
  out.from_cache = false;
  out.cache_refreshed = true;
  out.non_grav_corrections = non_grav;
  return out;
}

// The narrow or wide sensitivity of every observation: the n-th entry of the
// first block of (object, code), n the count of earlier observations at the
// code.
template <std::size_t N>
std::vector<std::optional<std::array<double, 2 * N>>> sensitivity_rows(const EphemerisResult& result,
                                                                       std::span<const Observation> observations,
                                                                       const std::string& object_id) {
  std::vector<std::optional<std::array<double, 2 * N>>> out(observations.size());
  std::map<std::string_view, std::size_t> counts;
  for (std::size_t i = 0; i < observations.size(); ++i) {
    const std::string_view code = code_text(observations[i]);
    // The count advances before any lookup can fail, so a missing block or Jacobian doesn't shift
    // later entries. Codes A, B, A ask for entry 0 of A, entry 0 of B and entry 1 of A.
    const std::size_t n = counts[code]++;
    const auto block = std::find_if(result.sensitivities.begin(), result.sensitivities.end(), [&](const auto& s) {
      return s.orbit_id == object_id && s.obs_code == code;
    });
    if (block == result.sensitivities.end()) continue;
    std::array<double, 2 * N> h{};
    if constexpr (N == 6) {
      if (n >= block->jacobians.size()) continue;
      const auto* j = block->jacobians.get(n);
      if (j == nullptr) continue;
      for (std::size_t k = 0; k < 6; ++k) {
        // The Jacobian is row-major with six columns. Row 1 (from index 6) belongs to right
        // ascension and row 2 (from index 12) to declination; row 0 isn't needed for optical data.
        h[k] = (*j)[6 + k];
        h[6 + k] = (*j)[12 + k];
      }
    } else {
      if (n >= block->jacobians_wide.size()) continue;
      const auto* j = block->jacobians_wide.get(n);
      if (j == nullptr) continue;
      for (std::size_t k = 0; k < 9; ++k) {
        // Same two rows as in the narrow case, but with nine columns they start at 9 and 18.
        h[k] = (*j)[9 + k];
        h[9 + k] = (*j)[18 + k];
      }
    }
    out[i] = h;
  }
  return out;
}

template <std::size_t N>
void accumulate(OpticalResiduals<N>& out, const std::array<double, 2 * N>& h, const WeightMatrix& w,
                const std::array<double, 2>& r) {
  // W H and W r, then H^T (W H) and H^T (W r).
  for (std::size_t i = 0; i < N; ++i) {
    const double h0 = h[i], h1 = h[N + i];
    const double wh0 = w[0] * h0 + w[1] * h1;
    const double wh1 = w[2] * h0 + w[3] * h1;
    for (std::size_t j = 0; j < N; ++j) out.normal[j * N + i] += h[j] * wh0 + h[N + j] * wh1;
  }
  const double wr0 = w[0] * r[0] + w[1] * r[1];
  const double wr1 = w[2] * r[0] + w[3] * r[1];
  for (std::size_t j = 0; j < N; ++j) out.rhs[j] += h[j] * wr0 + h[N + j] * wr1;
}

template <std::size_t N>
std::array<double, 2 * N> partial_rows(const std::array<double, 2 * N>& sensitivity, double dec_computed) {
  std::array<double, 2 * N> h = sensitivity;
  const double c = std::cos(dec_computed);
  // The right ascension residual is scaled by the cosine of declination, so its partials must be
  // too, or the two would be in different units. The declination half is already an angle on the
  // sky and stays as it is.
  for (std::size_t k = 0; k < N; ++k) h[k] *= c;
  return h;
}

// Uses the partials of one representative for all members of a span, while every member keeps its
// own residual, weight and chi-squared. This saves work in the normal matrix, which is then
// updated once per span.
template <std::size_t N>
std::expected<OpticalResiduals<N>, OdError> span_grouped_residuals(const FitProblem<N>& problem,
                                                                   const ObservationPredictions<N>& predictions) {
  const std::size_t n = problem.observations.size();
  OpticalResiduals<N> out;
  // Members of a skipped span keep these NaN values and all-zero partials. The zeros are what
  // makes the whitening step leave them out later.
  OpticalResidual fallback;
  fallback.chi2 = std::nan("");
  fallback.probability = std::nan("");
  out.records.assign(n, fallback);
  out.partials.assign(n, std::array<double, 2 * N>{});
  out.residuals.assign(n, std::array<double, 2>{});
  out.chi2.assign(n, std::nan(""));
  const auto sens = sensitivity_rows<N>(predictions.ephemeris, problem.observations, problem.object_id);
  const auto row_of = [&](std::size_t i) {
    auto v = ephemeris_row_view(predictions.ephemeris, i);
    if (!v) internal_stop(fmt::format("prediction row {} present", i));
    return *v->row;
  };
  bool any = false;
  for (const ObservationSpan& span : *problem.spans) {
    // Without a sensitivity for the representative the whole span is skipped, even if other
    // members have one.
    if (span.representative >= n || !sens[span.representative]) continue;
    const std::array<double, 2 * N> h_rep =
        partial_rows<N>(*sens[span.representative], row_of(span.representative).position[2]);
    // Collects the sum of W and the sum of W r. Two members with right ascension weights 4 and 1
    // and residuals 1 and 2 give 5 and 6, the same totals as adding them one by one with shared
    // partials.
    WeightMatrix sw{};
    std::array<double, 2> sr{};
    for (const std::size_t m : span.members) {
      const CartesianState<double> row = row_of(m);
      const WeightMatrix& w = problem.weights[m];
      OpticalResidual rec = optical_residual_record(problem.ra[m], problem.dec[m], row.position[1], row.position[2],
                                                    row.velocity[1], row.velocity[2], w);
      rec.chi2 = weighted_chi2(rec.ra, rec.dec, w);
      rec.probability = tavik::chi2_tail_probability(2, rec.chi2);
      out.records[m] = rec;
      out.partials[m] = h_rep;
      out.residuals[m] = {rec.ra, rec.dec};
      out.chi2[m] = rec.chi2;
      for (std::size_t k = 0; k < 4; ++k) sw[k] += w[k];
      sr[0] += w[0] * rec.ra + w[1] * rec.dec;
      sr[1] += w[2] * rec.ra + w[3] * rec.dec;
      any = true;
    }
    // H^T S_W H and H^T S_r: the accumulation of one observation with S_W as
    // its weight and S_W^-1 S_r as its residual, written out.
    for (std::size_t i = 0; i < N; ++i) {
      const double wh0 = sw[0] * h_rep[i] + sw[1] * h_rep[N + i];
      const double wh1 = sw[2] * h_rep[i] + sw[3] * h_rep[N + i];
      for (std::size_t j = 0; j < N; ++j) out.normal[j * N + i] += h_rep[j] * wh0 + h_rep[N + j] * wh1;
    }
    for (std::size_t j = 0; j < N; ++j) out.rhs[j] += h_rep[j] * sr[0] + h_rep[N + j] * sr[1];
  }
  // With no usable span the normal matrix would be all zeros and could not be solved, so this is
  // reported as an error.
  if (!any) return std::unexpected(OdError{OdError::NoValidObservations{}});
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

double weighted_chi2(double r_ra, double r_dec, const WeightMatrix& w) {
  // The quadratic form r^T W r, cross terms included. With weights 4 and 1 on the diagonal and
  // residuals 1 and 2 it gives 4 + 4 = 8.
  return r_ra * (w[0] * r_ra + w[1] * r_dec) + r_dec * (w[2] * r_ra + w[3] * r_dec);
}

// Builds observed minus computed residuals and splits them along and across the direction of sky
// motion. Chi-squared and probability are not set here; the caller fills them in if it has a
// usable prediction.
OpticalResidual optical_residual_record(double ra_observed, double dec_observed, double ra_computed,
                                        double dec_computed, double ra_rate, double dec_rate, const WeightMatrix& w) {
  OpticalResidual rec;
  // Brings the difference into the range from -pi (excluded) to pi (included), so that a pair on
  // either side of zero compares as close. Observed 0.01 and computed 6.27 differ by -6.26, which
  // becomes about 0.023.
  double r_ra = std::fmod(ra_observed - ra_computed, kTwoPi);
  if (r_ra > std::numbers::pi) r_ra -= kTwoPi;
  if (r_ra <= -std::numbers::pi) r_ra += kTwoPi;
  rec.ra = r_ra * std::cos(dec_observed);
  rec.dec = dec_observed - dec_computed;

  // The inverse of the weight matrix is the covariance of the residual. It is empty if the matrix
  // can't be inverted, and then no track covariance is formed.
  const std::optional<tavik::Matrix<2>> c = tavik::invert_2x2(tavik::Matrix<2>{w[0], w[1], w[2], w[3]});
  const double e = ra_rate * std::cos(dec_computed);
  const double n = dec_rate;
  const double s = std::sqrt(e * e + n * n);
  // Dividing by so small a rate would give a meaningless direction, so the track fields are left
  // at their defaults.
  if (s < 1e-20) {
    rec.track_kind = 2;
  } else {
    const double te = e / s, tn = n / s;
    // (me, mn) is the track direction turned by a quarter circle. For motion due east te is 1 and
    // tn is 0, so the along part is the right ascension residual and the cross part the
    // declination residual.
    const double me = -n / s, mn = e / s;
    rec.along = rec.ra * te + rec.dec * tn;
    rec.cross = rec.dec * te - rec.ra * tn;
    // With east as the first argument the angle runs from north through east: motion due east
    // gives pi / 2.
    rec.position_angle = std::atan2(e, n);
    if (c) {
      const auto& C = *c;
      const auto quad = [&](double ae, double an, double be, double bn) {
        return ae * (C[0] * be + C[1] * bn) + an * (C[2] * be + C[3] * bn);
      };
      const double saa = quad(te, tn, te, tn);
      const double sam = quad(te, tn, me, mn);
      const double smm = quad(me, mn, me, mn);
      // One cross term fills both off-diagonal places, which relies on the covariance being
      // symmetric.
      rec.track_cov = {saa, sam, sam, smm};
      // Rounding can push a variance slightly below zero; the clamp keeps the square root from
      // turning that into NaN.
      rec.sigma_along = std::sqrt(std::max(saa, 0.0));
      rec.sigma_cross = std::sqrt(std::max(smm, 0.0));
      rec.track_kind = 1;
    } else {
      // The components above are still valid without a covariance; NaN marks their errors as
      // unknown.
      rec.sigma_along = std::nan("");
      rec.sigma_cross = std::nan("");
      rec.track_kind = 0;
    }
  }
  rec.dof = 2;
  rec.selected = true;
  return rec;
}

std::vector<ObservationSpan> observation_spans(std::span<const double> epochs) {
  // A NaN epoch would fail the gap comparison below and silently split spans, so it stops the
  // program instead.
  for (const double t : epochs)
    if (std::isnan(t)) internal_stop("observation epochs can be ordered (NaN epoch)");
  std::vector<ObservationSpan> spans;
  std::size_t first = 0;
  // Closes the half-open range from first to end. The representative is the member nearest the
  // middle of the first and last epochs, and on a tie the strict comparison keeps the earlier one.
  // Epochs 0, 0.1 and 0.4 have their middle at 0.2, so index 1 is chosen.
  const auto close = [&](std::size_t end) {
    ObservationSpan span;
    const double mid = (epochs[first] + epochs[end - 1]) / 2.0;
    std::size_t best = first;
    for (std::size_t i = first; i < end; ++i) {
      span.members.push_back(i);
      if (std::fabs(epochs[i] - mid) < std::fabs(epochs[best] - mid)) best = i;
    }
    span.representative = best;
    spans.push_back(std::move(span));
  };
  // Runs one past the last index so that the final span is closed too. An empty list closes
  // nothing.
  for (std::size_t i = 1; i <= epochs.size(); ++i) {
    if (i == epochs.size()) {
      if (!epochs.empty()) close(i);
      break;
    }
    // Only neighbours are compared, so a span may last longer than half a day in total. Epochs
    // 10.0, 10.3, 10.7 and 11.5 give one span of the first three and another of the last.
    if (!(epochs[i] - epochs[i - 1] < 0.5)) {
      close(i);
      first = i;
    }
  }
  return spans;
}

RadarInputs clone_radar_inputs(const RadarInputs& inputs) { return inputs; }

// The view holds pointers into the result, which must outlive it and keep its columns unchanged. A
// missing observer gives a null pointer, whereas a missing orbit id or state gives no view.
std::optional<EphemerisRowView> ephemeris_row_view(const EphemerisResult& result, std::size_t i) {
  if (i >= result.orbit_id.size() || i >= result.state.size()) return std::nullopt;
  return EphemerisRowView{&result.orbit_id[i], &result.state[i],
                          i < result.observer.size() ? &result.observer[i] : nullptr};
}

// Averages each entry with its mirror, so that off-diagonal values 2 and 4 both become 3. The
// result goes to a new array, as averaging in place would read entries already changed.
template <std::size_t N>
std::array<double, N * N> symmetrize(const std::array<double, N * N>& a) {
  std::array<double, N * N> out{};
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = 0; j < N; ++j) out[i * N + j] = (a[i * N + j] + a[j * N + i]) / 2.0;
  return out;
}

// Sets up the problem and uses up its inputs. The ephemeris data is kept by pointer, so it must
// outlive the problem.
template <std::size_t N>
FitProblem<N> new_fit_problem(SolveInputs<N>&& inputs, const EphemerisData& data, const OdConfig& config) {
  // These names refer into inputs, whose weights and strings are moved away near the end. Whatever
  // reads them has to stay above those moves.
  const StateHead& reference = inputs.reference;
  const Matrix6& reference_covariance = inputs.reference_covariance;
  const std::vector<WeightMatrix>& weights = inputs.weights;
  std::optional<CachedPredictions>& handed_in = inputs.handed_in;
  FitProblem<N> p;
  p.settings = od_propagation_settings(config);
  if (config.use_span_grouping) {
    std::vector<double> t;
    t.reserve(inputs.epochs.size());
    for (const Epoch& e : inputs.epochs) t.push_back(mjd_tdb(e));
    p.spans = observation_spans(t);
  }
  // Builds the upper factor U with U^T U = W, stored row by row. For W = {4, 2, 2, 5}, a is 2, h
  // is 1 and the pivot is 4, so U = {2, 1, 0, 2}.
  p.whitening.reserve(weights.size());
  for (std::size_t k = 0; k < weights.size(); ++k) {
    const WeightMatrix& w = weights[k];
    const double a = std::sqrt(w[0]);
    const double h = w[2] / a;
    const double pivot = w[3] - h * h;
    // The test on w[0] also covers the root and the division above: a zero or negative value there
    // gives a useless a and h, but stops here before they are stored.
    if (w[0] <= 0.0 || pivot <= 0.0)
      internal_stop(fmt::format("observation {} has non-positive-definite weight matrix: {} — upstream weight "
                                "computation produced an invalid result",
                                k, weight_text(w)));
    p.whitening.push_back({a, h, 0.0, std::sqrt(pivot)});
  }
  // A cache from outside is adopted only if it was built close enough to the reference for a
  // linear shift to hold. Otherwise it is dropped, and the first prediction propagates afresh.
  if (handed_in) {
    const auto& b = handed_in->build_state.elements;
    const double dx = b[0] - reference.elements[0], dy = b[1] - reference.elements[1],
                 dz = b[2] - reference.elements[2];
    if (within_cache_radius(std::sqrt(dx * dx + dy * dy + dz * dz), reference_covariance)) {
      p.cache = std::move(handed_in->cache);
      p.cache_build_state = handed_in->build_state;
      // Records where the cache was built relative to the reference. A first trial at zero
      // correction is then shifted by the opposite of this, which brings it back to the reference.
      for (std::size_t i = 0; i < 6; ++i) p.cache_correction[i] = b[i] - reference.elements[i];
    }
  }
  p.reference = reference;
  p.reference_covariance = reference_covariance;
  p.non_grav_model = std::move(inputs.non_grav_model);
  p.object_id = std::move(inputs.object_id);
  p.observations = inputs.observations;
  p.observers = inputs.observers;
  p.ra = std::move(inputs.ra);
  p.dec = std::move(inputs.dec);
  p.weights = std::move(inputs.weights);
  p.data = &data;
  p.use_stm_cache = config.use_stm_cache;
  // False even with an adopted cache, which keeps span grouping off until a freshly propagated
  // step has been accepted.
  p.cache_refreshed = false;
  p.non_grav_corrections = inputs.non_grav;
  return p;
}

// Chooses between the linear and the full prediction. The cache is used if the config allows it,
// no state lacks a transition matrix and the position shift is small; failing any of these, the
// orbit is propagated again.
template <std::size_t N>
std::expected<ObservationPredictions<N>, OdError> predict_observations(const FitProblem<N>& problem,
                                                                       const std::array<double, N>& delta) {
  bool cached = problem.cache.has_value() && problem.use_stm_cache;
  if (cached) {
    const StmCache& c = *problem.cache;
    // A single state without a matrix rules out the whole cache. In the nine-parameter fit a wide
    // matrix alone is enough.
    for (std::size_t i = 0; i < c.stms.size() && cached; ++i)
      cached = c.stms[i].has_value() || (N == 9 && i < c.stms_wide.size() && c.stms_wide[i].has_value());
  }
  if (cached) {
    // The distance is taken from the cache's build point, not from the reference. Changes in
    // velocity or in the non-gravitational parameters don't count towards it.
    const double dx = delta[0] - problem.cache_correction[0], dy = delta[1] - problem.cache_correction[1],
                 dz = delta[2] - problem.cache_correction[2];
    cached = within_cache_radius(std::sqrt(dx * dx + dy * dy + dz * dz), problem.reference_covariance);
  }
  if (cached) return predict_from_cache(problem, delta);
  return predict_fresh(problem, delta);
}

// Measures how far the linear shift moves the cached states, as a fraction of the distance that
// matters for each, and keeps the largest. Without a cache there is no shift, and the answer is
// zero.
template <std::size_t N>
double linearisation_reach(const FitProblem<N>& problem, const std::array<double, N>& delta) {
  if (!problem.cache) return 0.0;
  const StmCache& cache = *problem.cache;
  const CacheOffset<N> offset = cache_offset(problem, delta);
  double reach = 0.0;
  for (std::size_t i = 0; i < problem.observers.size(); ++i) {
    const std::optional<std::array<double, 6>> change = cached_change(cache, i, offset);
    if (!change) continue;
    const std::array<double, 3>& r = cache.states[i].position;
    const std::array<double, 3>& o = problem.observers[i].position();
    const double seen = std::hypot(r[0] - o[0], r[1] - o[1], r[2] - o[2]);
    const double far = std::hypot(r[0], r[1], r[2]);
    // A state near the observer is judged by that distance, because a small shift there changes
    // the view greatly. A move of 0.002 AU counts as 0.001 at 2 AU from the origin, but as 0.4
    // when seen from 0.005 AU.
    double moved = std::hypot((*change)[0], (*change)[1], (*change)[2]) / (seen < kEarthHillRadiusAu ? seen : far);
    if constexpr (N == 6) {
      if (!(seen < kEarthHillRadiusAu)) {
        const double t = mjd_tdb(cache.states[i].epoch) - mjd_tdb(problem.reference.epoch);
        // Close in time to the reference epoch the Sun has hardly bent the path, so the move
        // counts for less. At 1 AU and 10 days the factor is about 0.09, and it reaches its cap of
        // 1 after roughly 34 days. A NaN factor also becomes 1, because fmin returns its other
        // argument.
        moved *= std::fmin(1.0, 3.0 * GM_SUN_GAUSSIAN * t * t / (far * far * far));
      }
    }
    // NaN (a NaN state or correction) wins, so that it is never taken as near.
    if (!(moved <= reach)) reach = moved;
  }
  return reach;
}

// Handles each observation with its own partials, and adds those with a sensitivity to the normal
// equations. The four lists filled here have one entry per observation, whether it was usable or
// not.
template <std::size_t N>
std::expected<OpticalResiduals<N>, OdError> optical_residuals(const ObservationPredictions<N>& predictions,
                                                              std::span<const Observation> observations,
                                                              const std::string& object_id,
                                                              std::span<const double> ra, std::span<const double> dec,
                                                              std::span<const WeightMatrix> weights) {
  const std::size_t n = observations.size();
  if (ra.size() != n || dec.size() != n || weights.size() != n)
    internal_stop(fmt::format("optical residual lists cover every observation ({} observations, {} RA, {} Dec, {} "
                              "weights)",
                              n, ra.size(), dec.size(), weights.size()));
  const auto sens = sensitivity_rows<N>(predictions.ephemeris, observations, object_id);
  OpticalResiduals<N> out;
  out.records.reserve(n);
  out.partials.reserve(n);
  out.residuals.reserve(n);
  out.chi2.reserve(n);
  bool any = false;
  for (std::size_t i = 0; i < n; ++i) {
    const auto view = ephemeris_row_view(predictions.ephemeris, i);
    if (!view) internal_stop(fmt::format("prediction row {} present", i));
    const CartesianState<double>& row = *view->row;
    OpticalResidual rec = optical_residual_record(ra[i], dec[i], row.position[1], row.position[2], row.velocity[1],
                                                  row.velocity[2], weights[i]);
    // Stays all zero if the observation has no sensitivity. It still gets its residual and track
    // parts, but NaN for chi-squared, and it adds nothing to the normal equations.
    std::array<double, 2 * N> h{};
    if (sens[i]) {
      h = partial_rows<N>(*sens[i], row.position[2]);
      rec.chi2 = weighted_chi2(rec.ra, rec.dec, weights[i]);
      rec.probability = tavik::chi2_tail_probability(2, rec.chi2);
      accumulate<N>(out, h, weights[i], {rec.ra, rec.dec});
      any = true;
    } else {
      rec.chi2 = std::nan("");
      rec.probability = std::nan("");
    }
    out.records.push_back(rec);
    out.partials.push_back(h);
    out.residuals.push_back({rec.ra, rec.dec});
    out.chi2.push_back(rec.chi2);
  }
  if (!any) return std::unexpected(OdError{OdError::NoValidObservations{}});
  return out;
}

// Predicts, forms the residuals and stages the whitened system for one correction. Apart from the
// radar cache, the problem changes only when the new evaluation is stored at the end, so an
// earlier error leaves the previous one staged.
template <std::size_t N>
std::expected<void, OdError> compute_residuals_and_partials(FitProblem<N>& problem,
                                                            const std::array<double, N>& delta) {
  // A repeated request for the same correction returns at once and reuses what is staged.
  if (problem.staged && same_key<N>(problem.staged->key, delta)) return {};
  auto predicted = predict_observations(problem, delta);
  if (!predicted) return std::unexpected(std::move(predicted.error()));

  // Shared partials are used only with a linear prediction, and only once an accepted step has
  // rebuilt the cache. A fresh propagation is taken observation by observation.
  const bool grouped = problem.spans.has_value() && predicted->from_cache && problem.cache_refreshed;
  auto optical = grouped ? span_grouped_residuals(problem, *predicted)
                         : optical_residuals<N>(*predicted, problem.observations, problem.object_id, problem.ra,
                                                problem.dec, problem.weights);
  if (!optical) return std::unexpected(std::move(optical.error()));

  StagedEvaluation<N> staged;
  const std::size_t n = optical->records.size();
  if (problem.whitening.size() < n) internal_stop("a whitening factor for every optical observation");
  staged.residuals.reserve(2 * n + problem.radar.requests.size());
  staged.jacobian.reserve(2 * n + problem.radar.requests.size());
  for (std::size_t k = 0; k < n; ++k) {
    const std::array<double, 2 * N>& h = optical->partials[k];
    // All-zero partials are the mark of an observation without sensitivity. It is counted and gets
    // no row, so positions in the staged vector don't correspond to observation numbers; the
    // factor is therefore looked up by k.
    if (std::all_of(h.begin(), h.end(), [](double v) { return v == 0.0; })) {
      ++staged.left_out;
      continue;
    }
    const auto& u = problem.whitening[k];
    const auto& r = optical->residuals[k];
    const double ur0 = u[0] * r[0] + u[1] * r[1];
    // The lower left entry of the factor is zero, so the first residual doesn't appear here.
    const double ur1 = u[3] * r[1];
    // The residuals are observed minus computed, while the partials describe the computed
    // position. Changing the sign makes the Jacobian the true derivative of the stored vector, as
    // it is for the radar rows.
    staged.residuals.push_back(-ur0);
    staged.residuals.push_back(-ur1);
    std::array<double, N> j0{}, j1{};
    for (std::size_t c = 0; c < N; ++c) {
      j0[c] = u[0] * h[c] + u[1] * h[N + c];
      j1[c] = u[3] * h[N + c];
    }
    staged.jacobian.push_back(j0);
    staged.jacobian.push_back(j1);
    // The whitened squares add up to r^T W r. With the factor {2, 1, 0, 2} and residuals 1 and 1
    // they are 3 and 2 squared, 13 in all, which equals 4 + 2 + 2 + 5 from the weights.
    staged.cost += ur0 * ur0 + ur1 * ur1;
  }

  const RadarInputs& radar = problem.radar;
  const std::size_t m = radar.requests.size();
  if (m > 0) {
    if (radar.values.size() != m || radar.kinds.size() != m || radar.sigmas.size() != m)
      internal_stop("radar lists of one length");
    std::vector<double> values(m);
    std::vector<std::array<double, N>> rows(m);
    // Radar is moved linearly only when the optical prediction was too, so both parts of one
    // evaluation come from the same kind of model.
    if (predicted->from_cache && problem.radar_cache) {
      const RadarCache<N>& rc = *problem.radar_cache;
      if (rc.values.size() != m || rc.rows.size() != m) internal_stop("radar cache covers every radar observation");
      for (std::size_t k = 0; k < m; ++k) {
        double v = rc.values[k];
        // The shift is taken from the radar cache's own key. A stored value of 100 with a partial
        // of 2 and a shift of 0.5 gives 101.
        for (std::size_t j = 0; j < N; ++j) v += rc.rows[k][j] * (delta[j] - rc.key[j]);
        values[k] = v;
        rows[k] = rc.rows[k];
      }
    } else {
      std::array<double, 6> elements{};
      for (std::size_t i = 0; i < 6; ++i) elements[i] = problem.reference.elements[i] + delta[i];
      auto batch = trial_batch(problem.reference, problem.reference_covariance, problem.object_id, elements,
                               std::nullopt);
      if (!batch) return std::unexpected(std::move(batch.error()));
      auto result = generate_radar(*batch, radar.requests, *problem.data, problem.settings);
      if (!result) return std::unexpected(od_error_from_propagation(result.error().message()));
      if (result->predictions.size() != m) internal_stop("a radar prediction for every request");
      for (std::size_t k = 0; k < m; ++k) {
        const RadarPrediction& pr = result->predictions[k];
        // Kind 1 selects the Doppler value and partials; any other kind is treated as a delay.
        const bool doppler = radar.kinds[k] == 1;
        values[k] = doppler ? pr.doppler_hz : pr.delay_s;
        const std::array<double, 6>& partials = doppler ? pr.doppler_partials : pr.delay_partials;
        std::copy(partials.begin(), partials.end(), rows[k].begin());  // A columns stay 0
      }
      // Stored at once rather than on acceptance. If the trial is rejected this remains usable,
      // because it carries the correction it was computed at.
      problem.radar_cache = RadarCache<N>{delta, values, rows};
    }
    for (std::size_t k = 0; k < m; ++k) {
      const double sigma = radar.sigmas[k];
      // Predicted minus observed, in units of sigma, which matches the sign of the whitened
      // optical entries above.
      const double f = (values[k] - radar.values[k]) / sigma;
      std::array<double, N> row{};
      for (std::size_t j = 0; j < N; ++j) row[j] = rows[k][j] / sigma;
      staged.residuals.push_back(f);
      staged.jacobian.push_back(row);
      staged.cost += f * f;
    }
  }

  stage_predictions<N>(problem, std::move(staged), std::move(*optical), std::move(*predicted), delta);
  return {};
}

// Joins the optical results and the prediction's cache data to the whitened system. It replaces
// whatever was staged but leaves the problem's current cache and accepted results alone, so a
// rejected trial needs no undoing.
template <std::size_t N>
void stage_predictions(FitProblem<N>& problem, StagedEvaluation<N> staged, OpticalResiduals<N> optical,
                       ObservationPredictions<N>&& predicted, const std::array<double, N>& delta) {
  staged.optical = std::move(optical);
  staged.cache = std::move(predicted.cache);
  staged.cache_correction = predicted.cache_correction;
  staged.cache_refreshed = predicted.cache_refreshed;
  staged.non_grav_corrections = predicted.non_grav_corrections;
  // The key ties the staged data to its correction; both the reuse check and the acceptance check
  // compare against it.
  staged.key = delta;
  problem.staged = std::move(staged);
}

// Turns a staged system into normal equations, adding the prior if there is one. Bad input is
// returned as a failure that names its first offending entry, before anything is summed.
template <std::size_t N>
std::expected<Evaluation<N>, StagingFailure> evaluation_from_staged(const StagedEvaluation<N>& staged,
                                                                    const StagingContext<N>& context,
                                                                    const std::array<double, N>& x) {
  const std::vector<double>& f = staged.residuals;
  const auto& jac = staged.jacobian;
  const double cost = staged.cost;
  // Happens when every optical observation was left out and there is no radar.
  if (f.empty()) return std::unexpected(StagingFailure{EmptyResidualVector{}});
  if (f.size() != jac.size()) return std::unexpected(StagingFailure{ResidualJacobianMismatch{f.size(), jac.size()}});
  if (!std::isfinite(cost)) return std::unexpected(StagingFailure{EvaluationError{EvaluationError::Cost{}}});
  if (cost < 0.0) return std::unexpected(StagingFailure{EvaluationError{EvaluationError::NegativeCost{cost}}});
  for (std::size_t i = 0; i < f.size(); ++i)
    if (!std::isfinite(f[i])) return std::unexpected(StagingFailure{EvaluationError{EvaluationError::Residual{i}}});
  for (std::size_t i = 0; i < jac.size(); ++i)
    for (std::size_t j = 0; j < N; ++j)
      if (!std::isfinite(jac[i][j]))
        return std::unexpected(StagingFailure{EvaluationError{EvaluationError::JacobianEntry{i, j}}});

  Evaluation<N> out;
  std::array<double, N * N> normal{};
  for (std::size_t r = 0; r < jac.size(); ++r) {
    const auto& row = jac[r];
    for (std::size_t i = 0; i < N; ++i) {
      // Forms J^T J, and -J^T f on the right-hand side. With a single entry J = 2 and f = -3 these
      // are 4 and 6, so the step is 1.5 and brings f + J * 1.5 to zero.
      for (std::size_t j = 0; j < N; ++j) normal[i * N + j] += row[i] * row[j];
      out.rhs[i] -= row[i] * f[r];
    }
  }
  out.normal = symmetrize<N>(normal);
  out.cost = cost;
  // The prior pulls towards its centre, acting like extra observations of the parameters. For one
  // parameter with prior weight 4 and x lying 0.5 above the centre, the matrix gains 4, the
  // right-hand side loses 2 and the cost rises by 1.
  if (context.has_prior) {
    std::array<double, N> d{};
    for (std::size_t i = 0; i < N; ++i) d[i] = x[i] - context.centre[i];
    double quad = 0.0;
    for (std::size_t i = 0; i < N; ++i) {
      double pd = 0.0;
      for (std::size_t j = 0; j < N; ++j) {
        out.normal[i * N + j] += context.prior[i * N + j];
        pd += context.prior[i * N + j] * d[j];
      }
      out.rhs[i] -= pd;
      quad += d[i] * pd;
    }
    out.cost = cost + quad;
  }
  // Checked a second time because the prior term can overflow, or turn the total negative if its
  // matrix isn't positive.
  if (!std::isfinite(out.cost)) return std::unexpected(StagingFailure{EvaluationError{EvaluationError::Cost{}}});
  if (out.cost < 0.0)
    return std::unexpected(StagingFailure{EvaluationError{EvaluationError::NegativeCost{out.cost}}});
  // Holds the data residuals alone, so with a prior the sum of their squares is less than or
  // different from the cost.
  out.residuals = f;
  return out;
}

// Computes and then reads back the staged evaluation for x. The evaluation stays in the problem
// afterwards, ready for on_step_accepted at the same x.
template <std::size_t N>
std::expected<Evaluation<N>, StagingFailure> stage_evaluation(StagingContext<N>& context,
                                                              const std::array<double, N>& x) {
  FitProblem<N>& problem = *context.problem;
  auto computed = compute_residuals_and_partials(problem, x);
  if (!computed) return std::unexpected(StagingFailure{std::move(computed.error())});
  if (!problem.staged) internal_stop("stage_evaluation succeeded");
  return evaluation_from_staged(*problem.staged, context, x);
}

// Makes the staged trial the problem's current state. It must be called with exactly the
// correction last staged; a value that differs only by rounding stops the program.
template <std::size_t N>
void on_step_accepted(FitProblem<N>& problem, const std::array<double, N>& x) {
  if (!problem.staged) internal_stop("on_step_accepted without a staged evaluation");
  if (!same_key<N>(problem.staged->key, x)) internal_stop("on_step_accepted at a point that was never staged");
  StagedEvaluation<N> staged = std::move(*problem.staged);
  // Clears the slot because its contents were just moved out. Another evaluation at the same x
  // would be computed again.
  problem.staged.reset();
  // A trial predicted from the cache brings no new one, and then the cache and its build state
  // stay as they are. Otherwise the build state becomes the reference plus the correction of the
  // new cache.
  if (staged.cache) {
    problem.cache = std::move(staged.cache);
    problem.cache_build_state = problem.reference;
    for (std::size_t i = 0; i < 6; ++i) problem.cache_build_state.elements[i] += staged.cache_correction[i];
  }
  // Replaced together with the cache above, since later shifts are measured from this point. After
  // a cached trial it is the same value as before.
  problem.cache_correction = staged.cache_correction;
  problem.cache_refreshed = staged.cache_refreshed;
  problem.non_grav_corrections = staged.non_grav_corrections;
  problem.accepted = std::move(staged.optical);
  problem.accepted_left_out = staged.left_out;
}

// The template bodies live in this source file, so other files can link only against the sizes
// instantiated here. A new template meant for use elsewhere has to be added to this list.
#define VORNALIS_FIT_PROBLEM(N)                                                                                      \
  template std::array<double, N * N> symmetrize<N>(const std::array<double, N * N>&);                               \
  template FitProblem<N> new_fit_problem<N>(SolveInputs<N>&&, const EphemerisData&, const OdConfig&);              \
  template std::expected<ObservationPredictions<N>, OdError> predict_observations<N>(const FitProblem<N>&,          \
                                                                                     const std::array<double, N>&);  \
  template double linearisation_reach<N>(const FitProblem<N>&, const std::array<double, N>&);                     \
  template std::expected<OpticalResiduals<N>, OdError> optical_residuals<N>(                                        \
      const ObservationPredictions<N>&, std::span<const Observation>, const std::string&, std::span<const double>, \
      std::span<const double>, std::span<const WeightMatrix>);                                                      \
  template std::expected<void, OdError> compute_residuals_and_partials<N>(FitProblem<N>&,                          \
                                                                          const std::array<double, N>&);            \
  template std::expected<Evaluation<N>, StagingFailure> evaluation_from_staged<N>(                                  \
      const StagedEvaluation<N>&, const StagingContext<N>&, const std::array<double, N>&);                          \
  template std::expected<Evaluation<N>, StagingFailure> stage_evaluation<N>(StagingContext<N>&,                     \
                                                                            const std::array<double, N>&);          \
  template void stage_predictions<N>(FitProblem<N>&, StagedEvaluation<N>, OpticalResiduals<N>,                      \
                                     ObservationPredictions<N>&&, const std::array<double, N>&);                    \
  template void on_step_accepted<N>(FitProblem<N>&, const std::array<double, N>&);

VORNALIS_FIT_PROBLEM(6)
VORNALIS_FIT_PROBLEM(9)

#undef VORNALIS_FIT_PROBLEM

}  // namespace vornalis
