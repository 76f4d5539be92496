// One interactive orbit fit of one object: its optical observations, the
// configuration every fit uses, a mask that leaves single observations out of
// later fits, and the history of the fits made so far. Indices never change:
// masking leaves the observation list as it was created.
//
// No lock: the caller serialises the operations on one session (a fit only
// reads the session until it appends its result).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "vornalis/determine/determine_error.hpp"
#include "vornalis/determine/determine_one.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/observation/observation_row.hpp"
#include "vornalis/config/od_config.hpp"
#include "vornalis/od/od_result.hpp"
#include "vornalis/orbits/orbits.hpp"

namespace vornalis {

// An observation or history index at or beyond `count`.
struct SessionIndexError {
  std::uint64_t index = 0;
  std::uint64_t count = 0;
  friend bool operator==(const SessionIndexError&, const SessionIndexError&) = default;
};

// The latest fit against an earlier one: latest minus prior.
struct SessionDiff {
  double reduced_chi2_delta = 0.0;
  std::int64_t iterations_delta = 0;
  std::int64_t n_observations_delta = 0;  // residual rows
  double update_norm_current = 0.0;
  double update_norm_prior = 0.0;
  friend bool operator==(const SessionDiff&, const SessionDiff&) = default;
};

class Session {
 public:
  // Every observation active, no history.
  Session(OdConfig config, std::vector<ObservationRow> observations);

  const OdConfig& config() const noexcept { return config_; }
  const std::vector<ObservationRow>& observations() const noexcept { return observations_; }

  std::uint64_t n_observations() const noexcept { return observations_.size(); }
  std::uint64_t n_masked() const noexcept;
  std::uint64_t n_active() const noexcept { return n_observations() - n_masked(); }

  // Masking a masked observation, or unmasking an active one, changes nothing.
  std::expected<void, SessionIndexError> mask(std::uint64_t index);
  std::expected<void, SessionIndexError> unmask(std::uint64_t index);
  void unmask_all() noexcept;
  // 0 or 1; none beyond the observations.
  std::optional<std::uint8_t> is_masked(std::uint64_t index) const noexcept;

  std::uint64_t history_len() const noexcept { return history_.size(); }
  std::expected<const ODResult*, SessionIndexError> history_entry(std::uint64_t index) const;
  std::expected<SessionDiff, SessionIndexError> diff(std::uint64_t prior_index) const;

  // Fits the active observations, from the latest fit's orbit when there is
  // one (a supplied seed: no retry along a schedule), else from an initial
  // orbit, and appends the fit. A failure leaves the session unchanged.
  std::expected<const ODResult*, DetermineError> refine(const EphemerisData& ephemeris);
  std::expected<const ODResult*, DetermineError> refine(const EphemerisData& ephemeris,
                                                        const determine_detail::DetermineStages& stages);

 private:
  OdConfig config_;
  std::vector<ObservationRow> observations_;
  std::vector<std::uint8_t> mask_;
  std::vector<ODResult> history_;
};

// The seed of a refinement from a fit: its first orbit's identifier, state
// with covariance, non-gravitational and photometric models; no object
// identifier, no thrust record.
Orbits session_seed_orbit(const ODResult& fit);

}  // namespace vornalis
