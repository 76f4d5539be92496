// Weight matrices of optical observations: the inverse of each observation's
// 2x2 RA/Dec covariance, its sigmas chosen between the observation's own and
// the configured ones, scaled per station rule and de-weighted over nightly runs
// from one station.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vornalis/observation/observation.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis {

// Which sigma pair an observation with its own pair is weighted by; an
// observation without one always takes the configured pair.
enum class SigmaPolicy : std::uint8_t {
  Own = 0,          // its own pair
  Floor = 1,        // per coordinate the larger of own and configured
  DefaultOnly = 2,  // the configured pair
};

struct ObservatoryRule {
  std::string obs_code;  // compared byte for byte with the station code
  std::optional<Epoch> start_epoch;  // absent: open
  std::optional<Epoch> end_epoch;    // absent: open
  std::array<double, 2> sigma{};     // arcseconds: RA, Dec
  double scale = 1.0;                // weight factor
  friend bool operator==(const ObservatoryRule&, const ObservatoryRule&) = default;
};

struct NightlyDeweighting {
  double max_gap_days = 0.5;
  friend bool operator==(const NightlyDeweighting&, const NightlyDeweighting&) = default;
};

using WeightingLayer = std::variant<ObservatoryRule, NightlyDeweighting>;

struct WeightingConfig {
  std::vector<WeightingLayer> layers;
  double default_sigma_arcsec = 1.0;  // both coordinates
  SigmaPolicy sigma_policy = SigmaPolicy::Floor;
  friend bool operator==(const WeightingConfig&, const WeightingConfig&) = default;
};

// Row-major (W_aa, W_ad, W_da, W_dd), inverse square radians.
using WeightMatrix = std::array<double, 4>;

// One matrix per observation, in order. Every observation must be optical: a
// radar one is an internal stop ("sigma() is optical-only; called on a ...").
std::vector<WeightMatrix> optical_weight_matrices(const WeightingConfig& config, std::span<const Observation> observations);

// The 31 station rules of the default table, default sigma 1", policy Floor;
// the nightly layer is appended by the orbit-determination configuration.
WeightingConfig default_station_weights();

// The failure of obtaining station rules from the NEODyS station-weighting file.
struct WeightingError {
  struct Io {
    std::string path;
    std::string cause;
    friend bool operator==(const Io&, const Io&) = default;
  };
  // The line as read (without its line feed and a carriage return before
  // it); the message quotes it with its special characters escaped.
  struct Parse {
    std::string line_text;
    std::string message;
    std::uint64_t line = 0;
    friend bool operator==(const Parse&, const Parse&) = default;
  };
  struct NoRules {
    friend bool operator==(const NoRules&, const NoRules&) = default;
  };
  struct NotFound {
    std::vector<std::string> tried;
    friend bool operator==(const NotFound&, const NotFound&) = default;
  };
  std::variant<Io, Parse, NoRules, NotFound> value;

  std::string message() const;
  friend bool operator==(const WeightingError&, const WeightingError&) = default;
};

}  // namespace vornalis
