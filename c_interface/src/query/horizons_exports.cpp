// The Horizons exports: arguments checked in order before any request, then
// the fetch, then the rows copied into the caller's records.
#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <expected>
#include <string>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ephemeris/ephemeris_export.hpp"
#include "lib/export_frame.hpp"
#include "query/horizons_exports.hpp"
#include "query/query_arguments.hpp"
#include "vornalis.h"
#include "vornalis/query/horizons.hpp"

namespace vornalis::capi {
namespace {

constexpr double kRadToDeg = 57.29577951308232;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An angle of 0.5 rad gives about 28.65 degrees; a missing one gives NaN, so it cannot be mistaken
// for a true zero.
double degrees_or_nan(const std::optional<double>& radians) { return radians ? *radians * kRadToDeg : kNaN; }

// Converts one row, angles and angular rates from radians to degrees, and leaves orbit_id null:
// rows_to_c must set it, since that step allocates and can fail.
VornalisEphemerisEntry entry_of(const HorizonsEphemerisRow& row) {
  VornalisEphemerisEntry e{};
  e.epoch_mjd_tdb = mjd_tdb(row.epoch);
  e.ra_deg = row.ra * kRadToDeg;
  e.dec_deg = row.dec * kRadToDeg;
  e.rho_au = row.range;
  e.vrho_au_day = row.range_rate;
  e.vra_deg_day = row.ra_rate * kRadToDeg;
  e.vdec_deg_day = row.dec_rate * kRadToDeg;
  e.light_time_days = row.light_time.value_or(kNaN);
  e.phase_angle_deg = degrees_or_nan(row.phase);
  e.elongation_deg = degrees_or_nan(row.elongation);
  e.heliocentric_distance_au = row.heliocentric_distance.value_or(kNaN);
  e.mag = row.magnitude.value_or(kNaN);
  // These seven fields are not filled from the row, so they are marked NaN; the zeroed record
  // would otherwise show them as real zeros.
  e.mag_sigma = e.zenith_angle_deg = e.azimuth_deg = e.hour_angle_deg = kNaN;
  e.lunar_elongation_deg = e.position_angle_deg = e.sky_rate_deg_day = kNaN;
  // At most three bytes are copied. The record starts zeroed, so a shorter code is followed by
  // zero bytes.
  std::memcpy(e.obs_code, row.obs_code.data(), std::min<std::size_t>(row.obs_code.size(), 3));
  return e;
}

// The rows as an entry array: 0, or -5 with `out` untouched.
std::int32_t rows_to_c(const std::vector<HorizonsEphemerisRow>& rows, VornalisEphemerisResult& out) {
  // The result is built in a local record and copied to `out` only at the end, which is what keeps
  // `out` untouched on failure.
  VornalisEphemerisResult built{};
  if (!rows.empty()) {
    built.entries = allocate_array<VornalisEphemerisEntry>(rows.size());
    if (built.entries == nullptr) return fail(kAllocationFailed, "allocation failed for ephemeris array");
    for (std::size_t i = 0; i < rows.size(); ++i) {
      built.entries[i] = entry_of(rows[i]);
      // The count grows before the string is allocated, so a release after a failure covers
      // exactly the entries written so far. Failing at i = 2 hands over three entries, the last
      // with a null orbit_id.
      built.n_entries = i + 1;
      // A row id holding a NUL byte cannot be a C string: the empty text instead.
      std::string_view id = rows[i].row_id;
      if (id.find('\0') != std::string_view::npos) id = {};
      built.entries[i].orbit_id = new_c_string(id);
      if (built.entries[i].orbit_id == nullptr) {
        release_ephemeris_result(built);
        return fail(kAllocationFailed, "allocation failed for ephemeris array");
      }
    }
  }
  // The old contents of `out` are overwritten, not freed. With no rows it receives NULL and 0, and
  // the call still succeeds.
  out.entries = built.entries;
  out.n_entries = built.n_entries;
  return kOk;
}

}  // namespace
}  // namespace vornalis::capi

using namespace vornalis;
using namespace vornalis::capi;

int32_t vornalis_query_horizons(const char* const* object_ids, size_t n_objects, const char* obs_code,
                                const double* epochs_mjd, size_t n_epochs, const char* cache_dir,
                                VornalisEphemerisResult* out) {
  return guard("vornalis_query_horizons", kInternalStop, [&]() -> std::int32_t {
    // cache_dir is absent from this test because NULL is allowed there. A zero n_epochs is not
    // refused here either: it reaches the fetch as an empty span.
    if (!object_ids || !obs_code || !epochs_mjd || !out) return fail(kBadArgument, "null pointer argument");
    const auto ids = object_id_arguments(object_ids, n_objects);
    if (!ids) return fail(kBadArgument, ids.error());
    const auto code = utf8_argument(obs_code, "obs_code");
    if (!code) return fail(kBadArgument, code.error());
    auto cache = cache_of(cache_dir);
    if (!cache) return fail(kBadArgument, cache.error());
    // The epochs go in as a view of the caller's array, without a copy or a check of their values.
    const auto rows = fetch_horizons_ephemeris(QueryTransport{}, *ids, *code, std::span(epochs_mjd, n_epochs),
                                               *cache ? &**cache : nullptr);
    if (!rows) return fail(kFailed, fmt::format("Horizons query failed: {}", rows.error().message()));
    return rows_to_c(*rows, *out);
  });
}

// The guard carries the public export's name, so errors read the same whether the call came
// through the export or directly with another transport.
std::int32_t vornalis::capi::query_horizons_vectors(const QueryTransport& transport, const char* command,
                                                   const char* cache_dir, double* out_position, double* out_velocity,
                                                   double epoch_mjd_tdb) {
  return guard("vornalis_query_horizons_vectors", kInternalStop, [&]() -> std::int32_t {
    if (!command || !out_position || !out_velocity) return fail(kBadArgument, "null pointer argument");
    const auto target = utf8_argument(command, "command");
    if (!target) return fail(kBadArgument, target.error());
    auto cache = cache_of(cache_dir);
    if (!cache) return fail(kBadArgument, cache.error());
    const auto state = fetch_horizons_vectors(transport, *target, epoch_mjd_tdb, *cache ? &**cache : nullptr);
    if (!state) return fail(kFailed, fmt::format("Horizons vectors query failed: {}", state.error().message()));
    // Both vectors are written only after the fetch has succeeded, so a failure leaves the
    // caller's arrays as they were. Each must have room for three doubles.
    std::memcpy(out_position, state->position.data(), sizeof(double) * 3);
    std::memcpy(out_velocity, state->velocity.data(), sizeof(double) * 3);
    return kOk;
  });
}

int32_t vornalis_query_horizons_vectors(const char* command, const char* cache_dir, double* out_position,
                                        double* out_velocity, double epoch_mjd_tdb) {
  return query_horizons_vectors(QueryTransport{}, command, cache_dir, out_position, out_velocity, epoch_mjd_tdb);
}
