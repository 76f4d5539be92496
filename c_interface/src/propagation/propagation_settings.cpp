#include "propagation/propagation_settings.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "propagation/run_propagation.hpp"
#include "vornalis/coordinates/origin.hpp"
#include "vornalis/core/core_error.hpp"

namespace vornalis::capi {
namespace {

constexpr double kDefaultCadenceDays = 1.0 / 288.0;
constexpr double kDefaultEpsilon = 1e-9;
constexpr double kDefaultDivisor = 1000.0;
constexpr std::uint64_t kDefaultMaxSteps = 10000000;
constexpr std::uint64_t kDefaultMaxDenseSteps = 100000;
constexpr double kDefaultHysteresis = 0.2;

// A value that is not greater than 0 (NaN included) selects the default;
// +inf is kept.
double positive_or(double value, double fallback) { return value > 0.0 ? value : fallback; }

std::optional<double> finite(double value) {
  return std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
}

// Below the double's resolution no step can meet the tolerance: the
// integrator would shrink its steps until the step limit.
constexpr double kSmallestEpsilon = std::numeric_limits<double>::epsilon();

// The encounter step limit is a body's orbital period at the object's
// distance over the divisor; at a body's surface that period is about 0.05
// day, and above this divisor the limit falls below the spacing of doubles
// near MJD 100000: the steps would no longer advance the epoch.
constexpr double kLargestDivisor = 1e9;

}  // namespace

std::expected<ForceModelTier, std::string> force_model_tier_from_c(std::uint32_t code) {
  switch (code) {
    case 0: return ForceModelTier::Approximate;
    case 1: return ForceModelTier::Basic;
    case 2: return ForceModelTier::Standard;
    case 3: return std::unexpected(std::string("ForceModelTier::Full is not exposed in v" VORNALIS_VERSION " \u2014 pass 2 for Standard tier"));
    default: return std::unexpected(fmt::format("unknown force model tier: {}", static_cast<std::int32_t>(code)));
  }
}

std::expected<std::vector<Origin>, std::string> naif_origins_from_c(const std::int32_t* ids, std::uint64_t count,
                                                                    std::string_view list_name) {
  if (ids == nullptr || count == 0) return std::vector<Origin>{};
  if (auto refused = naif_list_length_refusal(count, list_name)) return std::unexpected(std::move(*refused));
  std::vector<Origin> origins;
  origins.reserve(count);
  for (const std::int32_t id : std::span(ids, static_cast<std::size_t>(count))) {
    const auto origin = origin_from_naif_id(id);
    if (!origin) return std::unexpected(fmt::format("unknown NAIF id in {}: {}", list_name, id));
    origins.push_back(*origin);
  }
  return origins;
}

MethodParameters method_parameters_from_c(const VornalisPropagationSettings& s) {
  MethodParameters p;
  p.sigma_n_sigma = s.sigma_n_sigma;
  p.sigma_samples_per_plane = s.sigma_samples_per_plane;
  p.mc_n_samples = s.mc_n_samples;
  p.has_mc_seed = s.has_mc_seed != 0;
  p.mc_seed = s.mc_seed;
  p.auto_low_threshold = s.auto_low_threshold;
  p.auto_high_threshold = s.auto_high_threshold;
  p.auto_ip_threshold = s.auto_ip_threshold;
  p.auto_max_depth = s.auto_max_depth;
  p.auto_components_per_split = s.auto_components_per_split;
  return p;
}

void apply_fixed_event_settings(PropagationConfig& config) {
  EventsConfig& events = config.events;
  events.recenter_encounter_orbits = false;
  events.capture_radius_mode = 3;  // the bodies' zone radii
  events.geometry_enabled = true;
  events.geometry_close_approaches = true;
  events.geometry_atmospheric_entries = true;
  events.geometry_impacts = true;
  events.geometry_possible_impacts = true;
  events.geometry_bodies.reset();
  events.geometry_max_distance_radii.reset();
  events.geometry_match_tolerance_days = 1e-10;
  config.ephemeris_overlap_check = true;
  config.stop_condition.reset();
  config.origin_switching.bodies.reset();
}

std::expected<PropagationConfig, std::string> propagation_config_from_c(const VornalisPropagationSettings& s) {
  const auto tier = force_model_tier_from_c(s.force_model);
  if (!tier) return std::unexpected(tier.error());
  auto excluded = naif_origins_from_c(s.excluded_perturbers_naif, s.n_excluded_perturbers, "excluded_perturbers");
  if (!excluded) return std::unexpected(std::move(excluded.error()));
  auto method = uncertainty_method_from_c(s.uncertainty_method, method_parameters_from_c(s));
  if (!method) return std::unexpected(std::move(method.error()));
  if (s.frame > 2) {
    return std::unexpected(
        CoreError{CoreError::InvalidArgument{fmt::format("unknown frame code: {}", s.frame)}}.message());
  }
  // NOTE: ITRF93 is a code of the records but no frame to integrate in: the
  // propagation could only fail on it, after the whole set-up.
  if (s.frame == 2) return std::unexpected(std::string(kItrfRefusal));
  auto body_filter = body_filter_from_c(s.body_filter_naif, s.n_body_filter);
  if (!body_filter) return std::unexpected(std::move(body_filter.error()));
  // NOTE: an epsilon or a divisor that no step can satisfy would only run
  // the integration to its step limit (without end at the largest one).
  if (s.epsilon > 0.0 && s.epsilon < kSmallestEpsilon)
    return std::unexpected(
        fmt::format("epsilon {} is below the resolution of a double ({})", s.epsilon, kSmallestEpsilon));
  if (s.encounter_timescale_divisor > kLargestDivisor && std::isfinite(s.encounter_timescale_divisor))
    return std::unexpected(fmt::format("encounter_timescale_divisor {} is above {}: the steps near a body would not "
                                       "advance the epoch",
                                       s.encounter_timescale_divisor, kLargestDivisor));

  PropagationConfig config;
  config.force_model = *tier;
  config.excluded_perturbers = std::move(*excluded);
  config.uncertainty_method = std::move(*method);
  config.compute_stm = s.compute_stm != 0;
  config.frame = static_cast<Frame>(s.frame);

  EventsConfig& events = config.events;
  events.close_approaches = s.close_approaches != 0;
  events.impacts = s.impacts != 0;
  events.atmospheric = s.atmospheric != 0;
  events.possible_impacts = s.possible_impacts != 0;
  events.shadow_events = s.shadow_events != 0;
  events.body_filter = std::move(*body_filter);
  events.dense_output = s.dense_output != 0;
  events.dense_output_cadence_days = positive_or(s.dense_output_cadence_days, kDefaultCadenceDays);

  DiagnosticsConfig& diagnostics = config.diagnostics;
  diagnostics.sensitivity = s.sensitivity != 0;
  diagnostics.nonlinearity = s.nonlinearity != 0;
  diagnostics.lyapunov = s.lyapunov != 0;
  diagnostics.keyholes = s.keyholes != 0;
  diagnostics.bifurcations = s.bifurcations != 0;
  diagnostics.sample_stride = s.sample_stride == 0 ? 1 : s.sample_stride;
  diagnostics.sensitivity_threshold = finite(s.sensitivity_threshold);
  diagnostics.lyapunov_threshold = finite(s.lyapunov_threshold);
  diagnostics.nonlinearity_threshold = finite(s.nonlinearity_threshold);

  config.num_threads = static_cast<std::size_t>(s.num_threads);
  config.integrator = s.integrator == 1 ? IntegratorKind::DOP853 : IntegratorKind::GR15;
  config.epsilon = positive_or(s.epsilon, kDefaultEpsilon);
  config.dt_initial = finite(s.dt_initial);
  config.dt_min = finite(s.dt_min);
  config.encounter_timescale_divisor = positive_or(s.encounter_timescale_divisor, kDefaultDivisor);
  config.max_steps = s.max_steps == 0 ? kDefaultMaxSteps : s.max_steps;
  config.max_dense_steps = s.max_dense_steps == 0 ? kDefaultMaxDenseSteps : s.max_dense_steps;
  config.cache_integrator_steps = s.cache_integrator_steps != 0;
  config.origin_switching.enabled = s.origin_switching != 2;
  config.origin_switching.hysteresis = positive_or(s.hysteresis, kDefaultHysteresis);

  apply_fixed_event_settings(config);
  return config;
}

}  // namespace vornalis::capi
