// `_query_observations` and `_query_radar`: the arguments converted with the
// interpreter lock held, the C strings made and the engine's query run with
// it released (the services may take seconds), the dictionary built once it
// is taken back. Neither needs the engine context.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "lib/functions.hpp"
#include "lib/observation_dict.hpp"
#include "native/engine_error.hpp"
#include "native/observations.hpp"
#include "vornalis.h"

namespace vornalis::py {
namespace {

// The order matters: `parse` reads slot 0 as the designations and slot 1 as the cache directory,
// and requires only the first.
constexpr std::array<const char*, 2> kAstrometryParams{"designations", "cache_dir"};

// The C strings of one query call, alive until the engine has returned.
struct QueryStrings {
  // The pointers in `designations` refer to these strings, so this vector must not change once
  // they are taken. Moving the whole struct keeps them valid, because a moved vector hands over
  // its element buffer instead of relocating the elements.
  std::vector<CString> owned;
  std::vector<const char*> designations;
  std::optional<CString> cache_dir;

  const char* cache_dir_or_null() const { return cache_dir ? cache_dir->get() : nullptr; }
};

// Works on C++ strings alone, so it can run with the lock released. The first string that cannot
// be converted ends the work with its error, before the engine is called.
EngineResult<QueryStrings> query_strings(const std::vector<std::string>& designations,
                                         const std::optional<std::string>& cache_dir) {
  QueryStrings out;
  out.owned.reserve(designations.size());
  for (const auto& d : designations) {
    auto c = next_designation_cstring(d);
    if (!c) return std::unexpected(c.error());
    out.owned.push_back(std::move(*c));
  }
  out.designations.reserve(out.owned.size());
  // A second pass, once `owned` is complete: pointers taken while it was still being filled would
  // depend on no element ever being relocated.
  for (const auto& c : out.owned) out.designations.push_back(c.get());
  auto dir = cache_dir_to_cstring(cache_dir);
  if (!dir) return std::unexpected(dir.error());
  out.cache_dir = std::move(*dir);
  return out;
}

// The designations and the cache directory, or the pending TypeError.
struct AstrometryArguments {
  std::vector<std::string> designations;
  std::optional<std::string> cache_dir;
};

// Copies the Python values into C++ strings, so the query itself needs no Python object. Every
// refusal leaves here as a failure, before the lock is released.
PyResult<AstrometryArguments> parse(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 2> a{};
  if (!parse_arguments({name, kAstrometryParams, 1}, args, nargs, kwnames, a)) return pending_failure();
  auto designations = extract_str_sequence(a[0], "designations");
  if (!designations) return std::unexpected(designations.error());
  auto cache_dir = extract_optional_str(a[1], "cache_dir");
  if (!cache_dir) return std::unexpected(cache_dir.error());
  return AstrometryArguments{std::move(*designations), std::move(*cache_dir)};
}

}  // namespace

PyObject* query_observations(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry("_query_observations", [&]() -> PyResult<Ref> {
    const auto a = parse("_query_observations", args, nargs, kwnames);
    if (!a) return std::unexpected(a.error());
    EngineResult<ObservationArrays> arrays;
    {
      WithoutGil unlocked;
      // The lambda gives the early returns a place to land: each one leaves its result in
      // `arrays`, then the block ends and the lock is back before any Python call is made.
      arrays = [&]() -> EngineResult<ObservationArrays> {
        // With no designations the engine is not called and the cache directory is not even
        // converted; the dictionary is then built from empty arrays.
        if (a->designations.empty()) return ObservationArrays{};
        const auto strings = query_strings(a->designations, a->cache_dir);
        if (!strings) return std::unexpected(strings.error());
        VornalisObservation* records = nullptr;
        std::size_t count = 0;
        const std::int32_t rc = vornalis_query_observations(strings->designations.data(),
                                                            strings->designations.size(),
                                                            strings->cache_dir_or_null(), &records, &count);
        // The error is fetched here, with its return code, and carried out as a value, since
        // raising it in Python has to wait for the lock.
        if (rc != 0) return std::unexpected(last_engine_error(rc));
        // The null and 0 fill the radar half, which this query does not produce; `query_radar`
        // passes its records the other way round.
        return ObservationArrays(records, count, nullptr, 0);
      }();
    }
    if (!arrays) return py_failure(engine_error_to_pyerr(arrays.error()));
    return observations_to_dict(*arrays, false);
  });
}

PyObject* query_radar(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry("_query_radar", [&]() -> PyResult<Ref> {
    const auto a = parse("_query_radar", args, nargs, kwnames);
    if (!a) return std::unexpected(a.error());
    EngineResult<std::vector<RadarObservationRecord>> records;
    {
      WithoutGil unlocked;
      records = [&]() -> EngineResult<std::vector<RadarObservationRecord>> {
        if (a->designations.empty()) return std::vector<RadarObservationRecord>{};
        const auto strings = query_strings(a->designations, a->cache_dir);
        if (!strings) return std::unexpected(strings.error());
        VornalisRadarObservation* out = nullptr;
        std::size_t count = 0;
        const std::int32_t rc = vornalis_query_radar(strings->designations.data(), strings->designations.size(),
                                                     strings->cache_dir_or_null(), &out, &count);
        if (rc != 0) return std::unexpected(last_engine_error(rc));
        // Released at once, whatever the copy does.
        const ObservationArrays owned(nullptr, 0, out, count);
        // The result is built before `owned` is destroyed, so the engine's records still exist
        // while they are read.
        return radar_records_from_c(owned.radar());
      }();
    }
    if (!records) return py_failure(engine_error_to_pyerr(records.error()));
    return radar_records_to_dict(*records);
  });
}

}  // namespace vornalis::py
