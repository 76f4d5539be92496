// `Session`: one engine session per object, bound to the thread that made
// it, with a borrow flag that refuses a call re-entering the session while
// another call on it is still running (an `__index__` calling back, say).
#include <array>
#include <atomic>
#include <cstdint>
#include <new>
#include <string>

#include "lib/engine_context.hpp"
#include "lib/functions.hpp"
#include "lib/observation_dict.hpp"
#include "lib/od_config.hpp"
#include "lib/od_result_dict.hpp"
#include "native/orbit_determination.hpp"

namespace vornalis::py {
namespace {

// Python allocates this as raw memory and runs no C++ constructor or destructor on it. Any member
// that needs them has to be built in make_session and destroyed in session_dealloc, as the atomic
// flag is.
struct SessionObject {
  PyObject_HEAD
  VornalisSession* session_handle;
  std::atomic<std::int64_t> borrow_flag;  // 0 free, n > 0 shared, -1 exclusive
  // Set once at creation. borrow compares it on each call and session_dealloc when the object
  // dies.
  unsigned long owner_thread;
};

// Null until session_type() has run. borrow checks receivers against it and from_observations_dict
// creates objects of it, so the type has to exist before either is called.
PyTypeObject* g_session_type = nullptr;

constexpr const char* kForeignCall = "_vornalis_rs::PySession is unsendable, but sent to another thread";
constexpr const char* kForeignDrop = "_vornalis_rs::PySession is unsendable, but is being dropped on another thread";

// A borrow of one call, given back on every path out of it.
class Borrow {
 public:
  // Does not touch the flag: it only takes over a borrow that the function borrow() has already
  // recorded. Building one by hand would give back something that was not taken.
  Borrow(SessionObject* s, bool exclusive) noexcept : s_(s), exclusive_(exclusive) {}
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  // Empties the source, so a borrow that is moved into a result or an IndexedCall is still given
  // back just once.
  Borrow(Borrow&& other) noexcept : s_(std::exchange(other.s_, nullptr)), exclusive_(other.exclusive_) {}
  Borrow& operator=(Borrow&&) = delete;
  // An exclusive borrow has no company, so the flag goes straight back to 0. A shared one takes
  // away only its own count, for example from 2 to 1.
  ~Borrow() {
    if (s_ == nullptr) return;
    if (exclusive_)
      s_->borrow_flag.store(0);
    else
      s_->borrow_flag.fetch_sub(1);
  }
  SessionObject* operator->() const noexcept { return s_; }

 private:
  SessionObject* s_;
  bool exclusive_;
};

// The receiver's type, then its thread, then the flag.
PyResult<Borrow> borrow(PyObject* self, bool exclusive) {
  // Must come first, since the cast below reads the object's fields. Instances of subclasses pass
  // as well.
  if (self == nullptr || !PyObject_TypeCheck(self, g_session_type))
    return py_failure(PyError::type(std::string("'") + (self ? Py_TYPE(self)->tp_name : "NoneType") +
                                    "' object cannot be converted to 'Session'"));
  auto* s = reinterpret_cast<SessionObject*>(self);
  // A call from a foreign thread is refused before the flag is read or changed, so it leaves no
  // trace on the session.
  if (s->owner_thread != PyThread_get_thread_ident()) {
    PyErr_SetString(panic_exception_type(), kForeignCall);
    return pending_failure();
  }
  if (exclusive) {
    // An exclusive borrow succeeds only from 0. One shared borrow (1) or another exclusive one
    // (-1) makes the exchange fail, and the flag stays as it was.
    std::int64_t expected = 0;
    if (!s->borrow_flag.compare_exchange_strong(expected, -1)) return py_failure(PyError::runtime("Already borrowed"));
  } else {
    // When the exchange fails it reloads current, so the test for -1 is made afresh on each turn.
    // Two nested shared calls take the flag from 0 to 1 to 2.
    std::int64_t current = s->borrow_flag.load();
    do {
      if (current == -1) return py_failure(PyError::runtime("Already mutably borrowed"));
    } while (!s->borrow_flag.compare_exchange_weak(current, current + 1));
  }
  return PyResult<Borrow>(std::in_place, s, exclusive);
}

// An index method's call in its order: the argument matched to its name,
// the borrow taken, then the index converted (its `__index__` may call back
// into the session and meet the borrow).
struct IndexedCall {
  // Carried along with the index so that the session stays borrowed for as long as the caller
  // keeps the result, which is through the engine call.
  Borrow borrow;
  std::uint64_t index;
};

PyResult<IndexedCall> indexed_call(const char* method, const char* name, bool exclusive, PyObject* self,
                                   PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const std::array<const char*, 1> names{name};
  std::array<PyObject*, 1> a{};
  if (!parse_arguments({method, names, 1}, args, nargs, kwnames, a)) return pending_failure();
  // With a shared borrow held, an `__index__` that calls n_masked() gets its answer while one that
  // calls mask() is refused with "Already borrowed". Under an exclusive borrow both are refused.
  auto b = borrow(self, exclusive);
  if (!b) return std::unexpected(b.error());
  // If the conversion fails, the return destroys b and the flag is restored, so a bad index does
  // not leave the session locked.
  auto index = extract_u64_arg(a[0], name);
  if (!index) return std::unexpected(index.error());
  return IndexedCall{std::move(*b), *index};
}

PyResult<Ref> size_result(std::size_t n) {
  Ref out = Ref::steal(PyLong_FromSize_t(n));
  if (!out) return pending_failure();
  return out;
}

PyResult<Ref> none_result() { return Ref::borrow(Py_None); }

// Turns the engine's status into None or an exception. The call that produced the code must be the
// latest one made to the engine, because the error's details are fetched here.
PyResult<Ref> code_result(std::int32_t code) {
  if (code != 0) return py_failure(engine_error_to_pyerr(last_engine_error(code)));
  return none_result();
}

// Creation steps shared by both constructors, after the observations are
// read: the configuration, the engine session and the object itself.
PyResult<Ref> make_session(PyTypeObject* type, ObservationArrays observations, PyObject* config_dict) {
  // The configuration is parsed before the engine session exists, so a bad one leaves no handle to
  // free.
  OdOptions options;
  VORNALIS_TAKE(options, parse_od_config(config_dict));  // frees `observations` on failure
  auto handle = engine_session_new(std::move(observations), std::move(options));
  if (!handle) return py_failure(engine_error_to_pyerr(handle.error()));
  // The allocator is taken from the type actually asked for, which may be a Python subclass with a
  // larger object than SessionObject.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  if (alloc == nullptr) alloc = PyType_GenericAlloc;
  PyObject* object = alloc(type, 0);
  // No object owns the handle yet, so it has to be freed here. Once it is stored below,
  // session_dealloc is responsible for it.
  if (object == nullptr) {
    vornalis_session_free(*handle);
    return pending_failure();
  }
  auto* s = reinterpret_cast<SessionObject*>(object);
  s->session_handle = *handle;
  // Starts the atomic's lifetime in the raw memory, in the free state. The matching destructor
  // call is in session_dealloc.
  new (&s->borrow_flag) std::atomic<std::int64_t>(0);
  s->owner_thread = PyThread_get_thread_ident();
  return Ref::steal(object);
}

// Everything happens in `__new__`; the type has no `__init__` of its own. Both argument types are
// checked before the engine context is required, and the observations are read before the
// configuration's contents, so a bad text is reported ahead of a bad setting.
PyObject* session_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return run_entry("Session", [&]() -> PyResult<Ref> {
    static const char* keywords[] = {"ades_path_or_content", "config_dict", nullptr};
    PyObject* text_arg = nullptr;
    PyObject* config_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:Session", const_cast<char**>(keywords), &text_arg,
                                     &config_arg))
      return pending_failure();
    std::string text;
    PyObject* config_dict = nullptr;
    VORNALIS_TAKE(text, extract_str(text_arg, "ades_path_or_content"));
    VORNALIS_TAKE(config_dict, extract_dict(config_arg, "config_dict"));
    VORNALIS_CHECK(require_engine_context());
    auto observations = engine_read_ades(text);
    if (!observations) return py_failure(engine_error_to_pyerr(observations.error()));
    return make_session(type, std::move(*observations), config_dict);
  });
}

// A static method, so it receives no class. Called through a subclass it still returns a plain
// Session.
PyObject* from_observations_dict(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry("from_observations_dict", [&]() -> PyResult<Ref> {
    static constexpr std::array<const char*, 2> names{"obs_dict", "config_dict"};
    std::array<PyObject*, 2> a{};
    if (!parse_arguments({"from_observations_dict", names, 2}, args, nargs, kwnames, a)) return pending_failure();
    PyObject *obs_dict = nullptr, *config_dict = nullptr;
    VORNALIS_TAKE(obs_dict, extract_dict(a[0], "obs_dict"));
    VORNALIS_TAKE(config_dict, extract_dict(a[1], "config_dict"));
    VORNALIS_CHECK(require_engine_context());
    ObservationArrays observations;
    VORNALIS_TAKE(observations, obs_dict_to_c(obs_dict));
    return make_session(g_session_type, std::move(observations), config_dict);
  });
}

// The engine function is a template argument, which gives each counter its own plain C function
// for the method table. The borrow is shared, so counters may run inside other reading calls.
template <std::size_t (*Count)(const VornalisSession*)>
PyObject* counter(PyObject* self, PyObject*) {
  return run_entry("Session", [&]() -> PyResult<Ref> {
    auto b = borrow(self, false);
    if (!b) return std::unexpected(b.error());
    return size_result(Count((*b)->session_handle));
  });
}

// Masking changes the session, so the borrow is exclusive. It is held by call until the engine's
// status has been turned into a result.
template <std::int32_t (*Change)(VornalisSession*, std::size_t)>
PyObject* mask_change(const char* method, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  return run_entry(method, [&]() -> PyResult<Ref> {
    auto call = indexed_call(method, "idx", true, self, args, nargs, kwnames);
    if (!call) return std::unexpected(call.error());
    return code_result(Change(call->borrow->session_handle, call->index));
  });
}

PyObject* mask(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return mask_change<vornalis_session_mask>("mask", self, args, nargs, kwnames);
}

PyObject* unmask(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return mask_change<vornalis_session_unmask>("unmask", self, args, nargs, kwnames);
}

PyObject* unmask_all(PyObject* self, PyObject*) {
  return run_entry("unmask_all", [&]() -> PyResult<Ref> {
    auto b = borrow(self, true);
    if (!b) return std::unexpected(b.error());
    return code_result(vornalis_session_unmask_all((*b)->session_handle));
  });
}

PyObject* is_masked(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry("is_masked", [&]() -> PyResult<Ref> {
    auto call = indexed_call("is_masked", "idx", false, self, args, nargs, kwnames);
    if (!call) return std::unexpected(call.error());
    // 255 (beyond the observations) is not masked.
    return Ref::borrow(vornalis_session_is_masked(call->borrow->session_handle, call->index) == 1 ? Py_True : Py_False);
  });
}

PyObject* refine(PyObject* self, PyObject*) {
  return run_entry("refine", [&]() -> PyResult<Ref> {
    // Taken before the lock is released and kept until the dict is built. While the fit runs other
    // Python threads can execute, but a call from one of them fails the owner check in borrow.
    auto b = borrow(self, true);
    if (!b) return std::unexpected(b.error());
    const VornalisContext* context = nullptr;
    VORNALIS_TAKE(context, require_engine_context());
    VornalisSession* handle = (*b)->session_handle;
    EngineResult<OdResultRecord> fit;
    {
      // Only the engine works in this block. The handle and the context were fetched beforehand,
      // and the fit is turned into Python objects after the lock is back.
      WithoutGil unlocked;
      fit = engine_session_refine(handle, context);
    }
    if (!fit) return py_failure(engine_error_to_pyerr(fit.error()));
    return od_result_to_dict(*fit);
  });
}

// Reads a stored fit under a shared borrow and, unlike refine, keeps the interpreter lock
// throughout.
PyObject* history(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry("history", [&]() -> PyResult<Ref> {
    auto call = indexed_call("history", "idx", false, self, args, nargs, kwnames);
    if (!call) return std::unexpected(call.error());
    auto fit = engine_session_history(call->borrow->session_handle, call->index);
    if (!fit) return py_failure(engine_error_to_pyerr(fit.error()));
    return od_result_to_dict(*fit);
  });
}

PyObject* diff(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry("diff", [&]() -> PyResult<Ref> {
    auto call = indexed_call("diff", "prior_idx", false, self, args, nargs, kwnames);
    if (!call) return std::unexpected(call.error());
    // Zeroed before the engine fills it, and read only once the returned code has been found to be
    // 0.
    VornalisSessionDiff d{};
    const std::int32_t code = vornalis_session_diff(call->borrow->session_handle, call->index, &d);
    if (code != 0) return py_failure(engine_error_to_pyerr(last_engine_error(code)));
    // The Ref owns the new dict, so when one of the setters below fails, the early return releases
    // the half-filled dict.
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return pending_failure();
    VORNALIS_CHECK(dict_set_f64(dict.get(), "reduced_chi2_delta", d.reduced_chi2_delta));
    VORNALIS_CHECK(dict_set_i64(dict.get(), "iterations_delta", d.iterations_delta));
    VORNALIS_CHECK(dict_set_i64(dict.get(), "n_observations_delta", d.n_observations_delta));
    VORNALIS_CHECK(dict_set_f64(dict.get(), "update_norm_current", d.update_norm_current));
    VORNALIS_CHECK(dict_set_f64(dict.get(), "update_norm_prior", d.update_norm_prior));
    return dict;
  });
}

// The engine session stays allocated when the last reference goes on a
// foreign thread: freeing it there could race the owner's calls.
void session_dealloc(PyObject* self) {
  auto* s = reinterpret_cast<SessionObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  if (s->owner_thread == PyThread_get_thread_ident()) {
    vornalis_session_free(s->session_handle);
  } else {
    // An object can die while an exception is on its way up. That exception is set aside and
    // restored, because reporting the foreign drop uses the same error indicator and would
    // otherwise replace it.
    PyObject *saved_type = nullptr, *saved_value = nullptr, *saved_traceback = nullptr;
    PyErr_Fetch(&saved_type, &saved_value, &saved_traceback);
    PyErr_SetString(PyExc_RuntimeError, kForeignDrop);
    PyErr_WriteUnraisable(nullptr);
    PyErr_Restore(saved_type, saved_value, saved_traceback);
  }
  // Ends the lifetime begun by the placement new in make_session, and must come before the memory
  // is released.
  s->borrow_flag.~atomic();
  auto release = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  release(self);
  // Each instance of a heap type holds a reference to its type. It is dropped last, after the
  // type's own free function has been used, and through the local pointer because the object is
  // already gone.
  Py_DECREF(type);
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// The flags tell Python how to call each function, and the casts hide a mismatch from the
// compiler. A kFast entry must take (self, args, nargs, kwnames) and a METH_NOARGS one (self,
// unused). The null entry ends the table.
PyMethodDef g_methods[] = {
    {"from_observations_dict", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&from_observations_dict)),
     kFast | METH_STATIC,
     "from_observations_dict(obs_dict, config_dict)\n--\n\n"
     "Construct a session from a pre-parsed observations flat-dict\n"
     "(the same shape `_determine` consumes). The Python-level session\n"
     "wrapper uses it to take an already parsed, typed table of ADES\n"
     "observations directly, without writing and re-reading ADES PSV."},
    {"n_observations", &counter<vornalis_session_n_observations>, METH_NOARGS, "n_observations($self)\n--\n\n"},
    {"n_masked", &counter<vornalis_session_n_masked>, METH_NOARGS, "n_masked($self)\n--\n\n"},
    {"n_active", &counter<vornalis_session_n_active>, METH_NOARGS, "n_active($self)\n--\n\n"},
    {"mask", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&mask)), kFast, "mask($self, idx)\n--\n\n"},
    {"unmask", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&unmask)), kFast, "unmask($self, idx)\n--\n\n"},
    {"unmask_all", &unmask_all, METH_NOARGS, "unmask_all($self)\n--\n\n"},
    {"is_masked", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&is_masked)), kFast,
     "is_masked($self, idx)\n--\n\n"},
    {"refine", &refine, METH_NOARGS,
     "refine($self)\n--\n\n"
     "Run an OD refine using the current mask state. Pushes the new\n"
     "fit onto the session's history and returns it as a dict matching\n"
     "the `_determine` output shape."},
    {"history_len", &counter<vornalis_session_history_len>, METH_NOARGS, "history_len($self)\n--\n\n"},
    {"history", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&history)), kFast,
     "history($self, idx)\n--\n\n"},
    {"diff", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&diff)), kFast,
     "diff($self, prior_idx)\n--\n\n"
     "Diff the current fit against the prior_idx-th history entry.\n"
     "Returns a dict with keys: reduced_chi2_delta, iterations_delta,\n"
     "n_observations_delta, update_norm_current, update_norm_prior."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&session_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&session_dealloc)},
    {Py_tp_methods, g_methods},
    {Py_tp_doc, const_cast<char*>(
                    "Session(ades_path_or_content, config_dict)\n--\n\n"
                    "Stateful orbit-determination session.\n\n"
                    "Wraps `vornalis::Session`. Owns its observation set (consumed at\n"
                    "construction from a Python dict that was previously read via\n"
                    "`_read_ades`), the mask state, and the fit history. The session is\n"
                    "**not** thread-safe \xE2\x80\x94 Python's GIL is sufficient for single-threaded\n"
                    "use; share via `multiprocessing` rather than threads.")},
    {0, nullptr},
};

// The object holds no references to Python objects, so the type does without garbage collector
// support. A member that could refer back to the session would change that.
PyType_Spec g_spec = {"_vornalis_rs.Session", static_cast<int>(sizeof(SessionObject)), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, g_slots};

}  // namespace

// Creates the type on first use and returns the same pointer afterwards, without adding a
// reference for the caller. If creation fails the result is null with a Python exception set, and
// the next call tries again.
PyObject* session_type() {
  if (g_session_type == nullptr)
    g_session_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_spec));
  return reinterpret_cast<PyObject*>(g_session_type);
}

}  // namespace vornalis::py
