// The b-plane and impact-probability exports: their fixed propagation
// settings and the conversions of the core's records into the C records.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vornalis.h"
#include "vornalis/coordinates/origin.hpp"
#include "vornalis/events/impact_record.hpp"
#include "vornalis/impact/b_plane.hpp"
#include "vornalis/propagation/propagation_config.hpp"

namespace vornalis::capi {

// The settings of every propagation of both exports: standard tier, ecliptic
// output, matrices and every event switch on, GR15 at 1e-9, origin switching
// on; the method and body filter given.
PropagationConfig impact_export_config(const UncertaintyMethod& method, const std::optional<std::vector<Origin>>& filter);

// Strings are new (string_to_c_lossy); an observatory body is an internal stop.
VornalisImpactProbability impact_probability_to_c(const ImpactRecord& record, std::uint8_t method_tag);
VornalisBPlane b_plane_to_c(const BPlaneRecord& record, std::uint8_t method_tag);

// Release the strings of one record.
void release_strings(VornalisImpactProbability& record) noexcept;
void release_strings(VornalisBPlane& record) noexcept;

}  // namespace vornalis::capi
