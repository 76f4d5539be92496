// `_query_horizons` and `_query_horizons_vectors`: the arguments converted
// with the interpreter lock held, the C strings made and the engine's query
// run with it released (the service may take seconds), the result built
// once it is taken back. Neither needs the engine context.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "lib/functions.hpp"
#include "native/engine_error.hpp"
#include "native/ephemeris_rows.hpp"
#include "native/query_names.hpp"
#include "vornalis.h"

namespace vornalis::py {
namespace {

// The row values in `EphemerisRecord::values` order that the dict keeps,
// after orbit_id, object_id, obs_code and epoch.
struct HorizonsColumn {
  // Dict key for the column, and below it the index into EphemerisRecord::values that the column
  // is read from.
  const char* key;
  std::size_t value;
};
// Values 12 to 17, from zenith_angle on in the ephemeris dict, are left out. The entry order is
// also the order in which the keys are added to the dict.
constexpr std::array<HorizonsColumn, 12> kHorizonsColumns{{{"ra", 0}, {"dec", 1}, {"rho", 2}, {"vrho", 3}, {"vra", 4}, {"vdec", 5},
                                            {"light_time", 6}, {"phase_angle", 7}, {"elongation", 8},
                                            {"heliocentric_distance", 9}, {"mag", 10}, {"mag_sigma", 11}}};

// Runs without the interpreter lock, so it takes plain C++ values and must not touch a Python
// object or raise a Python error; failures travel back as engine errors.
EngineResult<std::vector<EphemerisRecord>> run_horizons_query(const std::vector<std::string>& names, const std::string& obs_code,
                                                     const std::vector<double>& times,
                                                     const std::optional<std::string>& cache_dir) {
  // No names means no rows: the engine is not called, and neither obs_code nor the cache directory
  // is checked.
  if (names.empty()) return std::vector<EphemerisRecord>{};
  const auto ids = object_id_cstrings(names);
  if (!ids) return std::unexpected(ids.error());
  // A C string ends at its first NUL, so such a code would reach the engine cut short and could
  // name another observatory.
  if (obs_code.find('\0') != std::string::npos) return engine_failure("obs_code contains a NUL byte");
  const CString code = make_c_string(obs_code);
  // Two separate outcomes: a failed conversion is an error, while an absent cache_dir is a success
  // holding nothing and is passed on as a null pointer. `ids`, `code` and `dir` own the memory
  // behind the pointers and must live until the call returns.
  const auto dir = cache_dir_to_cstring(cache_dir);
  if (!dir) return std::unexpected(dir.error());
  VornalisEphemerisResult out{};
  // An empty vector may hold no storage: the export takes a null epoch list
  // for a missing argument, so a list of 0 epochs gets a valid pointer.
  const double no_epochs = 0.0;
  const std::int32_t rc = vornalis_query_horizons(ids->pointers.data(), ids->pointers.size(), code.get(),
                                                  times.empty() ? &no_epochs : times.data(), times.size(),
                                                  *dir ? (*dir)->get() : nullptr, &out);
  // The error text is fetched directly after the failed call, before another engine call could
  // replace it.
  if (rc != 0) return std::unexpected(last_engine_error(rc));
  // The rows are copied into C++ records first, because the entries belong to the engine result
  // that the next line frees.
  auto rows = ephemeris_rows_from_c(std::span(out.entries, out.n_entries));
  vornalis_ephemeris_result_free(&out);
  return rows;
}

}  // namespace

// Converts the arguments, runs the query unlocked, then turns the records into columns. cache_dir
// is the one optional argument of the four.
PyObject* query_horizons(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry("_query_horizons", [&]() -> PyResult<Ref> {
    static constexpr std::array<const char*, 4> kParams{"names", "obs_code", "times", "cache_dir"};
    std::array<PyObject*, 4> a{};
    if (!parse_arguments({"_query_horizons", kParams, 3}, args, nargs, kwnames, a)) return pending_failure();
    const auto names = extract_str_sequence(a[0], "names");
    if (!names) return std::unexpected(names.error());
    const auto obs_code = extract_str(a[1], "obs_code");
    if (!obs_code) return std::unexpected(obs_code.error());
    const auto times_view = extract_f64_array_arg(a[2], "times");
    if (!times_view) return std::unexpected(times_view.error());
    // Copied out of the NumPy array while the lock is held, so that another Python thread changing
    // the array during the query cannot affect it.
    const std::vector<double> times = times_view->to_vector<double>();
    const auto cache_dir = extract_optional_str(a[3], "cache_dir");
    if (!cache_dir) return std::unexpected(cache_dir.error());

    EngineResult<std::vector<EphemerisRecord>> rows;
    {
      WithoutGil unlocked;
      rows = run_horizons_query(*names, *obs_code, times, *cache_dir);
    }
    if (!rows) return py_failure(engine_error_to_pyerr(rows.error()));

    const std::size_t n = rows->size();
    // Turns rows into columns. The strings are moved out of the records, so a record's texts must
    // not be read again after its turn in the loop.
    std::vector<std::string> orbit_ids(n), codes(n);
    std::vector<double> epochs(n);
    std::array<std::vector<double>, kHorizonsColumns.size()> values;
    for (auto& v : values) v.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      EphemerisRecord& r = (*rows)[i];
      orbit_ids[i] = std::move(r.orbit_id);
      codes[i] = std::move(r.obs_code);
      epochs[i] = r.epoch.mjd;
      for (std::size_t k = 0; k < kHorizonsColumns.size(); ++k) values[k][i] = r.values[kHorizonsColumns[k].value];
    }
    // Destroys the records before the Python objects are built, as their contents now live in the
    // columns.
    rows->clear();
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return pending_failure();
    PyObject* d = dict.get();
    PyResult<void> ok = dict_set_str_list(d, "orbit_id", orbit_ids);
    // The object_id column is n empty strings, which keeps it the same length as the others.
    if (ok) ok = dict_set_str_list(d, "object_id", std::vector<std::string>(n));
    if (ok) ok = dict_set_str_list(d, "obs_code", codes);
    if (ok) ok = dict_set_f64_array(d, "epoch", std::move(epochs));
    // Ends at the first failure, and the partly filled dict is then dropped with its reference.
    for (std::size_t k = 0; k < kHorizonsColumns.size() && ok; ++k)
      ok = dict_set_f64_array(d, kHorizonsColumns[k].key, std::move(values[k]));
    if (!ok) return std::unexpected(ok.error());
    return dict;
  });
}

// Returns (position, velocity) for one command at one epoch, with the same division into locked
// and unlocked work as query_horizons.
PyObject* query_horizons_vectors(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry("_query_horizons_vectors", [&]() -> PyResult<Ref> {
    static constexpr std::array<const char*, 3> kParams{"command", "epoch_mjd_tdb", "cache_dir"};
    std::array<PyObject*, 3> a{};
    if (!parse_arguments({"_query_horizons_vectors", kParams, 2}, args, nargs, kwnames, a)) return pending_failure();
    const auto command = extract_str(a[0], "command");
    if (!command) return std::unexpected(command.error());
    const auto epoch = extract_f64_arg(a[1], "epoch_mjd_tdb");
    if (!epoch) return std::unexpected(epoch.error());
    const auto cache_dir = extract_optional_str(a[2], "cache_dir");
    if (!cache_dir) return std::unexpected(cache_dir.error());

    // Sized beforehand because the engine writes through the raw pointers and cannot grow the
    // vectors.
    std::vector<double> position(3, 0.0), velocity(3, 0.0);
    EngineResult<void> done;
    {
      WithoutGil unlocked;
      // The inner lambda lets each early return leave only the query; its outcome lands in `done`,
      // which is examined after the lock has been taken back.
      done = [&]() -> EngineResult<void> {
        if (command->find('\0') != std::string::npos)
          return engine_failure("command contains a NUL byte: " + *command);
        const CString c_command = make_c_string(*command);
        const auto dir = cache_dir_to_cstring(*cache_dir);
        if (!dir) return std::unexpected(dir.error());
        // The epoch goes last in the engine's call although it is the second Python argument.
        const std::int32_t rc = vornalis_query_horizons_vectors(c_command.get(), *dir ? (*dir)->get() : nullptr,
                                                                position.data(), velocity.data(), *epoch);
        if (rc != 0) return std::unexpected(last_engine_error(rc));
        return {};
      }();
    }
    if (!done) return py_failure(engine_error_to_pyerr(done.error()));
    auto p = f64_array(std::move(position));
    if (!p) return std::unexpected(p.error());
    auto v = f64_array(std::move(velocity));
    if (!v) return std::unexpected(v.error());
    // PyTuple_Pack adds its own references, so `p` and `v` still release theirs on return.
    return Ref::steal(PyTuple_Pack(2, p->get(), v->get()));
  });
}

}  // namespace vornalis::py
