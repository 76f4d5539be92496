// _determine, _refine_single and _evaluate_single: one fit (or one
// evaluation) per call, the engine's work with the interpreter lock released.
#include <array>
#include <optional>
#include <vector>

#include "lib/engine_context.hpp"
#include "lib/functions.hpp"
#include "lib/observation_dict.hpp"
#include "lib/od_config.hpp"
#include "lib/od_result_dict.hpp"
#include "lib/orbit_dict.hpp"
#include "native/orbit_determination.hpp"

namespace vornalis::py {
namespace {

// `determine` reads `a[0]` to `a[3]` in the order of these names, so reordering the list means
// changing the indices there too. The last two may be left out or given as None.
constexpr std::array<const char*, 4> kDetermineParams{"obs_dict", "config_dict", "initial_orbits_dict", "radar_dict"};
constexpr std::array<const char*, 3> kSingleOrbitParams{"orbit_dict", "obs_dict", "config_dict"};

// A dict, None or absent (null).
PyResult<PyObject*> extract_optional_dict(PyObject* o, const char* name) {
  // Absent and None both become null, so later code needs one test for "not given". Any other
  // value must pass `extract_dict`.
  if (o == nullptr || o == Py_None) return static_cast<PyObject*>(nullptr);
  return extract_dict(o, name);
}

// The optical and radar rows of `_determine`: an "ades" text yields both (and
// `radar_dict` is then never read); else the columns of both dictionaries.
PyResult<ObservationArrays> determination_observations(PyObject* obs_dict, PyObject* radar_dict) {
  // The lookup itself can fail, which is kept apart from the key being absent. A present key hands
  // the whole dictionary to `obs_dict_to_c`, and the column readers below are skipped.
  auto ades = dict_get_item(obs_dict, "ades");
  if (!ades) return std::unexpected(ades.error());
  if (*ades) return obs_dict_to_c(obs_dict);
  auto optical = observation_records_from_dict(obs_dict);
  if (!optical) return std::unexpected(optical.error());
  // `radar_dict` is null here when the caller gave None or nothing, so the reader has to accept
  // null.
  auto radar = radar_records_from_dict(radar_dict);
  if (!radar) return std::unexpected(radar.error());
  EngineResult<ObservationArrays> arrays;
  {
    // Both record sets were read from Python above, so this step can run without the lock. The
    // scope closes before an error is converted for Python, when the lock must be held again.
    WithoutGil unlocked;
    arrays = observations_to_c(*optical, *radar);
  }
  if (!arrays) return py_failure(engine_error_to_pyerr(arrays.error()));
  return std::move(*arrays);
}

// One orbit per value, in the dict's own order; the keys play no part.
PyResult<std::vector<OrbitRecord>> initial_orbit_records(PyObject* dict) {
  // An empty dictionary gives an empty vector, not a failure.
  std::vector<OrbitRecord> out;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &position, &key, &value)) {
    // A borrowed value: held while its orbit is read, which may run Python code.
    const Ref held = Ref::borrow(value);
    auto orbit_dict = extract_dict(held.get(), "initial_orbits_dict");
    if (!orbit_dict) return std::unexpected(orbit_dict.error());
    // Two values whose columns hold three rows each give two records, because only the first row
    // of each value is read. The first bad value ends the walk, and the records already read are
    // dropped.
    auto record = orbit_record_from_dict(*orbit_dict);
    if (!record) return std::unexpected(record.error());
    out.push_back(std::move(*record));
  }
  return out;
}

// The converted arguments of one call, gathered so that the engine can run from this value alone
// while the lock is released. `context` is a plain pointer that this struct does not free.
struct SingleOrbitInputs {
  const VornalisContext* context = nullptr;
  OrbitRecord orbit;
  ObservationArrays observations;
  OdOptions options;
};

// All three arguments are checked to be dictionaries before the context is asked for or any
// content is read. A `config_dict` of the wrong type is therefore reported ahead of a missing key
// in `orbit_dict`. The configuration is parsed last, so its errors show only when orbit and
// observations were read.
PyResult<SingleOrbitInputs> single_orbit_inputs(const char* function, PyObject* const* args, Py_ssize_t nargs,
                                                PyObject* kwnames) {
  std::array<PyObject*, 3> a{};
  if (!parse_arguments({function, kSingleOrbitParams, 3}, args, nargs, kwnames, a)) return pending_failure();
  PyObject *orbit_dict = nullptr, *obs_dict = nullptr, *config_dict = nullptr;
  VORNALIS_TAKE(orbit_dict, extract_dict(a[0], "orbit_dict"));
  VORNALIS_TAKE(obs_dict, extract_dict(a[1], "obs_dict"));
  VORNALIS_TAKE(config_dict, extract_dict(a[2], "config_dict"));
  SingleOrbitInputs in;
  VORNALIS_TAKE(in.context, require_engine_context());
  VORNALIS_TAKE(in.orbit, orbit_record_from_dict(orbit_dict));
  VORNALIS_TAKE(in.observations, obs_dict_to_c(obs_dict));
  VORNALIS_TAKE(in.options, parse_od_config(config_dict));
  return in;
}

}  // namespace

// Converts every argument under the lock, fits without it, then builds the result dictionary with
// it held again. Each `VORNALIS_TAKE` leaves the lambda at the first failure, so the order of
// these steps decides which error the caller sees.
PyObject* determine(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry("_determine", [&]() -> PyResult<Ref> {
    std::array<PyObject*, 4> a{};
    if (!parse_arguments({"_determine", kDetermineParams, 2}, args, nargs, kwnames, a)) return pending_failure();
    PyObject *obs_dict = nullptr, *config_dict = nullptr, *initial_dict = nullptr, *radar_dict = nullptr;
    VORNALIS_TAKE(obs_dict, extract_dict(a[0], "obs_dict"));
    VORNALIS_TAKE(config_dict, extract_dict(a[1], "config_dict"));
    VORNALIS_TAKE(initial_dict, extract_optional_dict(a[2], "initial_orbits_dict"));
    VORNALIS_TAKE(radar_dict, extract_optional_dict(a[3], "radar_dict"));
    const VornalisContext* context = nullptr;
    VORNALIS_TAKE(context, require_engine_context());
    ObservationArrays observations;
    VORNALIS_TAKE(observations, determination_observations(obs_dict, radar_dict));
    // Stays empty when no initial orbits were given. An empty dictionary instead sets it to a
    // vector of no orbits, and the engine receives the two cases as different values.
    std::optional<std::vector<OrbitRecord>> initial_orbits;
    if (initial_dict != nullptr) VORNALIS_TAKE(initial_orbits, initial_orbit_records(initial_dict));
    OdOptions options;
    VORNALIS_TAKE(options, parse_od_config(config_dict));

    // Declared outside the unlocked scope so that the fit outlives it and is read only after the
    // lock is back.
    EngineResult<OdResultRecord> fit;
    {
      WithoutGil unlocked;
      fit = engine_determine(context, observations, initial_orbits, options);
    }
    if (!fit) return py_failure(engine_error_to_pyerr(fit.error()));
    return od_result_to_dict(*fit);
  });
}

PyObject* refine_single(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry("_refine_single", [&]() -> PyResult<Ref> {
    auto in = single_orbit_inputs("_refine_single", args, nargs, kwnames);
    if (!in) return std::unexpected(in.error());
    EngineResult<OdResultRecord> fit;
    {
      WithoutGil unlocked;
      // Radar rows of an ADES text are left out: the refinement is optical.
      fit = engine_refine(in->context, in->orbit, in->observations.optical(), in->options);
    }
    if (!fit) return py_failure(engine_error_to_pyerr(fit.error()));
    return od_result_to_dict(*fit);
  });
}

PyObject* evaluate_single(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry("_evaluate_single", [&]() -> PyResult<Ref> {
    auto in = single_orbit_inputs("_evaluate_single", args, nargs, kwnames);
    if (!in) return std::unexpected(in.error());
    EngineResult<EvaluationRecord> evaluation;
    {
      WithoutGil unlocked;
      evaluation = engine_evaluate(in->context, in->orbit, in->observations.optical(), in->options);
    }
    if (!evaluation) return py_failure(engine_error_to_pyerr(evaluation.error()));
    // `PyDict_New` returns a new reference, which `steal` takes over without raising the count.
    // Null means that Python has already set the exception.
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return pending_failure();
    VORNALIS_CHECK(set_residual_columns(dict.get(), evaluation->residuals));
    VORNALIS_CHECK(set_summary_items(dict.get(), evaluation->summary));
    return dict;
  });
}

}  // namespace vornalis::py
