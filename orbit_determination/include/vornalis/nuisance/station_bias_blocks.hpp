// How the configuration asks for station nuisance parameters: each entry of
// `OdConfig::station_bias_specs` becomes one block of per-station offsets in
// the fit, either a constant offset in right ascension and declination or a
// clock offset.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

namespace vornalis {

// Which observatory codes a bias block admits.
struct StationFilter {
  struct All {
    friend bool operator==(const All&, const All&) = default;
  };
  // An empty set admits no code.
  struct Only {
    std::set<std::string, std::less<>> codes;
    friend bool operator==(const Only&, const Only&) = default;
  };
  // An empty set admits every code.
  struct Except {
    std::set<std::string, std::less<>> codes;
    friend bool operator==(const Except&, const Except&) = default;
  };
  std::variant<All, Only, Except> value;

  bool admits(std::string_view code) const;
  friend bool operator==(const StationFilter&, const StationFilter&) = default;
};

// Per-code prior sigmas, replacing this bias block's default sigma for that station.
using StationSigmaOverrides = std::map<std::string, double, std::less<>>;

// One offset in RA cos(Dec) and one in Dec per admitted station.
struct StationRaDec {
  StationFilter stations;
  StationSigmaOverrides sigma_overrides;  // arcseconds
  double sigma_prior_arcsec = 0.3;
  std::uint64_t min_obs_per_station = 5;
  friend bool operator==(const StationRaDec&, const StationRaDec&) = default;
};

struct StationTimingPrior {
  double sigma_sec = 0.0;
  friend bool operator==(const StationTimingPrior&, const StationTimingPrior&) = default;
};

// One clock offset per admitted station. Without `prior` the fit cannot
// determine the offsets and fails.
struct StationTiming {
  std::optional<StationTimingPrior> prior;
  StationFilter stations;
  StationSigmaOverrides sigma_overrides;  // seconds
  std::uint64_t min_obs_per_station = 5;
  friend bool operator==(const StationTiming&, const StationTiming&) = default;
};

struct StationBiasSpec {
  std::variant<StationRaDec, StationTiming> value;
  friend bool operator==(const StationBiasSpec&, const StationBiasSpec&) = default;
};

}  // namespace vornalis
