// Candidate generation: which first-orbit method runs, about which body, in
// which order, and how their results are judged.
#include "vornalis/iod/iod_candidates.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstddef>
#include <limits>

#include "tavik/jets.hpp"
#include "tavik/linalg/generic.hpp"
#include "vornalis/body_states/body_states.hpp"
#include "vornalis/core/format.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/iod/refinement.hpp"
#include "vornalis/iod/two_body_jet.hpp"
#include "vornalis/time/epoch.hpp"
#include "iod/iod_methods.hpp"
#include "common/angle_wrap.hpp"
#include "common/vector3.hpp"

namespace vornalis {

using iod_detail::cross;
using iod_detail::dot;
using iod_detail::IodMethods;
using iod_detail::line_of_sight;
using iod_detail::norm;
using iod_detail::sub;

namespace {

using J9 = tavik::Jet1<9>;
using J2 = tavik::Jet1<2>;

// Dividing a range in AU by this gives its light time in days: 1 AU takes about 0.005776 day, some
// 499 s.
constexpr double SPEED_OF_LIGHT = 173.1446326742403;  // AU/day
constexpr double ARCSEC = 4.84813681109536e-6;        // rad
// Compared with the length of the cross product of the first and last unit lines of sight, which
// is the sine of the angle between them.
constexpr double DEGENERATE_NORMAL = 1e-15;
// Bound on the triple product of three unit lines of sight, a pure number that goes to zero as the
// three directions fall into one plane.
constexpr double COPLANAR_TRIPLE = 1e-12;
// About 15,000 km. Earth-centred states in the heliocentric chain have to lie farther than this
// from the centre of the Earth to be accepted.
constexpr double MIN_POSITION = 1e-4;  // AU
constexpr double RANGE_FLOOR = 1e-6;     // AU, floor of the light-time ranges
constexpr double NEAR_EARTH_DISTANCE = 1.1;  // AU from the Sun
// Above this chi-square per degree of freedom, a Herget solution close to the Earth's distance
// from the Sun is challenged by an Earth-centred one.
constexpr double NEAR_EARTH_CHI2_PER_DOF = 10.0;
// Two candidates whose refined sums of squares agree to this, relative, are
// one minimum reached from two starts, and the first of them stays. Not a
// statistic: it only keeps rounding from choosing between two refinements of
// one minimum; two distinct minima that fit equally well are not told apart
// by any noise level.
constexpr double SAME_SCORE = 1e-6;
// The chi-square of six degrees of freedom that noise exceeds with
// probability 1e-3: exp(-x / 2) (1 + x / 2 + x^2 / 8) = 1e-3.
constexpr double CHI2_6_PROBABILITY_1E3 = 22.457744484825323;

// rho_max_au of ranging about a body: about the radius of its sphere of
// influence.
double body_radius(const Origin& origin) {
  switch (origin.kind()) {
    case Origin::Kind::Mercury: return 0.002;
    case Origin::Kind::Venus: return 0.0134;
    case Origin::Kind::Earth: return 0.02;
    case Origin::Kind::Moon: return 0.000778;
    case Origin::Kind::MarsBarycenter: return 0.0088;
    case Origin::Kind::JupiterBarycenter: return 0.69;
    case Origin::Kind::SaturnBarycenter: return 0.868;
    case Origin::Kind::UranusBarycenter: return 0.934;
    case Origin::Kind::NeptuneBarycenter: return 1.556;
    case Origin::Kind::PlutoBarycenter: return 0.06;
    // Every origin not listed above ranges out to 0.1 AU, so a new body kind compiles without an
    // entry here but gets this generic limit.
    default: return 0.1;
  }
}

SystematicRangingConfig origin_centric_ranging(const SystematicRangingConfig& configured, const Origin& origin) {
  SystematicRangingConfig c = configured;
  // The arc limit is raised to at least 120 days but not lowered: a configured 30 becomes 120,
  // while 200 stays 200.
  c.max_arc_days = std::fmax(configured.max_arc_days, 120.0);
  c.origin = origin;
  // An infinite limit switches off the cut on semi-major axis, so the configured value has no
  // effect about another body.
  c.max_semi_major_axis_au = std::numeric_limits<double>::infinity();
  c.rho_min_au = std::fmax(configured.rho_min_au, 1e-5);
  // The configured upper range is replaced outright, since it is the body and not the
  // configuration that sets the search volume here.
  c.rho_max_au = body_radius(origin);
  return c;
}

// Builds on a default-constructed configuration, not on the caller's, so the user's ranging
// settings do not reach the Earth fallback.
SystematicRangingConfig earth_fallback_ranging() {
  SystematicRangingConfig c;
  c.rho_samples = 50;
  c.rho_dot_samples = 50;
  c.max_reduced_chi2 = 25.0;
  c.max_arc_days = 30.0;
  c.origin = Origin::Earth;
  c.max_semi_major_axis_au = std::numeric_limits<double>::infinity();
  // The ranges run from 1e-6 to 0.01 AU, about 150 km to 1.5 million km. That is four decades,
  // which is why the samples and the boundary grid are spaced logarithmically.
  c.rho_min_au = 1e-6;
  c.rho_max_au = 0.01;
  c.boundary_grid_points = 200;
  c.log_boundary_grid = true;
  c.log_rho_samples = true;
  return c;
}

// The largest epoch minus the smallest, NaN epochs ignored; 0 below two.
double arc_length(std::span<const double> epochs) {
  if (epochs.size() < 2) return 0.0;
  // Starting from the opposite infinities lets the first number replace both ends; fmin and fmax
  // return the other operand when one is NaN.
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (double t : epochs) {
    lo = std::fmin(lo, t);
    hi = std::fmax(hi, t);
  }
  return hi - lo;
}

void check_lengths(const IodObservations& o) {
  // The size of the RA list is the reference length. The chains index the other lists by it
  // without checking bounds, so this has to run before any of them. A mismatch is a programming
  // error and is not reported as an IodError.
  const std::size_t n = o.ra.size();
  if (o.dec.size() != n || o.epochs.size() != n || o.observer_positions.size() != n ||
      o.observer_velocities.size() != n || o.covariances.size() != n)
    internal_stop("generate_iod_candidates: observation lists of different lengths");
}

// The positions and velocities re-centred on `origin`, or the lookup's message.
struct Recentred {
  std::vector<Vec3<double>> positions;
  std::vector<Vec3<double>> velocities;
};

std::expected<Recentred, std::string> recentre(const Origin& origin, const IodObservations& o,
                                               const EphemerisData& ephemeris, bool with_velocities) {
  Recentred out;
  const std::size_t n = o.epochs.size();
  out.positions.resize(n);
  if (with_velocities) out.velocities.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The body is looked up relative to the Sun because the observer positions are heliocentric
    // too; the difference is then the observer as seen from the body.
    const auto body =
        body_state(ephemeris.spk(), origin, Origin::Sun, Epoch{o.epochs[i], TimeScale::TDB}, Frame::ICRF);
    // One failed lookup abandons the whole list, so a caller does not get a partly re-centred one.
    if (!body) return std::unexpected(body.error().message());
    out.positions[i] = sub(o.observer_positions[i], body->position);
    if (with_velocities) out.velocities[i] = sub(o.observer_velocities[i], body->velocity);
  }
  return out;
}

// Seed ranges of a Herget solve about a body from a Gauss state G: at G's own
// epoch from the observer of its first triplet index, and at the last epoch.
std::pair<double, double> seed_ranges(const CartesianState<double>& g, std::uint64_t first, double gm,
                                      std::span<const double> epochs, std::span<const Vec3<double>> positions) {
  const std::size_t n = epochs.size();
  const double rho_a = norm(sub(g.position, positions[first]));
  // Epochs are MJD in TDB, so the difference is a propagation time in days: a state at 60010 with
  // a last epoch of 60030 is moved by 20 days.
  const auto moved = propagate_two_body(g, epochs[n - 1] - mjd_tdb(g.epoch), gm);
  // When the propagation fails the first range stands in for the last, so the caller still has a
  // usable pair of seeds.
  const double rho_b = moved ? norm(sub(moved->position, positions[n - 1])) : rho_a;
  return {rho_a, rho_b};
}

// Takes the configuration by value, so the caller's copy keeps its own origin.
HergetConfig with_origin(HergetConfig c, const Origin& origin) {
  c.origin = origin;
  return c;
}

// The chain for orbits about the Sun. first_choice picks a candidate and collects the alternative
// Gauss roots, herget_step turns each root into a candidate, and refined_score puts them on one
// scale for run to compare. The object keeps references to its arguments and has to be dropped
// before them; it is meant for a single call of run.
class Heliocentric {
 public:
  Heliocentric(const IodObservations& o, const OdConfig& config, const EphemerisData& ephemeris,
               const IodMethods& methods)
      : o_(o), config_(config), ephemeris_(ephemeris), m_(methods), n_(o.ra.size()) {}

  // The candidate of the first converged root that the first estimates give,
  // and every other root's candidate: the one that fits the observations
  // best after the refinement of the entry. The first stays unless another
  // fits better by more than rounding (two candidates of one basin refine to
  // one minimum), and when it is the only one.
  //
  // The runner-up of another minimum becomes the rival when the observations
  // cannot refuse it: if its basin held the true orbit, its sum of squares
  // would exceed the best one's by at most what the truth's exceeds the
  // best fit's, chi-square with six degrees of freedom in units of the noise
  // variance; the noise variance is the best fit's sum over its 2n - 6
  // degrees of freedom (the score weighs every angle at 1"). A rival is kept
  // below the 0.999 point of that chi-square. With no degree of freedom
  // left, every other minimum fits as exactly and is a rival.
  std::expected<iod_detail::GeneratedCandidate, IodError> run() {
    auto [first, other_roots] = first_choice();
    // With nothing to compare, the first answer is returned unscored, whether it is a candidate or
    // an error.
    if (other_roots.empty()) return std::move(first);
    std::vector<std::pair<IodCandidate, double>> scored;
    // A successful first choice takes index 0, which is what lets it win ties below. If it failed,
    // its error is dropped here, because the other roots still supply at least one candidate.
    if (first) scored.emplace_back(std::move(*first), 0.0);
    // Only converged roots get the light-time refinement; the others go to the Herget step as they
    // are.
    for (const auto& [root, triplet] : other_roots)
      scored.emplace_back(herget_step(root.converged ? iod_detail::light_time_refinement(root.state, triplet, o_,
                                                                                          config_.iod.gauss)
                                                     : root.state,
                                      triplet),
                          0.0);
    for (auto& [candidate, score] : scored) score = refined_score(candidate);
    std::size_t best = 0;
    // A challenger has to be lower by more than one part in a million: against a score of 100 it
    // needs less than 99.9999. An infinite score loses to any finite one.
    for (std::size_t k = 1; k < scored.size(); ++k)
      if (scored[k].second < (1.0 - SAME_SCORE) * scored[best].second) best = k;
    const double best_score = scored[best].second;
    // Two angles per observation less six orbit parameters. With 5 observations there are 4
    // degrees of freedom, and a best score of 8 gives a rival bound of 8 + 22.4577 * 8 / 4, about
    // 52.9. With 3 observations there are none and the bound is infinite.
    const double dof = 2.0 * double(n_) - 6.0;
    const double rival_bound = dof > 0.0 ? best_score + CHI2_6_PROBABILITY_1E3 * best_score / dof
                                         : std::numeric_limits<double>::infinity();
    std::optional<std::size_t> rival;
    for (std::size_t k = 0; k < scored.size(); ++k) {
      const double score = scored[k].second;
      // Skips the winner itself, whatever lies above the bound, and candidates with practically
      // the winner's score, which count as the same minimum and not as a rival.
      if (k == best || !(score <= rival_bound) ||
          std::fabs(score - best_score) <= SAME_SCORE * best_score)
        continue;
      if (!rival || score < scored[*rival].second) rival = k;
    }
    // The two moves take from different entries, since the loop above excludes the index of the
    // best one.
    iod_detail::GeneratedCandidate out(std::move(scored[best].first));
    if (rival) out.rival = std::move(scored[*rival].first);
    return out;
  }

 private:
  // The candidate of the first estimates, and the solutions of the other
  // roots of the triplets tried on the way (refined and as first estimated)
  // with their triplets.
  struct FirstChoice {
    std::expected<IodCandidate, IodError> candidate;
    std::vector<std::pair<GaussSolution, IodTriplet>> other_roots;
  };

  // Tries the methods in order: ranging if the arc is too straight, then Gauss over the triplets,
  // then the chain without Gauss. The first that answers ends the search, and errors are returned
  // only when all have failed.
  FirstChoice first_choice() {
    const IodConfig& iod = config_.iod;
    std::vector<std::pair<GaussSolution, IodTriplet>> other_roots;
    // Moves the collected roots out together with the candidate, so it may run once per call;
    // every use below is directly in a return statement.
    const auto chosen = [&other_roots](std::expected<IodCandidate, IodError> candidate) {
      return FirstChoice{std::move(candidate), std::move(other_roots)};
    };
    // The default astrometric sigma in radians, 1 arcsecond when no weighting is configured. It
    // applies to observations that carry no covariance.
    const double sigma = ARCSEC * (config_.weighting ? config_.weighting->default_sigma_arcsec : 1.0);
    const double snr = n_ >= 3 ? curvature_snr(o_.ra, o_.dec, o_.covariances, sigma) : 0.0;
    const double arc = arc_length(o_.epochs);
    // With fewer than three observations the ratio is 0, so a positive threshold classes them as
    // straight.
    const bool straight = iod.curvature_snr_threshold > snr;
    // This flag does not steer the methods, as Gauss is tried on a straight arc too when ranging
    // gives nothing. It selects which error is reported at the end.
    bool curvature_sufficient = !straight;

    if (straight && n_ >= 3) {
      // No triplet has been tried yet, so no other roots exist and run returns this candidate
      // without scoring it.
      if (const auto& r = ranging()) return chosen(IodCandidate{std::nullopt, IodMethod::SystematicRanging, r->state});
      curvature_sufficient = false;
    }

    std::optional<IodError> last_gauss_error;
    // Holds the first converged solution and the first unconverged one; the latter is used only if
    // no triplet converges.
    std::optional<std::pair<GaussSolution, IodTriplet>> converged, fallback;
    for (const IodTriplet& t : select_iod_triplets(o_.ra, o_.dec, o_.epochs, iod.max_triplet_span_days,
                                                   iod.max_triplet_attempts)) {
      const auto u = [&](std::uint64_t i) { return line_of_sight(o_.ra[i], o_.dec[i]); };
      // The Gauss method divides by this triple product, so a triplet whose lines of sight are
      // nearly in one plane would amplify noise without limit. Such a triplet contributes no other
      // roots either.
      if (std::fabs(dot(u(t[0]), cross(u(t[1]), u(t[2])))) < COPLANAR_TRIPLE) continue;
      const std::array<double, 3> ra{o_.ra[t[0]], o_.ra[t[1]], o_.ra[t[2]]};
      const std::array<double, 3> dec{o_.dec[t[0]], o_.dec[t[1]], o_.dec[t[2]]};
      const std::array<double, 3> epochs{o_.epochs[t[0]], o_.epochs[t[1]], o_.epochs[t[2]]};
      const std::array<Vec3<double>, 3> positions{o_.observer_positions[t[0]], o_.observer_positions[t[1]],
                                                  o_.observer_positions[t[2]]};
      // The function may be unset in a set of methods, in which case the chain works with the
      // first root alone.
      if (m_.gauss_other_roots) {
        // NOTE: near the Sun the f-and-g refinement of a root may leave its
        // basin (at 32 degrees of elongation it carried a root 0.006 AU from
        // the truth to a solution 0.23 AU away) or fail to settle in 500
        // iterations; the root's first estimate goes to the Herget step too.
        GaussConfig first_estimate = iod.gauss;
        first_estimate.max_iterations = 0;
        // The same root can enter the list twice, once iterated and once as first estimated. If
        // both refine to one minimum, run sees equal scores and does not count them as rivals.
        for (const GaussConfig* c : std::array<const GaussConfig*, 2>{&iod.gauss, &first_estimate})
          for (GaussSolution& other : m_.gauss_other_roots(ra, dec, epochs, positions, *c, GM_SUN_GAUSSIAN))
            other_roots.emplace_back(std::move(other), t);
      }
      auto solution = m_.gauss(ra, dec, epochs, positions, iod.gauss, GM_SUN_GAUSSIAN);
      if (!solution) {
        // Only the error of the latest failing triplet survives, and it is the one quoted in the
        // final message.
        last_gauss_error = std::move(solution.error());
        continue;
      }
      if (solution->converged) {
        converged.emplace(std::move(*solution), t);
        // Later triplets are not examined, so the other roots come from this triplet and those
        // tried before it.
        break;
      }
      if (!fallback) fallback.emplace(std::move(*solution), t);
    }
    if (converged) {
      const CartesianState<double> refined =
          iod_detail::light_time_refinement(converged->first.state, converged->second, o_, iod.gauss);
      return chosen(herget_step(refined, converged->second));
    }
    // An unconverged solution goes to the Herget step without light-time refinement, in the same
    // way as the unconverged roots in run.
    if (fallback) return chosen(herget_step(fallback->first.state, fallback->second));
    if (auto c = no_gauss_chain()) return chosen(std::move(*c));
    if (curvature_sufficient) {
      // If no triplet reached the Gauss solver, for instance because all were skipped as coplanar,
      // there is no recorded error and the lack of a positive root is reported.
      const IodError last = last_gauss_error ? *last_gauss_error : IodError{IodError::NoPositiveRoot{}};
      return chosen(std::unexpected(IodError{IodError::AllMethodsFailed{last.message()}}));
    }
    return chosen(
        std::unexpected(IodError{IodError::InsufficientCurvature{snr, iod.curvature_snr_threshold, arc, n_}}));
  }

  // NOTE: both ranging calls of the chain see the same inputs; the answer of
  // the first is kept for the second.
  const std::optional<RangingCandidate>& ranging() {
    if (!ranging_done_) {
      // Set before the call so that a failure is remembered as well: the second request then
      // returns the empty result at once instead of ranging again.
      ranging_done_ = true;
      auto r = m_.iod_ranging(o_.ra, o_.dec, o_.epochs, o_.observer_positions, o_.observer_velocities,
                              config_.iod.systematic_ranging);
      if (r) ranging_.emplace(std::move(*r));
    }
    return ranging_;
  }

  // The weighted sum of squared residuals (1" on each angle) over all
  // observations, after the candidate's two-body refinement about its origin
  // without light time, as the entry refines it; of the candidate itself when
  // that refinement fails, +infinity when neither can be evaluated.
  double refined_score(const IodCandidate& c) {
    constexpr double unusable = std::numeric_limits<double>::infinity();
    double gm = GM_SUN_GAUSSIAN;
    std::vector<Vec3<double>> centred;
    std::span<const Vec3<double>> positions = o_.observer_positions;
    // The Earth-centred retry can yield a state about another body. Propagation then needs that
    // body's GM and observers measured from it, or the residuals would mix two centres.
    if (c.state.origin != Origin::Sun) {
      const auto body_gm = ephemeris_.gm(c.state.origin);
      auto moved = recentre_observer_positions(c.state.origin, o_.epochs, o_.observer_positions, ephemeris_);
      if (!body_gm || !moved) return unusable;
      gm = *body_gm;
      // The span below points into this vector, which is why it is declared outside the block and
      // lives to the end of the function.
      centred = std::move(*moved);
      positions = centred;
    }
    // With this weight a residual of 1" on either angle adds exactly 1 to the sum.
    const double w = 1.0 / (ARCSEC * ARCSEC);
    const std::vector<WeightMatrix> weights(n_, WeightMatrix{w, 0.0, 0.0, w});
    const auto refined = refine_iod_candidate(c.state, gm, positions, o_.epochs, o_.ra, o_.dec, weights,
                                              config_.iod.iod_refine_max_iterations, config_.iod.iod_refine_tolerance);
    const CartesianState<double>& state = refined ? refined->state : c.state;
    const double t0 = mjd_tdb(state.epoch);
    double sum = 0.0;
    for (std::size_t i = 0; i < n_; ++i) {
      const auto at = propagate_two_body(state, o_.epochs[i] - t0, gm);
      if (!at) return unusable;
      const Vec3<double> d = sub(at->position, positions[i]);
      // atan2 gives angles from -180 to 180 degrees while a catalogue RA may run to 360: 350
      // observed against -10 computed differs by 360 and has to wrap to 0. The cosine turns the RA
      // difference into an arc on the sky.
      const double d_ra = iod_detail::wrap(o_.ra[i] - std::atan2(d[1], d[0])) * std::cos(o_.dec[i]);
      const double d_dec = o_.dec[i] - std::atan2(d[2], std::hypot(d[0], d[1]));
      sum += w * (d_ra * d_ra + d_dec * d_dec);
    }
    // NaN would make every comparison in run false and could leave a meaningless candidate in
    // first place; infinity ranks it last.
    return std::isnan(sum) ? unusable : sum;
  }

  IodCandidate herget_step(const CartesianState<double>& s, const IodTriplet& triplet) {
    // The state is taken at its own epoch here, not moved to the first observation. The value only
    // seeds the Herget iteration.
    const double rho_first = norm(sub(s.position, o_.observer_positions[0]));
    const auto moved = propagate_two_body(s, o_.epochs[n_ - 1] - mjd_tdb(s.epoch), GM_SUN_GAUSSIAN);
    const double rho_last = moved ? norm(sub(moved->position, o_.observer_positions[n_ - 1])) : rho_first;
    const auto h = m_.herget(o_.ra, o_.dec, o_.epochs, GM_SUN_GAUSSIAN, o_.observer_positions, config_.iod.herget,
                             std::pair{rho_first, rho_last});
    IodCandidate out{triplet, IodMethod::Gauss, s};
    // Stays infinite when Herget gives no converged solution. The Gauss state is then returned,
    // and the finiteness test below keeps it from triggering the Earth retry.
    double chi2 = std::numeric_limits<double>::infinity();
    if (h && !h->empty() && h->front().converged) {
      out.state = h->front().state;
      out.method = IodMethod::Herget;
      chi2 = h->front().chi2;
    }
    if (norm(out.state.position) < NEAR_EARTH_DISTANCE) {
      // With 5 observations the divisor is 6, so a chi-square of 90 gives 15 per degree of freedom
      // and triggers the retry, while 54 gives 9 and does not. Fewer than three observations use
      // 2.
      const double dof = n_ >= 3 ? double(2 * n_ - 4) : 2.0;
      const double q = chi2 / dof;
      if (q > NEAR_EARTH_CHI2_PER_DOF && std::isfinite(q)) {
        if (auto retry = earth_retry(chi2)) return std::move(*retry);
      }
    }
    return out;
  }

  // Repeats Gauss and Herget about the Earth and gives a candidate only if the new solution
  // converged and has a lower chi-square than the heliocentric one. An empty result tells
  // herget_step to keep what it has.
  std::optional<IodCandidate> earth_retry(double heliocentric_chi2) {
    const auto g = iod_detail::try_origin_gauss(Origin::Earth, o_, config_, ephemeris_, m_);
    if (!g) return std::nullopt;
    const auto seed = seed_ranges(g->state, g->triplet[0], g->gm, o_.epochs, g->observer_positions);
    const auto h = m_.herget(o_.ra, o_.dec, o_.epochs, g->gm, g->observer_positions,
                             with_origin(config_.iod.herget, Origin::Earth), seed);
    if (!h || h->empty()) return std::nullopt;
    const HergetSolution& s = h->front();
    if (s.converged && s.chi2 < heliocentric_chi2 && norm(s.state.position) > MIN_POSITION)
      return IodCandidate{g->triplet, IodMethod::OriginCentric, s.state};
    return std::nullopt;
  }

  // Used when no triplet gave a Gauss solution. The order is Herget about the Sun, the cached
  // ranging answer, ranging about the Earth, and last Gauss and Herget about the Earth.
  std::optional<IodCandidate> no_gauss_chain() {
    // Left empty when ranging has no answer or there are fewer than three observations; Herget
    // then runs without seed ranges.
    std::optional<std::pair<double, double>> seed;
    if (n_ >= 3) {
      if (const auto& r = ranging()) seed = std::pair{r->rho_first, r->rho_last};
    }
    const auto h =
        m_.herget(o_.ra, o_.dec, o_.epochs, GM_SUN_GAUSSIAN, o_.observer_positions, config_.iod.herget, seed);
    // The leading solution is taken without asking for convergence, unlike in herget_step, where a
    // Gauss state is at hand to fall back on.
    if (h && !h->empty()) return IodCandidate{std::nullopt, IodMethod::Herget, h->front().state};
    if (n_ >= 3) {
      if (const auto& r = ranging()) return IodCandidate{std::nullopt, IodMethod::SystematicRanging, r->state};
      if (auto c = earth_ranging()) return c;
    }
    const auto g = iod_detail::try_origin_gauss(Origin::Earth, o_, config_, ephemeris_, m_);
    if (!g) return std::nullopt;
    const auto ranges = seed_ranges(g->state, g->triplet[0], g->gm, o_.epochs, g->observer_positions);
    const auto eh = m_.herget(o_.ra, o_.dec, o_.epochs, g->gm, g->observer_positions,
                              with_origin(config_.iod.herget, Origin::Earth), ranges);
    if (eh && !eh->empty() && norm(eh->front().state.position) > MIN_POSITION)
      return IodCandidate{g->triplet, IodMethod::OriginCentric, eh->front().state};
    // If Herget about the Earth gives nothing acceptable, the bare Gauss state serves, under the
    // same minimum distance from the Earth's centre.
    if (norm(g->state.position) > MIN_POSITION) return IodCandidate{g->triplet, IodMethod::OriginCentric, g->state};
    return std::nullopt;
  }

  std::optional<IodCandidate> earth_ranging() {
    const auto gm = ephemeris_.gm(Origin::Earth);
    if (!gm) return std::nullopt;
    std::vector<Vec3<double>> positions(n_), velocities(n_);
    for (std::size_t i = 0; i < n_; ++i) {
      // 399 and 10 are the NAIF codes of the Earth and the Sun. The kernel state is converted to
      // AU before it is subtracted from the heliocentric observers.
      const auto earth = ephemeris_.spk().state(399, 10, o_.epochs[i]);
      if (!earth) return std::nullopt;
      const PositionVelocity<double> e = spk_state_to_au(*earth);
      positions[i] = sub(o_.observer_positions[i], e.position);
      velocities[i] = sub(o_.observer_velocities[i], e.velocity);
    }
    const auto r = m_.ranging(o_.ra, o_.dec, *gm, o_.epochs, positions, velocities, earth_fallback_ranging());
    // Only the leading sample is looked at; if it lies too close to the Earth's centre, the others
    // are not searched.
    if (r && !r->samples.empty() && norm(r->samples.front().state.position) > MIN_POSITION)
      return IodCandidate{std::nullopt, IodMethod::SystematicRanging, r->samples.front().state};
    return std::nullopt;
  }

  const IodObservations& o_;
  const OdConfig& config_;
  const EphemerisData& ephemeris_;
  const IodMethods& m_;
  const std::size_t n_;
  // Separate from the optional below, because an empty optional alone cannot tell "not run yet"
  // from "run and failed".
  bool ranging_done_ = false;
  std::optional<RangingCandidate> ranging_;
};

IodError all_failed(std::string text) { return IodError{IodError::AllMethodsFailed{std::move(text)}}; }

// Ranging comes first, and its leading sample is accepted directly. Otherwise Gauss about the body
// seeds a Herget solve, whose result has to converge and pass a chi-square gate. There is no
// fallback to an orbit about the Sun.
std::expected<IodCandidate, IodError> origin_centric(const Origin& origin, const IodObservations& o,
                                                     const OdConfig& config, const EphemerisData& ephemeris,
                                                     const IodMethods& m) {
  const std::string name = origin.debug_text();
  const auto gm = ephemeris.gm(origin);
  if (!gm) return std::unexpected(all_failed(name + " GM not available"));
  const auto centred = recentre(origin, o, ephemeris, true);
  if (!centred) return std::unexpected(all_failed(fmt::format("{} state lookup: {}", name, centred.error())));
  const IodConfig& iod = config.iod;
  // With two observations or fewer, ranging is skipped and the outcome rests on Gauss and Herget.
  if (o.ra.size() > 2) {
    const auto r = m.ranging(o.ra, o.dec, *gm, o.epochs, centred->positions, centred->velocities,
                             origin_centric_ranging(iod.systematic_ranging, origin));
    if (r && !r->samples.empty())
      return IodCandidate{std::nullopt, IodMethod::SystematicRanging, r->samples.front().state};
  }
  const auto g = iod_detail::try_origin_gauss(origin, o, config, ephemeris, m);
  if (!g) return std::unexpected(all_failed(name + "-centric IOD failed: SR, Gauss, and Herget all unsuccessful"));
  const auto seed = seed_ranges(g->state, g->triplet[0], *gm, o.epochs, g->observer_positions);
  const auto h = m.herget(o.ra, o.dec, o.epochs, *gm, g->observer_positions, with_origin(iod.herget, origin), seed);
  if (!h || h->empty() || !h->front().converged)
    return std::unexpected(all_failed(name +
                                      "-centric IOD: SR yielded no acceptable sample, Gauss converged but Herget "
                                      "refinement failed; no reduced-\u03c7\u00b2 gate available."));
  const HergetSolution& s = h->front();
  // The gate reuses the acceptance limit configured for ranging, so changing that setting also
  // moves this one.
  const double threshold = iod.systematic_ranging.max_reduced_chi2;
  // A NaN value fails this comparison and ends in the error below.
  if (s.reduced_chi2 <= threshold) return IodCandidate{g->triplet, IodMethod::OriginCentric, s.state};
  return std::unexpected(all_failed(fmt::format(
      "{}-centric IOD: SR yielded no acceptable sample, and Gauss + Herget converged to reduced \u03c7\u00b2 = {} > "
      "acceptability threshold {} (likely Gauss bad-root). Refusing to hand a poisoned seed to DC.",
      name, format_fixed(s.reduced_chi2, 3), format_fixed(threshold, 3))));
}

}  // namespace

double curvature_snr(std::span<const double> ra, std::span<const double> dec,
                     std::span<const std::optional<Matrix2x2>> covariances, double sigma_rad) {
  const std::size_t n = ra.size();
  if (n < 3) return 0.0;
  // The normal of the great circle through the first and last directions. Without curvature, the
  // directions in between would lie on that circle.
  const Vec3<double> normal = cross(line_of_sight(ra[0], dec[0]), line_of_sight(ra[n - 1], dec[n - 1]));
  const double length = norm(normal);
  // When first and last directions coincide or are opposite, no unique circle exists; the arc is
  // reported as having no curvature instead of dividing by almost zero.
  if (length < DEGENERATE_NORMAL) return 0.0;
  const Vec3<double> n_hat = {normal[0] / length, normal[1] / length, normal[2] / length};
  double sum = 0.0;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    // RA and Dec are the two jet variables, so the offset computed from this vector carries its
    // own derivatives for the error propagation.
    const Vec3<J2> u = line_of_sight(J2::variable(ra[i], 0), J2::variable(dec[i], 1));
    // The sine of the angular distance from the great circle, signed by side; the sign disappears
    // when it is squared.
    const J2 d = n_hat[0] * u[0] + n_hat[1] * u[1] + n_hat[2] * u[2];
    // NOTE: the sigmas and covariances are those of (RA cos Dec, Dec), the
    // sky-plane pair that the weights and the astrometry formats use; the
    // derivative along RA itself carries a factor cos Dec, divided out here so
    // that the RA part of the variance is not understated by cos^2 Dec.
    const double g_ra = d.gradient(0) / std::cos(dec[i]), g_dec = d.gradient(1);
    double variance;
    if (const auto& c = covariances[i])
      variance = g_ra * g_ra * (*c)[0][0] + 2.0 * g_ra * g_dec * (*c)[0][1] + g_dec * g_dec * (*c)[1][1];
    else
      variance = sigma_rad * sigma_rad * (g_ra * g_ra + g_dec * g_dec);
    // Points with zero or NaN variance add nothing but still count in the mean below.
    if (variance > 0.0) sum += d.value() * d.value() / variance;
  }
  // A root mean square over the interior points: with four observations whose two inner ones lie 3
  // and 4 sigma off the circle, the result is sqrt(25 / 2), about 3.5.
  return std::sqrt(sum / double(n - 2));
}

std::expected<std::vector<Vec3<double>>, std::string> recentre_observer_positions(
    const Origin& origin, std::span<const double> epochs, std::span<const Vec3<double>> observer_positions,
    const EphemerisData& ephemeris) {
  // Sized by the epochs, so there must be at least as many observer positions.
  std::vector<Vec3<double>> out(epochs.size());
  for (std::size_t i = 0; i < epochs.size(); ++i) {
    const auto body = body_state(ephemeris.spk(), origin, Origin::Sun, Epoch{epochs[i], TimeScale::TDB}, Frame::ICRF);
    if (!body) return std::unexpected(body.error().message());
    out[i] = sub(observer_positions[i], body->position);
  }
  return out;
}

std::expected<IodCandidate, IodError> generate_iod_candidates(const IodObservations& observations,
                                                              const OdConfig& config, const EphemerisData& ephemeris) {
  return iod_detail::generate_iod_candidates(observations, config, ephemeris, iod_detail::real_iod_methods());
}

std::expected<OriginGaussSolution, IodError> try_origin_gauss(const Origin& origin, const IodObservations& observations,
                                                              const OdConfig& config, const EphemerisData& ephemeris) {
  return iod_detail::try_origin_gauss(origin, observations, config, ephemeris, iod_detail::real_iod_methods());
}

namespace iod_detail {

IodMethods real_iod_methods() {
  // The functions are matched by position, so this order has to follow the member order of
  // IodMethods.
  return IodMethods{gauss_iod, gauss_iod_other_roots, herget_iod, iod_systematic_ranging, systematic_ranging};
}

std::expected<IodCandidate, IodError> generate_iod_candidates(const IodObservations& observations,
                                                              const OdConfig& config, const EphemerisData& ephemeris,
                                                              const IodMethods& methods) {
  auto generated = generate_iod_candidate_and_rival(observations, config, ephemeris, methods);
  if (!generated) return std::unexpected(std::move(generated.error()));
  // The rival is dropped here; callers that want it use generate_iod_candidate_and_rival directly.
  return std::move(generated->best);
}

std::expected<GeneratedCandidate, IodError> generate_iod_candidate_and_rival(const IodObservations& observations,
                                                                             const OdConfig& config,
                                                                             const EphemerisData& ephemeris,
                                                                             const IodMethods& methods) {
  check_lengths(observations);
  if (!config.origin || *config.origin == Origin::Sun) {
    // The heliocentric chain passes these configurations on unchanged along with the Sun's GM, so
    // another origin in them would contradict the data. For other bodies the chain overwrites both
    // origins itself, and no such check is made.
    const Origin g = config.iod.gauss.origin, h = config.iod.herget.origin;
    if (g != Origin::Sun || h != Origin::Sun)
      return std::unexpected(IodError{IodError::OriginConfigMismatch{Origin::Sun, g, h}});
    return Heliocentric(observations, config, ephemeris, methods).run();
  }
  // This path supplies a single candidate and therefore no rival.
  return origin_centric(*config.origin, observations, config, ephemeris, methods);
}

std::expected<OriginGaussSolution, IodError> try_origin_gauss(const Origin& origin, const IodObservations& o,
                                                              const OdConfig& config, const EphemerisData& ephemeris,
                                                              const IodMethods& m) {
  const std::string name = origin.debug_text();
  if (origin == Origin::Sun)
    return std::unexpected(
        all_failed("try_origin_gauss called with Origin::Sun \u2014 use the heliocentric path instead"));
  const auto gm = ephemeris.gm(origin);
  if (!gm) return std::unexpected(all_failed(name + " GM not available"));
  auto positions = recentre_observer_positions(origin, o.epochs, o.observer_positions, ephemeris);
  if (!positions) return std::unexpected(all_failed(fmt::format("{} state lookup: {}", name, positions.error())));
  GaussConfig gauss = config.iod.gauss;
  gauss.origin = origin;
  const auto& p = *positions;
  for (const IodTriplet& t : select_iod_triplets(o.ra, o.dec, o.epochs, config.iod.max_triplet_span_days,
                                                 config.iod.max_triplet_attempts)) {
    auto s = m.gauss({o.ra[t[0]], o.ra[t[1]], o.ra[t[2]]}, {o.dec[t[0]], o.dec[t[1]], o.dec[t[2]]},
                     {o.epochs[t[0]], o.epochs[t[1]], o.epochs[t[2]]}, {p[t[0]], p[t[1]], p[t[2]]}, gauss, *gm);
    // The first triplet that yields a solution is taken, converged or not. Moving the positions
    // out invalidates p, which is harmless only because the function returns here.
    if (s) return OriginGaussSolution{std::move(*positions), s->state, t, *gm};
  }
  return std::unexpected(all_failed(name + "-centric Gauss failed on all triplets"));
}

// Newton iteration on nine unknowns: position and velocity at the middle observation and the three
// ranges. The nine equations require that body minus observer equals range times line of sight at
// each observation. It returns a state in every case, and the caller is not told whether the
// iteration converged.
CartesianState<double> light_time_refinement(const CartesianState<double>& gauss, const IodTriplet& triplet,
                                             const IodObservations& o, const GaussConfig& config) {
  const double t1 = o.epochs[triplet[0]], t2 = o.epochs[triplet[1]], t3 = o.epochs[triplet[2]];
  const Vec3<double>& big_r1 = o.observer_positions[triplet[0]];
  const Vec3<double>& big_r2 = o.observer_positions[triplet[1]];
  const Vec3<double>& big_r3 = o.observer_positions[triplet[2]];
  const Vec3<double> u1 = line_of_sight(o.ra[triplet[0]], o.dec[triplet[0]]);
  const Vec3<double> u2 = line_of_sight(o.ra[triplet[1]], o.dec[triplet[1]]);
  const Vec3<double> u3 = line_of_sight(o.ra[triplet[2]], o.dec[triplet[2]]);

  tavik::Vector<9> x;
  for (std::size_t c = 0; c < 3; ++c) {
    x[c] = gauss.position[c];
    x[3 + c] = gauss.velocity[c];
  }
  const auto start_range = [&](double t, const Vec3<double>& big_r) {
    // Treats the incoming state as valid at t2, so the triplet has to be the one whose Gauss
    // solution is passed in.
    const auto moved = propagate_two_body(gauss, t - t2, GM_SUN_GAUSSIAN);
    return norm(sub(moved ? moved->position : gauss.position, big_r));
  };
  x[6] = start_range(t1, big_r1);
  x[7] = norm(sub(gauss.position, big_r2));
  x[8] = start_range(t3, big_r3);

  // With max_iterations at 0 the loop is skipped and the position and velocity come back
  // unchanged.
  for (std::uint64_t k = 0; k < config.max_iterations; ++k) {
    CartesianState<J9> s;
    s.epoch = Epoch{t2, TimeScale::TDB};
    s.origin = Origin::Sun;
    s.frame = Frame::ICRF;
    for (std::size_t c = 0; c < 3; ++c) {
      s.position[c] = J9::variable(x[c], c);
      s.velocity[c] = J9::variable(x[3 + c], 3 + c);
    }
    const J9 rho1 = J9::variable(x[6], 6), rho2 = J9::variable(x[7], 7), rho3 = J9::variable(x[8], 8);
    // Light seen at t1 left the body at t1 - rho1 / c, so the orbit is propagated between emission
    // times. With t1 - t2 = -5 days, rho1 = 1.2 and rho2 = 1.0 AU, dt1 is -5 - 0.2 / 173.14, about
    // -5.00116 days. As jets, the intervals carry the derivatives along the ranges into the
    // Jacobian.
    const J9 dt1 = J9(t1 - t2) - (rho1 - rho2) * (1.0 / SPEED_OF_LIGHT);
    const J9 dt3 = J9(t3 - t2) - (rho3 - rho2) * (1.0 / SPEED_OF_LIGHT);
    const auto p1 = propagate_two_body_jet(s, dt1);
    // A failed propagation ends the iteration with the estimate of the last completed step; the
    // other breaks below do the same.
    if (!p1) break;
    const auto p3 = propagate_two_body_jet(s, dt3);
    if (!p3) break;
    std::array<J9, 9> f;
    for (std::size_t c = 0; c < 3; ++c) {
      f[c] = p1->position[c] - big_r1[c] - rho1 * u1[c];
      f[3 + c] = s.position[c] - big_r2[c] - rho2 * u2[c];
      f[6 + c] = p3->position[c] - big_r3[c] - rho3 * u3[c];
    }
    double size = 0.0;
    tavik::Vector<9> rhs;
    tavik::Matrix<9> jacobian;
    for (std::size_t r = 0; r < 9; ++r) {
      rhs[r] = f[r].value();
      size += rhs[r] * rhs[r];
      // Stored row by row: equation r, unknown c.
      for (std::size_t c = 0; c < 9; ++c) jacobian[r * 9 + c] = f[r].gradient(c);
    }
    if (std::sqrt(size) < config.tolerance) break;
    const auto dx = tavik::solve_9x9(jacobian, rhs);
    if (!dx) break;
    // The right-hand side is the residual itself and not its negative, hence the subtraction.
    for (std::size_t c = 0; c < 9; ++c) x[c] -= (*dx)[c];
    // A Newton step can drive a range to zero or below, which would put the body at or behind the
    // observer. Position and velocity are left as solved, and the next iteration reconciles them
    // with the clamped range.
    for (std::size_t c = 6; c < 9; ++c) x[c] = std::fmax(x[c], RANGE_FLOOR);
  }

  CartesianState<double> out;
  out.epoch = Epoch{t2, TimeScale::TDB};
  out.origin = config.origin;
  out.position = {x[0], x[1], x[2]};
  out.velocity = {x[3], x[4], x[5]};
  out.frame = Frame::ICRF;
  return out;
}

}  // namespace iod_detail

}  // namespace vornalis
