// The orbit Parquet exports and the release of orbit batches.
#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "io/orbit_batch.hpp"
#include "lib/export_frame.hpp"
#include "lib/orbit_records.hpp"
#include "vornalis.h"
#include "vornalis/io/orbit_parquet.hpp"

namespace vornalis::capi {
namespace {

// The caller's records as the file's rows: radians, TDB epochs, and a
// non-gravitational model only where A1, A2 or A3 is not zero. Every record
// is checked before the file is touched.
// NOTE: the rows go straight into the file's columns; an `Orbits` batch
// between them held a second copy of every orbit.
std::expected<void, std::string> write_batch(const std::string& path, const VornalisOrbitBatch& batch) {
  const auto n = static_cast<std::size_t>(batch.count);
  std::optional<OrbitParquetRows> rows;
  Representation first = Representation::Cartesian;
  for (std::size_t i = 0; i < n; ++i) {
    const char* id = batch.orbit_ids[i];
    if (id == nullptr) return std::unexpected(fmt::format("null orbit_id at index {}", i));
    const std::string_view orbit_id = id;
    if (const auto problem = utf8_problem(orbit_id))
      return std::unexpected(fmt::format("invalid UTF-8 in orbit_id[{}]: {}", i, *problem));
    std::optional<std::string_view> object_id;
    if (batch.object_ids != nullptr && batch.object_ids[i] != nullptr) {
      object_id = batch.object_ids[i];
      if (const auto problem = utf8_problem(*object_id))
        return std::unexpected(fmt::format("invalid UTF-8 in object_id[{}]: {}", i, *problem));
    }
    const VornalisOrbit& record = batch.orbits[i];
    auto state = state_from_c(record.state);
    if (!state) return std::unexpected(fmt::format("orbit {}: {}", i, state.error().message()));
    if (i == 0) {
      first = state->representation;
      rows.emplace(first, n);
    }
    if (state->representation != first)
      return std::unexpected(fmt::format(
          "orbit {}: {}", i,
          OrbitsBuildError{OrbitsBuildError::MixedRepresentation{first, state->representation}}.message()));
    std::optional<NonGravModel> model;
    if (!(record.a1 == 0.0 && record.a2 == 0.0 && record.a3 == 0.0)) {
      model.emplace();  // the default law: alpha 1, r0 1, m 2, n 0, k 0
      if (!(record.ng_alpha == 0.0 && record.ng_r0 == 0.0 && record.ng_m == 0.0 && record.ng_n == 0.0 &&
            record.ng_k == 0.0)) {
        model->alpha = record.ng_alpha;
        model->r0 = record.ng_r0;
        model->m = record.ng_m;
        model->n = record.ng_n;
        model->k = record.ng_k;
      }
      model->a1 = record.a1;
      model->a2 = record.a2;
      model->a3 = record.a3;
      if (std::isfinite(record.non_grav_dt)) model->dt = record.non_grav_dt;
    }
    rows->add(orbit_id, object_id, state->to_radians(), model, std::nullopt);
  }
  if (!rows) rows.emplace(Representation::Cartesian, 0);
  const auto written = rows->write(path);
  if (!written) return std::unexpected("parquet write failed: " + written.error().debug());
  return {};
}

}  // namespace
}  // namespace vornalis::capi

using namespace vornalis;

extern "C" VORNALIS_API int32_t vornalis_orbits_write_parquet(const char* path, const VornalisOrbitBatch* batch) {
  return capi::guard("I/O", capi::kInternalStop, [&] {
    if (path == nullptr || batch == nullptr) return capi::fail(capi::kBadArgument, "null pointer argument");
    const auto p = capi::utf8_argument(path, "path");
    if (!p) return capi::fail(capi::kBadArgument, p.error());
    if (batch->count != 0 && (batch->orbits == nullptr || batch->orbit_ids == nullptr))
      return capi::fail(capi::kFailed, "null pointer in orbit batch");
    const auto written = capi::write_batch(std::string(*p), *batch);
    if (!written) return capi::fail(capi::kFailed, written.error());
    return capi::kOk;
  });
}

extern "C" VORNALIS_API int32_t vornalis_orbits_read_parquet(const char* path, VornalisOrbitBatch* out) {
  return capi::guard("I/O", capi::kInternalStop, [&] {
    if (path == nullptr || out == nullptr) return capi::fail(capi::kBadArgument, "null pointer argument");
    const auto p = capi::utf8_argument(path, "path");
    if (!p) return capi::fail(capi::kBadArgument, p.error());
    *out = VornalisOrbitBatch{};
    auto batch = capi::orbit_parquet_to_batch(std::string(*p));
    if (!batch) return capi::fail(capi::kFailed, batch.error());
    *out = *batch;
    return capi::kOk;
  });
}

extern "C" VORNALIS_API void vornalis_orbits_batch_free(VornalisOrbitBatch* batch) {
  capi::guard_silent([&] {
    if (batch != nullptr) capi::free_orbit_batch(*batch);
  });
}
