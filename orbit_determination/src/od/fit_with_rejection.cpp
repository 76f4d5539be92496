#include "vornalis/od/fit_with_rejection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "od/rejection_trials.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/observation/nights.hpp"
#include "vornalis/od/evaluate_residuals.hpp"
#include "vornalis/od/fit_step.hpp"

namespace vornalis {

namespace {

constexpr double kChi2OfNone = std::numeric_limits<double>::infinity();

template <class T>
std::vector<T> gather(std::span<const T> all, std::span<const std::size_t> indices) {
  std::vector<T> out;
  out.reserve(indices.size());
  for (std::size_t i : indices) out.push_back(all[i]);
  return out;
}

std::optional<NonGravModel> model_for(std::size_t n, const FitInputs& inputs) {
  return n == 9 ? inputs.non_grav_model : std::nullopt;
}

// The residual rows of the listed observations against an orbit, with its
// station offsets taken off: those rows are what the fit judged and reports.
std::expected<EvaluatedRows, OdError> rows_against(const Orbits& orbit, std::span<const double> station_offsets,
                                                   std::span<const std::size_t> indices, const FitInputs& inputs,
                                                   const EphemerisData& data, const OdConfig& config) {
  const std::vector<Observation> observations = gather(inputs.observations, indices);
  const std::vector<Observer> observers = gather(inputs.observers, indices);
  return evaluate_residuals(orbit, observations, observers, data, config,
                            FittedStationOffsets{inputs.nuisance_blocks, station_offsets});
}

// The families of trials of other answers after the loop, in order, each
// from the answer the one before left standing (od/rejection_trials.hpp).
template <std::size_t N>
constexpr std::array<rejection_detail::TrialFamily<N>, 3> kTrialFamilies{
    rejection_detail::weigh_lone_rows<N>,          // lone_row_trials.cpp
    rejection_detail::weigh_suspect_tracklets<N>,  // tracklet_trials.cpp
    rejection_detail::weigh_night_rivals<N>,       // tracklet_trials.cpp
};

}  // namespace

template <std::size_t N>
std::expected<LmFitResult<N>, OdError> solve_selection(const FitInputs& inputs, std::span<const std::size_t> selection,
                                                       const FitSlots<N>& start,
                                                       std::optional<CachedPredictions> cache,
                                                       const EphemerisData& data, const OdConfig& config,
                                                       SolveAnswer answer) {
  const std::vector<Observation> observations = gather(inputs.observations, selection);
  const std::vector<Observer> observers = gather(inputs.observers, selection);
  const std::vector<Epoch> epochs = gather(inputs.epochs, selection);
  // With station nuisance blocks the step is the fit with nuisance
  // parameters, which fills the station-bias estimates.
  return fit_step<N>({.reference = start.state,
                      .reference_covariance = start.covariance,
                      .non_grav_model = model_for(N, inputs),
                      .non_grav = start.non_grav_corrections,
                      .object_id = inputs.object_id,
                      .observations = observations,
                      .observers = observers,
                      .ra = gather(inputs.ra, selection),
                      .dec = gather(inputs.dec, selection),
                      .weights = gather(inputs.weights, selection),
                      .epochs = epochs,
                      .handed_in = std::move(cache),
                      .radar = inputs.radar,
                      .blocks = inputs.nuisance_blocks,
                      .answer = answer},
                     data, config);
}

Orbits single_orbit_from_fit(std::string orbit_id, const StateHead& state, const Matrix6& covariance,
                             const std::optional<NonGravModel>& model, const std::array<double, 3>& corrections) {
  OrbitState s;
  s.representation = Representation::Cartesian;
  s.epoch = state.epoch;
  s.origin = state.origin;
  s.elements = state.elements;
  s.frame = state.frame;
  s.covariance = covariance;
  std::vector<std::string> ids;
  ids.push_back(std::move(orbit_id));
  auto batch = Orbits::create(std::move(ids), {s});
  if (!batch) internal_stop("single orbit construction cannot fail");
  if (model) {
    NonGravModel m = *model;
    m.a1 += corrections[0];
    m.a2 += corrections[1];
    m.a3 += corrections[2];
    batch->non_grav()[0] = std::move(m);
  }
  return std::move(*batch);
}

Chi2Statistics chi2_statistics(std::span<const double> chi2, std::size_t n_params) {
  std::vector<double> finite;
  finite.reserve(chi2.size());
  for (double c : chi2)
    if (std::isfinite(c)) finite.push_back(c);
  const std::size_t k = finite.size();
  if (k == 0) return {kChi2OfNone, kChi2OfNone, chi2.size(), kChi2OfNone};
  std::ranges::stable_sort(finite);
  double sum = 0.0;
  for (double c : finite) sum += c;
  const long long dof = std::max(2 * static_cast<long long>(k) - static_cast<long long>(n_params), 1LL);
  return {finite[k / 2], sum / static_cast<double>(dof), chi2.size() - k, sum};
}

template <std::size_t N>
std::expected<RejectionFitOutcome<N>, OdError> fit_with_rejection(const FitInputs& inputs,
                                                                  std::span<const std::size_t> order,
                                                                  std::vector<std::uint8_t>& mask,
                                                                  FitSlots<N>& slots,
                                                                  std::optional<CachedFit<N>>& cached,
                                                                  StmCacheSlot& cache_slot, const EphemerisData& data,
                                                                  const OdConfig& config) {
  auto solve = [&](std::span<const std::size_t> selection, const FitSlots<N>& start,
                   std::optional<CachedPredictions> cache) {
    return solve_selection<N>(inputs, selection, start, std::move(cache), data, config);
  };
  auto chi2_against = [&](std::span<const std::size_t> indices,
                          const FitSlots<N>& fit) -> std::expected<std::vector<double>, OdError> {
    const Orbits orbit = single_orbit_from_fit(inputs.object_id, fit.state, fit.covariance, model_for(N, inputs),
                                               fit.non_grav_corrections);
    auto rows = rows_against(orbit, fit.station_offsets, indices, inputs, data, config);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<double> out;
    out.reserve(rows->rows.size());
    for (const ResidualRow& row : rows->rows) out.push_back(row.chi2);
    return out;
  };
  auto standing = rejection_detail::rejection_loop<N>(inputs.weights, order, mask, slots, cached, cache_slot,
                                                      config.rejection, config.max_passes, solve, chi2_against);
  if (!standing) return standing;
  // The trials weigh answers by the chi-squares capped at the rule's base
  // threshold; without a rule there is none.
  const std::optional<double> threshold = base_rejection_threshold(config.rejection);
  if (!threshold) return standing;
  // One yardstick for every answer the trials weigh: the noise the loop's
  // answer shows, where the weights overstate it.
  const rejection_detail::TrialGround<N> ground{inputs.weights, inputs.epochs, order,
                                                config,         *threshold,    rejection_detail::noise_scale_of(*standing),
                                                solve,          chi2_against};
  for (const rejection_detail::TrialFamily<N> family : kTrialFamilies<N>)
    if (auto tried = family(ground, mask, slots, cache_slot, *standing); !tried)
      return std::unexpected(std::move(tried.error()));
  return standing;
}

namespace {

// The sums of a tracklet's rows: g = sum W r, sum W and B = sum W H.
template <std::size_t N>
struct TrackletSums {
  std::array<double, 2> g{};
  std::array<double, 4> w{};
  std::array<double, 2 * N> b{};
  std::size_t rows = 0;

  void add(const WeightMatrix& weight, const std::array<double, 2>& r, const std::array<double, 2 * N>& h) {
    g[0] += weight[0] * r[0] + weight[1] * r[1];
    g[1] += weight[2] * r[0] + weight[3] * r[1];
    for (std::size_t e = 0; e < 4; ++e) w[e] += weight[e];
    for (std::size_t j = 0; j < N; ++j) {
      b[j] += weight[0] * h[j] + weight[1] * h[N + j];
      b[N + j] += weight[2] * h[j] + weight[3] * h[N + j];
    }
    ++rows;
  }
};

// B P B^T of a tracklet's sums, P the fit's covariance (row-major 2x2).
template <std::size_t N>
std::array<double, 4> spread(const TrackletSums<N>& sums, const std::array<double, N * N>& covariance) {
  std::array<double, 4> m{};
  for (std::size_t r = 0; r < 2; ++r)
    for (std::size_t c = 0; c < 2; ++c)
      for (std::size_t i = 0; i < N; ++i) {
        double pb = 0.0;
        for (std::size_t j = 0; j < N; ++j) pb += covariance[i * N + j] * sums.b[c * N + j];
        m[r * 2 + c] += sums.b[r * N + i] * pb;
      }
  return m;
}

std::optional<std::array<double, 4>> inverse_2x2(const std::array<double, 4>& a) {
  const double det = a[0] * a[3] - a[1] * a[2];
  if (!(det > 0.0) || !std::isfinite(det)) return std::nullopt;
  return std::array<double, 4>{a[3] / det, -a[1] / det, -a[2] / det, a[0] / det};
}

// x^T A x of a row-major 2x2 A.
double quadratic_2x2(const std::array<double, 4>& a, const std::array<double, 2>& x) {
  return x[0] * (a[0] * x[0] + a[1] * x[1]) + x[1] * (a[2] * x[0] + a[3] * x[1]);
}

// An arc's row for the tracklet test: its observation and its place in the
// solve (`kSetAside` for a row the fit set aside).
constexpr std::size_t kSetAside = std::numeric_limits<std::size_t>::max();
struct ArcRow {
  std::size_t index;
  std::size_t place;
};

}  // namespace

// NOTE: the rows of a tracklet share one error of reduction or timing, and
// the orbit of a short arc bends to a tracklet displaced by a few times its
// noise: the displacement goes into the orbit with one of its rows rejected
// or none, every row within noise, so no rule on rows or tracklets out sees
// it. An offset of the tracklet's own in RA and Dec, fitted beside the
// orbit, shows it: o = S^-1 g with g = sum W r, B = sum W H over its rows,
// M = B P B^T and S = sum W - M (the covariance of g). The fall of
// chi-square it buys, g^T o, follows chi-square with two degrees of freedom
// wherever the tracklet belongs to the orbit; the orbit it frees moves by
// o^T M o in the covariance, the bias the tracklet's offset puts into the
// orbit. With a bias b the orbit's distance from the truth in its
// covariance follows non-central chi-square with N degrees of freedom and
// non-centrality b, which passes the region's 99.9 % point twice as often
// as the region promises at b = 0.511 (six) or 0.658 (nine): a displaced
// tracklet that moves the orbit by a fortieth of the region's 22.46 already
// breaks its promise, and one that moves it by the region's size misses
// the truth seven times in ten. A tracklet beyond noise that biases the
// orbit by more is one the covariance does not hold; one that moves it by
// less (a bad tracklet among thousands of rows) leaves the orbit as good
// as its covariance says.
// The rejection censors a tracklet: of a displaced tracklet it keeps the
// rows that noise brings nearest the orbit and sets aside their siblings,
// and of an honest tracklet beside one the orbit bends to, those that noise
// takes furthest; the rows kept then hide the offset the tracklet shares.
// So the tracklet is weighed whole: a row it set aside counts with its
// tracklet where it lies within noise of the others' offset (within a
// tracklet the orbit's error is one shift, so the row's departure from
// their mean is its own error), not where it departs by more (an outlier
// of its own, which says nothing of the tracklet). Outside the fit, such a
// row's residual varies by its noise plus the orbit's error, uncorrelated
// with the kept rows' residuals: it adds W to S and its B_R P B_R^T, where
// a kept row takes its share off. A row set aside keeps no partials of its
// own: those of the kept row of its tracklet nearest in time stand in.
template <std::size_t N>
bool tracklet_off_the_orbit(const RejectionFitOutcome<N>& outcome, const FitInputs& inputs,
                            const std::array<double, N * N>& covariance, std::span<const ResidualRow> rows) {
  // The chance below which a tracklet's offset is more than noise, shared
  // among the tracklets; and the bias of the orbit at which its 99.9 %
  // region misses the truth twice as often as it promises.
  constexpr double kOffsetChance = 1e-3;
  constexpr double kPromiseBias = N == 6 ? 0.5107 : 0.6577;
  // The departure from its tracklet's offset beyond which a row has an
  // error of its own: chi-square with two degrees of freedom at 1e-3.
  const double own_error_chi2 = 2.0 * std::log(1.0 / kOffsetChance);
  const std::vector<std::size_t>& selection = outcome.per_position ? outcome.selection : outcome.indices;
  const OpticalResiduals<N>& optical = outcome.optical;
  if (optical.partials.size() != selection.size() || optical.residuals.size() != selection.size()) return false;
  // The rows of the arc in time order: those of the solve, and those the fit
  // set aside with residuals to weigh.
  std::vector<std::size_t> place(inputs.epochs.size(), kSetAside);
  for (std::size_t k = 0; k < selection.size(); ++k) place[selection[k]] = k;
  std::vector<ArcRow> arc;
  arc.reserve(inputs.epochs.size());
  for (std::size_t i = 0; i < inputs.epochs.size(); ++i) {
    const bool weighable = i < rows.size() && !rows[i].radar &&
                           !(rows[i].rejection &&
                             rows[i].rejection->reason == static_cast<std::uint8_t>(RejectionReason::OutsideArc)) &&
                           std::isfinite(rows[i].ra_residual) && std::isfinite(rows[i].dec_residual);
    if (place[i] != kSetAside || weighable) arc.push_back({i, place[i]});
  }
  std::ranges::stable_sort(arc, {}, [&](const ArcRow& row) { return inputs.epochs[row.index].mjd; });
  // The kept rows' chi-square sum and count, from which each tracklet's fall
  // is read against the noise the other rows show.
  double kept_chi2 = 0.0;
  long long kept_rows = 0;
  for (double c : optical.chi2)
    if (std::isfinite(c)) {
      kept_chi2 += c;
      ++kept_rows;
    }
  std::size_t tracklets = 0;
  double largest = 0.0;  // the largest fall of a tracklet that biases the orbit beyond its promise
  const auto weigh = [&](std::span<const ArcRow> tracklet) {
    TrackletSums<N> kept;
    double own_chi2 = 0.0;  // of its kept rows
    long long own_rows = 0;
    for (const ArcRow& row : tracklet)
      if (row.place != kSetAside) {
        kept.add(inputs.weights[row.index], optical.residuals[row.place], optical.partials[row.place]);
        if (row.place < optical.chi2.size() && std::isfinite(optical.chi2[row.place])) {
          own_chi2 += optical.chi2[row.place];
          ++own_rows;
        }
      }
    const std::optional<std::array<double, 4>> kept_spread = inverse_2x2(kept.w);  // (sum W)^-1
    if (!kept_spread) return;
    const std::array<double, 4>& c = *kept_spread;
    const std::array<double, 2> offset{c[0] * kept.g[0] + c[1] * kept.g[1], c[2] * kept.g[0] + c[3] * kept.g[1]};
    TrackletSums<N> whole = kept;
    TrackletSums<N> out;
    for (const ArcRow& row : tracklet) {
      if (row.place != kSetAside) continue;
      const std::array<double, 2> r{rows[row.index].ra_residual / kArcsecPerRadian,
                                    rows[row.index].dec_residual / kArcsecPerRadian};
      const WeightMatrix& w = inputs.weights[row.index];
      // Its departure from the kept rows' offset, of covariance W^-1 + (sum W)^-1.
      const std::optional<std::array<double, 4>> noise = inverse_2x2(w);
      if (!noise) continue;
      const std::optional<std::array<double, 4>> departure_weight =
          inverse_2x2({(*noise)[0] + c[0], (*noise)[1] + c[1], (*noise)[2] + c[2], (*noise)[3] + c[3]});
      if (!departure_weight ||
          !(quadratic_2x2(*departure_weight, {r[0] - offset[0], r[1] - offset[1]}) <= own_error_chi2))
        continue;
      // The kept row of its tracklet nearest in time lends its partials.
      const auto gap = [&](const ArcRow& other) {
        return other.place == kSetAside ? std::numeric_limits<double>::infinity()
                                        : std::abs(inputs.epochs[other.index].mjd - inputs.epochs[row.index].mjd);
      };
      const std::array<double, 2 * N>& lent = optical.partials[std::ranges::min(tracklet, {}, gap).place];
      whole.add(w, r, lent);
      out.add(w, r, lent);
    }
    if (whole.rows < 2) return;
    ++tracklets;
    const std::array<double, 4> m = spread<N>(kept, covariance);
    const std::array<double, 4> m_out = spread<N>(out, covariance);
    // A tracklet the orbit takes up whole (S singular) shows nothing.
    const std::optional<std::array<double, 4>> s_inverse =
        inverse_2x2({whole.w[0] - m[0] + m_out[0], whole.w[1] - m[1] + m_out[1], whole.w[2] - m[2] + m_out[2],
                     whole.w[3] - m[3] + m_out[3]});
    if (!s_inverse) return;
    const std::array<double, 2>& g = whole.g;
    const std::array<double, 2> o{(*s_inverse)[0] * g[0] + (*s_inverse)[1] * g[1],
                                  (*s_inverse)[2] * g[0] + (*s_inverse)[3] * g[1]};
    // In units of the noise of the other rows, where the weights overstate it.
    const double scale = rejection_detail::noise_scale(kept_chi2 - own_chi2,
                                                       2 * (kept_rows - own_rows) - static_cast<long long>(N));
    const double fall = (g[0] * o[0] + g[1] * o[1]) / scale;
    if (std::isfinite(fall) && quadratic_2x2(m, o) > kPromiseBias) largest = std::fmax(largest, fall);
  };
  for_each_run(arc.size(), [&](std::size_t k) { return inputs.epochs[arc[k].index].mjd; },
               rejection_detail::kTrackletGapDays, [&](std::size_t first, std::size_t end) {
                 weigh(std::span<const ArcRow>(arc).subspan(first, end - first));
               });
  // chi-square with two degrees of freedom passes x with chance exp(-x / 2)
  return tracklets > 0 && largest > 2.0 * std::log(static_cast<double>(tracklets) / kOffsetChance);
}

template <std::size_t N>
std::expected<Chi2Statistics, OdError> evaluate_orbit_chi2(const StateHead& state, const Matrix6& covariance,
                                                           const std::array<double, 3>& corrections,
                                                           std::span<const double> station_offsets,
                                                           std::span<const std::size_t> indices,
                                                           const FitInputs& inputs, const EphemerisData& data,
                                                           const OdConfig& config) {
  if (indices.empty()) return Chi2Statistics{kChi2OfNone, kChi2OfNone, 0, kChi2OfNone};
  const Orbits orbit =
      single_orbit_from_fit(inputs.object_id, state, covariance, model_for(N, inputs), corrections);
  auto rows = rows_against(orbit, station_offsets, indices, inputs, data, config);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<double> chi2;
  chi2.reserve(rows->rows.size());
  for (const ResidualRow& row : rows->rows) chi2.push_back(row.chi2);
  return chi2_statistics(chi2, N);
}

#define VORNALIS_FIT_WITH_REJECTION(N)                                                                                \
  template std::expected<RejectionFitOutcome<N>, OdError> fit_with_rejection<N>(                                      \
      const FitInputs&, std::span<const std::size_t>, std::vector<std::uint8_t>&, FitSlots<N>&,                       \
      std::optional<CachedFit<N>>&, StmCacheSlot&, const EphemerisData&, const OdConfig&);                            \
  template std::expected<LmFitResult<N>, OdError> solve_selection<N>(                                                 \
      const FitInputs&, std::span<const std::size_t>, const FitSlots<N>&, std::optional<CachedPredictions>,           \
      const EphemerisData&, const OdConfig&, SolveAnswer);                                                            \
  template bool tracklet_off_the_orbit<N>(const RejectionFitOutcome<N>&, const FitInputs&,                            \
                                          const std::array<double, N * N>&, std::span<const ResidualRow>);            \
  template std::expected<Chi2Statistics, OdError> evaluate_orbit_chi2<N>(                                             \
      const StateHead&, const Matrix6&, const std::array<double, 3>&, std::span<const double>,                        \
      std::span<const std::size_t>, const FitInputs&, const EphemerisData&, const OdConfig&);

VORNALIS_FIT_WITH_REJECTION(6)
VORNALIS_FIT_WITH_REJECTION(9)

#undef VORNALIS_FIT_WITH_REJECTION

}  // namespace vornalis
