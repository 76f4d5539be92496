// The astrometry query exports: arguments checked in order before any
// request, then the fetch, then the rows copied into library-owned records.
#include <fmt/format.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/export_frame.hpp"
#include "query/query_arguments.hpp"
#include "od/observation_records.hpp"
#include "vornalis.h"
#include "vornalis/queries/astrometry_queries.hpp"

namespace vornalis::capi {
namespace {

// The shared road of both exports; `fetch` gives the rows or the last-error
// text with its code, `to_c` fills one zeroed record.
template <class Records, class Record, class Fetch, class ToC>
std::int32_t query_records(const char* const* designations, std::size_t n, const char* cache_dir, Record** out,
                           std::size_t* out_count, std::string_view array_name, Fetch&& fetch, ToC&& to_c) {
  // Only the pointers that get dereferenced are tested. cache_dir may be NULL, which means no
  // cache, and is left to cache_of.
  if (!designations || !out || !out_count) return fail(kBadArgument, "null pointer argument");
  if (n == 0) return fail(kBadArgument, "at least one designation is required");
  *out = nullptr;
  *out_count = 0;
  // From here the caller's slots already hold NULL and 0, so a refusal or failure further down
  // leaves an empty result rather than stale values. The two refusals above return before that
  // reset.
  const auto list = text_list_argument(designations, n, "designation");
  if (!list) return fail(kBadArgument, list.error());
  auto cache = cache_of(cache_dir);
  if (!cache) return fail(kBadArgument, cache.error());
  // `cache` is an optional inside an expected: the first star opens the expected, the second
  // reaches the ResponseCache. The pointer refers to this local, so it must not be kept beyond the
  // fetch.
  const auto rows = fetch(*list, *cache ? &**cache : nullptr);
  if (!rows) return fail(kFailed, rows.error());
  // No rows is a success: the caller gets code 0 with the NULL array and count 0 set above, and no
  // zero-length allocation is tried.
  if (rows->empty()) return kOk;
  Records records(rows->size());
  if (!records.get()) return fail(kAllocationFailed, fmt::format("allocation failed for {}", array_name));
  // Records are filled while `records` still holds the array; release then hands it to the caller,
  // and the count is set only once every row is converted.
  for (std::size_t i = 0; i < rows->size(); ++i) to_c((*rows)[i], records.get()[i]);
  *out = records.release();
  *out_count = rows->size();
  return kOk;
}

}  // namespace
}  // namespace vornalis::capi

using namespace vornalis;
using namespace vornalis::capi;

int32_t vornalis_query_radar(const char* const* designations, size_t n_designations, const char* cache_dir,
                             VornalisRadarObservation** out_radar, size_t* out_count) {
  return guard("vornalis_query_radar", kInternalStop, [&]() -> std::int32_t {
    const auto fetch = [](std::span<const std::string_view> list, const ResponseCache* cache)
        -> std::expected<std::vector<RadarObservationRow>, std::string> {
      auto rows = fetch_radar_astrometry(QueryTransport{}, list, cache);
      // The rows are moved out of the local expected, so a long list is not copied on its way to
      // query_records.
      if (rows) return std::move(*rows);
      // NOTE: get_if, not get: a throwing access would make the library export
      // the standard library's bad_variant_access type.
      if (const auto* query = std::get_if<JplQueryError>(&rows.error()))
        return std::unexpected("JPL sb_radar query failed: " + query->message());
      // This line is reached only when the error is not a JplQueryError, and the pointer is used
      // without a test. It relies on UnreadableRadarRecord being the one other alternative, so a
      // new alternative needs its own branch before this return.
      return std::unexpected(fmt::format(
          "failed to parse JPL sb_radar record {} (missing required field or unrecognised station code)",
          std::get_if<UnreadableRadarRecord>(&rows.error())->position));
    };
    return query_records<RadarRecords>(designations, n_designations, cache_dir, out_radar, out_count,
                                       "radar observations array", fetch, radar_observation_to_c);
  });
}

int32_t vornalis_query_observations(const char* const* designations, size_t n_designations, const char* cache_dir,
                                    VornalisObservation** out_observations, size_t* out_count) {
  return guard("vornalis_query_observations", kInternalStop, [&]() -> std::int32_t {
    const auto fetch = [](std::span<const std::string_view> list, const ResponseCache* cache)
        -> std::expected<std::vector<ObservationRow>, std::string> {
      // This fetch has a single error type, so its message needs only a prefix, unlike the variant
      // handled in the radar export.
      auto rows = fetch_mpc_observations(QueryTransport{}, list, cache);
      if (!rows) return std::unexpected("MPC query failed: " + rows.error().message());
      return std::move(*rows);
    };
    return query_records<OpticalRecords>(designations, n_designations, cache_dir, out_observations, out_count,
                                         "observations array", fetch, observation_to_c);
  });
}
