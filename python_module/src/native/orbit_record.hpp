// The module's own form of one orbit, and its conversions to and from the
// engine's C records.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "native/engine_error.hpp"
#include "native/origin_code.hpp"
#include "vornalis.h"

namespace vornalis::py {

enum class PhotometricSystem : std::uint8_t { HG = 0, HG1G2 = 1, HG12 = 2, None = 3 };

struct OrbitRecord {
  Epoch epoch;
  std::uint32_t representation = 0;  // 0 Cartesian, 1 Keplerian, 2 Cometary, 3 Spherical
  std::uint32_t frame = 0;           // 0 ICRF, 1 ecliptic of J2000, 2 ITRF93
  OriginCode origin;
  std::array<double, 6> elements{};
  std::optional<std::array<double, 36>> covariance;
  double a1 = 0.0, a2 = 0.0, a3 = 0.0;
  double ng_alpha = 0.0, ng_r0 = 0.0, ng_m = 0.0, ng_n = 0.0, ng_k = 0.0;
  std::optional<double> non_grav_dt;
  std::optional<std::array<double, 9>> non_grav_cov;
  PhotometricSystem phot_system = PhotometricSystem::None;
  double h_mag = std::numeric_limits<double>::quiet_NaN();
  double slope1 = 0.0, slope2 = 0.0;
  std::optional<std::string> orbit_id;
  std::optional<std::string> object_id;
};

// The identifiers of a list of orbits travel with it: equal lengths always.
struct OrbitBatch {
  std::vector<OrbitRecord> records;
  std::vector<std::string> orbit_ids;
  std::vector<std::optional<std::string>> object_ids;
};

// "orbits, orbit_ids, and object_ids must have the same length" otherwise.
EngineResult<OrbitBatch> orbit_batch_from_parts(std::vector<OrbitRecord> records, std::vector<std::string> orbit_ids,
                                                std::vector<std::optional<std::string>> object_ids);

// The C strings an orbit row points to; they must outlive the export call.
struct KeptStrings {
  std::vector<CString> strings;
};

// One record as a `VornalisOrbit`; its identifier fields point into
// `kept` (never null: absent or NUL-holding identifiers are the empty text).
// A UTC epoch is re-expressed in TDB through the engine.
EngineResult<VornalisOrbit> orbit_to_c(const OrbitRecord& record, KeptStrings& kept);

// Every record in order (`next_orbit_c_record` applied to the whole list):
// the first failure ends the conversion with its error.
EngineResult<std::vector<VornalisOrbit>> orbits_to_c(const std::vector<OrbitRecord>& records, KeptStrings& kept);

// A state returned by the engine: "unknown representation code: {}",
// "unknown frame code: {}", "C ABI returned unknown NAIF id for origin: {}";
// the epoch tagged TDB, the covariance only when flagged.
EngineResult<OrbitRecord> orbit_from_c(const VornalisCoordinateState& state);

}  // namespace vornalis::py
