// The propagation step shared by the C exports that propagate: the core's
// `propagate` with the code of its error, and the conversion of an
// uncertainty method code with its parameters.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornalis/coordinates/origin.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/orbits/orbits.hpp"
#include "vornalis/propagation/propagation_config.hpp"
#include "vornalis/propagation/propagation_error.hpp"
#include "vornalis/propagation/propagation_result.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis::capi {

// The core result, or its propagation error: the exports report its text as
// it is, under the code that `propagation_failure_code` gives its kind.
std::expected<PropagationResult, PropagationError> run_propagation(const EphemerisData& data, const Orbits& orbits,
                                                                   std::span<const Epoch> epochs,
                                                                   const PropagationConfig& config);

// -5 (allocation failure) when the propagation could not hold storage sized
// by a caller's count (Monte Carlo samples, sigma points), else -2.
std::int32_t propagation_failure_code(const PropagationError& error);

// The parameter fields of an uncertainty method as the C records carry them;
// only those of the chosen method are read, each as given.
struct MethodParameters {
  double sigma_n_sigma = 0.0;
  std::uint64_t sigma_samples_per_plane = 0;
  std::uint64_t mc_n_samples = 0;
  bool has_mc_seed = false;
  std::uint64_t mc_seed = 0;
  double auto_low_threshold = 0.0;
  double auto_high_threshold = 0.0;  // both the second-order and the mixture threshold
  double auto_ip_threshold = 0.0;
  std::uint64_t auto_max_depth = 0;
  std::uint64_t auto_components_per_split = 0;
};

// Codes 0 first order, 1 second order, 2 sigma point, 3 Monte Carlo, 4
// automatic (whose sigma-point fallback is always 1.0 and 8 per plane); any
// other code: "unknown uncertainty method tag: {}".
std::expected<UncertaintyMethod, std::string> uncertainty_method_from_c(std::uint8_t tag,
                                                                        const MethodParameters& parameters);

// The NAIF ids an origin can have: twelve bodies and barycentres and the
// numbered asteroids 1 to 999999. A list longer than that repeats ids.
inline constexpr std::uint64_t kKnownNaifIds = 12 + 999999;

// A list of NAIF ids longer than `kKnownNaifIds` cannot come from a caller's
// array of distinct bodies: "n_{list_name} {count} is above the {kKnownNaifIds}
// NAIF ids the engine knows". Checked before anything is read or reserved.
std::optional<std::string> naif_list_length_refusal(std::uint64_t count, std::string_view list_name);

// The refusal of the ITRF93 code as the frame of a propagation.
inline constexpr std::string_view kItrfRefusal = "ITRF93 is not a valid integration frame";

// No filter when the pointer is NULL or the count 0; else the origins in
// array order, or "unknown NAIF id in body_filter: {}" for the first id
// outside the NAIF table.
std::expected<std::optional<std::vector<Origin>>, std::string> body_filter_from_c(const std::int32_t* ids,
                                                                                  std::uint64_t count);

}  // namespace vornalis::capi
