/*
 * Decides for each observation of a fit whether it stays in, by comparing its chi2 with a limit,
 * and records the numbers behind the decision. One rule raises the limit for observations the fit
 * depends on; the other uses two limits and the previous decision. Neither keeps state between
 * calls, so the caller carries the rejected flags from round to round. The small functions at the
 * end serve the rules' settings and estimate how many rejections noise alone would cause.
 */
#include "vornalis/rejection/rejection.hpp"

#include <cmath>
#include <limits>

#include "vornalis/core/format.hpp"
#include "vornalis/core/internal_stop.hpp"

namespace vornalis {

// The limit grows with information loss up to max_threshold: with chi2_base 9 and lambda 2, a loss
// of 0.5 gives (0.5 * 2 + 1) * 9 = 18.
std::vector<RejectionRecord> adaptive_rejection(std::span<const double> chi2,
                                                std::span<const InfluenceRecord> influence,
                                                const RejectionConfig::Adaptive& settings) {
  if (chi2.size() != influence.size()) internal_stop("chi2 values and influence records must have the same length");
  std::vector<RejectionRecord> out;
  out.reserve(chi2.size());
  for (std::size_t i = 0; i < chi2.size(); ++i) {
    const double c = chi2[i];
    const double x = influence[i].information_loss;
    RejectionRecord rec;
    rec.criterion = c;
    rec.threshold = settings.chi2_base;
    // NaN takes this branch too and is recorded as an infinite loss.
    if (!std::isfinite(x)) {
      // The observation alone constrains the fit: never rejected.
      rec.kept = true;
      rec.reason = static_cast<std::uint8_t>(RejectionReason::Accepted);
      rec.information_loss = std::numeric_limits<double>::infinity();
      rec.effective_threshold = settings.max_threshold;
    } else {
      // A negative loss counts as zero, so it leaves chi2_base unscaled.
      const double t = (std::fmax(x, 0.0) * settings.lambda + 1.0) * settings.chi2_base;
      const double effective = std::fmin(t, settings.max_threshold);  // one NaN side: the other
      rec.effective_threshold = effective;
      rec.kept = std::isnan(c) || c <= effective;
      rec.reason = static_cast<std::uint8_t>(rec.kept ? RejectionReason::Accepted : RejectionReason::Adaptive);
      rec.information_loss = x;
    }
    out.push_back(rec);
  }
  return out;
}

// With chi2_rej 8 and chi2_rec 7, a chi2 of 7.5 leaves a kept observation in and a rejected one
// out, so values between the limits do not flip the decision.
std::vector<RejectionRecord> cmc2003_rejection(std::span<const double> chi2_values,
                                               std::span<const bool> prev_rejected, double chi2_rej, double chi2_rec) {
  if (chi2_values.size() != prev_rejected.size())
    internal_stop("chi2_values and prev_rejected must have the same length");
  if (chi2_values.empty()) internal_stop("chi2_values must not be empty");
  std::vector<RejectionRecord> out;
  out.reserve(chi2_values.size());
  for (std::size_t i = 0; i < chi2_values.size(); ++i) {
    const double c = chi2_values[i];
    const bool p = prev_rejected[i];
    RejectionRecord rec;
    // Without a usable chi2 the previous decision stands.
    if (std::isnan(c)) {
      rec.kept = !p;
      rec.effective_threshold = p ? chi2_rec : chi2_rej;
    } else if (p) {
      rec.kept = c < chi2_rec;
      rec.effective_threshold = chi2_rec;
    } else {
      rec.kept = c <= chi2_rej;
      rec.effective_threshold = chi2_rej;
    }
    rec.reason = static_cast<std::uint8_t>(rec.kept ? RejectionReason::Accepted : RejectionReason::Cmc2003);
    rec.criterion = c;
    rec.threshold = chi2_rej;
    out.push_back(rec);
  }
  return out;
}

// exp(-threshold / 2) is the chance that a chi2 with two degrees of freedom exceeds the threshold.
// Three Poisson standard deviations and one are added: n = 1000 and threshold 9.21 give a mean of
// 10 and a bound of about 20.5.
double noise_rejection_bound(std::uint64_t n, double threshold) noexcept {
  const double mean = static_cast<double>(n) * std::exp(-threshold / 2.0);
  return mean + 3.0 * std::sqrt(mean) + 1.0;
}

std::optional<double> base_rejection_threshold(const RejectionConfig& rule) noexcept {
  if (const auto* adaptive = std::get_if<RejectionConfig::Adaptive>(&rule.value)) return adaptive->chi2_base;
  if (const auto* cmc = std::get_if<RejectionConfig::Cmc2003>(&rule.value)) return cmc->chi2_rej;
  return std::nullopt;
}

std::expected<void, std::string> validate_cmc2003(double chi2_rej, double chi2_rec) {
  // Written so that NaN fails too.
  const auto usable = [](double x) { return std::isfinite(x) && x > 0.0; };
  if (!usable(chi2_rej))
    return std::unexpected("chi2_rej must be finite and positive (got " + format_plain(chi2_rej) + ")");
  if (!usable(chi2_rec))
    return std::unexpected("chi2_rec must be finite and positive (got " + format_plain(chi2_rec) + ")");
  if (!(chi2_rec < chi2_rej))
    return std::unexpected("chi2_rec (" + format_plain(chi2_rec) + ") must be strictly less than chi2_rej (" +
                           format_plain(chi2_rej) + ") for hysteresis");
  return {};
}

}  // namespace vornalis
