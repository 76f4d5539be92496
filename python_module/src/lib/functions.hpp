// The module functions, one entry each, with the calling convention of their
// method record (fast call with keywords, or no arguments).
#pragma once

#include "lib/binding.hpp"

namespace vornalis::py {

// In the four-parameter form, the array holds the positional values, counted by the Py_ssize_t,
// followed by the keyword values, whose names are in the last parameter (null when there are
// none). The values are borrowed from the caller. As with any such entry, the result is a new
// reference, or null with the Python error set.
PyObject* initialize(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* download_data(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
// The two-parameter form belongs to functions registered without arguments; the interpreter passes
// null as the second parameter. Registering one under the other calling convention would make it
// read the wrong parameters.
PyObject* default_data_dir(PyObject*, PyObject*);
PyObject* version_string(PyObject*, PyObject*);
PyObject* versions(PyObject*, PyObject*);

PyObject* convert_epochs(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* iso_to_mjd(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* mjd_to_iso(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

PyObject* transform_coordinates(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* eigenvector_max_6x6(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* split_gaussian(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* get_states(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* get_observers(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
// Needs the engine context to be set and raises a RuntimeError otherwise, though only after its
// arguments have been converted. Returns a dict of row columns and sensitivity columns.
PyObject* generate_ephemeris(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* propagate(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* compute_impact_probabilities(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* compute_b_planes(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

PyObject* read_ades(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

PyObject* determine(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* refine_single(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* evaluate_single(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

PyObject* read_orbits_csv(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* read_orbits_json(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* read_orbits_parquet(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* write_orbits_csv(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* write_orbits_json(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* write_orbits_parquet(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

PyObject* write_ephemeris_csv(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* write_ephemeris_json(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* write_ephemeris_parquet(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* write_events_csv(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* write_events_json(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* write_events_parquet(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* write_residuals_csv(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* write_residuals_json(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* write_residuals_parquet(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Both Horizons queries work before initialize() has been called. query_horizons returns a dict of
// columns; query_horizons_vectors returns a tuple of two arrays, position then velocity. Both
// release the interpreter lock while the query runs.
PyObject* query_horizons(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* query_horizons_vectors(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* query_observations(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* query_radar(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* query_sbdb(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// The `Session` class, made once (null with the error set on failure).
PyObject* session_type();

}  // namespace vornalis::py
