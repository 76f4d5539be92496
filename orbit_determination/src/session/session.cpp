/*
 * Holds one set of observations with a mask over them and a history of fits, so a user can drop or
 * restore observations and fit again. Masking changes flags by index and leaves the observations
 * in place. A refinement copies the unmasked rows, starts from the newest fit if there is one, and
 * appends its result to the history. The history is then read by index or compared with its newest
 * entry.
 */
#include "vornalis/session/session.hpp"

#include <numeric>
#include <utility>

#include "vornalis/core/internal_stop.hpp"

namespace vornalis {

// The mask is sized from the member observations_, since the parameter has been moved from;
// observations_ must therefore be declared before mask_ in the class.
Session::Session(OdConfig config, std::vector<ObservationRow> observations)
    : config_(std::move(config)), observations_(std::move(observations)), mask_(observations_.size(), 0) {}

// The flags are 0 or 1, so their sum is the count; the 64-bit start value keeps the sum from being
// held in eight bits.
std::uint64_t Session::n_masked() const noexcept {
  return std::accumulate(mask_.begin(), mask_.end(), std::uint64_t{0});
}

std::expected<void, SessionIndexError> Session::mask(std::uint64_t index) {
  if (index >= mask_.size()) return std::unexpected(SessionIndexError{index, mask_.size()});
  mask_[index] = 1;
  return {};
}

std::expected<void, SessionIndexError> Session::unmask(std::uint64_t index) {
  if (index >= mask_.size()) return std::unexpected(SessionIndexError{index, mask_.size()});
  mask_[index] = 0;
  return {};
}

void Session::unmask_all() noexcept { std::fill(mask_.begin(), mask_.end(), std::uint8_t{0}); }

std::optional<std::uint8_t> Session::is_masked(std::uint64_t index) const noexcept {
  if (index >= mask_.size()) return std::nullopt;
  return mask_[index];
}

std::expected<const ODResult*, SessionIndexError> Session::history_entry(std::uint64_t index) const {
  if (index >= history_.size()) return std::unexpected(SessionIndexError{index, history_.size()});
  return &history_[index];
}

// The index check also guards back(): an empty history fails for any index. Passing the newest
// index compares that fit with itself.
std::expected<SessionDiff, SessionIndexError> Session::diff(std::uint64_t prior_index) const {
  if (prior_index >= history_.size()) return std::unexpected(SessionIndexError{prior_index, history_.size()});
  const ODResult& latest = history_.back();
  const ODResult& prior = history_[prior_index];
  SessionDiff d;
  d.reduced_chi2_delta = latest.summary.reduced_chi2 - prior.summary.reduced_chi2;
  d.iterations_delta = static_cast<std::int64_t>(latest.iterations - prior.iterations);
  d.n_observations_delta = static_cast<std::int64_t>(latest.residuals.size() - prior.residuals.size());
  d.update_norm_current = latest.update_norm;
  d.update_norm_prior = prior.update_norm;
  return d;
}

// Builds a fresh one-row orbit from row 0 of the fit, carrying over its id and state, plus the
// non-gravitational and photometric rows where the fit has them.
Orbits session_seed_orbit(const ODResult& fit) {
  const Orbits& fitted = fit.orbit;
  if (fitted.empty()) internal_stop("ODResult orbit has one row");
  auto seed = Orbits::create({fitted.ids()[0]}, {fitted.states()[0]});
  if (!seed) internal_stop("session seed from a fitted orbit: " + seed.error().message());
  if (!fitted.non_grav().empty()) seed->non_grav()[0] = fitted.non_grav()[0];
  if (!fitted.photometry().empty()) seed->photometry()[0] = fitted.photometry()[0];
  return std::move(*seed);
}

std::expected<const ODResult*, DetermineError> Session::refine(const EphemerisData& ephemeris) {
  return refine(ephemeris, determine_detail::real_determine_stages());
}

// A failed fit returns before the history is touched, so the newest entry remains the seed for the
// next attempt.
std::expected<const ODResult*, DetermineError> Session::refine(const EphemerisData& ephemeris,
                                                               const determine_detail::DetermineStages& stages) {
  DetermineInput active;
  active.optical.reserve(n_active());
  for (std::size_t i = 0; i < observations_.size() && i < mask_.size(); ++i)
    if (mask_[i] == 0) active.optical.push_back(observations_[i]);
  std::optional<Orbits> seed;
  // The first refinement has no seed and passes a null pointer below.
  if (!history_.empty()) seed = session_seed_orbit(history_.back());
  // NOTE: with no radar rows the pipeline's radar steps have nothing to do,
  // so a refinement is the determination of one object from its conversion
  // of the optical rows on: the same code, not a copy.
  auto fitted = determine_detail::determine_one(std::move(active), seed ? &*seed : nullptr, ephemeris, config_, stages);
  if (!fitted) return std::unexpected(std::move(fitted.error()));
  history_.push_back(std::move(fitted->od_result));
  return &history_.back();
}

}  // namespace vornalis
