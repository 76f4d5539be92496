// The binding layer's errors and arrays in an embedded interpreter.
#include "lib/binding.hpp"
// (binding.hpp first: Python.h and the NumPy array API.)

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace vornalis::py {
namespace {

// Checks how native errors, C++ exceptions and buffers reach Python, inside an embedded
// interpreter. Each error test raises or provokes an exception and takes it back through this
// helper, which also clears the interpreter's error state for the next step. The type comes back
// as an owned reference, so callers release it after comparing; the value and traceback are
// released here, once the text has been copied.
std::pair<PyObject*, std::string> fetch() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref text = Ref::steal(PyObject_Str(value));
  std::string out = PyUnicode_AsUTF8(text.get());
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return {type, out};
}

TEST(Binding, ErrorsAreRaisedWithTheirTexts) {
  engine_error_to_pyerr({"bad \xff text", -2}).raise();
  auto [type, text] = fetch();
  EXPECT_EQ(type, PyExc_RuntimeError);
  EXPECT_EQ(text, "bad \xEF\xBF\xBD text (code -2)");  // invalid UTF-8 becomes U+FFFD
  Py_XDECREF(type);

  // An empty message gets a fallback text, and the code is still appended.
  engine_error_to_pyerr({"", -3}).raise();
  std::tie(type, text) = fetch();
  EXPECT_EQ(text, "vornalis error (code -3)");
  Py_XDECREF(type);

  PyErr_Clear();
  PyError::pending().raise();  // CPython reported a failure but set nothing
  std::tie(type, text) = fetch();
  EXPECT_EQ(type, PyExc_SystemError);
  EXPECT_EQ(text, "attempted to fetch exception but none was set");
  Py_XDECREF(type);
}

TEST(Binding, InternalStopsAreNotExceptions) {
  PyObject* panic = panic_exception_type();
  // Deriving from BaseException alone keeps a Python "except Exception" from swallowing an
  // internal stop.
  EXPECT_TRUE(PyObject_IsSubclass(panic, PyExc_BaseException));
  EXPECT_FALSE(PyObject_IsSubclass(panic, PyExc_Exception));
  // The message names the entry point only; the exception's own text "stop" does not appear in it.
  PyObject* out = run_entry("_probe", []() -> PyResult<Ref> { throw std::logic_error("stop"); });
  EXPECT_EQ(out, nullptr);
  auto [type, text] = fetch();
  EXPECT_EQ(type, panic);
  EXPECT_EQ(text, "panic in _probe");
  Py_XDECREF(type);

  // A failed allocation is no fault of the module: MemoryError.
  out = run_entry("_probe", []() -> PyResult<Ref> { throw std::bad_alloc(); });
  EXPECT_EQ(out, nullptr);
  std::tie(type, text) = fetch();
  EXPECT_EQ(type, PyExc_MemoryError);
  Py_XDECREF(type);
}

TEST(Binding, ArraysTakeTheNativeBufferOver) {
  std::vector<double> values{1.5, 2.5, 3.5, 4.5, 5.5, 6.5};
  // Taken before the move, since the vector gives its buffer up below.
  const double* buffer = values.data();
  const std::array<npy_intp, 2> shape{2, 3};
  Ref array = array_from_vector(std::move(values), shape, NPY_DOUBLE).value();
  auto* a = reinterpret_cast<PyArrayObject*>(array.get());
  EXPECT_EQ(PyArray_DATA(a), buffer);  // no copy
  EXPECT_TRUE(PyArray_IS_C_CONTIGUOUS(a));
  EXPECT_TRUE(PyArray_ISWRITEABLE(a));
  EXPECT_FALSE(PyArray_CHKFLAGS(a, NPY_ARRAY_OWNDATA));
  // NumPy does not own the data, so the base object has to keep the buffer alive as long as the
  // array.
  EXPECT_NE(PyArray_BASE(a), nullptr);
  EXPECT_EQ(PyArray_NDIM(a), 2);

  // An empty vector may have a null data pointer, and must still give an array.
  Ref empty = array_from_vector(std::vector<std::int32_t>{}, std::array<npy_intp, 1>{0}, NPY_INT32).value();
  EXPECT_EQ(PyArray_SIZE(reinterpret_cast<PyArrayObject*>(empty.get())), 0);
}

}  // namespace
}  // namespace vornalis::py
