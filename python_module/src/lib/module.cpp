// The module entry and body: one interpreter per process, the module built
// once, the 41 functions published in table order, then `Session`.
#define VORNALIS_RS_IMPORTS_NUMPY
#include "lib/binding.hpp"
// (binding.hpp must come first: it includes Python.h and NumPy's array API.)

#include <atomic>
#include <mutex>
#include <string_view>

#include "lib/functions.hpp"
#include "vornalis.h"

namespace vornalis::py {
namespace {

// Functions with these flags are called with the module, an argument array, a count and the
// keyword names, the four parameters that compute_b_planes has. A METH_NOARGS function takes two.
// The flag must match the function's real signature, because the casts below hide a mismatch from
// the compiler.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// NOTE: the method records in the order of registration; every docstring
// starts with the text signature that CPython publishes.
#define VORNALIS_FAST(name, params) #name, kFast, #name "(" params ")\n--\n\n"

// CPython takes the text up to the "--" line and the blank line after it as __text_signature__,
// and the remainder as __doc__. The text has to begin with the function's own name for that split
// to happen. This one is written out by hand because VORNALIS_FAST leaves no room for a body.
const char* const kTransformCoordinatesDoc =
    "_transform_coordinates(epochs, elements, covariances, has_covariance, representations, frames, origins, "
    "target_rep, target_frame, target_origin)\n--\n\n"
    "Each state in the target representation, frame and origin, its covariance\n"
    "carried by the Jacobian of the change. Angles in degrees, in [0, 360)\n"
    "(i in [0, 180]). A cometary tp is the previous perihelion for an ellipse\n"
    "with e < 0.9 and the nearest one from e = 0.9 on: it jumps by a period at\n"
    "aphelion there, and where e crosses 0.9 for a state past aphelion. A\n"
    "state within rounding of a parabola has no Keplerian elements and is\n"
    "refused; cometary elements hold it. States that are no orbit (elements\n"
    "not finite, e < 0, a of the wrong sign for e, q not positive) are refused\n"
    "by name, as is a Keplerian or cometary covariance from a Cartesian state\n"
    "(or another frame or origin) exactly in the reference plane or of an\n"
    "exactly circular orbit. Between Keplerian and cometary elements in one\n"
    "frame about one origin, e, i, raan and ap come back as given.";

// The signature is published text only: a default such as gm_max_depth=3 takes effect where the
// function parses its arguments, not here, so the two must be kept in step by hand.
// VORNALIS_VERSION is joined in by literal concatenation and therefore has to be a string literal.
// The \x bytes form one UTF-8 character, and the space after them ends the last escape, which
// would otherwise absorb following hex digits.
const char* const kPropagateDoc =
    "_propagate(orbit_ids, object_ids, epochs, elements, covariances, has_covariance, representations, frames, "
    "origins, times_mjd_tdb, force_model, uncertainty_method, a1s, a2s, a3s, phot_h, phot_slope1, phot_system, "
    "phot_slope2=None, num_threads=None, epsilon=None, thrust_arcs=None, ng_alphas=None, ng_r0s=None, ng_ms=None, "
    "ng_ns=None, ng_ks=None, non_grav_dts=None, gm_threshold=1.0, gm_max_depth=3, gm_components_per_split=3, "
    "sigma_n_sigma=1.0, sigma_samples_per_plane=8, mc_n_samples=1000, mc_seed=None, propagation_config_dict=None, "
    "with_tagged_covariance=False)\n--\n\n"
    "Propagate orbits to target epochs.\n"
    "\n"
    "v" VORNALIS_VERSION ": drops thrust arcs, MonteCarlo / SigmaPoint /\n"
    "GaussianMixture uncertainty methods, ForceModelTier::Full, and\n"
    "num_threads. Those unused kwargs are accepted for ABI\n"
    "compatibility with older Python callers and rejected with a\n"
    "clear error if used. Photometric params (`phot_h`, `phot_slope1`,\n"
    "`phot_slope2`, `phot_system`) ARE wired \xE2\x80\x94 propagation is\n"
    "agnostic to V-magnitude, but the photometry attached here flows\n"
    "downstream to ephemeris generation. `Auto` uncertainty (tag 4)\n"
    "is wired.";

// Shared by two table rows because both functions parse the same kImpactParams list in impact.cpp.
// Names and order must follow that list, and the first name with a default here, body_filter_naif,
// must sit at the index passed there as the required count, 12.
#define VORNALIS_IMPACT_PARAMS                                                                                     \
  "epochs, elements, covariances, has_covariance, representations, frames, origins, end_mjd_tdb, a1s, a2s, a3s, " \
  "method_tags, body_filter_naif=None, ng_alphas=None, ng_r0s=None, ng_ms=None, ng_ns=None, ng_ks=None, "         \
  "non_grav_dts=None"

// Holds no function pointer: the casts to a common pointer type are not allowed in a constant
// expression, and the table is constexpr. methods() adds the pointer at run time by looking up the
// name. VORNALIS_FAST supplies the three fields in this order, so VORNALIS_FAST(_iso_to_mjd, "iso,
// scale") yields the name "_iso_to_mjd", kFast, and a docstring starting "_iso_to_mjd(iso,
// scale)".
struct TableEntry {
  const char* name;
  int flags;
  const char* doc;
};

// Name, flags and docstring of every record; the entry points follow below.
constexpr TableEntry kTable[] = {
    {VORNALIS_FAST(_initialize, "data_dir=None, de440_path=None, gm_path=None")},
    {VORNALIS_FAST(_download_data, "data_dir=None")},
    {"_default_data_dir", METH_NOARGS, "_default_data_dir()\n--\n\n"},
    {"_version_string", METH_NOARGS,
     "_version_string()\n--\n\n"
     "Multi-line version report \xE2\x80\x94 `vornalis-core <ver>\\ndravenholt <ver>\\n\xE2\x80\xA6`.\n"
     "Mirrors `vornalis::version_string`."},
    {"_versions", METH_NOARGS,
     "_versions()\n--\n\n"
     "Per-library versions of the vornalis stack as a 4-tuple\n"
     "`(vornalis_core, dravenholt, zelto, tavik)`. The Python wrapper\n"
     "turns this into a `Versions` dataclass on import."},
    {"_transform_coordinates", kFast, kTransformCoordinatesDoc},
    {VORNALIS_FAST(_query_sbdb, "names, cache_dir=None")},
    {VORNALIS_FAST(_query_horizons, "names, obs_code, times, cache_dir=None")},
    {VORNALIS_FAST(_query_horizons_vectors, "command, epoch_mjd_tdb, cache_dir=None")},
    {VORNALIS_FAST(_query_observations, "designations, cache_dir=None")},
    {VORNALIS_FAST(_query_radar, "designations, cache_dir=None")},
    {"_propagate", kFast, kPropagateDoc},
    {VORNALIS_FAST(_compute_impact_probabilities, VORNALIS_IMPACT_PARAMS)},
    {VORNALIS_FAST(_compute_b_planes, VORNALIS_IMPACT_PARAMS)},
    {VORNALIS_FAST(_get_observers, "obs_codes, epochs_mjd_tdb")},
    {VORNALIS_FAST(_generate_ephemeris,
                   "orbit_ids, object_ids, epochs, elements, covariances, has_covariance, representations, frames, "
                   "origins, a1s, a2s, a3s, phot_h, phot_slope1, phot_system, obs_codes, obs_epochs, obs_x, obs_y, "
                   "obs_z, obs_vx, obs_vy, obs_vz, force_model, epsilon=None, uncertainty_method=0, ng_alphas=None, "
                   "ng_r0s=None, ng_ms=None, ng_ns=None, ng_ks=None, non_grav_dts=None, phot_slope2=None, "
                   "gm_threshold=1.0, gm_max_depth=3, gm_components_per_split=3, sigma_n_sigma=1.0, "
                   "sigma_samples_per_plane=8, mc_n_samples=1000, mc_seed=None, ephemeris_config_dict=None")},
    {VORNALIS_FAST(_get_states, "target_naif_id, center_naif_id, epochs_mjd_tdb, frame")},
    {VORNALIS_FAST(_read_ades, "path_or_content")},
    {VORNALIS_FAST(_determine, "obs_dict, config_dict, initial_orbits_dict=None, radar_dict=None")},
    {VORNALIS_FAST(_evaluate_single, "orbit_dict, obs_dict, config_dict")},
    {VORNALIS_FAST(_refine_single, "orbit_dict, obs_dict, config_dict")},
    {VORNALIS_FAST(_convert_epochs, "mjd, from_scale, to_scale")},
    {VORNALIS_FAST(_iso_to_mjd, "iso, scale")},
    {VORNALIS_FAST(_mjd_to_iso, "mjd, scale")},
    {VORNALIS_FAST(_split_gaussian, "mean, covariance, k")},
    {VORNALIS_FAST(_eigenvector_max_6x6, "matrix")},
    {VORNALIS_FAST(_read_orbits_parquet, "path")},
    {VORNALIS_FAST(_read_orbits_json, "path")},
    {VORNALIS_FAST(_read_orbits_csv, "path")},
    {VORNALIS_FAST(_write_orbits_parquet, "path, batch")},
    {VORNALIS_FAST(_write_orbits_json, "path, batch")},
    {VORNALIS_FAST(_write_orbits_csv, "path, batch")},
    {VORNALIS_FAST(_write_ephemeris_parquet, "path, entries")},
    {VORNALIS_FAST(_write_ephemeris_json, "path, entries")},
    {VORNALIS_FAST(_write_ephemeris_csv, "path, entries")},
    {VORNALIS_FAST(_write_events_parquet, "path, events")},
    {VORNALIS_FAST(_write_events_json, "path, events")},
    {VORNALIS_FAST(_write_events_csv, "path, events")},
    {VORNALIS_FAST(_write_residuals_parquet, "path, residuals")},
    {VORNALIS_FAST(_write_residuals_json, "path, residuals")},
    {VORNALIS_FAST(_write_residuals_csv, "path, residuals")},
};
constexpr std::size_t kFunctionCount = sizeof(kTable) / sizeof(kTable[0]);
// Stops the build when a row is added or dropped without a deliberate change of the count. It does
// not check that entry_point knows each name.
static_assert(kFunctionCount == 41);

// The entry point of the record named `name`.
void* entry_point(std::string_view name) {
  // Lookup is by name, so these lines need not follow the table's order. The cast to void* erases
  // the difference between the two-parameter and four-parameter functions; the flags in the table
  // tell CPython which form to call.
  if (name == "_initialize") return reinterpret_cast<void*>(&initialize);
  if (name == "_download_data") return reinterpret_cast<void*>(&download_data);
  if (name == "_default_data_dir") return reinterpret_cast<void*>(&default_data_dir);
  if (name == "_version_string") return reinterpret_cast<void*>(&version_string);
  if (name == "_versions") return reinterpret_cast<void*>(&versions);
  if (name == "_convert_epochs") return reinterpret_cast<void*>(&convert_epochs);
  if (name == "_iso_to_mjd") return reinterpret_cast<void*>(&iso_to_mjd);
  if (name == "_mjd_to_iso") return reinterpret_cast<void*>(&mjd_to_iso);
  if (name == "_transform_coordinates") return reinterpret_cast<void*>(&transform_coordinates);
  if (name == "_eigenvector_max_6x6") return reinterpret_cast<void*>(&eigenvector_max_6x6);
  if (name == "_split_gaussian") return reinterpret_cast<void*>(&split_gaussian);
  if (name == "_get_states") return reinterpret_cast<void*>(&get_states);
  if (name == "_get_observers") return reinterpret_cast<void*>(&get_observers);
  if (name == "_generate_ephemeris") return reinterpret_cast<void*>(&generate_ephemeris);
  if (name == "_propagate") return reinterpret_cast<void*>(&propagate);
  if (name == "_compute_impact_probabilities") return reinterpret_cast<void*>(&compute_impact_probabilities);
  if (name == "_compute_b_planes") return reinterpret_cast<void*>(&compute_b_planes);
  if (name == "_read_ades") return reinterpret_cast<void*>(&read_ades);
  if (name == "_determine") return reinterpret_cast<void*>(&determine);
  if (name == "_refine_single") return reinterpret_cast<void*>(&refine_single);
  if (name == "_evaluate_single") return reinterpret_cast<void*>(&evaluate_single);
  if (name == "_read_orbits_csv") return reinterpret_cast<void*>(&read_orbits_csv);
  if (name == "_read_orbits_json") return reinterpret_cast<void*>(&read_orbits_json);
  if (name == "_read_orbits_parquet") return reinterpret_cast<void*>(&read_orbits_parquet);
  if (name == "_write_orbits_csv") return reinterpret_cast<void*>(&write_orbits_csv);
  if (name == "_write_orbits_json") return reinterpret_cast<void*>(&write_orbits_json);
  if (name == "_write_orbits_parquet") return reinterpret_cast<void*>(&write_orbits_parquet);
  if (name == "_write_ephemeris_csv") return reinterpret_cast<void*>(&write_ephemeris_csv);
  if (name == "_write_ephemeris_json") return reinterpret_cast<void*>(&write_ephemeris_json);
  if (name == "_write_ephemeris_parquet") return reinterpret_cast<void*>(&write_ephemeris_parquet);
  if (name == "_write_events_csv") return reinterpret_cast<void*>(&write_events_csv);
  if (name == "_write_events_json") return reinterpret_cast<void*>(&write_events_json);
  if (name == "_write_events_parquet") return reinterpret_cast<void*>(&write_events_parquet);
  if (name == "_write_residuals_csv") return reinterpret_cast<void*>(&write_residuals_csv);
  if (name == "_write_residuals_json") return reinterpret_cast<void*>(&write_residuals_json);
  if (name == "_write_residuals_parquet") return reinterpret_cast<void*>(&write_residuals_parquet);
  // The comparison covers the whole string, so this line does not catch "_query_horizons_vectors",
  // although that name begins the same way.
  if (name == "_query_horizons") return reinterpret_cast<void*>(&query_horizons);
  if (name == "_query_horizons_vectors") return reinterpret_cast<void*>(&query_horizons_vectors);
  if (name == "_query_observations") return reinterpret_cast<void*>(&query_observations);
  if (name == "_query_radar") return reinterpret_cast<void*>(&query_radar);
  if (name == "_query_sbdb") return reinterpret_cast<void*>(&query_sbdb);
  // A name without a line above yields null, which methods() would store as the function pointer
  // without complaint. A new table row therefore needs a line here as well.
  return nullptr;
}

// Joins kTable with the entry points on the first call and returns the same array from then on.
// The storage has to be static because a CPython function object keeps a pointer to its
// PyMethodDef instead of copying it.
std::array<PyMethodDef, kFunctionCount>& methods() {
  static std::array<PyMethodDef, kFunctionCount> table = [] {
    // There is no closing null record, as the array is walked by its size and never handed to
    // CPython as a method list.
    std::array<PyMethodDef, kFunctionCount> out{};
    for (std::size_t i = 0; i < kFunctionCount; ++i)
      out[i] = PyMethodDef{kTable[i].name, reinterpret_cast<PyCFunction>(entry_point(kTable[i].name)),
                           kTable[i].flags, kTable[i].doc};
    return out;
  }();
  return table;
}

// The method list is left null on purpose: register_module_items adds the functions itself so that
// it can fill __all__ along the way. The size 0 means that the module has no per-module state;
// what it keeps lives in globals, which fits the rule of one interpreter per process.
PyModuleDef g_definition = {PyModuleDef_HEAD_INIT, "_vornalis_rs", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

// ---- module body --------------------------------------------------------------

PyResult<void> append_to_all(PyObject* module, PyObject* name) {
  // A new module has no __all__, so the first call creates the list and later calls find and
  // extend that same list.
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing attribute leads to a new list; a different exception is passed on unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return pending_failure();
    // The AttributeError has to be cleared before further Python calls, which must not run with an
    // exception pending.
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    // The module takes its own reference to the list, so the append below through the local
    // reference changes the list that the module publishes.
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) != 0) return pending_failure();
  }
  if (PyList_Append(all.get(), name) != 0) {
    // Replaces whatever exception the append raised, so callers see this fixed message.
    PyErr_SetString(panic_exception_type(), "could not append __name__ to __all__");
    return pending_failure();
  }
  return {};
}

// Publishes the functions in table order and then Session, so __all__ has 42 names, with "Session"
// last. It stops at the first failure, and init_module then discards the partly filled module.
PyResult<void> register_module_items(PyObject* module) {
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return pending_failure();
  // The loop variable must be a reference: a copy would die at the end of each round and leave the
  // function object pointing at a dead record.
  for (PyMethodDef& def : methods()) {
    // The module becomes the first argument of each call, which the entry points in impact.cpp and
    // initialization.cpp leave unnamed, and the module name becomes the function's __module__. The
    // last argument, a defining class, is null because the flags do not include METH_METHOD.
    Ref function = Ref::steal(PyCMethod_New(&def, module, module_name.get(), nullptr));
    if (!function) return pending_failure();
    // The name is read back from the function object, so the __all__ entry and the attribute share
    // one string.
    Ref name = Ref::steal(PyObject_GetAttrString(function.get(), "__name__"));
    if (!name) return pending_failure();
    if (auto ok = append_to_all(module, name.get()); !ok) return ok;
    if (PyObject_SetAttr(module, name.get(), function.get()) != 0) return pending_failure();
  }
  // The type pointer is not wrapped in a Ref, so this function does not release it; the module
  // takes its own reference when the attribute is set.
  PyObject* session_class = session_type();
  if (session_class == nullptr) return pending_failure();
  Ref session_name = Ref::steal(PyUnicode_FromString("Session"));
  if (!session_name) return pending_failure();
  if (auto ok = append_to_all(module, session_name.get()); !ok) return ok;
  if (PyObject_SetAttr(module, session_name.get(), session_class) != 0) return pending_failure();
  return {};
}

// -1 stands for "not claimed yet". That is unambiguous because init_module turns away an id of -1
// before it gets to the exchange.
std::atomic<std::int64_t> g_first_interpreter{-1};
PyObject* g_module = nullptr;  // set once, kept for the life of the process
// The interpreter lock alone does not make the build exclusive: importing NumPy runs Python code,
// during which another thread can get the interpreter lock and enter init_module.
std::mutex g_build_lock;

// Checks the interpreter first, then returns the finished module if there is one, and otherwise
// builds it under g_build_lock. The interpreter check has to come first, or a second interpreter
// would be handed the first one's module.
PyObject* init_module() {
  PyInterpreterState* interpreter = PyInterpreterState_Get();
  const std::int64_t id = PyInterpreterState_GetID(interpreter);
  if (id == -1) {
    // An id of -1 normally comes with an exception already set, which is kept; the message here
    // covers the case where none is, since returning null without an exception is an error in
    // itself.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    return nullptr;
  }
  // A failed exchange overwrites expected with the stored id. With ids 0 and 1: the first call
  // finds -1 and stores 0; a repeat from interpreter 0 fails the exchange but reads back 0, equal
  // to its id, and goes on; interpreter 1 reads back 0, which differs, and gets the ImportError.
  // The claim stays even if the build fails, so the same interpreter can retry.
  std::int64_t expected = -1;
  if (!g_first_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "_vornalis_rs does not support sub-interpreters: it was loaded by another interpreter of this "
                    "process, and its binding layer keeps one engine context per process");
    return nullptr;
  }
  // Importing again, for instance after the entry was removed from sys.modules, gives the same
  // module object with a new reference for the caller.
  if (g_module != nullptr) return Py_NewRef(g_module);

  // Wait for the build lock without the interpreter lock, so that a thread
  // that is building the module is never blocked by one waiting for it.
  {
    // When this scope ends, the thread waits for the interpreter lock while it already holds the
    // build lock. No thread does the reverse here, so the two cannot deadlock.
    WithoutGil unlocked;
    g_build_lock.lock();
  }
  // The mutex was locked above, so the guard adopts it instead of locking a second time, and
  // releases it on each return below.
  std::lock_guard<std::mutex> held(g_build_lock, std::adopt_lock);
  // Checked again because another thread may have finished the module while this one waited.
  if (g_module != nullptr) return Py_NewRef(g_module);

  // NumPy's C functions are reached through a pointer table that this call fills, so it must come
  // before any array is touched. A negative result leaves the import error set for the caller.
  if (PyArray_ImportNumPyAPI() < 0) return nullptr;
  Ref module = Ref::steal(PyModule_Create(&g_definition));
  if (!module) return nullptr;
  // A failure here leaves g_module null, so a later import starts again with a fresh module.
  if (auto ok = register_module_items(module.get()); !ok) return ok.error().raise();
  // Stored only once registration is complete, so the early returns above never hand out a
  // half-filled module. The global takes a reference of its own, and release() passes the other
  // one to the importer.
  g_module = Py_NewRef(module.get());
  return module.release();
}

}  // namespace
}  // namespace vornalis::py

// The import system looks this symbol up as "PyInit_" plus the module name, so it needs C linkage
// and must change with the module's name. The visibility attribute exports it even when the
// library is built with hidden symbols.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__vornalis_rs() {
  // The caller is CPython's C code, which cannot handle a C++ exception, so whatever is thrown is
  // turned into a Python exception and a null return.
  try {
    return vornalis::py::init_module();
  } catch (...) {
    PyErr_SetString(vornalis::py::panic_exception_type(), "panic in PyInit__vornalis_rs");
    return nullptr;
  }
}
