// The plan export's conversions: planned-observation records into the core's
// candidates, and the plan into the caller's result record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vornalis.h"
#include "vornalis/planning/observation_plan.hpp"

namespace vornalis::capi {

// The text of a C string field: "<field>: null string pointer" for NULL,
// "<field>: invalid UTF-8: <problem>" for text that is not UTF-8.
std::expected<std::string, std::string> plan_field_string(const char* text, std::string_view field);

// One planned-observation record (the `index`-th) as a candidate, or the
// refusal's text.
std::expected<PlanCandidate, std::string> plan_candidate_from_c(const VornalisPlanCandidate& record,
                                                                std::size_t index);

// The options record as the plan's options; its stations are checked only.
std::expected<PlanOptions, std::string> plan_options_from_c(const VornalisPlanOptions& record);

// Writes the plan into `out` (nothing on failure): 0, or -5 with its message.
std::int32_t plan_result_to_c(const PlanResult& plan, VornalisPlanResult& out);

void release_plan_result(VornalisPlanResult& result) noexcept;

}  // namespace vornalis::capi
