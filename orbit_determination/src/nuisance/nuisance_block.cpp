/*
 * Turns per-station bias specifications into blocks of extra fit parameters, and fitted values
 * back into per-station estimates. Building counts the observations of each station once, then
 * lets each specification choose its stations from that count. The order of the chosen groups is
 * the layout shared by block sizes, prior weights, fitted values and covariances, so group i of a
 * block with two parameters owns values 2i and 2i + 1. During a fit the Jacobian call maps one
 * observation to its group. Estimates of one station from several blocks are joined at the end by
 * the merge.
 */
#include "vornalis/nuisance/nuisance_block.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vornalis/core/internal_stop.hpp"

namespace vornalis {

namespace {

// NaN marks a quantity that was not estimated or does not exist. The code relies on comparisons
// with it being false and on fmax passing over it.
constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kArcsecondsPerRadian = 206264.80624709636;

// A variance that is negative or NaN counts as 0.
double variance_or_zero(double v) { return v >= 0.0 ? v : 0.0; }

// |value| / sigma, where the ratio exists: sigma finite and positive.
double ratio_if_defined(double value, double sigma) {
  return sigma > 0.0 && sigma < kInfinity ? std::fabs(value) / sigma : kNoValue;
}

// Stops before the callers index past the spans. With size 2 and three groups it asks for six
// values and three covariances of four entries each; longer input passes.
void check_estimate_inputs(const StationGroups& groups, std::size_t size, std::span<const double> values,
                           std::span<const std::vector<double>> covariances) {
  const std::size_t n = groups.keys.size();
  if (values.size() < size * n || covariances.size() < n)
    internal_stop("bias_estimates has a value per nuisance parameter and a covariance per station group");
  for (std::size_t i = 0; i < n; ++i)
    if (covariances[i].size() < size * size)
      internal_stop("bias_estimates has a value per nuisance parameter and a covariance per station group");
}

// The observatory code under which an observation is counted.
std::string_view census_code(const Observation& o) {
  // Radar counts under its receiving station; the transmitter plays no part.
  if (const auto* optical = std::get_if<OpticalObservation>(&o.measurement)) return optical->stn;
  return std::get<RadarObservation>(o.measurement).rcv;
}

// The two vectors run in parallel. The codes are views into the observations, which must outlive
// the census.
struct Census {
  std::vector<std::string_view> codes;  // in order of first appearance
  std::vector<std::uint64_t> counts;
};

Census take_census(std::span<const Observation> observations) {
  Census census;
  std::unordered_map<std::string_view, std::size_t> seen;
  for (const Observation& o : observations) {
    const std::string_view code = census_code(o);
    // The index offered is the one the next push_back will fill, and it is ignored when the code
    // is already known. Stations A, B, A give A index 0, B index 1 and counts 2 and 1.
    const auto [it, fresh] = seen.try_emplace(code, census.codes.size());
    if (fresh) {
      census.codes.push_back(code);
      census.counts.push_back(0);
    }
    ++census.counts[it->second];
  }
  return census;
}

// Keeps the stations that pass the filter and have at least min_obs observations, in order of
// first appearance. Keys, counts and sigmas are parallel, and a station's position in them is its
// group number.
StationGroups admit(const Census& census, const StationFilter& filter, const StationSigmaOverrides& overrides,
                    double default_sigma, std::uint64_t min_obs) {
  StationGroups groups;
  for (std::size_t k = 0; k < census.codes.size(); ++k) {
    const std::string_view code = census.codes[k];
    if (census.counts[k] < min_obs || !filter.admits(code)) continue;
    const auto override_sigma = overrides.find(code);
    // The number must be read before the key is appended: the current size is the slot the new key
    // will take.
    groups.index.emplace(std::string(code), groups.keys.size());
    groups.keys.emplace_back(code);
    groups.counts.push_back(census.counts[k]);
    groups.sigmas.push_back(override_sigma != overrides.end() ? override_sigma->second : default_sigma);
  }
  return groups;
}

}  // namespace

// An empty Only list admits no station, while an empty Except list admits every one.
bool StationFilter::admits(std::string_view code) const {
  if (std::holds_alternative<All>(value)) return true;
  if (const auto* only = std::get_if<Only>(&value)) return only->codes.contains(code);
  return !std::get<Except>(value).codes.contains(code);
}

std::optional<std::size_t> StationGroups::find(std::string_view code) const {
  const auto it = index.find(code);
  if (it == index.end()) return std::nullopt;
  return it->second;
}

// --- right ascension and declination offsets --------------------------------

std::vector<std::size_t> StationRaDecOffsets::block_sizes() const {
  return std::vector<std::size_t>(groups_.keys.size(), 2);
}

// Local index 0 is the right ascension offset and 1 the declination offset. Each adds directly to
// its own angle, so the partials are constant, with no cosine of declination. A station without a
// group gives no block.
std::optional<NuisanceJacobian> StationRaDecOffsets::jacobian_block(const NuisanceObservation& observation) const {
  const std::optional<std::size_t> group = groups_.find(observation.code);
  if (!group) return std::nullopt;
  return NuisanceJacobian{{0, 1}, {1.0, 0.0}, {0.0, 1.0}, *group};
}

// The parameters are in radians and the sigmas in arcseconds, hence the conversion before
// squaring: 1 arcsecond is about 4.85e-6 rad, a weight of about 4.25e10. Each group pushes its
// weight twice, once per offset, to match the parameter order.
std::optional<NuisancePrior> StationRaDecOffsets::prior_weights() const {
  NuisancePrior::Diagonal diagonal;
  diagonal.weights.reserve(param_count());
  for (const double s : groups_.sigmas) {
    const double sigma_rad = s * kRadiansPerArcsecond;
    const double w = 1.0 / (sigma_rad * sigma_rad);
    diagonal.weights.push_back(w);
    diagonal.weights.push_back(w);
  }
  return NuisancePrior{std::move(diagonal)};
}

std::vector<StationBiasEstimate> StationRaDecOffsets::bias_estimates(
    std::span<const double> values, std::span<const std::vector<double>> covariances) const {
  check_estimate_inputs(groups_, 2, values, covariances);
  std::vector<StationBiasEstimate> out;
  out.reserve(groups_.keys.size());
  for (std::size_t i = 0; i < groups_.keys.size(); ++i) {
    // A 2x2 covariance stored flat, so entries 0 and 3 are the variances. A negative or NaN
    // variance becomes a sigma of 0, which then yields no ratio.
    const std::vector<double>& c = covariances[i];
    StationBiasEstimate e;
    e.obs_code = groups_.keys[i];
    e.n_obs = groups_.counts[i];
    e.ra_arcsec = values[2 * i] * kArcsecondsPerRadian;
    e.sigma_ra_arcsec = std::sqrt(variance_or_zero(c[0])) * kArcsecondsPerRadian;
    e.dec_arcsec = values[2 * i + 1] * kArcsecondsPerRadian;
    e.sigma_dec_arcsec = std::sqrt(variance_or_zero(c[3])) * kArcsecondsPerRadian;
    // A zero or infinite sigma gives no ratio, and fmax ignores a NaN operand.
    const auto z = [](double value, double sigma) {
      return sigma == 0.0 || sigma == kInfinity ? kNoValue : std::fabs(value) / sigma;
    };
    e.significance = std::fmax(z(e.ra_arcsec, e.sigma_ra_arcsec), z(e.dec_arcsec, e.sigma_dec_arcsec));
    out.push_back(std::move(e));
  }
  return out;
}

// --- clock offsets ----------------------------------------------------------

std::vector<std::size_t> StationTimingOffsets::block_sizes() const {
  return std::vector<std::size_t>(groups_.keys.size(), 1);
}

// Without sky rates a clock offset has no known effect on the angles, so such an observation gives
// no block, even at a station that has a group.
std::optional<NuisanceJacobian> StationTimingOffsets::jacobian_block(const NuisanceObservation& observation) const {
  if (!observation.rates) return std::nullopt;
  const std::optional<std::size_t> group = groups_.find(observation.code);
  if (!group) return std::nullopt;
  // The offset is in seconds, the rates per day.
  NuisanceJacobian jac;
  jac.local_indices = {0};
  // An offset of one second moves the angle by 1/86400 of its daily rate: 0.0864 rad per day gives
  // 1e-6 rad per second.
  jac.d_ra = {observation.rates->first / kSecondsPerDay};
  jac.d_dec = {observation.rates->second / kSecondsPerDay};
  jac.group = *group;
  return jac;
}

// Without a prior there are no weights at all, rather than weights of zero. The sigmas are already
// in seconds, as the parameter is, so nothing is converted.
std::optional<NuisancePrior> StationTimingOffsets::prior_weights() const {
  if (!prior_) return std::nullopt;
  NuisancePrior::Diagonal diagonal;
  diagonal.weights.reserve(param_count());
  for (const double s : groups_.sigmas) diagonal.weights.push_back(1.0 / (s * s));
  return NuisancePrior{std::move(diagonal)};
}

std::vector<StationBiasEstimate> StationTimingOffsets::bias_estimates(
    std::span<const double> values, std::span<const std::vector<double>> covariances) const {
  check_estimate_inputs(groups_, 1, values, covariances);
  std::vector<StationBiasEstimate> out;
  out.reserve(groups_.keys.size());
  for (std::size_t i = 0; i < groups_.keys.size(); ++i) {
    const double v = variance_or_zero(covariances[i][0]);
    StationBiasEstimate e;
    e.obs_code = groups_.keys[i];
    e.n_obs = groups_.counts[i];
    e.timing_sec = values[i];
    e.sigma_timing_sec = std::sqrt(v);
    e.significance = v > 0.0 && *e.sigma_timing_sec != kInfinity ? std::fabs(values[i]) / *e.sigma_timing_sec : kNoValue;
    // The NaN sigmas say that these zero angles were not estimated; the merge tests the sigma and
    // so does not let them overwrite real offsets.
    e.ra_arcsec = 0.0;
    e.dec_arcsec = 0.0;
    e.sigma_ra_arcsec = kNoValue;
    e.sigma_dec_arcsec = kNoValue;
    out.push_back(std::move(e));
  }
  return out;
}

// --- building and merging ---------------------------------------------------

NuisanceBlocks build_nuisance_blocks(std::span<const StationBiasSpec> specs, std::span<const Observation> observations) {
  NuisanceBlocks blocks;
  if (specs.empty()) return blocks;
  // One census serves all the specifications, so a station has the same count in each block that
  // admits it.
  const Census census = take_census(observations);
  blocks.reserve(specs.size());
  // Blocks come out in the order of the specifications, and one that admits no station still
  // yields a block, with no groups.
  for (const StationBiasSpec& spec : specs) {
    if (const auto* radec = std::get_if<StationRaDec>(&spec.value)) {
      blocks.push_back(std::make_unique<StationRaDecOffsets>(admit(census, radec->stations, radec->sigma_overrides,
                                                                   radec->sigma_prior_arcsec,
                                                                   radec->min_obs_per_station)));
    } else {
      const StationTiming& timing = std::get<StationTiming>(spec.value);
      // Without a prior the sigmas are never read.
      const double sigma = timing.prior ? timing.prior->sigma_sec : kNoValue;
      blocks.push_back(std::make_unique<StationTimingOffsets>(
          timing.prior, admit(census, timing.stations, timing.sigma_overrides, sigma, timing.min_obs_per_station)));
    }
  }
  return blocks;
}

// The result follows the first appearance of each code. A station met once is copied unchanged,
// with the significance it came with.
std::vector<StationBiasEstimate> merge_station_bias_estimates(std::span<const StationBiasEstimate> estimates) {
  std::vector<StationBiasEstimate> out;
  std::unordered_map<std::string, std::size_t> position;
  for (const StationBiasEstimate& e : estimates) {
    const auto [found, fresh] = position.try_emplace(e.obs_code, out.size());
    if (fresh) {
      out.push_back(e);
      continue;
    }
    StationBiasEstimate& into = out[found->second];
    // False for a NaN sigma as well as for 0, so a timing-only estimate leaves the angles alone.
    // Among several usable estimates the later one wins.
    if (e.sigma_ra_arcsec > 0.0) {
      into.ra_arcsec = e.ra_arcsec;
      into.sigma_ra_arcsec = e.sigma_ra_arcsec;
      into.dec_arcsec = e.dec_arcsec;
      into.sigma_dec_arcsec = e.sigma_dec_arcsec;
    }
    if (e.timing_sec) {
      into.timing_sec = e.timing_sec;
      into.sigma_timing_sec = e.sigma_timing_sec;
    }
    // The blocks count the same observations, so 40 and 40 must stay 40 and not become 80.
    into.n_obs = std::max(into.n_obs, e.n_obs);
    // Recomputed from the merged fields, since the largest ratio may come from any of them: 0.3 /
    // 0.1 in right ascension and 0.5 / 0.1 in timing give 5.
    double significance = std::fmax(ratio_if_defined(into.ra_arcsec, into.sigma_ra_arcsec),
                                    ratio_if_defined(into.dec_arcsec, into.sigma_dec_arcsec));
    if (into.timing_sec && into.sigma_timing_sec)
      significance = std::fmax(significance, ratio_if_defined(*into.timing_sec, *into.sigma_timing_sec));
    into.significance = significance;
  }
  return out;
}

}  // namespace vornalis
