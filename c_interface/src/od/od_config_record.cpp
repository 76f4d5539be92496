/*
 * Turns the caller's C configuration record into an OdConfig, starting from the library defaults
 * and replacing only what the record asks for. For most numbers and counts 0 means "keep the
 * default", while on/off flags and mode codes are taken literally. Weighting, debiasing, output
 * epoch and rejection each have a helper that returns a value or a message, and the first message
 * ends the conversion. The session function reads a small subset, and the full conversion builds
 * on its result. Two settings may read files while converting: the NEODYS weighting preset and a
 * debiasing table path.
 */
#include "od/od_config_record.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "core/text_scan.hpp"
#include "core/utf8.hpp"
#include "lib/export_frame.hpp"
#include "lib/value_checks.hpp"
#include "od/neodys_weights.hpp"
#include "propagation/propagation_settings.hpp"
#include "vornalis/coordinates/origin.hpp"
#include "vornalis/rejection/rejection.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis::capi {
namespace {

using Refusal = std::unexpected<std::string>;

// The record's rule for most numbers: greater than 0 replaces, while 0, a
// negative value and NaN keep the default.
double od_positive_or(double value, double fallback) { return value > 0.0 ? value : fallback; }

// The counterpart of od_positive_or for counts: 0 leaves the default already in `target`. A caller
// therefore cannot ask for a count of zero through these fields.
template <class Count, class Target>
void od_count_or(Count value, Target& target) {
  if (value != 0) target = static_cast<Target>(value);
}

// NaN or an infinity means no limit on that side: a start of NaN with an end of 59000.0 gives a
// rule with only an end epoch, MJD 59000.0 TDB.
std::optional<Epoch> window_edge(double mjd_tdb) {
  if (!std::isfinite(mjd_tdb)) return std::nullopt;
  return Epoch{mjd_tdb, TimeScale::TDB};
}

// The largest factor a rule may scale its weights by: with the smallest
// sigma the weight stays far inside a double.
constexpr double kMaxWeightScale = 1e12;

// Converts one additional layer. `index` is its place in the caller's array and serves only the
// messages about sigmas and scale. Which fields are read depends on the kind, so a nightly layer
// may leave the station fields unset.
std::expected<WeightingLayer, std::string> weighting_layer_from_c(const VornalisWeightingLayer& layer,
                                                                  std::size_t index) {
  switch (layer.kind) {
    case VORNALIS_WEIGHTING_LAYER_OBSERVATORY_RULE: {
      // The code may fill its array with no closing NUL, so the length search is bounded by the
      // array size.
      const std::string_view bytes(layer.obs_code, strnlen(layer.obs_code, sizeof(layer.obs_code)));
      std::string decoded;
      // Bytes that are not UTF-8 are decoded lossily instead of refusing the layer. Trimming comes
      // before the empty test, so a code made only of blanks is refused like an empty one.
      detail::append_utf8_lossy(decoded, bytes);
      const std::string_view code = detail::trim_whitespace(decoded);
      if (code.empty()) return std::unexpected(std::string("weighting.ObservatoryRule layer has empty obs_code"));
      ObservatoryRule rule;
      rule.obs_code = std::string(code);
      rule.start_epoch = window_edge(layer.start_epoch_mjd_tdb);
      rule.end_epoch = window_edge(layer.end_epoch_mjd_tdb);
      // Both sigmas must pass; neither has a default here, unlike the scale below. Pairing each
      // with its name lets the message say which one failed, right ascension first.
      for (const auto& [field, sigma] : {std::pair{"sigma_ra_arcsec", layer.sigma_ra_arcsec},
                                         std::pair{"sigma_dec_arcsec", layer.sigma_dec_arcsec}})
        if (auto problem = sigma_problem(field, sigma))
          return std::unexpected(fmt::format("weighting layer {}: {}", index, *problem));
      // Only the upper side is refused: 1e13 or infinity stops here, whereas 0, a negative scale
      // and NaN pass this test and become 1.0 below.
      if (layer.scale > kMaxWeightScale)
        return std::unexpected(fmt::format("weighting layer {}: scale is above {:g}: {}", index, kMaxWeightScale,
                                           layer.scale));
      rule.sigma = {layer.sigma_ra_arcsec, layer.sigma_dec_arcsec};
      rule.scale = od_positive_or(layer.scale, 1.0);
      return WeightingLayer{std::move(rule)};
    }
    case VORNALIS_WEIGHTING_LAYER_NIGHTLY_DEWEIGHTING:
      // A gap that is not positive, or is NaN, becomes half a day.
      return WeightingLayer{NightlyDeweighting{od_positive_or(layer.max_gap_days, 0.5)}};
    default:
      return std::unexpected(
          fmt::format("unsupported weighting layer kind = {} (expected OBSERVATORY_RULE = {} / NIGHTLY_DEWEIGHTING = {})",
                      layer.kind, VORNALIS_WEIGHTING_LAYER_OBSERVATORY_RULE,
                      VORNALIS_WEIGHTING_LAYER_NIGHTLY_DEWEIGHTING));
  }
}

// The preset is settled first, then the caller's sigma policy may override the preset's, and last
// the additional layers are appended. An empty optional inside a success means weighting is
// switched off; in that case nothing else in the options is checked.
std::expected<std::optional<WeightingConfig>, std::string> weighting_from_c(const VornalisWeightingOptions& w) {
  if (w.enabled == 0) return std::optional<WeightingConfig>{};
  // A null pointer or a count of 0 means no additional layers, even if the other of the two is
  // set.
  const std::span<const VornalisWeightingLayer> layers =
      w.additional_layers != nullptr && w.n_additional_layers > 0
          ? std::span(w.additional_layers, static_cast<std::size_t>(w.n_additional_layers))
          : std::span<const VornalisWeightingLayer>{};
  WeightingConfig config;
  switch (w.preset) {
    case VORNALIS_WEIGHTING_PRESET_NONE:
      // Without layers, NONE gives the same default station weights as VFC17. With layers, the
      // caller's rules stand alone on a default sigma and the Own policy.
      if (layers.empty()) {
        config = default_station_weights();
      } else {
        // Checked only when positive, because any other value, NaN included, asks for the default
        // of 1.0 and must not be refused.
        if (w.default_sigma_arcsec > 0.0)
          if (auto problem = sigma_problem("weighting.default_sigma_arcsec", w.default_sigma_arcsec))
            return Refusal(std::move(*problem));
        config.default_sigma_arcsec = od_positive_or(w.default_sigma_arcsec, 1.0);
        config.sigma_policy = SigmaPolicy::Own;
      }
      break;
    case VORNALIS_WEIGHTING_PRESET_VFC17: config = default_station_weights(); break;
    case VORNALIS_WEIGHTING_PRESET_NEODYS: {
      // The file is looked for and read on each conversion that uses this preset, and a file that
      // is missing or does not parse refuses the whole configuration.
      auto rules = load_neodys_weights();
      if (!rules) return Refusal("failed to load NEODyS weighting preset: " + rules.error().message());
      // The rules are moved, not copied, and keep their file order as the first layers.
      config.layers.assign(std::make_move_iterator(rules->begin()), std::make_move_iterator(rules->end()));
      config.default_sigma_arcsec = 1.0;
      config.sigma_policy = SigmaPolicy::Floor;
      break;
    }
    default:
      return Refusal(fmt::format("unsupported weighting.preset = {} (expected NONE = {} / VFC17 = {} / NEODYS = {})",
                                 w.preset, VORNALIS_WEIGHTING_PRESET_NONE, VORNALIS_WEIGHTING_PRESET_VFC17,
                                 VORNALIS_WEIGHTING_PRESET_NEODYS));
  }
  // 0 and 1 replace the policy the preset chose, and a value below 0 keeps it: NEODYS with -1
  // stays at Floor. The range is tested before the cast so that no unnamed enumerator gets in.
  if (w.sigma_policy == 0 || w.sigma_policy == 1)
    config.sigma_policy = static_cast<SigmaPolicy>(w.sigma_policy);
  else if (w.sigma_policy > 1)
    return Refusal(fmt::format("unsupported weighting.sigma_policy = {}", w.sigma_policy));
  config.layers.reserve(config.layers.size() + layers.size());
  // The caller's layers follow those of the preset, in the given order. `k` counts the caller's
  // layers alone, so "weighting layer 0" is the first additional one even after a long preset.
  for (std::size_t k = 0; k < layers.size(); ++k) {
    auto converted = weighting_layer_from_c(layers[k], k);
    if (!converted) return Refusal(std::move(converted.error()));
    config.layers.push_back(std::move(*converted));
  }
  return std::optional<WeightingConfig>(std::move(config));
}

// The table file of a path: "bias.dat" and "bias_hires.dat" stand for their
// directory, whose file of the resolution is read; any other name is the file.
//
// NOTE: only those two names stand for their directory, so that a table
// passed as "custom.dat" is read, not replaced by the "bias.dat" beside it.
std::filesystem::path debias_table_file(const std::filesystem::path& given, std::uint32_t resolution) {
  // "tables/bias.dat" with the HIRES resolution gives "tables/bias_hires.dat", and a bare
  // "bias_hires.dat" with STANDARD gives "bias.dat". For any other name the resolution has no say.
  const auto name = given.filename();
  if (name != "bias.dat" && name != "bias_hires.dat") return given;
  return given.parent_path() / (resolution == VORNALIS_DEBIAS_RESOLUTION_HIRES ? "bias_hires.dat" : "bias.dat");
}

// Absent: keep the configuration's table.
std::expected<std::optional<std::shared_ptr<const DebiasTable>>, std::string> debiasing_from_c(
    const VornalisDebiasingOptions& d) {
  using Table = std::optional<std::shared_ptr<const DebiasTable>>;
  // The result has two levels: an outer value holding a null pointer switches debiasing off,
  // whereas an empty outer optional, returned below for a null path, leaves the configuration's
  // table alone.
  if (d.enabled == 0) return Table(std::shared_ptr<const DebiasTable>{});
  // The table and resolution codes are checked before the path, so a bad code is refused even when
  // no path is given.
  if (d.table_id != VORNALIS_DEBIAS_TABLE_EFCC2020)
    return Refusal(fmt::format("unsupported debiasing.table_id = {} (expected EFCC2020 = {})", d.table_id,
                               VORNALIS_DEBIAS_TABLE_EFCC2020));
  if (d.resolution != VORNALIS_DEBIAS_RESOLUTION_STANDARD && d.resolution != VORNALIS_DEBIAS_RESOLUTION_HIRES)
    return Refusal(fmt::format("unsupported debiasing.resolution = {} (expected STANDARD = {} / HIRES = {})",
                               d.resolution, VORNALIS_DEBIAS_RESOLUTION_STANDARD, VORNALIS_DEBIAS_RESOLUTION_HIRES));
  if (d.bias_dat_path == nullptr) return Table{};
  const std::string_view text(d.bias_dat_path);
  if (auto problem = utf8_problem(text))
    return Refusal(fmt::format("debiasing.bias_dat_path is not valid UTF-8: {}", *problem));
  const std::filesystem::path given(text);
  // Only the empty path and a file-system root have no parent; a bare file
  // name lies in the working directory.
  if (given.empty() || (given.has_root_path() && given.relative_path().empty()))
    return Refusal(fmt::format("debiasing.bias_dat_path has no parent directory: {}", text));
  const auto file = debias_table_file(given, d.resolution);
  // The table is read in full here, and its failure refuses the configuration. It is then held as
  // a shared pointer to const, so copies of the configuration share one table.
  auto table = read_debias_table(file);
  if (!table) return Refusal(fmt::format("failed to load debiasing table from {}: {}", file.string(), table.error().message()));
  return Table(std::make_shared<const DebiasTable>(std::move(*table)));
}

// Only mode 2 reads `mjd_tdb`; the other modes store 0.0 in its place.
std::expected<OutputEpoch, std::string> output_epoch_from_c(const VornalisOutputEpochOptions& o) {
  switch (o.mode) {
    case 0: return OutputEpoch{OutputEpoch::Mode::MidArc, 0.0};
    case 1: return OutputEpoch{OutputEpoch::Mode::LastObservation, 0.0};
    case 2: return OutputEpoch{OutputEpoch::Mode::Explicit, o.mjd_tdb};
    // The epoch of the initial orbit: the state the fit starts from.
    case 3: return OutputEpoch{OutputEpoch::Mode::StartEpoch, 0.0};
    default: return Refusal(fmt::format("unknown output_epoch.mode: {}", o.mode));
  }
}

// A disabled rejection returns before `kind` is looked at, so an unknown kind is refused only when
// rejection is enabled.
std::expected<RejectionConfig, std::string> rejection_from_c(const VornalisRejectionOptions& r) {
  if (r.enabled == 0) return RejectionConfig{RejectionConfig::Disabled{}};
  switch (r.kind) {
    case VORNALIS_REJECTION_KIND_ADAPTIVE:
      // Lambda alone accepts 0 as a real value; a negative one or NaN becomes 1.0. The two
      // thresholds around it treat 0 as "use the default".
      return RejectionConfig{RejectionConfig::Adaptive{od_positive_or(r.chi2_base, 9.21),
                                                       r.lambda >= 0.0 ? r.lambda : 1.0,
                                                       od_positive_or(r.max_threshold, 100.0)}};
    case VORNALIS_REJECTION_KIND_CMC2003: {
      // The defaults go in before the check, so the pair judged is the pair used: a chi2_rej of 6
      // with chi2_rec left at 0 is validated as 6 against 7.
      const double rej = od_positive_or(r.chi2_rej, 8.0);
      const double rec = od_positive_or(r.chi2_rec, 7.0);
      if (auto valid = validate_cmc2003(rej, rec); !valid) return Refusal("CMC2003 config: " + valid.error());
      return RejectionConfig{RejectionConfig::Cmc2003{rej, rec}};
    }
    default:
      return Refusal(fmt::format(
          "unsupported rejection.kind = {} (expected VORNALIS_REJECTION_KIND_ADAPTIVE = {} or "
          "VORNALIS_REJECTION_KIND_CMC2003 = {})",
          r.kind, VORNALIS_REJECTION_KIND_ADAPTIVE, VORNALIS_REJECTION_KIND_CMC2003));
  }
}

}  // namespace

// The force model tier is the only field here that can refuse. The other five fall back to
// defaults or are copied as given.
std::expected<OdConfig, std::string> session_config_from_c(const VornalisOdConfig& record) {
  const auto tier = force_model_tier_from_c(record.force_model);
  if (!tier) return Refusal(tier.error());

  // The defaults must be in place before the lines below, which pass the current member as its own
  // fallback.
  OdConfig config = OdConfig::defaults();
  config.force_model = *tier;
  config.epsilon = od_positive_or(record.epsilon, config.epsilon);
  od_count_or(record.max_light_time_iterations, config.max_light_time_iterations);
  // Copied even when 0, unlike the counts around it.
  config.num_threads = record.num_threads;
  od_count_or(record.max_iterations, config.max_iterations);
  config.convergence_tol = od_positive_or(record.convergence_tol, config.convergence_tol);
  return config;
}

// Fills a local configuration and returns it only when each step succeeds, so a refusal never
// leaves the caller with a half-converted one. The order of the steps decides which message comes
// back when several fields are wrong.
std::expected<OdConfig, std::string> od_config_from_c(const VornalisOdConfig& record) {
  // The six fields that sessions read never refuse after the tier, so taking
  // them first keeps the order of the refusals.
  auto base = session_config_from_c(record);
  if (!base) return Refusal(std::move(base.error()));
  OdConfig config = std::move(*base);

  auto weighting = weighting_from_c(record.weighting);
  if (!weighting) return Refusal(std::move(weighting.error()));
  config.weighting = std::move(*weighting);

  auto table = debiasing_from_c(record.debiasing);
  if (!table) return Refusal(std::move(table.error()));
  // The outer test asks whether the record has a say at all. A null pointer inside still counts,
  // and it replaces the default table to switch debiasing off.
  if (*table) config.debiasing = std::move(**table);

  auto excluded = naif_origins_from_c(record.excluded_perturbers_naif, record.n_excluded_perturbers,
                                      "excluded_perturbers");
  if (!excluded) return Refusal(std::move(excluded.error()));
  // The caller's list replaces the default one; the two are not merged.
  config.excluded_perturbers_naif = std::move(*excluded);

  // `explicit_naif` is read and checked only under policy 1; policy 0 clears the origin whatever
  // that field holds.
  switch (record.origin.policy) {
    case 0: config.origin.reset(); break;
    case 1: {
      const auto origin = origin_from_naif_id(record.origin.explicit_naif);
      if (!origin)
        return Refusal(fmt::format("unknown NAIF body id for origin.explicit_naif: {}", record.origin.explicit_naif));
      config.origin = *origin;
      break;
    }
    default: return Refusal(fmt::format("unknown origin.policy: {}", record.origin.policy));
  }

  IodConfig& iod = config.iod;
  od_count_or(record.iod.max_triplet_attempts, iod.max_triplet_attempts);
  iod.max_triplet_span_days = od_positive_or(record.iod.max_triplet_span_days, iod.max_triplet_span_days);
  // The sign carries three requests: a positive gap replaces the default, a negative one removes
  // the limit, and 0 or NaN keeps the default. Using od_positive_or here would lose the second.
  if (record.iod.opposition_gap_days > 0.0)
    iod.opposition_gap_days = record.iod.opposition_gap_days;
  else if (record.iod.opposition_gap_days < 0.0)
    iod.opposition_gap_days.reset();
  iod.max_iod_arc_days = od_positive_or(record.iod.max_iod_arc_days, iod.max_iod_arc_days);
  iod.curvature_snr_threshold = od_positive_or(record.iod.curvature_snr_threshold, iod.curvature_snr_threshold);
  iod.max_iod_fractional_sigma_a = od_positive_or(record.iod.max_iod_fractional_sigma_a, iod.max_iod_fractional_sigma_a);

  const auto output_epoch = output_epoch_from_c(record.output_epoch);
  if (!output_epoch) return Refusal(output_epoch.error());
  config.output_epoch = *output_epoch;

  // This flag has no "keep the default" value: 0 turns the cache off, so a zeroed record does too.
  config.use_stm_cache = record.use_stm_cache != 0;
  // The code is checked before the cast, since the cast itself would accept a number that names no
  // enumerator.
  if (record.solve_for > 2) return Refusal(fmt::format("unknown solve_for code: {}", record.solve_for));
  config.solve_for = static_cast<SolveForParams>(record.solve_for);

  // These limits and the acceptability ones below refuse nothing; an unusable number quietly keeps
  // its default.
  AutoEscalationConfig& escalation = config.auto_escalation;
  escalation.reduced_chi2 = od_positive_or(record.auto_escalation.reduced_chi2, escalation.reduced_chi2);
  escalation.at_ct_ratio = od_positive_or(record.auto_escalation.at_ct_ratio, escalation.at_ct_ratio);
  escalation.min_arc_days = od_positive_or(record.auto_escalation.min_arc_days, escalation.min_arc_days);
  od_count_or(record.auto_escalation.min_n_obs, escalation.min_n_obs);
  AcceptabilityConfig& acceptability = config.acceptability;
  acceptability.reduced_chi2 = od_positive_or(record.acceptability.reduced_chi2, acceptability.reduced_chi2);
  acceptability.rms_arcsec = od_positive_or(record.acceptability.rms_arcsec, acceptability.rms_arcsec);
  acceptability.at_ct_ratio = od_positive_or(record.acceptability.at_ct_ratio, acceptability.at_ct_ratio);
  acceptability.min_arc_days = od_positive_or(record.acceptability.min_arc_days, acceptability.min_arc_days);
  acceptability.fractional_sigma_a =
      od_positive_or(record.acceptability.fractional_sigma_a, acceptability.fractional_sigma_a);

  if (record.station_biases.station_radec != 0) {
    // Built in place: every station admitted, no per-station overrides.
    auto& spec = config.station_bias_specs.emplace_back().value.emplace<StationRaDec>();
    // The prior falls back to 0.3 arcsec given here, while the minimum count falls back to the
    // default that StationRaDec itself carries.
    spec.sigma_prior_arcsec = od_positive_or(record.station_biases.sigma_prior_arcsec, 0.3);
    od_count_or(record.station_biases.min_obs_per_station, spec.min_obs_per_station);
  }
  // Taken from the station bias options even when no station bias is requested.
  config.use_span_grouping = record.station_biases.use_span_grouping != 0;

  auto rejection = rejection_from_c(record.rejection);
  if (!rejection) return Refusal(std::move(rejection.error()));
  config.rejection = std::move(*rejection);

  // The pass limit sits in the rejection options but belongs to the configuration as a whole, so
  // it is taken even when rejection is disabled.
  od_count_or(record.rejection.max_passes, config.max_passes);
  config.auto_force_model = record.auto_force_model != 0;
  if (record.output_representation > 3)
    return Refusal(fmt::format("unknown output_representation code: {}", record.output_representation));
  // The cast relies on the range test just above and on the C codes 0 to 3 matching the enumerator
  // values.
  config.output_representation = static_cast<Representation>(record.output_representation);
  return config;
}

}  // namespace vornalis::capi
