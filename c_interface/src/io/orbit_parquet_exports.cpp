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
#include "vornalis/coordinates/angle_units.hpp"
#include "vornalis/io/orbit_parquet.hpp"

namespace vornalis::capi {
namespace {

// The batch's identifiers copied back to back, read once: a survey's ids lie
// scattered over the caller's memory, and each first touch is a cache miss.
struct IdTexts {
  std::string bytes;
  std::vector<std::size_t> id_ends;
  std::vector<std::size_t> object_ends;  // a missing object id takes no bytes
  std::vector<std::uint8_t> has_object;

  std::string_view id(std::size_t i) const noexcept {
    const std::size_t begin = i == 0 ? 0 : object_ends[i - 1];
    return std::string_view(bytes).substr(begin, id_ends[i] - begin);
  }
  std::optional<std::string_view> object(std::size_t i) const noexcept {
    if (has_object[i] == 0) return std::nullopt;
    return std::string_view(bytes).substr(id_ends[i], object_ends[i] - id_ends[i]);
  }
};

// The first record the file cannot take, in the order the rows are read
// (identifiers, then the state's codes, then the batch's one representation),
// else the batch's identifiers.
std::expected<IdTexts, std::string> check_batch(const VornalisOrbitBatch& batch) {
  const auto n = static_cast<std::size_t>(batch.count);
  IdTexts texts;
  texts.id_ends.reserve(n);
  texts.object_ends.reserve(n);
  texts.has_object.reserve(n);
  std::int32_t first = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char* id_pointer = batch.orbit_ids[i];
    if (id_pointer == nullptr) return std::unexpected(fmt::format("null orbit_id at index {}", i));
    const std::string_view id = id_pointer;
    if (const auto problem = utf8_problem(id))
      return std::unexpected(fmt::format("invalid UTF-8 in orbit_id[{}]: {}", i, *problem));
    texts.bytes.append(id);
    texts.id_ends.push_back(texts.bytes.size());
    const bool has_object = batch.object_ids != nullptr && batch.object_ids[i] != nullptr;
    if (has_object) {
      const std::string_view object_id = batch.object_ids[i];
      if (const auto problem = utf8_problem(object_id))
        return std::unexpected(fmt::format("invalid UTF-8 in object_id[{}]: {}", i, *problem));
      texts.bytes.append(object_id);
    }
    texts.object_ends.push_back(texts.bytes.size());
    texts.has_object.push_back(has_object ? 1 : 0);
    const VornalisCoordinateState& record = batch.orbits[i].state;
    if (!frame_from_code(record.frame) || !origin_from_naif_id(record.origin) ||
        !representation_from_code(record.representation)) {
      const auto state = state_from_c(record);
      return std::unexpected(fmt::format("orbit {}: {}", i, state.error().message()));
    }
    if (i == 0) first = record.representation;
    if (record.representation != first)
      return std::unexpected(fmt::format(
          "orbit {}: {}", i,
          OrbitsBuildError{OrbitsBuildError::MixedRepresentation{*representation_from_code(first),
                                                                  *representation_from_code(record.representation)}}
              .message()));
  }
  return texts;
}

// The caller's records as the file's rows: radians, TDB epochs, and a
// non-gravitational model only where A1, A2 or A3 is not zero. Every record
// is checked before the file is touched.
// NOTE: the rows go straight into the file's columns, a row group at a time;
// an `Orbits` batch between them would hold a second copy of every orbit.
std::expected<void, std::string> write_batch(const std::string& path, const VornalisOrbitBatch& batch) {
  const auto texts = check_batch(batch);
  if (!texts) return std::unexpected(texts.error());
  const auto n = static_cast<std::size_t>(batch.count);
  const Representation representation =
      n == 0 ? Representation::Cartesian : *representation_from_code(batch.orbits[0].state.representation);
  auto writer = OrbitParquetWriter::create(path, representation);
  if (!writer) return std::unexpected("parquet write failed: " + writer.error().debug());
  for (std::size_t i = 0; i < n; ++i) {
    const VornalisOrbit& record = batch.orbits[i];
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
    // The file holds the record's own angles, scaled: an ellipse's ma next to
    // 360 degrees stays next to 2 pi, where the conversions take it as a
    // small negative angle.
    OrbitState written = state_from_c(record.state)->to_radians();
    if (written.representation == Representation::Keplerian)
      written.elements[5] = record.state.elements[5] * kDegreesToRadians;
    writer->add(texts->id(i), texts->object(i), written, model, std::nullopt);
  }
  const auto written = writer->finish();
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
