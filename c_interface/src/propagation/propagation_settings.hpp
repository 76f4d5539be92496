// The propagation settings record of the C interface turned into the core's
// `PropagationConfig`: codes checked in a fixed order (the first failure
// wins), the defaults of unset fields applied, and the fields that the record
// does not carry given the values every C caller gets.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "propagation/run_propagation.hpp"
#include "vornalis.h"
#include "vornalis/propagation/propagation_config.hpp"

namespace vornalis::capi {

// Refusals are the last-error text: "unknown force model tier: 4",
// "unknown NAIF id in excluded_perturbers: 3", "unknown uncertainty method tag:
// 5", "Invalid argument: unknown frame code: 3", "unknown NAIF id in
// body_filter: 3", and the fixed text for the full tier. Nothing else fails.
std::expected<PropagationConfig, std::string> propagation_config_from_c(const VornalisPropagationSettings& settings);

// Codes 0 approximate, 1 basic, 2 standard; 3 (full) and every other code
// refused with their last-error texts.
std::expected<ForceModelTier, std::string> force_model_tier_from_c(std::uint32_t code);

// The origins of a NAIF id list in array order, repetitions kept; none when
// the pointer is NULL or the count 0. "unknown NAIF id in <list_name>: 3" for
// the first id outside the table, and the length refusal of
// `naif_list_length_refusal` before anything is read.
std::expected<std::vector<Origin>, std::string> naif_origins_from_c(const std::int32_t* ids, std::uint64_t count,
                                                                    std::string_view list_name);

// The parameter fields of the uncertainty methods as the record holds them.
MethodParameters method_parameters_from_c(const VornalisPropagationSettings& settings);

// The capture zone, geometry and ephemeris-overlap settings that the C record
// cannot express; the propagation and impact exports fill them the same way.
void apply_fixed_event_settings(PropagationConfig& config);

}  // namespace vornalis::capi
