// The entry of initial orbit determination: working arrays, the choice of the
// observations, candidate generation, refinement and the semi-major-axis test.
#include "vornalis/iod/initial_orbit_determination.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include <fmt/format.h>

#include "vornalis/body_states/body_states.hpp"
#include "vornalis/coordinates/state_transforms.hpp"
#include "vornalis/core/format.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/iod/iod_candidates.hpp"
#include "vornalis/iod/refinement.hpp"
#include "vornalis/orbits/sun_gm.hpp"
#include "vornalis/orbits/two_body.hpp"
#include "vornalis/time/epoch.hpp"
#include "vornalis/weighting/weighting.hpp"
#include "iod/iod_methods.hpp"
#include "common/vector3.hpp"

namespace vornalis {

namespace {

constexpr double HALF_TURN = 3.141592653589793;
constexpr double TWO_PI = 6.283185307179586;
constexpr double DEGREES_PER_RADIAN = 57.29577951308232;
constexpr double SAME_EPOCH = 1e-10;                       // days
constexpr double SLOW_RATE = 0.17453292519943295;          // rad/day, 10 deg/day

// |ra_j - ra_p| across the shorter way round.
double ra_gap(double a, double b) {
  // Expects angles less than a full turn apart, as for values in [0, 2 pi): 0.1 and 6.2 differ by
  // 6.1, more than half a turn, and give about 0.18.
  double d = std::fabs(a - b);
  if (d > HALF_TURN) d = TWO_PI - d;
  return d;
}

// NOTE: the orderings need comparable keys; valid observations never give a
// NaN rate or epoch, so one is a broken invariant rather than a result.
void require_comparable(double key, const char* what) {
  // A NaN key would break the strict weak ordering that std::sort and std::stable_sort require,
  // which is undefined behaviour, hence the stop before the key is stored.
  if (std::isnan(key)) internal_stop(std::string("NaN ") + what + " in initial orbit determination");
}

// One row per observation, the same row in every array; the index lists used below are row numbers
// into these arrays. iod_on_subset fills the struct by position, so the order of the fields
// matters: pos and vel share a type, and a swap would still compile.
struct WorkingArrays {
  std::vector<double> ra, dec, t;
  std::vector<std::optional<Matrix2x2>> cov;
  std::vector<Vec3<double>> pos, vel;
  std::vector<WeightMatrix> w;
};

WorkingArrays working_arrays(std::span<const Observation> observations, std::span<const Observer> observers,
                             const EphemerisData& ephemeris, const OdConfig& config) {
  const std::size_t n = observations.size();
  WorkingArrays a;
  a.ra.resize(n);
  a.dec.resize(n);
  a.t.resize(n);
  a.cov.resize(n);
  a.pos.resize(n);
  a.vel.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Observation& o = observations[i];
    a.ra[i] = o.ra();
    a.dec[i] = o.dec();
    a.t[i] = mjd_tdb(o.epoch);
    a.cov[i] = o.covariance();
    const auto& p = observers[i].position();
    const auto& v = observers[i].velocity();
    // State of the Sun (NAIF 10) relative to the solar-system barycentre (0) at the observer's own
    // epoch. Subtracting it makes the observer's position and velocity heliocentric, which is the
    // form the Sun-centred refinement takes directly.
    const auto sun = ephemeris.spk().state(10, 0, mjd_tdb(observers[i].state.epoch));
    if (!sun) internal_stop("origin-SSB lookup in IOD");
    const PositionVelocity<double> s = spk_state_to_au(*sun);
    for (std::size_t c = 0; c < 3; ++c) {
      a.pos[i][c] = p[c] - s.position[c];
      a.vel[i][c] = v[c] - s.velocity[c];
    }
  }
  // w is filled either way, since the refinement takes weights: without a configured weighting a
  // local configuration with a default sigma of 1 arcsec is used.
  if (config.weighting) {
    a.w = optical_weight_matrices(*config.weighting, observations);
  } else {
    WeightingConfig own;
    own.default_sigma_arcsec = 1.0;
    own.sigma_policy = SigmaPolicy::Own;
    a.w = optical_weight_matrices(own, observations);
  }
  return a;
}

template <class T>
std::vector<T> pick(const std::vector<T>& all, std::span<const std::uint64_t> indices) {
  // The result follows the order of indices. Every index must be below all.size(), because
  // operator[] does no bounds check.
  std::vector<T> out;
  out.reserve(indices.size());
  for (std::uint64_t i : indices) out.push_back(all[i]);
  return out;
}

std::vector<std::vector<std::uint64_t>> split_apparitions(std::span<const double> t, double gap) {
  // Needs t in ascending order, because a new group opens only where the step from the previous
  // epoch exceeds the gap: 0, 5, 200 with a gap of 100 gives rows {0, 1} and {2}. A step equal to
  // the gap does not split. Starting with one group makes back() valid for the first row.
  std::vector<std::vector<std::uint64_t>> out(1);
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i > 0 && t[i] - t[i - 1] > gap) out.emplace_back();
    out.back().push_back(i);
  }
  return out;
}

// The best apparition first, then the others by the distance of their
// mid-epochs from its mid-epoch.
std::vector<std::vector<std::uint64_t>> order_apparitions(std::vector<std::vector<std::uint64_t>> groups,
                                                          std::span<const double> t, std::span<const double> ra,
                                                          std::span<const double> dec) {
  std::size_t best = 0;
  double best_score = apparition_score(groups[0], t, ra, dec);
  for (std::size_t g = 1; g < groups.size(); ++g) {
    const double score = apparition_score(groups[g], t, ra, dec);
    // Equal scores go to the later apparition.
    if (!(best_score > score)) {
      best = g;
      best_score = score;
    }
  }
  // Needs at least one index in each group for front() and back(). The midpoint of the best group
  // is taken before that group is moved out below.
  const auto mid = [&](const std::vector<std::uint64_t>& g) { return (t[g.front()] + t[g.back()]) / 2.0; };
  const double best_mid = mid(groups[best]);
  std::vector<std::pair<double, std::size_t>> others;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (g == best) continue;
    const double distance = std::fabs(mid(groups[g]) - best_mid);
    require_comparable(distance, "apparition distance");
    others.emplace_back(distance, g);
  }
  std::stable_sort(others.begin(), others.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::vector<std::uint64_t>> out;
  out.reserve(groups.size());
  out.push_back(std::move(groups[best]));
  for (const auto& [distance, g] : others) out.push_back(std::move(groups[g]));
  return out;
}

// The window of at most `span` days in the best apparition (the slow
// observations of it), when the arc is longer than the configured window and
// the best apparition is a proper part of at least three observations.
bool uses_window(const std::optional<std::vector<std::vector<std::uint64_t>>>& apparitions, std::size_t n,
                 double arc, const IodConfig& config) {
  if (!apparitions) return false;
  const std::size_t best = apparitions->front().size();
  return arc > config.max_iod_arc_days && best >= 3 && best < n;
}

// The chosen set S of the observations, or none: with a window of at most
// `span` days when uses_window.
std::optional<std::vector<std::uint64_t>> window_of(
    const std::optional<std::vector<std::vector<std::uint64_t>>>& apparitions, const WorkingArrays& a, double arc,
    const IodConfig& config, double span) {
  // None as a result makes iod_on_subset work on all rows. Without apparitions the slow rows of
  // the whole set are chosen; with them, the slow rows of the window or of the best apparition,
  // each falling back to its unfiltered rows when fewer than three are slow. A best apparition of
  // under three rows sends the choice back to the whole set.
  const std::size_t n = a.t.size();
  std::vector<std::uint64_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  if (!apparitions) return select_slow_observations(all, a.t, a.ra, a.dec);
  const std::vector<std::uint64_t>& best = apparitions->front();
  const bool proper_part = best.size() >= 3 && best.size() < n;
  if (uses_window(apparitions, n, arc, config)) {
    std::vector<std::uint64_t> window = longest_arc_window(best, span, a.t);
    auto slow = select_slow_observations(window, a.t, a.ra, a.dec);
    std::vector<std::uint64_t> s = slow ? std::move(*slow) : std::move(window);
    // A short window over a sparse apparition can hold one or two rows, too few for an orbit; the
    // whole set is then used.
    if (s.size() < 3) return std::nullopt;
    return s;
  }
  if (proper_part) {
    auto slow = select_slow_observations(best, a.t, a.ra, a.dec);
    return slow ? std::move(*slow) : best;
  }
  return select_slow_observations(all, a.t, a.ra, a.dec);
}

}  // namespace

// The score is count times time span over (median sky rate + 1), with the rate in degrees per day:
// 10 observations over 20 days score 160 at 0.25 deg/day but 20 at 9 deg/day. Long, well-filled,
// slow-moving apparitions win, and a single observation scores 0 because its span is 0. The
// indices must be in time order.
double apparition_score(std::span<const std::uint64_t> indices, std::span<const double> t,
                        std::span<const double> ra, std::span<const double> dec) {
  std::vector<double> rates;
  for (std::size_t k = 1; k < indices.size(); ++k) {
    const std::uint64_t p = indices[k - 1], j = indices[k];
    const double dt = std::fabs(t[j] - t[p]);
    // Two observations at one epoch have no usable rate; dividing by such a dt would give a huge
    // value or NaN.
    if (dt < SAME_EPOCH) continue;
    const double d_dec = dec[j] - dec[p];
    const double d_ra = std::cos(dec[p]) * ra_gap(ra[j], ra[p]);
    const double rate = std::sqrt(d_dec * d_dec + d_ra * d_ra) / dt * DEGREES_PER_RADIAN;
    require_comparable(rate, "sky rate");
    rates.push_back(rate);
  }
  std::sort(rates.begin(), rates.end());
  // An even count takes the upper of the two middle rates. Adding 1 keeps the divisor at 1 or
  // more, and having no rates counts as no motion.
  const double e = rates.empty() ? 1.0 : rates[rates.size() / 2] + 1.0;
  if (indices.empty()) return 0.0;
  return double(indices.size()) * (t[indices.back()] - t[indices.front()]) / e;
}

// The choice is by count: the window holding the most observations wins, not the one lasting
// longest, and the earliest among equals. Both ends only move forward, so one linear pass is
// enough, provided the epochs ascend. Times 0, 1, 2, 10, 11 with a span of 2 give the first three.
std::vector<std::uint64_t> longest_arc_window(std::span<const std::uint64_t> indices, double span_days,
                                              std::span<const double> t) {
  if (indices.empty()) return {};
  if (t[indices.back()] - t[indices.front()] <= span_days) return {indices.begin(), indices.end()};
  std::size_t best_start = 0, best_length = 0, end = 0;
  for (std::size_t s = 0; s < indices.size(); ++s) {
    // Holds end at or beyond s, since end - s is unsigned and would wrap if the end fell behind
    // the start.
    end = std::max(end, s);
    while (end < indices.size() && t[indices[end]] - t[indices[s]] <= span_days) ++end;
    if (end - s > best_length) {
      best_length = end - s;
      best_start = s;
    }
  }
  return {indices.begin() + std::ptrdiff_t(best_start), indices.begin() + std::ptrdiff_t(best_start + best_length)};
}

// Each observation is judged by its motion to the next one, the last by its motion from the one
// before. Moving 0.02 rad in 0.1 day is 0.2 rad/day, above SLOW_RATE, and drops it. None means
// that fewer than three are slow, which the caller resolves with a fallback; it is not an error.
std::optional<std::vector<std::uint64_t>> select_slow_observations(std::span<const std::uint64_t> indices,
                                                                   std::span<const double> t,
                                                                   std::span<const double> ra,
                                                                   std::span<const double> dec) {
  const std::size_t m = indices.size();
  if (m < 3) return std::nullopt;
  std::vector<std::uint64_t> kept;
  for (std::size_t k = 0; k < m; ++k) {
    const std::uint64_t i = indices[k];
    const std::uint64_t partner = k + 1 < m ? indices[k + 1] : indices[k - 1];
    double rate = 0.0;
    const double dt = std::fabs(t[i] - t[partner]);
    // Partners at one epoch give no rate, so it stays 0 and the observation is kept.
    if (i != partner && !(dt < SAME_EPOCH)) {
      const double d_dec = dec[i] - dec[partner];
      const double d_ra = std::cos(dec[i]) * ra_gap(ra[i], ra[partner]);
      rate = std::sqrt(d_dec * d_dec + d_ra * d_ra) / dt;
    }
    if (rate <= SLOW_RATE) kept.push_back(i);
  }
  if (kept.size() < 3) return std::nullopt;
  return kept;
}

// A single apparition also gives none, so a filled result has at least two groups, the best one in
// front.
std::optional<std::vector<std::vector<std::uint64_t>>> iod_apparitions(std::span<const double> t,
                                                                      std::span<const double> ra,
                                                                      std::span<const double> dec, double gap_days) {
  auto groups = split_apparitions(t, gap_days);
  if (groups.size() < 2) return std::nullopt;
  return order_apparitions(std::move(groups), t, ra, dec);
}

// Takes the semi-major axis from the orbital energy and the eccentricity from its vector, then
// refuses e above 100 or an axis beyond 1000 AU. For r = 1 AU and v^2 = mu the energy is -mu/2, so
// a = 1 and e = 0. Hyperbolas have a negative axis, hence the absolute value in the test.
std::optional<OdError> pathological_iod(const CartesianState<double>& state, const EphemerisData& ephemeris) {
  using iod_detail::dot;
  double mu = GM_SUN_GAUSSIAN;
  if (state.origin == Origin::Earth) mu = ephemeris.gm(Origin::Earth).value_or(GM_SUN_GAUSSIAN);
  const double r = std::sqrt(dot(state.position, state.position));
  const double v2 = dot(state.velocity, state.velocity);
  // An energy of practically zero is a parabola; its axis becomes infinity instead of a division
  // by 0, and the axis test then refuses it.
  const double energy = v2 / 2.0 - mu / r;
  // A NaN energy gives a NaN axis, which the tests below let pass.
  const double a = std::fabs(energy) <= 1e-30 ? std::numeric_limits<double>::infinity() : -mu / (2.0 * energy);
  const double radial = v2 / mu - 1.0 / r;
  const double rv = dot(state.position, state.velocity) / mu;
  std::array<double, 3> ecc{};
  for (std::size_t k = 0; k < 3; ++k) ecc[k] = radial * state.position[k] - rv * state.velocity[k];
  const double e = std::sqrt(dot(ecc, ecc));
  // Eccentricity is tested first, so an orbit beyond both limits is reported for its eccentricity.
  if (e > 100.0) return OdError{OdError::PathologicalIOD{a, e, OdError::kEccentricityAbove100}};
  if (std::fabs(a) > 1000.0) return OdError{OdError::PathologicalIOD{a, e, OdError::kSemiMajorAxisAbove1000AU}};
  return std::nullopt;
}

std::expected<IodSolution, IodError> initial_orbit_determination(std::span<const Observation> observations,
                                                                 std::span<const Observer> observers,
                                                                 const EphemerisData& ephemeris,
                                                                 const OdConfig& config) {
  return iod_detail::initial_orbit_determination(
      observations, observers, ephemeris, config,
      [](const IodObservations& o, const OdConfig& c, const EphemerisData& e) {
        return iod_detail::generate_iod_candidate_and_rival(o, c, e, iod_detail::real_iod_methods());
      });
}

namespace iod_detail {

namespace {

// Candidate generation, refinement and the semi-major-axis test on the
// observations `out.subset` (all when absent).
std::expected<IodSolution, IodError> iod_on_subset(IodSolution out, const WorkingArrays& a,
                                                   const EphemerisData& ephemeris, const OdConfig& config,
                                                   const CandidateGenerator& generate) {
  // The order of steps matters: the candidate state is stored before the refinement so that a
  // failed one can still return it, and the axis test comes last because it needs the refined
  // covariance. An error concerns this subset only; the caller may go on to a wider one.
  const IodConfig& iod = config.iod;
  // The arrays the candidate comes from and is refined against.
  const WorkingArrays chosen = out.subset ? WorkingArrays{pick(a.ra, *out.subset), pick(a.dec, *out.subset),
                                                          pick(a.t, *out.subset), pick(a.cov, *out.subset),
                                                          pick(a.pos, *out.subset), pick(a.vel, *out.subset),
                                                          pick(a.w, *out.subset)}
                                          : a;
  const IodObservations inputs{chosen.ra, chosen.dec, chosen.t, chosen.pos, chosen.vel, chosen.cov};
  auto generated = generate(inputs, config, ephemeris);
  if (!generated) return std::unexpected(std::move(generated.error()));
  const IodCandidate* candidate = &generated->best;
  if (candidate->triplet) {
    out.triplet = *candidate->triplet;
    // The generator numbers its triplet within the chosen rows, so the indices are mapped back to
    // the full set: subset {4, 7, 9, 12} turns triplet (0, 2, 3) into (4, 9, 12).
    if (out.subset)
      for (auto& index : *out.triplet) index = (*out.subset)[index];
  }
  out.method = candidate->method;
  out.initial_state = candidate->state;
  out.state = candidate->state;

  // The two-body refinement about the candidate's centre.
  const auto refine = [&](const CartesianState<double>& state) -> std::expected<IodRefinement, IodError> {
    // About the Sun the observer positions fit as they are. About another body its GM must be
    // known and the observers are recentred on it; failure of either is a TwoBodyRefinementFailed,
    // the kind of error that ends the attempt below, while others keep the unrefined candidate.
    const Origin origin = state.origin;
    if (origin == Origin::Sun)
      return refine_iod_candidate(state, GM_SUN_GAUSSIAN, chosen.pos, chosen.t, chosen.ra, chosen.dec, chosen.w,
                                  iod.iod_refine_max_iterations, iod.iod_refine_tolerance);
    const auto body_gm = ephemeris.gm(origin);
    if (!body_gm)
      return std::unexpected(
          IodError{IodError::TwoBodyRefinementFailed{"GM for origin " + origin.debug_text() + " not available"}});
    auto centred = recentre_observer_positions(origin, chosen.t, chosen.pos, ephemeris);
    if (!centred)
      return std::unexpected(IodError{IodError::TwoBodyRefinementFailed{
          "origin " + origin.debug_text() + " state lookup failed during observer rebuild: " + centred.error()}});
    return refine_iod_candidate(state, *body_gm, *centred, chosen.t, chosen.ra, chosen.dec, chosen.w,
                                iod.iod_refine_max_iterations, iod.iod_refine_tolerance);
  };
  const Origin origin = candidate->state.origin;
  const auto refined = refine(candidate->state);
  if (!refined && std::holds_alternative<IodError::TwoBodyRefinementFailed>(refined.error().value))
    return std::unexpected(refined.error());
  // The rival goes through the same refinement, but its failure is not an error: its unrefined
  // state is kept.
  if (generated->rival) {
    const auto rival = refine(generated->rival->state);
    out.rival = rival ? rival->state : generated->rival->state;
  }
  // A failed refinement keeps the candidate unrefined, without covariance.
  if (!refined) return out;
  out.state = refined->state;
  out.covariance = refined->covariance;
  out.iterations = refined->iterations;
  out.converged = refined->converged;

  // The fractional uncertainty of the axis decides: sigma_a = 0.5 AU on a = 2.5 AU is 0.2, refused
  // where the limit is lower. Element 0 is the semi-major axis and covariance entry 0 its
  // variance. Without a covariance, or when the conversion fails, the test is skipped and the
  // orbit stands.
  if (out.covariance) {
    OrbitState cartesian;
    cartesian.representation = Representation::Cartesian;
    cartesian.epoch = out.state.epoch;
    cartesian.origin = origin;
    cartesian.elements = {out.state.position[0], out.state.position[1], out.state.position[2],
                          out.state.velocity[0], out.state.velocity[1], out.state.velocity[2]};
    cartesian.frame = Frame::ICRF;
    cartesian.covariance = out.covariance;
    const auto keplerian = transform_state_without_spk(cartesian, Representation::Keplerian, Frame::ICRF, origin,
                                                       ephemeris.gm_table());
    if (keplerian && keplerian->state.covariance) {
      const double sigma_a = std::sqrt((*keplerian->state.covariance)[0]);
      const double abs_a = std::fabs(keplerian->state.elements[0]);
      const double ratio = sigma_a / abs_a;
      if (ratio > iod.max_iod_fractional_sigma_a)
        return std::unexpected(
            IodError{IodError::PoorlyConstrained{ratio, sigma_a, abs_a, iod.max_iod_fractional_sigma_a}});
    }
  }
  return out;
}

}  // namespace

std::expected<IodSolution, IodError> initial_orbit_determination(std::span<const Observation> observations,
                                                                 std::span<const Observer> observers,
                                                                 const EphemerisData& ephemeris,
                                                                 const OdConfig& config,
                                                                 const CandidateGenerator& generate) {
  const std::size_t n = observations.size();
  if (n < 3) return std::unexpected(IodError{IodError::TooFewObservations{n}});
  // Too few observations are an ordinary result, but arrays of different length are a caller's
  // mistake: working_arrays reads observers[i] for every observation.
  if (observers.size() != n) internal_stop("initial_orbit_determination: observations and observers differ in length");
  const IodConfig& iod = config.iod;
  const WorkingArrays a = working_arrays(observations, observers, ephemeris, config);

  double t_min = std::numeric_limits<double>::infinity(), t_max = -t_min;
  for (double t : a.t) {
    t_min = std::fmin(t_min, t);
    t_max = std::fmax(t_max, t);
  }
  const double arc = t_max - t_min;
  // Rows that all share one instant show no motion: every method would fail
  // on them with a symptom of its own (a range behind the observer), so the
  // refusal names the instant instead.
  if (arc == 0.0)
    return std::unexpected(IodError{IodError::AllMethodsFailed{fmt::format(
        "the {} observations share one instant, MJD TDB {}: an orbit needs observations at two times at least", n,
        format_plain(t_min))}});

  IodSolution out;
  if (iod.opposition_gap_days) out.apparitions = iod_apparitions(a.t, a.ra, a.dec, *iod.opposition_gap_days);
  // The first attempt uses the configured window. out then serves as the template copied for each
  // further attempt, so the apparitions are found once.
  out.subset = window_of(out.apparitions, a, arc, iod, iod.max_iod_arc_days);
  // An orbit the determination refuses as unphysical is no first orbit either.
  const auto sound = [&](const std::expected<IodSolution, IodError>& r) {
    return r && !pathological_iod(r->state, ephemeris);
  };
  auto first = iod_on_subset(out, a, ephemeris, config, generate);
  // Three cases end here: a sound orbit, a choice that had no window to widen, and an origin
  // mismatch in the configuration, which more days cannot change. Without a window, a result that
  // is not sound goes back as it is, be it an error or an orbit.
  if (sound(first) || !uses_window(out.apparitions, n, arc, iod) ||
      (!first && std::holds_alternative<IodError::OriginConfigMismatch>(first.error().value)))
    return first;

  // NOTE: a window too short for a first orbit (two tracklets of a sparse arc:
  // an axis it cannot bound, an unphysical orbit, too few or too straight) is
  // widened step by step, twice the span each time, up to the whole best
  // apparition; the triplets may then span the window. The first window's
  // outcome stands when none gives a sound orbit.
  const std::vector<std::uint64_t>& best = out.apparitions->front();
  const double best_span = a.t[best.back()] - a.t[best.front()];
  OdConfig wider = config;
  std::optional<std::vector<std::uint64_t>> tried = out.subset;
  // Runs until the previous span already covered the best apparition: with a limit of 30 days and
  // a best span of 100 the tries are 60 and 120. The limit has to be positive, since doubling 0
  // gets nowhere.
  for (double span = 2.0 * iod.max_iod_arc_days; !(span / 2.0 >= best_span); span *= 2.0) {
    IodSolution next = out;
    next.subset = window_of(out.apparitions, a, arc, iod, span);
    // A wider span that picks the same rows as the last try is not run again.
    if (next.subset == tried) continue;
    tried = next.subset;
    // The triplet limit grows with the window but does not fall below the configured one.
    wider.iod.max_triplet_span_days = std::fmax(iod.max_triplet_span_days, span);
    auto widened = iod_on_subset(std::move(next), a, ephemeris, wider, generate);
    if (sound(widened)) return widened;
  }
  return first;
}

}  // namespace iod_detail

}  // namespace vornalis
