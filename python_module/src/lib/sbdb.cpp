// `_query_sbdb`: the names and the cache directory taken with the interpreter
// lock held, the engine's query run and its C batch read into columns with it
// released (the service may take seconds), the orbit batch dict built once it
// is taken back. Needs no engine context.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "lib/functions.hpp"
#include "lib/orbit_batch_dict.hpp"
#include "native/engine_error.hpp"
#include "native/orbit_columns.hpp"
#include "native/query_names.hpp"
#include "vornalis.h"

namespace vornalis::py {
namespace {

EngineResult<OrbitColumns> run_sbdb_query(const std::vector<std::string>& names, const std::optional<std::string>& cache_dir) {
  // No names: no engine call, and the cache directory is not looked at.
  if (names.empty()) return orbit_columns_from_c(VornalisOrbitBatch{});
  const auto ids = object_id_cstrings(names);
  if (!ids) return std::unexpected(ids.error());
  const auto dir = cache_dir_to_cstring(cache_dir);
  if (!dir) return std::unexpected(dir.error());
  VornalisOrbitBatch out{};
  const std::int32_t rc =
      vornalis_query_sbdb(ids->pointers.data(), ids->pointers.size(), *dir ? (*dir)->get() : nullptr, &out);
  if (rc != 0) return std::unexpected(last_engine_error(rc));
  auto columns = orbit_columns_from_c(out);
  vornalis_orbits_batch_free(&out);
  return columns;
}

}  // namespace

PyObject* query_sbdb(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry("_query_sbdb", [&]() -> PyResult<Ref> {
    static constexpr std::array<const char*, 2> kParams{"names", "cache_dir"};
    std::array<PyObject*, 2> a{};
    if (!parse_arguments({"_query_sbdb", kParams, 1}, args, nargs, kwnames, a)) return pending_failure();
    const auto names = extract_str_sequence(a[0], "names");
    if (!names) return std::unexpected(names.error());
    const auto cache_dir = extract_optional_str(a[1], "cache_dir");
    if (!cache_dir) return std::unexpected(cache_dir.error());

    EngineResult<OrbitColumns> columns;
    {
      WithoutGil unlocked;
      columns = run_sbdb_query(*names, *cache_dir);
    }
    if (!columns) return py_failure(engine_error_to_pyerr(columns.error()));
    return orbit_batch_to_dict(std::move(*columns));
  });
}

}  // namespace vornalis::py
