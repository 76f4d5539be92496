/*
 * Turns the module's orbits into engine rows and reads engine states back. Outbound, `orbits_to_c`
 * passes each record to `orbit_to_c`, which stores both identifier texts in the caller's
 * `KeptStrings` and puts raw pointers to them in the row, so that store must live as long as the
 * rows are read. Inbound, `orbit_from_c` checks its three codes before it builds a record, so a
 * bad state gives an error and no half-filled orbit.
 */
#include "native/orbit_record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace vornalis::py {
namespace {

// The text of an identifier for the engine: absent or holding a NUL byte is
// the empty text.
const char* keep_identifier(const std::optional<std::string>& id, KeptStrings& kept) {
  // A C reader stops at the first NUL, so "ab\0c" would pass for the different identifier "ab";
  // such a text goes out empty instead.
  const bool usable = id && id->find('\0') == std::string::npos;
  kept.strings.push_back(make_c_string(usable ? std::string_view(*id) : std::string_view()));
  return kept.strings.back().get();
}

}  // namespace

EngineResult<OrbitBatch> orbit_batch_from_parts(std::vector<OrbitRecord> records, std::vector<std::string> orbit_ids,
                                                std::vector<std::optional<std::string>> object_ids) {
  if (records.size() != orbit_ids.size() || records.size() != object_ids.size())
    return engine_failure("orbits, orbit_ids, and object_ids must have the same length");
  return OrbitBatch{std::move(records), std::move(orbit_ids), std::move(object_ids)};
}

EngineResult<VornalisOrbit> orbit_to_c(const OrbitRecord& record, KeptStrings& kept) {
  // Mark for undoing the two strings pushed below: with 4 kept beforehand, a failed epoch cuts 6
  // back to 4, and rows converted earlier keep theirs.
  const std::size_t kept_before = kept.strings.size();
  VornalisOrbit out{};
  out.orbit_id = keep_identifier(record.orbit_id, kept);
  out.object_id = keep_identifier(record.object_id, kept);
  const auto tdb = reexpress_epoch_as_tdb(record.epoch);
  if (!tdb) {
    kept.strings.resize(kept_before);
    return std::unexpected(tdb.error());
  }
  VornalisCoordinateState& s = out.state;
  s.epoch_mjd_tdb = *tdb;
  std::copy(record.elements.begin(), record.elements.end(), s.elements);
  if (record.covariance) {
    std::copy(record.covariance->begin(), record.covariance->end(), s.covariance);
    s.has_covariance = 1;
  }
  s.representation = static_cast<std::int32_t>(record.representation);
  s.frame = static_cast<std::int32_t>(record.frame);
  s.origin = record.origin.naif_id();
  out.a1 = record.a1;
  out.a2 = record.a2;
  out.a3 = record.a3;
  out.ng_alpha = record.ng_alpha;
  out.ng_r0 = record.ng_r0;
  out.ng_m = record.ng_m;
  out.ng_n = record.ng_n;
  out.ng_k = record.ng_k;
  // No flag is set beside this field, so NaN marks an absent value and a stored 0.0 stays distinct
  // from it.
  out.non_grav_dt = record.non_grav_dt.value_or(std::numeric_limits<double>::quiet_NaN());
  if (record.non_grav_cov) {
    out.has_non_grav_cov = 1;
    std::copy(record.non_grav_cov->begin(), record.non_grav_cov->end(), out.non_grav_cov);
  }
  // `None` is 3 in the module but goes out as -1, so a plain cast would send the wrong code; the
  // slopes keep the zeros of the value-initialised row.
  if (record.phot_system == PhotometricSystem::None) {
    out.phot_system = -1;
    out.h_mag = std::numeric_limits<double>::quiet_NaN();
  } else {
    out.phot_system = static_cast<std::int32_t>(record.phot_system);
    out.h_mag = record.h_mag;
    out.slope1 = record.slope1;
    out.slope2 = record.slope2;
  }
  return out;
}

EngineResult<std::vector<VornalisOrbit>> orbits_to_c(const std::vector<OrbitRecord>& records, KeptStrings& kept) {
  std::vector<VornalisOrbit> out;
  out.reserve(records.size());
  for (const OrbitRecord& record : records) {
    auto row = orbit_to_c(record, kept);
    if (!row) return std::unexpected(row.error());
    out.push_back(*row);
  }
  return out;
}

EngineResult<OrbitRecord> orbit_from_c(const VornalisCoordinateState& state) {
  // The unsigned cast folds both bounds into one test: -1 becomes 4294967295 and is refused, while
  // the message still prints -1.
  if (static_cast<std::uint32_t>(state.representation) > 3)
    return engine_failure(fmt::format("unknown representation code: {}", state.representation));
  if (static_cast<std::uint32_t>(state.frame) > 2)
    return engine_failure(fmt::format("unknown frame code: {}", state.frame));
  const auto origin = maybe_origin_from_naif_id(state.origin);
  if (!origin) return engine_failure(fmt::format("C ABI returned unknown NAIF id for origin: {}", state.origin));
  OrbitRecord out;
  out.epoch = Epoch{state.epoch_mjd_tdb, kScaleTdb};
  out.representation = static_cast<std::uint32_t>(state.representation);
  out.frame = static_cast<std::uint32_t>(state.frame);
  out.origin = *origin;
  std::copy(std::begin(state.elements), std::end(state.elements), out.elements.begin());
  if (state.has_covariance != 0) {
    std::array<double, 36> c{};
    std::copy(std::begin(state.covariance), std::end(state.covariance), c.begin());
    out.covariance = c;
  }
  return out;
}

}  // namespace vornalis::py
