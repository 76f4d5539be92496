#include "propagation/run_propagation.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <variant>

#include "lib/export_frame.hpp"
#include "lib/value_checks.hpp"
#include "vornalis/propagation/propagate.hpp"

namespace vornalis::capi {
namespace {

// The smallest sigma-point scale whose offsets stay well above the rounding of
// a state's components (about 1e-16 of their size) for any sensible sigma.
constexpr double kSmallestSigmaScale = 1e-6;

// The largest: a sample lies n_sigma (L_a cos + L_b sin) from the mean, each
// of its three position offsets at most sqrt(2) n_sigma times the largest
// standard deviation a record may carry (sqrt(kMaxVariance)), so that the
// square of its distance, and n_sigma^2, by which the samples' covariance is
// divided, stay doubles up to sqrt(DBL_MAX / (6 kMaxVariance)), 5.47e103.
const double kLargestSigmaScale = std::sqrt(std::numeric_limits<double>::max() / (6.0 * kMaxVariance));

}  // namespace

std::expected<PropagationResult, PropagationError> run_propagation(const EphemerisData& data, const Orbits& orbits,
                                                                   std::span<const Epoch> epochs,
                                                                   const PropagationConfig& config) {
  return propagate(orbits, epochs, data, config);
}

std::int32_t propagation_failure_code(const PropagationError& error) {
  return std::holds_alternative<PropagationError::Allocation>(error.value) ? kAllocationFailed : kFailed;
}

std::expected<UncertaintyMethod, std::string> uncertainty_method_from_c(std::uint8_t tag,
                                                                        const MethodParameters& p) {
  switch (tag) {
    case 0: return UncertaintyMethod{UncertaintyMethod::FirstOrder{}};
    case 1: return UncertaintyMethod{UncertaintyMethod::SecondOrder{}};
    case 2:
      // NOTE: the sample covariance divides by the square of the scale: a
      // scale that is not finite, or so small that the sigma points equal
      // the mean, gives a NaN or a zero covariance reported as a result.
      if (!(std::fabs(p.sigma_n_sigma) <= kLargestSigmaScale) ||
          (p.sigma_n_sigma != 0.0 && std::fabs(p.sigma_n_sigma) < kSmallestSigmaScale))
        return std::unexpected(fmt::format("sigma_n_sigma {} cannot scale sigma points: it must be 0 or between {} "
                                           "and {} in magnitude",
                                           p.sigma_n_sigma, kSmallestSigmaScale, kLargestSigmaScale));
      return UncertaintyMethod{UncertaintyMethod::SigmaPoint{p.sigma_n_sigma, p.sigma_samples_per_plane}};
    case 3:
      return UncertaintyMethod{UncertaintyMethod::MonteCarlo{
          p.mc_n_samples, p.has_mc_seed ? std::optional<std::uint64_t>(p.mc_seed) : std::nullopt}};
    case 4: {
      UncertaintyMethod::Auto method;
      method.threshold_linear = p.auto_low_threshold;
      method.threshold_second = p.auto_high_threshold;
      method.threshold_mixture = p.auto_high_threshold;
      method.ip_threshold_percent = p.auto_ip_threshold;
      method.gm_max_depth = p.auto_max_depth;
      method.gm_components_per_split = p.auto_components_per_split;
      method.n_sigma = 1.0;
      method.samples_per_plane = 8;
      return UncertaintyMethod{method};
    }
    default: return std::unexpected(fmt::format("unknown uncertainty method tag: {}", tag));
  }
}

std::optional<std::string> naif_list_length_refusal(std::uint64_t count, std::string_view list_name) {
  if (count <= kKnownNaifIds) return std::nullopt;
  return fmt::format("n_{} {} is above the {} NAIF ids the engine knows", list_name, count, kKnownNaifIds);
}

std::expected<std::optional<std::vector<Origin>>, std::string> body_filter_from_c(const std::int32_t* ids,
                                                                                  std::uint64_t count) {
  if (ids == nullptr || count == 0) return std::optional<std::vector<Origin>>{};
  if (auto refused = naif_list_length_refusal(count, "body_filter")) return std::unexpected(std::move(*refused));
  std::vector<Origin> origins;
  origins.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto origin = origin_from_naif_id(ids[i]);
    if (!origin) return std::unexpected(fmt::format("unknown NAIF id in body_filter: {}", ids[i]));
    origins.push_back(*origin);
  }
  return std::optional<std::vector<Origin>>(std::move(origins));
}

}  // namespace vornalis::capi
