// The Small-Body Database export: arguments checked in order before any
// request, then the fetch of every object, then the whole batch converted
// into the caller's record.
#include <fmt/format.h>

#include "io/orbit_batch.hpp"
#include "lib/export_frame.hpp"
#include "query/query_arguments.hpp"
#include "vornalis.h"
#include "vornalis/query/sbdb.hpp"

using namespace vornalis;
using namespace vornalis::capi;

int32_t vornalis_query_sbdb(const char* const* object_ids, size_t n_objects, const char* cache_dir,
                            VornalisOrbitBatch* out) {
  return guard("vornalis_query_sbdb", kInternalStop, [&]() -> std::int32_t {
    if (!object_ids || !out) return fail(kBadArgument, "null pointer argument");
    const auto ids = object_id_arguments(object_ids, n_objects);
    if (!ids) return fail(kBadArgument, ids.error());
    auto cache = cache_of(cache_dir);
    if (!cache) return fail(kBadArgument, cache.error());
    const auto orbits = fetch_sbdb_orbits(QueryTransport{}, *ids, *cache ? &**cache : nullptr);
    if (!orbits) return fail(kFailed, fmt::format("SBDB query failed: {}", orbits.error().message()));
    auto batch = orbits_to_batch(*orbits);
    if (!batch) return fail(kNoResult, batch.error());
    *out = *batch;
    return kOk;
  });
}
