// The orbit Parquet exports and the release of orbit batches.
#include <fmt/format.h>

#include <cmath>
#include <string>
#include <vector>

#include "io/orbit_batch.hpp"
#include "lib/export_frame.hpp"
#include "lib/orbit_records.hpp"
#include "vornalis.h"
#include "vornalis/io/orbit_parquet.hpp"

namespace vornalis::capi {
namespace {

// The core batch of a caller's records: radians, TDB epochs, and a
// non-gravitational model only where A1, A2 or A3 is not zero.
std::expected<Orbits, std::string> orbits_from_batch(const VornalisOrbitBatch& batch) {
  // NOTE: the columns are gathered first and the batch made once: pushing
  // orbit by orbit regrows six columns and dominates a survey-sized write.
  const auto n = static_cast<std::size_t>(batch.count);
  std::vector<std::string> ids;
  std::vector<std::optional<std::string>> object_ids;
  std::vector<OrbitState> states;
  std::vector<std::optional<NonGravModel>> non_grav;
  ids.reserve(n);
  object_ids.reserve(n);
  states.reserve(n);
  non_grav.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const char* id = batch.orbit_ids[i];
    if (id == nullptr) return std::unexpected(fmt::format("null orbit_id at index {}", i));
    std::string orbit_id = id;
    if (const auto problem = utf8_problem(orbit_id))
      return std::unexpected(fmt::format("invalid UTF-8 in orbit_id[{}]: {}", i, *problem));
    std::optional<std::string> object_id;
    if (batch.object_ids != nullptr && batch.object_ids[i] != nullptr) {
      object_id = batch.object_ids[i];
      if (const auto problem = utf8_problem(*object_id))
        return std::unexpected(fmt::format("invalid UTF-8 in object_id[{}]: {}", i, *problem));
    }
    const VornalisOrbit& record = batch.orbits[i];
    auto state = state_from_c(record.state);
    if (!state) return std::unexpected(fmt::format("orbit {}: {}", i, state.error().message()));
    if (!states.empty() && state->representation != states.front().representation)
      return std::unexpected(fmt::format(
          "orbit {}: {}", i,
          OrbitsBuildError{OrbitsBuildError::MixedRepresentation{states.front().representation, state->representation}}
              .message()));
    ids.push_back(std::move(orbit_id));
    object_ids.push_back(std::move(object_id));
    states.push_back(state->to_radians());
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
    non_grav.push_back(std::move(model));
  }
  auto orbits = Orbits::create(std::move(ids), std::move(states));
  if (!orbits) return std::unexpected(orbits.error().message());
  for (std::size_t i = 0; i < n; ++i) {
    orbits->object_ids()[i] = std::move(object_ids[i]);
    orbits->non_grav()[i] = std::move(non_grav[i]);
  }
  return std::move(*orbits);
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
    const auto orbits = capi::orbits_from_batch(*batch);
    if (!orbits) return capi::fail(capi::kFailed, orbits.error());
    const auto written = write_orbits(std::string(*p), *orbits);
    if (!written) return capi::fail(capi::kFailed, "parquet write failed: " + written.error().debug());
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
