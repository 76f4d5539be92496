// What the embedded-interpreter tests share: Python expressions evaluated
// with NumPy at hand, the exception a failed conversion raises, reprs.
#pragma once

#include "lib/binding.hpp"
// (binding.hpp first: Python.h and the NumPy array API.)

#include <string>
#include <utility>

namespace vornalis::py {

// The value of a Python expression, with NumPy as `np`; null (the error
// printed) when it raises.
inline Ref eval(const std::string& expression) {
  Ref globals = Ref::steal(PyDict_New());
  Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
  PyDict_SetItemString(globals.get(), "np", numpy.get());
  Ref out = Ref::steal(PyRun_String(expression.c_str(), Py_eval_input, globals.get(), globals.get()));
  if (!out) PyErr_Print();
  return out;
}

// The exception that `error` raises: its type name and text (cleared).
inline std::pair<std::string, std::string> raised(const PyError& error) {
  error.raise();
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref text = Ref::steal(PyObject_Str(value));
  std::pair<std::string, std::string> out{reinterpret_cast<PyTypeObject*>(type)->tp_name, PyUnicode_AsUTF8(text.get())};
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return out;
}

inline std::string repr(PyObject* o) {
  Ref text = Ref::steal(PyObject_Repr(o));
  return PyUnicode_AsUTF8(text.get());
}

}  // namespace vornalis::py
