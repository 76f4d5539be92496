// The module's impact-probability and b-plane calls: uncertainty-method
// records, the two exports and the readers of their records. Nothing here
// touches a Python object.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "native/engine_error.hpp"
#include "native/orbit_record.hpp"
#include "native/origin_code.hpp"
#include "native/propagation.hpp"
#include "vornalis.h"

namespace vornalis::py {

// The fixed methods the impact functions offer, one per tag 0 to 4: sigma
// points of 1 sigma with 8 samples per plane, Monte Carlo of 1000 samples
// with seed 42, the automatic method's five values. Any other tag is the
// text "unknown uncertainty method tag: {} (expected 0..=4)".
std::expected<std::vector<UncertaintySpec>, std::string> parse_method_tags(std::span<const std::int32_t> tags);

// One record per spec, in order: the tag and only that tag's parameters,
// every other field 0.
std::vector<VornalisUncertaintyMethod> uncertainty_methods_to_c(std::span<const UncertaintySpec> specs);

struct ImpactRow {
  std::uint8_t method_tag = 0;  // 1 to 4 kept, anything else 0
  std::string orbit_id;
  std::string object_id;
  Epoch epoch;  // TDB
  OriginCode body;
  // miss_distance_au, miss_distance_km, effective_radius_au,
  // effective_radius_km, sigma_distance_au, sigma_distance_km, ip_linear,
  // relative_velocity_au_day, ip_second_order, nonlinearity,
  // conditioning_residual, ip_agm, ip_agm_error, ip_mc
  std::array<double, 14> values{};
  std::uint64_t mc_n_samples = 0;
  std::uint64_t mc_n_impacts = 0;
  std::int32_t agm_status = -1;  // a VORNALIS_AGM_* code, -1 without a mixture
};

// "C ABI returned unknown NAIF id for body: {}" (code -1) for a body id
// outside the module's origins.
EngineResult<ImpactRow> impact_row_from_c(const VornalisImpactProbability& record);

struct BPlaneRow {
  std::uint8_t method_tag = 0;  // 1 to 4 kept, anything else 0
  OriginCode body;
  double epoch_mjd_tdb = 0.0;
  // b_dot_t_km, b_dot_r_km, b_mag_km, v_inf_km_s, effective_radius_km,
  // body_radius_km, cov_tt_km2, cov_tr_km2, cov_rr_km2, semi_major_3sig_km,
  // semi_minor_3sig_km, ellipse_angle_rad, ip_linear
  std::array<double, 13> values{};
};

// The body name read back as an origin: the module's names, and the engine's
// own form of a numbered asteroid, "Asteroid {n} ({name})"; any other name
// (a null one reads as empty) is `unrecognized_body_name_error`.
EngineResult<OriginCode> b_plane_body_from_name(std::string_view name);
EngineResult<BPlaneRow> b_plane_row_from_c(const VornalisBPlane& record);

// Orbits to C rows, specs to method records, the filter to NAIF ids (empty:
// a null pointer and count 0), then the export; the engine's result is
// freed on every path after it succeeded, and the first refused record ends
// the reading with its error.
EngineResult<std::vector<ImpactRow>> engine_compute_impact_probabilities(const VornalisContext* context,
                                                                         const std::vector<OrbitRecord>& orbits,
                                                                         std::span<const UncertaintySpec> methods,
                                                                         std::span<const OriginCode> body_filter,
                                                                         double end_mjd_tdb);
EngineResult<std::vector<BPlaneRow>> engine_compute_b_planes(const VornalisContext* context,
                                                             const std::vector<OrbitRecord>& orbits,
                                                             std::span<const UncertaintySpec> methods,
                                                             std::span<const OriginCode> body_filter,
                                                             double end_mjd_tdb);

}  // namespace vornalis::py
