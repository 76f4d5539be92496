/*
 * Turns the uncertainties of optical observations into 2x2 weight matrices for RA and Dec. A first
 * pass picks the sigmas from the observation, the station rules or the default, and inverts their
 * covariance. A second pass multiplies the matrices by the station scales and by a factor for
 * dense runs from one station. The rest supplies a built-in station table and the error texts for
 * weight files.
 */
#include "vornalis/weighting/weighting.hpp"

#include <cmath>
#include <cstddef>

#include "core/debug_render.hpp"

namespace vornalis {

namespace {

// Both ends of the period are inclusive and a missing end is open. t is read just for rules with a
// bound, so callers may pass a placeholder for the others.
bool rule_matches(const ObservatoryRule& rule, const std::string& stn, double t) {
  if (rule.obs_code != stn) return false;
  if (rule.start_epoch && !(mjd_tdb(*rule.start_epoch) <= t)) return false;
  if (rule.end_epoch && !(t <= mjd_tdb(*rule.end_epoch))) return false;
  return true;
}

bool rule_needs_epoch(const ObservatoryRule& rule) { return rule.start_epoch || rule.end_epoch; }

// The larger of the two; where NaN is involved, whichever of them is not NaN.
double floor_sigma(double own, double configured) {
  if (std::isnan(configured)) return own;
  if (std::isnan(own)) return configured;
  return own > configured ? own : configured;
}

// Returns the inverse of the covariance in row order, in inverse square radians. In units where
// both sigmas are 1, r = 0.5 gives g = 0.75, diagonal terms of 1.333 and off-diagonal terms of
// -0.667.
WeightMatrix inverse_covariance(double sigma_ra_arcsec, double sigma_dec_arcsec, double r) {
  const double sa = sigma_ra_arcsec * kRadiansPerArcsecond;
  const double sd = sigma_dec_arcsec * kRadiansPerArcsecond;
  const double sa2 = sa * sa;
  const double sd2 = sd * sd;
  const double f = sa2 * sd2;
  const double g = (1.0 - r * r) * f;
  // NOTE: a correlation within rounding of +-1 makes the covariance singular;
  // the uncorrelated weights are the usable limit.
  if (std::abs(f) * 1e-14 > std::abs(g)) return {1.0 / sa2, 0.0, 0.0, 1.0 / sd2};
  const double off = -r * sa * sd / g;
  return {sd2 / g, off, off, sa2 / g};
}

// Scaling all four entries alike changes the uncertainty but keeps the correlation.
void scale_matrix(WeightMatrix& w, double factor) {
  for (double& x : w) x *= factor;
}

}  // namespace

std::vector<WeightMatrix> optical_weight_matrices(const WeightingConfig& config, std::span<const Observation> observations) {
  const std::size_t n = observations.size();

  // The TDB dates are needed only by bounded rules and nightly runs.
  bool need_epochs = false;
  for (const auto& layer : config.layers) {
    if (const auto* rule = std::get_if<ObservatoryRule>(&layer)) need_epochs = need_epochs || rule_needs_epoch(*rule);
    else need_epochs = true;
  }
  std::vector<double> t;
  if (need_epochs) {
    t.resize(n);
    for (std::size_t i = 0; i < n; ++i) t[i] = mjd_tdb(observations[i].epoch);
  }
  // The 0.0 is returned just when no rule has a bound, and rule_matches does not look at it then.
  const auto epoch_of = [&](std::size_t i) { return need_epochs ? t[i] : 0.0; };

  std::vector<WeightMatrix> weights(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Observation& o = observations[i];
    const auto& own = o.sigma();  // stops on a radar observation
    const auto& stn = std::get<OpticalObservation>(o.measurement).stn;
    std::array<double, 2> configured{config.default_sigma_arcsec, config.default_sigma_arcsec};
    // The first matching station rule sets the sigmas, so the order of the layers matters here. In
    // the second pass, by contrast, the scales of all matching rules multiply together.
    for (const auto& layer : config.layers) {
      const auto* rule = std::get_if<ObservatoryRule>(&layer);
      if (rule && rule_matches(*rule, stn, epoch_of(i))) {
        configured = rule->sigma;
        break;
      }
    }
    std::array<double, 2> sigma = configured;
    // An observation without its own sigmas uses the configured pair under any policy. Under
    // Floor, a configured 0.5 raises an own 0.1 to 0.5 but leaves an own 0.8 alone.
    if (own) {
      switch (config.sigma_policy) {
        case SigmaPolicy::Own: sigma = *own; break;
        case SigmaPolicy::Floor:
          sigma = {floor_sigma((*own)[0], configured[0]), floor_sigma((*own)[1], configured[1])};
          break;
        case SigmaPolicy::DefaultOnly: break;
      }
    }
    weights[i] = inverse_covariance(sigma[0], sigma[1], o.sigma_corr());
  }

  for (const auto& layer : config.layers) {
    if (const auto* rule = std::get_if<ObservatoryRule>(&layer)) {
      if (std::abs(rule->scale - 1.0) < 1e-15) continue;
      for (std::size_t i = 0; i < n; ++i) {
        const auto& stn = std::get<OpticalObservation>(observations[i].measurement).stn;
        if (rule_matches(*rule, stn, epoch_of(i))) scale_matrix(weights[i], rule->scale);
      }
      continue;
    }
    const double max_gap = std::get<NightlyDeweighting>(layer).max_gap_days;
    // Runs are built from neighbours in the list, so an observation from another station between
    // two others ends the run. t is filled here because a nightly layer sets need_epochs.
    std::size_t start = 0;
    while (start < n) {
      const auto& stn = std::get<OpticalObservation>(observations[start].measurement).stn;
      std::size_t end = start + 1;
      // NOTE: the gap is signed, so observations out of epoch order continue a run.
      while (end < n && std::get<OpticalObservation>(observations[end].measurement).stn == stn &&
             t[end] - t[end - 1] < max_gap)
        ++end;
      const std::size_t run = end - start;
      if (run >= 2) {
        // A run of 4 gets a factor of 0.5 each, so together it weighs as much as 2 observations:
        // the total grows with the square root of the run length.
        const double factor = 1.0 / std::sqrt(static_cast<double>(run));
        for (std::size_t i = start; i < end; ++i) scale_matrix(weights[i], factor);
      }
      start = end;
    }
  }
  return weights;
}

WeightingConfig default_station_weights() {
  struct Entry {
    const char* code;
    double sigma;
  };
  static constexpr Entry kTable[] = {
      {"F51", 0.2}, {"F52", 0.2}, {"703", 1.0}, {"G96", 0.5}, {"V06", 0.4}, {"I52", 0.3}, {"291", 0.6}, {"691", 0.6},
      {"T05", 0.5}, {"T08", 0.5}, {"W68", 0.5}, {"M22", 0.5}, {"W85", 0.5}, {"W86", 0.5}, {"W87", 0.5}, {"I41", 0.4},
      {"568", 0.3}, {"H01", 0.3}, {"G37", 0.8}, {"Z84", 0.3}, {"J04", 0.3}, {"W84", 0.25}, {"I11", 0.3}, {"704", 0.7},
      {"G45", 0.5}, {"C51", 1.0}, {"W74", 1.0}, {"F65", 1.0}, {"T12", 0.8}, {"Z23", 1.0}, {"095", 1.0},
  };
  WeightingConfig config;
  config.layers.reserve(std::size(kTable));
  for (const auto& e : kTable)
    config.layers.emplace_back(ObservatoryRule{e.code, std::nullopt, std::nullopt, {e.sigma, e.sigma}, 1.0});
  config.default_sigma_arcsec = 1.0;
  config.sigma_policy = SigmaPolicy::Floor;
  return config;
}

std::string WeightingError::message() const {
  struct Visitor {
    std::string operator()(const Io& e) const { return "I/O error reading " + e.path + ": " + e.cause; }
    std::string operator()(const Parse& e) const {
      return "parse error at line " + std::to_string(e.line) + " (" + detail::debug_quoted(e.line_text) + "): " + e.message;
    }
    std::string operator()(const NoRules&) const { return "weight file contains no station rules"; }
    std::string operator()(const NotFound& e) const {
      std::string text = "no NEODyS weight file found; tried: ";
      // The separator is added from the second path on, so the list has no leading comma.
      for (std::size_t k = 0; k < e.tried.size(); ++k) text += (k ? ", " : "") + e.tried[k];
      return text;
    }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace vornalis
