// The module's own binding layer over the CPython and NumPy C APIs: owned
// references, errors raised lazily with exact texts, argument parsing by the
// published text signature, typed argument extraction, hand-over of native
// buffers to NumPy arrays, dictionary setters and the interpreter-lock scope.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL vornalis_rs_ARRAY_API
#ifndef VORNALIS_RS_IMPORTS_NUMPY
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native/column_block.hpp"
#include "native/engine_error.hpp"

namespace vornalis::py {

// An owned (strong) reference; null means none.
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* o) noexcept { return Ref(o); }
  static Ref borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(o_);
      o_ = std::exchange(other.o_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(o_); }
  PyObject* get() const noexcept { return o_; }
  PyObject* release() noexcept { return std::exchange(o_, nullptr); }
  explicit operator bool() const noexcept { return o_ != nullptr; }

 private:
  explicit Ref(PyObject* o) noexcept : o_(o) {}
  PyObject* o_ = nullptr;
};

// A Python exception to raise, built only when it is raised (with the lock
// held). `Pending` stands for an exception that CPython has already set.
struct PyError {
  enum class Kind { Pending, Runtime, Value, Type, Overflow, System, Memory };
  Kind kind = Kind::Pending;
  std::string message;  // UTF-8; invalid bytes become U+FFFD when raised

  static PyError pending() { return {Kind::Pending, {}}; }
  static PyError runtime(std::string m) { return {Kind::Runtime, std::move(m)}; }
  static PyError value(std::string m) { return {Kind::Value, std::move(m)}; }
  static PyError type(std::string m) { return {Kind::Type, std::move(m)}; }
  // CPython reported a failure without setting an exception.
  static PyError no_exception_set() { return {Kind::System, "attempted to fetch exception but none was set"}; }

  // Sets the exception (for `Pending`, keeps the one set, or the SystemError
  // above when there is none) and returns null for the caller to return.
  PyObject* raise() const;
};

template <class T>
using PyResult = std::expected<T, PyError>;

inline std::unexpected<PyError> py_failure(PyError e) { return std::unexpected(std::move(e)); }
inline std::unexpected<PyError> pending_failure() { return std::unexpected(PyError::pending()); }

// The engine's code for an allocation that failed.
inline constexpr std::int32_t kEngineAllocationFailed = -5;

// `engine_error_to_pyerr`: "{} (code {})" as a MemoryError for an allocation
// the engine could not make, as Python raises for its own, else as a
// RuntimeError.
inline PyError engine_error_to_pyerr(const EngineError& e) {
  if (e.code == kEngineAllocationFailed) return {PyError::Kind::Memory, e.display()};
  return PyError::runtime(e.display());
}

// The exception class of an internal stop: derives from BaseException, so a
// handler for Exception does not catch it. Built on first use.
PyObject* panic_exception_type();

// A new str from UTF-8 bytes, invalid sequences replaced by U+FFFD.
Ref str_from_utf8(std::string_view text);

// ---- the interpreter lock ---------------------------------------------------

// Releases the interpreter lock for its lifetime; restores it on every path
// out, an exception unwinding through it included.
class WithoutGil {
 public:
  WithoutGil() noexcept : state_(PyEval_SaveThread()) {}
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;
  ~WithoutGil() { PyEval_RestoreThread(state_); }

 private:
  PyThreadState* state_;
};

// ---- argument parsing -------------------------------------------------------

// A fast-call function's parameters in text-signature order; the first
// `required` have no default.
struct Signature {
  const char* function;
  std::span<const char* const> names;
  std::size_t required;
};

// Matches positional and keyword arguments to the parameters as CPython does
// (too many, missing, unexpected and repeated arguments are TypeErrors).
// `out[i]` is the borrowed argument of parameter i, or null when absent.
bool parse_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::span<PyObject*> out);

// ---- argument extraction ---------------------------------------------------
// A wrong type is a TypeError "argument '<name>': ..."; an integer out of
// the native range an OverflowError without the prefix.

PyResult<std::string> extract_str(PyObject* o, const char* name);
// A dict or dict subclass, borrowed.
PyResult<PyObject*> extract_dict(PyObject* o, const char* name);
// None (or absent) gives none.
PyResult<std::optional<std::string>> extract_optional_str(PyObject* o, const char* name);
// A sequence (not a str) of str.
PyResult<std::vector<std::string>> extract_str_sequence(PyObject* o, const char* name);
// `extract_str_sequence` without the strings: each item's UTF-8 handed to
// `on_item` (valid only during the call), for a caller that keeps the bytes
// in a form of its own. The refusals are those of `extract_str_sequence`.
PyResult<void> for_each_str(PyObject* o, const char* name, const std::function<void(std::string_view)>& on_item);
// The same for `extract_optional_str_sequence`: None is handed over as none.
PyResult<void> for_each_optional_str(PyObject* o, const char* name,
                                     const std::function<void(std::optional<std::string_view>)>& on_item);
// A sequence (not a str) whose items are str or None.
PyResult<std::vector<std::optional<std::string>>> extract_optional_str_sequence(PyObject* o, const char* name);
PyResult<std::int32_t> extract_i32_arg(PyObject* o, const char* name);
// An int or an object with __index__, 0 to 2^64 - 1.
PyResult<std::uint64_t> extract_u64_arg(PyObject* o, const char* name);

// A sequence (not a str) of ints that fit 32 signed bits.
PyResult<std::vector<std::int32_t>> extract_i32_sequence(PyObject* o, const char* name);
// A float, or any object with __float__ or __index__ (None refused).
PyResult<double> extract_f64_arg(PyObject* o, const char* name);

// The shared extractors of the module's functions.
inline PyResult<std::vector<std::string>> extract_obs_codes(PyObject* o) { return extract_str_sequence(o, "obs_codes"); }
// A sequence (not a str) of ints that fit 32 signed bits.
PyResult<std::vector<std::int32_t>> extract_method_tags(PyObject* o);
// None or absent: none; else an int (or __index__) from 0 to 2^64 - 1.
PyResult<std::optional<std::uint64_t>> extract_num_threads(PyObject* o);
// A Python bool or a NumPy bool; absent: false.
PyResult<bool> extract_with_tagged_covariance(PyObject* o);
// `uncertainty_method` of `_generate_ephemeris`: absent 0, None refused.
PyResult<std::int32_t> extract_uncertainty_method(PyObject* o);

// A read-only borrow of a NumPy array of one exact dtype and dimensionality,
// read through its strides (any sign) in index order.
struct ArrayView {
  Ref owner;
  const char* data = nullptr;
  int ndim = 0;
  std::array<npy_intp, 3> shape{};
  std::array<npy_intp, 3> strides{};

  npy_intp size(int axis = 0) const { return shape[static_cast<std::size_t>(axis)]; }
  template <class T>
  T at(npy_intp i) const {
    T v;
    std::memcpy(&v, data + i * strides[0], sizeof(T));
    return v;
  }
  template <class T>
  T at(npy_intp i, npy_intp j) const {
    T v;
    std::memcpy(&v, data + i * strides[0] + j * strides[1], sizeof(T));
    return v;
  }
  template <class T>
  T at(npy_intp i, npy_intp j, npy_intp k) const {
    T v;
    std::memcpy(&v, data + i * strides[0] + j * strides[1] + k * strides[2], sizeof(T));
    return v;
  }
  // Every element of a 1-D view, in index order.
  template <class T>
  std::vector<T> to_vector() const {
    std::vector<T> out(static_cast<std::size_t>(shape[0]));
    for (npy_intp i = 0; i < shape[0]; ++i) out[static_cast<std::size_t>(i)] = at<T>(i);
    return out;
  }
};

// `typenum` NPY_DOUBLE, NPY_INT32, NPY_BOOL, ...; `ndim` 1 to 3.
PyResult<ArrayView> extract_array(PyObject* o, const char* name, int typenum, int ndim);
inline PyResult<ArrayView> extract_f64_array_arg(PyObject* o, const char* name) {
  return extract_array(o, name, NPY_DOUBLE, 1);
}
inline PyResult<ArrayView> extract_i32_array_arg(PyObject* o, const char* name) {
  return extract_array(o, name, NPY_INT32, 1);
}

// None or absent: none; else as `extract_array`.
PyResult<std::optional<ArrayView>> extract_optional_array(PyObject* o, const char* name, int typenum, int ndim);

// The epochs of a 1-D float64 array, in index order (any stride), tagged TDB.
std::vector<Epoch> epochs_from_mjd_tdb(const ArrayView& view);

// ---- results ----------------------------------------------------------------

// A new C-contiguous, writable array that takes `values` over without a
// copy; a capsule base object frees them with the array. `shape` must hold
// values.size() elements.
template <class T, class Allocator = std::allocator<T>>
PyResult<Ref> array_from_vector(std::vector<T, Allocator>&& values, std::span<const npy_intp> shape, int typenum);

inline PyResult<Ref> f64_array(std::vector<double>&& v) {
  const std::array<npy_intp, 1> shape{static_cast<npy_intp>(v.size())};
  return array_from_vector(std::move(v), shape, NPY_DOUBLE);
}

// A new C-contiguous float64 array of `n` elements, not yet written, and
// where its elements lie.
PyResult<Ref> new_f64_array(std::size_t n, double*& data);

// A new list of the values as floats, or null with the error set.
PyObject* f64_list(std::span<const double> values);

// A list of n items made by `item(i)` (a new reference, or null on failure).
template <class Item>
PyResult<Ref> make_list(std::size_t n, Item&& item) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return pending_failure();
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* value = item(i);
    if (value == nullptr) return pending_failure();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value);
  }
  return list;
}

// The value under `key` of a caller's dict (a new reference), a null Ref
// when the key is absent, or the error of the lookup.
PyResult<Ref> dict_get_item(PyObject* dict, std::string_view key);

// `PyDict_SetItem` under a str key; the value reference is consumed.
PyResult<void> dict_set(PyObject* dict, std::string_view key, Ref value);

// The setters that the module's result dictionaries use.
PyResult<void> dict_set_f64_array(PyObject* dict, std::string_view key, std::vector<double>&& v);
PyResult<void> dict_set_f64_array_2d(PyObject* dict, std::string_view key, std::vector<double>&& v, npy_intp rows,
                                     npy_intp cols);
PyResult<void> dict_set_f64_array_3d(PyObject* dict, std::string_view key, std::vector<double>&& v, npy_intp n,
                                     npy_intp rows, npy_intp cols);
PyResult<void> dict_set_bool_array(PyObject* dict, std::string_view key, std::vector<std::uint8_t>&& v);
PyResult<void> dict_set_i32_array(PyObject* dict, std::string_view key, std::vector<std::int32_t>&& v);
// A 1-D array over a column inside a block that several arrays own together:
// the block is released with the last of them.
PyResult<void> dict_set_block_column(PyObject* dict, std::string_view key, const std::shared_ptr<ColumnBlock>& block,
                                     std::span<const double> column);
PyResult<void> dict_set_block_column(PyObject* dict, std::string_view key, const std::shared_ptr<ColumnBlock>& block,
                                     std::span<const std::int32_t> column);
PyResult<void> dict_set_str_list(PyObject* dict, std::string_view key, const std::vector<std::string>& v);
PyResult<void> dict_set_u8_array(PyObject* dict, std::string_view key, std::vector<std::uint8_t>&& v);
PyResult<void> dict_set_i16_array(PyObject* dict, std::string_view key, std::vector<std::int16_t>&& v);
PyResult<void> dict_set_u32_array(PyObject* dict, std::string_view key, std::vector<std::uint32_t>&& v);
PyResult<void> dict_set_u64_array(PyObject* dict, std::string_view key, std::vector<std::uint64_t>&& v);
PyResult<void> dict_set_com(PyObject* dict, std::vector<std::int8_t>&& v);
// (rows, 3) booleans.
PyResult<void> dict_set_non_grav(PyObject* dict, std::vector<std::uint8_t>&& v, npy_intp rows);
// (n, 6, 6, 6) second-order tensors.
PyResult<void> dict_set_stts(PyObject* dict, std::vector<double>&& v, npy_intp n);
PyResult<void> dict_set_dict(PyObject* dict, std::string_view key, Ref value);
PyResult<void> dict_set_converged(PyObject* dict, bool value);
PyResult<void> dict_set_f64(PyObject* dict, std::string_view key, double value);
PyResult<void> dict_set_u32(PyObject* dict, std::string_view key, std::uint32_t value);
PyResult<void> dict_set_i64(PyObject* dict, std::string_view key, std::int64_t value);
PyResult<void> dict_set_str(PyObject* dict, std::string_view key, std::string_view value);
PyResult<void> dict_set_static_str_list(PyObject* dict, std::string_view key, std::span<const char* const> v);
PyResult<void> dict_set_optional_str_list(PyObject* dict, std::string_view key,
                                          const std::vector<std::optional<std::string>>& v);
// A list of `n` items each one of a few `words`, or None: `word_of(i)` is the
// index of row i's word, or a value past the words for None. One str object
// per word is shared by its rows.
PyResult<void> dict_set_word_list(PyObject* dict, std::string_view key, std::span<const char* const> words,
                                  std::size_t n, const std::function<std::size_t(std::size_t)>& word_of);
PyResult<void> dict_set_f64_list(PyObject* dict, std::string_view key, const std::vector<double>& v);
PyResult<void> dict_set_optional_f64_list(PyObject* dict, std::string_view key,
                                          const std::vector<std::optional<double>>& v);
// Keys built at run time (for example a prefix joined to a column name).
PyResult<void> dict_set_bool_built_key(PyObject* dict, std::string key, bool value);
PyResult<void> dict_set_f64_built_key(PyObject* dict, std::string key, double value);
PyResult<void> dict_set_i32_built_key(PyObject* dict, std::string key, std::int32_t value);
PyResult<void> dict_set_u64_built_key(PyObject* dict, std::string key, std::uint64_t value);
PyResult<void> dict_set_f64_list_built_key(PyObject* dict, std::string key, const std::vector<double>& v);
PyResult<void> dict_set_empty_str_built_key(PyObject* dict, std::string key);

// ---- function entry ---------------------------------------------------------

// Runs a module function's body so that no C++ exception reaches CPython:
// a std::bad_alloc becomes MemoryError, any other escaping exception the
// internal-stop exception.
template <class Body>
PyObject* run_entry(const char* function, Body&& body) noexcept {
  try {
    PyResult<Ref> out = std::forward<Body>(body)();
    if (!out) return out.error().raise();
    return out->release();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (...) {
    try {
      std::string text = "panic in ";
      text += function;
      PyErr_SetString(panic_exception_type(), text.c_str());
    } catch (...) {
      PyErr_SetString(PyExc_SystemError, "internal stop");
    }
    return nullptr;
  }
}

}  // namespace vornalis::py

// Inside a function returning std::expected: hands an error of `expr` back
// to the caller, or moves its value into `target`.
#define VORNALIS_TAKE(target, expr)                      \
  do {                                                   \
    auto taken_ = (expr);                                \
    if (!taken_) return std::unexpected(taken_.error()); \
    target = std::move(*taken_);                         \
  } while (0)

#define VORNALIS_CHECK(expr)                                 \
  do {                                                       \
    auto checked_ = (expr);                                  \
    if (!checked_) return std::unexpected(checked_.error()); \
  } while (0)
