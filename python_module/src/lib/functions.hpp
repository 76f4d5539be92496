// The module functions, one entry each, with the calling convention of their
// method record (fast call with keywords, or no arguments).
#pragma once

#include "lib/binding.hpp"

namespace vornalis::py {

using FastFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

PyObject* initialize(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* download_data(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* default_data_dir(PyObject*, PyObject*);
PyObject* version_string(PyObject*, PyObject*);
PyObject* versions(PyObject*, PyObject*);

PyObject* convert_epochs(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* iso_to_mjd(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* mjd_to_iso(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

}  // namespace vornalis::py
