// The outlier rejection rules applied after each fit of the rejection loop:
// the adaptive rule, whose chi-square threshold grows with the information an
// observation carries, and the CMC2003 rule, a fixed pair of thresholds with
// hysteresis. Each turns chi-square values into one record per observation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vornalis/observation/residual_row.hpp"

namespace vornalis {

// The cases live outside the record: a member initialiser of a nested class
// is not usable before the enclosing class is complete, and the variant's
// default needs it.
struct AdaptiveRejection {
  double chi2_base = 9.21;  // the threshold of an observation with no information loss
  double lambda = 1.0;      // growth of the threshold per unit of information loss
  double max_threshold = 100.0;
  friend bool operator==(const AdaptiveRejection&, const AdaptiveRejection&) = default;
};
struct Cmc2003Rejection {
  double chi2_rej = 8.0;  // a kept observation is rejected above it
  double chi2_rec = 7.0;  // a rejected one is readmitted below it
  friend bool operator==(const Cmc2003Rejection&, const Cmc2003Rejection&) = default;
};
// No rule runs: the loop fits once.
struct RejectionDisabled {
  friend bool operator==(const RejectionDisabled&, const RejectionDisabled&) = default;
};

struct RejectionConfig {
  using Adaptive = AdaptiveRejection;
  using Cmc2003 = Cmc2003Rejection;
  using Disabled = RejectionDisabled;
  std::variant<Adaptive, Cmc2003, Disabled> value;
  friend bool operator==(const RejectionConfig&, const RejectionConfig&) = default;
};

// Lists of different lengths are an internal stop.
std::vector<RejectionRecord> adaptive_rejection(std::span<const double> chi2,
                                                std::span<const InfluenceRecord> influence,
                                                const RejectionConfig::Adaptive& settings);

// `prev_rejected[i]`: observation i was not selected in the fit just made.
// Lists of different lengths, or empty ones, are an internal stop.
std::vector<RejectionRecord> cmc2003_rejection(std::span<const double> chi2_values,
                                               std::span<const bool> prev_rejected, double chi2_rej, double chi2_rec);

// The most observations of n that noise alone puts beyond a chi-square
// `threshold`: a correctly weighted residual pair exceeds it with probability
// exp(-threshold / 2), so the count is near Poisson of mean
// mu = n exp(-threshold / 2); noise passes the bound mu + 3 sqrt(mu) + 1 in
// one fit of 460 to 1700 for mu from 0.25 to 40 (Poisson tails).
double noise_rejection_bound(std::uint64_t n, double threshold) noexcept;

// The chi-square beyond which the rule sets an observation aside at the
// least: the adaptive rule's thresholds start at its base, CMC2003 rejects
// above its one threshold; none when nothing is rejected.
std::optional<double> base_rejection_threshold(const RejectionConfig& rule) noexcept;

// Checks a CMC2003 threshold pair before it reaches a fit: both finite and
// positive, and `chi2_rec` strictly below `chi2_rej` so that a rejected
// observation cannot flip back in the same pass. The error is the first
// failing check, e.g. "chi2_rec (8) must be strictly less than chi2_rej (8)
// for hysteresis".
std::expected<void, std::string> validate_cmc2003(double chi2_rej, double chi2_rec);

}  // namespace vornalis
