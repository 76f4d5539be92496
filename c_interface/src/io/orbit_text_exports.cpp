// The orbit CSV and JSON exports: the caller's batch through its row form.
#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "io/orbit_batch.hpp"
#include "lib/export_frame.hpp"
#include "lib/value_checks.hpp"
#include "vornalis.h"
#include "vornalis/io/orbit_text_files.hpp"

using namespace vornalis;

namespace {

// With `finite_only`, a record holding a value that is not finite is refused
// before the file is touched.
template <class Write>
int32_t write_rows(const char* path, const VornalisOrbitBatch* batch, bool finite_only, Write&& write) {
  return capi::guard("I/O", capi::kInternalStop, [&] {
    if (path == nullptr || batch == nullptr) return capi::fail(capi::kBadArgument, "null pointer argument");
    const auto p = capi::utf8_argument(path, "path");
    if (!p) return capi::fail(capi::kBadArgument, p.error());
    const auto rows = capi::batch_to_rows(*batch);
    if (!rows) return capi::fail(capi::kFailed, rows.error());
    for (std::uint64_t i = 0; finite_only && i < batch->count; ++i)
      if (auto problem = capi::stored_values_problem(batch->orbits[i]))
        return capi::fail(capi::kFailed, fmt::format("orbit {}: {}", i, *problem));
    const auto written = write(std::string(*p), *rows);
    if (!written) return capi::fail(capi::kFailed, written.error());
    return capi::kOk;
  });
}

template <class Read>
int32_t read_rows(const char* path, VornalisOrbitBatch* out, Read&& read) {
  return capi::guard("I/O", capi::kInternalStop, [&] {
    if (path == nullptr || out == nullptr) return capi::fail(capi::kBadArgument, "null pointer argument");
    const auto p = capi::utf8_argument(path, "path");
    if (!p) return capi::fail(capi::kBadArgument, p.error());
    *out = VornalisOrbitBatch{};
    auto rows = read(std::string(*p));
    if (!rows) return capi::fail(capi::kFailed, rows.error());
    auto batch = capi::rows_to_batch(std::move(*rows));
    if (!batch) return capi::fail(capi::kFailed, batch.error());
    *out = *batch;
    return capi::kOk;
  });
}

}  // namespace

extern "C" VORNALIS_API int32_t vornalis_orbits_write_json(const char* path, const VornalisOrbitBatch* batch) {
  // NOTE: JSON writes a value that is not finite as null, which its reader
  // refuses: such a file would be written, reported as a success, and lost.
  return write_rows(path, batch, /*finite_only=*/true,
                    [](const std::string& p, const std::vector<OrbitRow>& rows) { return write_orbit_json(p, rows); });
}

extern "C" VORNALIS_API int32_t vornalis_orbits_read_json(const char* path, VornalisOrbitBatch* out) {
  return read_rows(path, out, [](const std::string& p) { return read_orbit_json(p); });
}

extern "C" VORNALIS_API int32_t vornalis_orbits_write_csv(const char* path, const VornalisOrbitBatch* batch) {
  // CSV writes NaN, inf and -inf, which its reader reads back.
  return write_rows(path, batch, /*finite_only=*/false,
                    [](const std::string& p, const std::vector<OrbitRow>& rows) { return write_orbit_csv(p, rows); });
}

extern "C" VORNALIS_API int32_t vornalis_orbits_read_csv(const char* path, VornalisOrbitBatch* out) {
  return capi::guard("I/O", capi::kInternalStop, [&] {
    if (path == nullptr || out == nullptr) return capi::fail(capi::kBadArgument, "null pointer argument");
    const auto p = capi::utf8_argument(path, "path");
    if (!p) return capi::fail(capi::kBadArgument, p.error());
    *out = VornalisOrbitBatch{};
    auto batch = capi::orbit_csv_to_batch(std::string(*p));
    if (!batch) return capi::fail(capi::kFailed, batch.error());
    *out = *batch;
    return capi::kOk;
  });
}
