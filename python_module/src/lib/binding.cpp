/*
 * Converts values between Python and C++ for the module's entry points. On the way in, call
 * arguments are sorted into slots of borrowed references, then checked and turned into C++ values,
 * with refusals that name the argument. On the way out, vectors and shared blocks become NumPy
 * arrays without copying their elements, and scalars, strings and lists become Python objects
 * stored in a dictionary. Failures travel as results: either an error still to be raised, or a
 * marker that Python already has an exception set. The code calls the Python API throughout, so
 * the interpreter lock must be held.
 */
#include "lib/binding.hpp"

#include <fmt/format.h>

#include <limits>
#include <memory>

#include "native/uninitialised_column.hpp"

namespace vornalis::py {
namespace {

// `Pending` has no type of its own, since its exception is already set in Python; it falls through
// to SystemError so that the function returns a valid type for every kind.
PyObject* kind_type(PyError::Kind kind) {
  switch (kind) {
    case PyError::Kind::Runtime: return PyExc_RuntimeError;
    case PyError::Kind::Value: return PyExc_ValueError;
    case PyError::Kind::Type: return PyExc_TypeError;
    case PyError::Kind::Overflow: return PyExc_OverflowError;
    case PyError::Kind::System: return PyExc_SystemError;
    case PyError::Kind::Memory: return PyExc_MemoryError;
    case PyError::Kind::Pending: break;
  }
  return PyExc_SystemError;
}

std::string type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

PyError argument_type_error(const char* name, std::string_view what) {
  return PyError::type(fmt::format("argument '{}': {}", name, what));
}

// A TypeError raised by CPython while converting `name` gets the argument's
// prefix, with the original as its cause; other errors pass unchanged.
PyError prefixed_pending_error(const char* name) {
  // An OverflowError or an exception raised by the caller's own iterator, for example, keeps its
  // type and text; only the pending marker is returned for it.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return PyError::pending();
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // A fetched error may still be a bare type and message. Normalizing makes `value` a real
  // exception instance, which is needed to take its text and to use it as a cause.
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref cause = Ref::steal(value);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  Ref text = Ref::steal(PyObject_Str(cause.get()));
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  // Taking the text may itself have failed and set a new exception. It is dropped here, and the
  // message then has the prefix with nothing after it.
  PyErr_Clear();
  Ref message = str_from_utf8(fmt::format("argument '{}': {}", name, utf8 ? utf8 : ""));
  Ref error = Ref::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
  if (!error) return PyError::pending();
  // `PyException_SetCause` takes over the reference it is given, hence the `release`; keeping it
  // in `cause` as well would drop it twice.
  PyException_SetCause(error.get(), cause.release());
  PyErr_SetObject(PyExc_TypeError, error.get());
  return PyError::pending();
}

const char* dtype_name(int typenum) {
  switch (typenum) {
    case NPY_DOUBLE: return "float64";
    case NPY_INT32: return "int32";
    case NPY_BOOL: return "bool";
    case NPY_UINT8: return "uint8";
    default: return "?";
  }
}

}  // namespace

// The result is null in every case, so a caller can return it directly as Python's sign of
// failure. If the message string cannot be created, the exception from that attempt stays set
// instead.
PyObject* PyError::raise() const {
  if (kind == Kind::Pending) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    return nullptr;
  }
  Ref text = str_from_utf8(message);
  if (text) PyErr_SetObject(kind_type(kind), text.get());
  return nullptr;
}

// The type is created on first use and kept for the life of the process. Because it derives from
// BaseException, a plain `except Exception` in Python does not catch it. If creation fails,
// SystemError stands in and the next call tries again.
PyObject* panic_exception_type() {
  static PyObject* type = nullptr;
  if (type == nullptr)
    type = PyErr_NewExceptionWithDoc("_vornalis_rs.PanicException",
                                     "An internal stop of the vornalis module (an invariant that should not fail).",
                                     PyExc_BaseException, nullptr);
  return type != nullptr ? type : PyExc_SystemError;
}

// Malformed bytes become the replacement character U+FFFD instead of raising, so text that is not
// valid UTF-8 still gives a string. A null result therefore means some other failure, such as lack
// of memory.
Ref str_from_utf8(std::string_view text) {
  return Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

// Follows the vectorcall layout: `args` holds the positional values, then the keyword values in
// the order of `kwnames`. `out` needs a slot for each name in the signature and receives borrowed
// references, with null for an argument not given. On false a Python exception is set and `out`
// may be partly filled.
bool parse_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::span<PyObject*> out) {
  const auto n_params = static_cast<Py_ssize_t>(sig.names.size());
  for (auto& slot : out) slot = nullptr;
  if (nargs > n_params) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zd argument%s (%zd given)", sig.function, n_params,
                 n_params == 1 ? "" : "s", nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<std::size_t>(i)] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t n_kw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < n_kw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      const char* key_text = PyUnicode_AsUTF8(key);
      if (key_text == nullptr) return false;
      Py_ssize_t index = -1;
      for (Py_ssize_t p = 0; p < n_params; ++p)
        if (std::strcmp(sig.names[static_cast<std::size_t>(p)], key_text) == 0) index = p;
      if (index < 0) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", sig.function, key_text);
        return false;
      }
      // A slot already filled means the argument came by position too. In a call `f(x,
      // designations=y)` with `designations` as the first name, slot 0 already holds x, so the
      // keyword is refused.
      if (out[static_cast<std::size_t>(index)] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.function, key_text);
        return false;
      }
      // Keyword k sits after the positional values. With one positional argument and `cache_dir`
      // as the only keyword, nargs is 1 and k is 0, so its value is `args[1]`.
      out[static_cast<std::size_t>(index)] = args[nargs + k];
    }
  }
  for (std::size_t p = 0; p < sig.required; ++p) {
    if (out[p] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", sig.function, sig.names[p],
                   p + 1);
      return false;
    }
  }
  return true;
}

// The size is taken along with the text, so a string with a NUL character inside is kept whole. A
// str that cannot be encoded as UTF-8, such as one with a lone surrogate, fails with Python's own
// exception.
PyResult<std::string> extract_str(PyObject* o, const char* name) {
  if (o == nullptr || !PyUnicode_Check(o))
    return py_failure(argument_type_error(name, fmt::format("expected str, got {}", o ? type_name(o) : "nothing")));
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
  if (utf8 == nullptr) return pending_failure();
  return std::string(utf8, static_cast<std::size_t>(size));
}

// An omitted argument and an explicit None give the same empty optional; an empty str is a value
// and stays distinct from both.
PyResult<std::optional<std::string>> extract_optional_str(PyObject* o, const char* name) {
  if (o == nullptr || o == Py_None) return std::optional<std::string>();
  if (!PyUnicode_Check(o))
    return py_failure(argument_type_error(name, fmt::format("expected str or None, got {}", type_name(o))));
  auto text = extract_str(o, name);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

namespace {
// Iterates a non-str sequence, converting each item with `item_of(item, index)`;
// `element` names the item type in the refusals.
template <class T, class ItemOf>
PyResult<std::vector<T>> extract_sequence(PyObject* o, const char* name, const char* element, ItemOf item_of) {
  // A str is itself a sequence of one-character strings: without this test "433" would be read as
  // the three items "4", "3" and "3".
  if (o == nullptr || PyUnicode_Check(o))
    return py_failure(argument_type_error(name, fmt::format("a str is not accepted as a sequence of {}", element)));
  if (!PySequence_Check(o))
    return py_failure(
        argument_type_error(name, fmt::format("expected a sequence of {}, got {}", element, type_name(o))));
  std::vector<T> out;
  // The size only serves to reserve room. An object that cannot tell its length is still iterated,
  // so that error is cleared.
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0)
    PyErr_Clear();
  else
    out.reserve(static_cast<std::size_t>(n));
  Ref iterator = Ref::steal(PyObject_GetIter(o));
  if (!iterator) return py_failure(prefixed_pending_error(name));
  // `out.size()` doubles as the index of the current item, since each accepted item adds exactly
  // one element. The first refused item ends the loop and discards what was gathered.
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    PyResult<T> value = item_of(item.get(), out.size());
    if (!value) return std::unexpected(std::move(value.error()));
    out.push_back(std::move(*value));
  }
  // `PyIter_Next` returns null both at the end and on an error, so the pending exception tells a
  // finished sequence from a broken one.
  if (PyErr_Occurred()) return py_failure(prefixed_pending_error(name));
  return out;
}
}  // namespace

// The pointer returned is borrowed: it stays valid only as long as the caller's own argument does.
PyResult<PyObject*> extract_dict(PyObject* o, const char* name) {
  if (o == nullptr || !PyDict_Check(o))
    return py_failure(argument_type_error(name, fmt::format("expected dict, got {}", o ? type_name(o) : "nothing")));
  return o;
}

PyResult<std::vector<std::string>> extract_str_sequence(PyObject* o, const char* name) {
  return extract_sequence<std::string>(o, name, "str", [name](PyObject* item, std::size_t index) -> PyResult<std::string> {
    if (!PyUnicode_Check(item))
      return py_failure(argument_type_error(name, fmt::format("item {} is {}, not str", index, type_name(item))));
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(item, &size);
    if (utf8 == nullptr) return pending_failure();
    return std::string(utf8, static_cast<std::size_t>(size));
  });
}

namespace {

// The items of a sequence of str (or None, where `none_too`), in order, with
// the refusals of `extract_str_sequence` and `extract_optional_str_sequence`.
PyResult<void> visit_texts(PyObject* o, const char* name, bool none_too,
                           const std::function<void(std::optional<std::string_view>)>& on_item) {
  const char* element = none_too ? "str or None" : "str";
  const auto one = [&](PyObject* item, std::size_t index) -> PyResult<void> {
    if (none_too && item == Py_None) {
      on_item(std::nullopt);
      return {};
    }
    if (!PyUnicode_Check(item))
      return py_failure(argument_type_error(name, fmt::format("item {} is {}, not {}", index, type_name(item), element)));
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(item, &size);
    if (utf8 == nullptr) return pending_failure();
    on_item(std::string_view(utf8, static_cast<std::size_t>(size)));
    return {};
  };
  // A list or tuple is read in place (its items cannot change while no Python
  // code runs), without an iterator and a reference per item.
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    // The exact-type test above is what allows this: a subclass may define its own iteration, so
    // it goes through the iterator below.
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
    PyObject** items = PySequence_Fast_ITEMS(o);
    for (Py_ssize_t i = 0; i < n; ++i)
      if (auto ok = one(items[i], static_cast<std::size_t>(i)); !ok) return ok;
    return {};
  }
  struct Nothing {};  // a byte per item in the sequence's vector, which counts them
  auto visited = extract_sequence<Nothing>(o, name, element, [&](PyObject* item, std::size_t index) -> PyResult<Nothing> {
    if (auto ok = one(item, index); !ok) return std::unexpected(std::move(ok.error()));
    return Nothing{};
  });
  if (!visited) return std::unexpected(std::move(visited.error()));
  return {};
}

}  // namespace

PyResult<void> for_each_str(PyObject* o, const char* name, const std::function<void(std::string_view)>& on_item) {
  // The optional can be dereferenced unchecked, because with `none_too` false a None item is
  // refused before the callback is reached.
  return visit_texts(o, name, false, [&](std::optional<std::string_view> text) { on_item(*text); });
}

PyResult<void> for_each_optional_str(PyObject* o, const char* name,
                                     const std::function<void(std::optional<std::string_view>)>& on_item) {
  return visit_texts(o, name, true, on_item);
}

PyResult<std::vector<std::optional<std::string>>> extract_optional_str_sequence(PyObject* o, const char* name) {
  return extract_sequence<std::optional<std::string>>(
      o, name, "str or None", [name](PyObject* item, std::size_t index) -> PyResult<std::optional<std::string>> {
        if (item == Py_None) return std::optional<std::string>();
        if (!PyUnicode_Check(item))
          return py_failure(
              argument_type_error(name, fmt::format("item {} is {}, not str or None", index, type_name(item))));
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(item, &size);
        if (utf8 == nullptr) return pending_failure();
        return std::optional<std::string>(std::string(utf8, static_cast<std::size_t>(size)));
      });
}

// Accepts whatever Python can use as an index, so NumPy integers pass and so does a bool, which is
// an int. Floats are refused explicitly, even from a subclass that defines `__index__`, so that a
// fraction is not cut off silently.
PyResult<std::int32_t> extract_i32_arg(PyObject* o, const char* name) {
  if (o == nullptr || PyFloat_Check(o) || !PyIndex_Check(o))
    return py_failure(argument_type_error(name, fmt::format("expected int, got {}", o ? type_name(o) : "nothing")));
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) return py_failure(prefixed_pending_error(name));
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // -1 is both a valid value and the sign of an error, so the pending exception decides between
  // them.
  if (value == -1 && PyErr_Occurred()) return pending_failure();
  // A number too large for 64 bits sets `overflow` without raising, while one that fits 64 bits
  // but not 32 is caught by the limits. 2147483647 passes and 2147483648 is refused.
  if (overflow != 0 || value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return pending_failure();
  }
  return static_cast<std::int32_t>(value);
}

// A negative number is refused by the conversion itself with an OverflowError. The largest value,
// 18446744073709551615, equals the error sign, so it is accepted only when no exception is
// pending.
PyResult<std::uint64_t> extract_u64_arg(PyObject* o, const char* name) {
  if (o == nullptr || PyFloat_Check(o) || !PyIndex_Check(o))
    return py_failure(argument_type_error(name, fmt::format("expected int, got {}", o ? type_name(o) : "nothing")));
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) return py_failure(prefixed_pending_error(name));
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return pending_failure();
  return static_cast<std::uint64_t>(value);
}

// Nothing is cast or copied: type, byte order and number of dimensions must match exactly. Slices
// and other strided arrays are accepted because the strides are recorded in the view.
PyResult<ArrayView> extract_array(PyObject* o, const char* name, int typenum, int ndim) {
  if (o == nullptr || !PyArray_Check(o))
    return py_failure(argument_type_error(
        name, fmt::format("expected a {}-D {} numpy array, got {}", ndim, dtype_name(typenum), o ? type_name(o) : "nothing")));
  auto* array = reinterpret_cast<PyArrayObject*>(o);
  PyArray_Descr* descr = PyArray_DESCR(array);
  const bool dtype_ok = PyArray_TYPE(array) == typenum && PyArray_ISNOTSWAPPED(array);
  if (!dtype_ok || PyArray_NDIM(array) != ndim) {
    // The full text of the dtype is shown because the byte order alone can cause the refusal: on a
    // little-endian machine a big-endian double array is reported as `>f8`, not as the float64
    // that was asked for.
    Ref dtype_text = Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(descr)));
    const char* dtype_utf8 = dtype_text ? PyUnicode_AsUTF8(dtype_text.get()) : nullptr;
    if (dtype_utf8 == nullptr) PyErr_Clear();
    return py_failure(argument_type_error(name, fmt::format("expected a {}-D {} numpy array, got a {}-D {} array", ndim,
                                                            dtype_name(typenum), PyArray_NDIM(array),
                                                            dtype_utf8 ? dtype_utf8 : "?")));
  }
  ArrayView view;
  // The view holds its own reference, so the data pointer stays valid while the view lives, even
  // if the caller drops the array.
  view.owner = Ref::borrow(o);
  view.data = static_cast<const char*>(PyArray_DATA(array));
  view.ndim = ndim;
  for (int k = 0; k < ndim; ++k) {
    view.shape[static_cast<std::size_t>(k)] = PyArray_DIM(array, k);
    view.strides[static_cast<std::size_t>(k)] = PyArray_STRIDE(array, k);
  }
  return view;
}

namespace {

// Runs when the last reference to the capsule goes. The name must be the one used at creation,
// since a mismatch yields null and the vector would then never be freed.
template <class Vector>
void free_vector(PyObject* capsule) {
  delete static_cast<Vector*>(PyCapsule_GetPointer(capsule, "vornalis.buffer"));
}

}  // namespace

// The array uses the vector's own storage, kept alive by a capsule set as the array's base. The
// product of `shape` must equal the number of values, and `typenum` must describe T; neither is
// checked here, and a mismatch would let NumPy read past the buffer or misread it.
template <class T, class Allocator>
PyResult<Ref> array_from_vector(std::vector<T, Allocator>&& values, std::span<const npy_intp> shape, int typenum) {
  using Vector = std::vector<T, Allocator>;
  auto owned = std::make_unique<Vector>(std::move(values));
  // An empty vector may have no storage: NumPy wants a valid pointer.
  if (owned->empty()) owned->reserve(1);
  Ref capsule = Ref::steal(PyCapsule_New(owned.get(), "vornalis.buffer", &free_vector<Vector>));
  if (!capsule) return pending_failure();
  // Ownership passes to the capsule only now that it exists. Before this line a failure frees the
  // vector through `owned`; after it, through the capsule.
  void* data = owned.release()->data();
  Ref array = Ref::steal(PyArray_New(&PyArray_Type, static_cast<int>(shape.size()), const_cast<npy_intp*>(shape.data()),
                                     typenum, nullptr, data, 0, NPY_ARRAY_CARRAY, nullptr));
  if (!array) return pending_failure();
  // `PyArray_SetBaseObject` takes the capsule's reference even when it fails, so there is nothing
  // left to release on that path.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) != 0)
    return pending_failure();
  return array;
}

// The template's body is in this source file, so code elsewhere can link only against the
// instantiations listed here. Another element type needs its own line.
template PyResult<Ref> array_from_vector<double>(std::vector<double>&&, std::span<const npy_intp>, int);
template PyResult<Ref> array_from_vector<std::int32_t>(std::vector<std::int32_t>&&, std::span<const npy_intp>, int);
template PyResult<Ref> array_from_vector<std::uint8_t>(std::vector<std::uint8_t>&&, std::span<const npy_intp>, int);
template PyResult<Ref> array_from_vector<std::int8_t>(std::vector<std::int8_t>&&, std::span<const npy_intp>, int);
template PyResult<Ref> array_from_vector<std::int16_t>(std::vector<std::int16_t>&&, std::span<const npy_intp>, int);
template PyResult<Ref> array_from_vector<std::uint32_t>(std::vector<std::uint32_t>&&, std::span<const npy_intp>, int);
template PyResult<Ref> array_from_vector<std::uint64_t>(std::vector<std::uint64_t>&&, std::span<const npy_intp>, int);
template PyResult<Ref> array_from_vector(UninitialisedColumn<double>&&, std::span<const npy_intp>, int);
template PyResult<Ref> array_from_vector(UninitialisedColumn<std::int32_t>&&, std::span<const npy_intp>, int);
template PyResult<Ref> array_from_vector(UninitialisedColumn<std::uint8_t>&&, std::span<const npy_intp>, int);

// The elements are not initialised: the caller must write all n of them through `data` before
// Python sees the array. The pointer belongs to the array and is valid only while that lives.
PyResult<Ref> new_f64_array(std::size_t n, double*& data) {
  npy_intp shape[1] = {static_cast<npy_intp>(n)};
  Ref array = Ref::steal(PyArray_SimpleNew(1, shape, NPY_DOUBLE));
  if (!array) return pending_failure();
  data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
  return array;
}

PyResult<Ref> dict_get_item(PyObject* dict, std::string_view key) {
  Ref key_object = str_from_utf8(key);
  if (!key_object) return pending_failure();
  PyObject* value = PyDict_GetItemWithError(dict, key_object.get());
  // A missing key also gives null but sets no exception, so it is not treated as a failure; an
  // error while hashing or comparing is.
  if (value == nullptr && PyErr_Occurred()) return pending_failure();
  return Ref::borrow(value);
}

// A null `value` means that creating it failed and left an exception set, so callers can pass the
// result of a Python constructor straight in. The dictionary takes references of its own, and
// those held here are dropped on return.
PyResult<void> dict_set(PyObject* dict, std::string_view key, Ref value) {
  if (!value) return pending_failure();
  Ref key_object = str_from_utf8(key);
  if (!key_object) return pending_failure();
  if (PyDict_SetItem(dict, key_object.get(), value.get()) != 0) return pending_failure();
  return {};
}

namespace {

template <class T>
PyResult<void> set_array(PyObject* dict, std::string_view key, std::vector<T>&& v, std::span<const npy_intp> shape,
                         int typenum) {
  auto array = array_from_vector(std::move(v), shape, typenum);
  if (!array) return std::unexpected(array.error());
  return dict_set(dict, key, std::move(*array));
}

}  // namespace

PyResult<void> dict_set_f64_array(PyObject* dict, std::string_view key, std::vector<double>&& v) {
  // The length is read before the vector is given away; once moved from, it would no longer tell
  // how many values there are.
  const std::array<npy_intp, 1> shape{static_cast<npy_intp>(v.size())};
  return set_array(dict, key, std::move(v), shape, NPY_DOUBLE);
}

// The values are expected row by row, with rows * cols equal to their number. In a 2 by 3 array,
// element (1, 2) is value 1 * 3 + 2 = 5, the last of six.
PyResult<void> dict_set_f64_array_2d(PyObject* dict, std::string_view key, std::vector<double>&& v, npy_intp rows,
                                     npy_intp cols) {
  const std::array<npy_intp, 2> shape{rows, cols};
  return set_array(dict, key, std::move(v), shape, NPY_DOUBLE);
}

// The last index varies fastest: element (i, r, c) is value (i * rows + r) * cols + c, so the n
// matrices lie one after another.
PyResult<void> dict_set_f64_array_3d(PyObject* dict, std::string_view key, std::vector<double>&& v, npy_intp n,
                                     npy_intp rows, npy_intp cols) {
  const std::array<npy_intp, 3> shape{n, rows, cols};
  return set_array(dict, key, std::move(v), shape, NPY_DOUBLE);
}

// NumPy stores a bool as one byte, which is why the flags come as bytes holding 0 or 1; a
// `std::vector<bool>` packs its bits and has no such buffer to hand over.
PyResult<void> dict_set_bool_array(PyObject* dict, std::string_view key, std::vector<std::uint8_t>&& v) {
  const std::array<npy_intp, 1> shape{static_cast<npy_intp>(v.size())};
  return set_array(dict, key, std::move(v), shape, NPY_BOOL);
}

PyResult<void> dict_set_i32_array(PyObject* dict, std::string_view key, std::vector<std::int32_t>&& v) {
  const std::array<npy_intp, 1> shape{static_cast<npy_intp>(v.size())};
  return set_array(dict, key, std::move(v), shape, NPY_INT32);
}

namespace {

void release_block_share(PyObject* capsule) {
  delete static_cast<std::shared_ptr<ColumnBlock>*>(PyCapsule_GetPointer(capsule, "vornalis.block"));
}

// Each column's array holds its own share of the block through a capsule, so the block lives until
// the last array and the last C++ holder are gone. `data` must point into that block, with n
// elements of type `typenum` behind it.
PyResult<void> set_block_column(PyObject* dict, std::string_view key, const std::shared_ptr<ColumnBlock>& block,
                                const void* data, std::size_t n, int typenum) {
  auto share = std::make_unique<std::shared_ptr<ColumnBlock>>(block);
  Ref capsule = Ref::steal(PyCapsule_New(share.get(), "vornalis.block", &release_block_share));
  if (!capsule) return pending_failure();
  // From here the capsule's destructor deletes the share; letting the `unique_ptr` go any earlier
  // would leak it if the capsule could not be created.
  share.release();
  // NOTE: an empty column has a valid pointer too: the block holds a byte at least.
  npy_intp shape[1] = {static_cast<npy_intp>(n)};
  Ref array = Ref::steal(PyArray_New(&PyArray_Type, 1, shape, typenum, nullptr, const_cast<void*>(data), 0,
                                     NPY_ARRAY_CARRAY, nullptr));
  if (!array) return pending_failure();
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) != 0)
    return pending_failure();
  return dict_set(dict, key, std::move(array));
}

}  // namespace

PyResult<void> dict_set_block_column(PyObject* dict, std::string_view key, const std::shared_ptr<ColumnBlock>& block,
                                     std::span<const double> column) {
  return set_block_column(dict, key, block, column.data(), column.size(), NPY_DOUBLE);
}

PyResult<void> dict_set_block_column(PyObject* dict, std::string_view key, const std::shared_ptr<ColumnBlock>& block,
                                     std::span<const std::int32_t> column) {
  return set_block_column(dict, key, block, column.data(), column.size(), NPY_INT32);
}

PyResult<void> dict_set_str_list(PyObject* dict, std::string_view key, const std::vector<std::string>& v) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!list) return pending_failure();
  for (std::size_t i = 0; i < v.size(); ++i) {
    Ref item = str_from_utf8(v[i]);
    if (!item) return pending_failure();
    // `PyList_SET_ITEM` takes over the reference. Slots not yet filled are null, which is harmless
    // if a later item fails: the unfinished list is simply released and never reaches the
    // dictionary.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return dict_set(dict, key, std::move(list));
}

namespace {

template <class T>
PyResult<void> set_1d(PyObject* dict, std::string_view key, std::vector<T>&& v, int typenum) {
  const std::array<npy_intp, 1> shape{static_cast<npy_intp>(v.size())};
  return set_array(dict, key, std::move(v), shape, typenum);
}

// Takes the list as a result, failed or not, so the callers below can pass `make_list` in directly
// and have its error returned unchanged.
PyResult<void> set_list(PyObject* dict, std::string_view key, PyResult<Ref> list) {
  if (!list) return std::unexpected(list.error());
  return dict_set(dict, key, std::move(*list));
}

}  // namespace

// Returns a new reference that the caller must own, or null if the list could not be built.
PyObject* f64_list(std::span<const double> v) {
  auto list = make_list(v.size(), [&](std::size_t i) { return PyFloat_FromDouble(v[i]); });
  return list ? list->release() : nullptr;
}

PyResult<void> dict_set_u8_array(PyObject* dict, std::string_view key, std::vector<std::uint8_t>&& v) {
  return set_1d(dict, key, std::move(v), NPY_UINT8);
}
PyResult<void> dict_set_i16_array(PyObject* dict, std::string_view key, std::vector<std::int16_t>&& v) {
  return set_1d(dict, key, std::move(v), NPY_INT16);
}
PyResult<void> dict_set_u32_array(PyObject* dict, std::string_view key, std::vector<std::uint32_t>&& v) {
  return set_1d(dict, key, std::move(v), NPY_UINT32);
}
PyResult<void> dict_set_u64_array(PyObject* dict, std::string_view key, std::vector<std::uint64_t>&& v) {
  return set_1d(dict, key, std::move(v), NPY_UINT64);
}
PyResult<void> dict_set_com(PyObject* dict, std::vector<std::int8_t>&& v) {
  return set_1d(dict, "com", std::move(v), NPY_INT8);
}
// One row of three flags per object, so `v` must hold 3 * rows bytes.
PyResult<void> dict_set_non_grav(PyObject* dict, std::vector<std::uint8_t>&& v, npy_intp rows) {
  const std::array<npy_intp, 2> shape{rows, 3};
  return set_array(dict, "non_grav", std::move(v), shape, NPY_BOOL);
}
// Each of the n entries is a 6 by 6 by 6 block of 216 doubles, so n = 2 needs 432 values, with the
// last index varying fastest.
PyResult<void> dict_set_stts(PyObject* dict, std::vector<double>&& v, npy_intp n) {
  const std::array<npy_intp, 4> shape{n, 6, 6, 6};
  return set_array(dict, "stts", std::move(v), shape, NPY_DOUBLE);
}
PyResult<void> dict_set_dict(PyObject* dict, std::string_view key, Ref value) { return dict_set(dict, key, std::move(value)); }
// True and False are shared objects, so a reference is added with `borrow`; stealing one would
// take away a reference that this code does not own.
PyResult<void> dict_set_converged(PyObject* dict, bool value) { return dict_set(dict, "converged", Ref::borrow(value ? Py_True : Py_False)); }
PyResult<void> dict_set_f64(PyObject* dict, std::string_view key, double value) {
  return dict_set(dict, key, Ref::steal(PyFloat_FromDouble(value)));
}
PyResult<void> dict_set_u32(PyObject* dict, std::string_view key, std::uint32_t value) {
  return dict_set(dict, key, Ref::steal(PyLong_FromUnsignedLong(value)));
}
PyResult<void> dict_set_i64(PyObject* dict, std::string_view key, std::int64_t value) {
  return dict_set(dict, key, Ref::steal(PyLong_FromLongLong(value)));
}
PyResult<void> dict_set_str(PyObject* dict, std::string_view key, std::string_view value) {
  return dict_set(dict, key, str_from_utf8(value));
}
PyResult<void> dict_set_static_str_list(PyObject* dict, std::string_view key, std::span<const char* const> v) {
  return set_list(dict, key, make_list(v.size(), [&](std::size_t i) { return str_from_utf8(v[i]).release(); }));
}
PyResult<void> dict_set_optional_str_list(PyObject* dict, std::string_view key,
                                          const std::vector<std::optional<std::string>>& v) {
  return set_list(dict, key, make_list(v.size(), [&](std::size_t i) {
                    return v[i] ? str_from_utf8(*v[i]).release() : Py_NewRef(Py_None);
                  }));
}
// Makes one str per distinct word and lets the n items share them, which avoids building the same
// text again for each row. An index past the last word gives None: with two words, `word_of`
// returning 2 or more does so.
PyResult<void> dict_set_word_list(PyObject* dict, std::string_view key, std::span<const char* const> words,
                                  std::size_t n, const std::function<std::size_t(std::size_t)>& word_of) {
  std::vector<Ref> objects;
  objects.reserve(words.size());
  for (const char* word : words) {
    objects.push_back(str_from_utf8(word));
    if (!objects.back()) return pending_failure();
  }
  return set_list(dict, key, make_list(n, [&](std::size_t i) {
                    const std::size_t k = word_of(i);
                    return k < objects.size() ? Py_NewRef(objects[k].get()) : Py_NewRef(Py_None);
                  }));
}
PyResult<void> dict_set_f64_list(PyObject* dict, std::string_view key, const std::vector<double>& v) {
  // If the list cannot be built, the null goes through `Ref::steal` and `dict_set` reports the
  // pending exception.
  return dict_set(dict, key, Ref::steal(f64_list(v)));
}
PyResult<void> dict_set_optional_f64_list(PyObject* dict, std::string_view key,
                                          const std::vector<std::optional<double>>& v) {
  return set_list(dict, key, make_list(v.size(), [&](std::size_t i) {
                    return v[i] ? PyFloat_FromDouble(*v[i]) : Py_NewRef(Py_None);
                  }));
}
// The key is owned by this call, so a temporary built by the caller is fine: `dict_set` makes its
// own Python string from it before returning.
PyResult<void> dict_set_bool_built_key(PyObject* dict, std::string key, bool value) {
  return dict_set(dict, key, Ref::borrow(value ? Py_True : Py_False));
}
PyResult<void> dict_set_f64_built_key(PyObject* dict, std::string key, double value) { return dict_set_f64(dict, key, value); }
PyResult<void> dict_set_i32_built_key(PyObject* dict, std::string key, std::int32_t value) {
  return dict_set(dict, key, Ref::steal(PyLong_FromLong(value)));
}
PyResult<void> dict_set_u64_built_key(PyObject* dict, std::string key, std::uint64_t value) {
  return dict_set(dict, key, Ref::steal(PyLong_FromUnsignedLongLong(value)));
}
PyResult<void> dict_set_f64_list_built_key(PyObject* dict, std::string key, const std::vector<double>& v) {
  return dict_set_f64_list(dict, key, v);
}
PyResult<void> dict_set_empty_str_built_key(PyObject* dict, std::string key) { return dict_set_str(dict, key, ""); }

// The numbers are taken as they are and labelled with `kScaleTdb`, without any conversion between
// time scales. The view must be one-dimensional and hold doubles, as `at<double>` reads the raw
// bytes.
std::vector<Epoch> epochs_from_mjd_tdb(const ArrayView& view) {
  std::vector<Epoch> out(static_cast<std::size_t>(view.size()));
  for (npy_intp i = 0; i < view.size(); ++i) out[static_cast<std::size_t>(i)] = Epoch{view.at<double>(i), kScaleTdb};
  return out;
}

// Each item follows the rules of `extract_i32_arg`, so a float or an out-of-range number ends the
// whole conversion. The refusal names the argument but not the position of the item.
PyResult<std::vector<std::int32_t>> extract_i32_sequence(PyObject* o, const char* name) {
  return extract_sequence<std::int32_t>(o, name, "int",
                                        [name](PyObject* item, std::size_t) { return extract_i32_arg(item, name); });
}

PyResult<std::vector<std::int32_t>> extract_method_tags(PyObject* o) { return extract_i32_sequence(o, "method_tags"); }

PyResult<double> extract_f64_arg(PyObject* o, const char* name) {
  if (o == nullptr || o == Py_None)
    return py_failure(argument_type_error(name, fmt::format("expected float, got {}", o ? type_name(o) : "nothing")));
  // An exact float is read directly. Anything else goes through Python's own conversion, so ints
  // and NumPy scalars are accepted, and a str raises a TypeError that then gets the argument's
  // prefix.
  if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
  const double value = PyFloat_AsDouble(o);
  // -1.0 is also a valid value, so only a pending exception makes it an error. An int too large
  // for a double raises OverflowError, which passes on unprefixed.
  if (value == -1.0 && PyErr_Occurred()) return py_failure(prefixed_pending_error(name));
  return value;
}

PyResult<std::optional<ArrayView>> extract_optional_array(PyObject* o, const char* name, int typenum, int ndim) {
  if (o == nullptr || o == Py_None) return std::optional<ArrayView>();
  auto view = extract_array(o, name, typenum, ndim);
  if (!view) return std::unexpected(view.error());
  return std::optional<ArrayView>(std::move(*view));
}

// Zero is kept as a given value, distinct from the empty optional that stands for an omitted
// argument or None.
PyResult<std::optional<std::uint64_t>> extract_num_threads(PyObject* o) {
  if (o == nullptr || o == Py_None) return std::optional<std::uint64_t>();
  auto value = extract_u64_arg(o, "num_threads");
  if (!value) return std::unexpected(value.error());
  return std::optional<std::uint64_t>(*value);
}

// Only real booleans count, Python's or NumPy's: an int such as 1 is refused, and so is an
// explicit None, although omitting the argument means false.
PyResult<bool> extract_with_tagged_covariance(PyObject* o) {
  if (o == nullptr) return false;
  if (PyBool_Check(o)) return o == Py_True;
  if (PyArray_IsScalar(o, Bool)) return PyObject_IsTrue(o) == 1;
  return py_failure(argument_type_error("with_tagged_covariance", fmt::format("expected bool, got {}", type_name(o))));
}

// Omitting the argument gives 0, but an explicit None reaches `extract_i32_arg` and is refused
// with a TypeError.
PyResult<std::int32_t> extract_uncertainty_method(PyObject* o) {
  if (o == nullptr) return 0;
  return extract_i32_arg(o, "uncertainty_method");
}

}  // namespace vornalis::py
