// _initialize, _download_data, _default_data_dir, _version_string, _versions.
#include <array>

#include "lib/engine_context.hpp"
#include "lib/functions.hpp"
#include "vornalis.h"

namespace vornalis::py {
namespace {

// The context that `_initialize` asks for, built without the interpreter
// lock: both kernel paths give a minimal context, anything else a data
// directory (the given one or the engine's default).
EngineResult<VornalisContext*> build_context(const std::optional<std::string>& data_dir,
                                             const std::optional<std::string>& de440_path,
                                             const std::optional<std::string>& gm_path) {
  // With both paths given, data_dir is not looked at. One path alone does not select this branch:
  // de440_path without gm_path falls through to data_dir, or to the default directory if that is
  // absent too.
  if (de440_path && gm_path) {
    // The converted strings are held in locals because the engine receives raw pointers into them,
    // which must stay valid until the call returns.
    const auto spk = path_to_cstring(*de440_path);
    if (!spk) return std::unexpected(spk.error());
    const auto gm = path_to_cstring(*gm_path);
    if (!gm) return std::unexpected(gm.error());
    VornalisContext* context = vornalis_context_new_minimal(spk->get(), gm->get());
    // A null context signals failure, and the reason is fetched right away, before another engine
    // call could replace it.
    if (context == nullptr) return std::unexpected(last_engine_error(-1));
    return context;
  }
  if (data_dir) {
    const auto dir = path_to_cstring(*data_dir);
    if (!dir) return std::unexpected(dir.error());
    VornalisContext* context = vornalis_context_from_data_dir(dir->get());
    if (context == nullptr) return std::unexpected(last_engine_error(-1));
    return context;
  }
  // A null directory asks the engine for its default one.
  VornalisContext* context = vornalis_context_from_data_dir(nullptr);
  if (context == nullptr) return std::unexpected(last_engine_error(-1));
  return context;
}

// Order matters: initialize reads these as a[0], a[1] and a[2]. The 0 passed to parse_arguments
// makes all three optional.
constexpr std::array<const char*, 3> kInitializeParams{"data_dir", "de440_path", "gm_path"};
constexpr std::array<const char*, 1> kDownloadParams{"data_dir"};

}  // namespace

// Fills the process-wide engine context that the computing entry points look up. Arguments are
// checked first, so a call with a wrongly typed argument fails even when the context already
// exists.
PyObject* initialize(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry("_initialize", [&]() -> PyResult<Ref> {
    std::array<PyObject*, 3> a{};
    if (!parse_arguments({"_initialize", kInitializeParams, 0}, args, nargs, kwnames, a)) return pending_failure();
    // Two layers are unwrapped here: the outer result says whether conversion worked, and the
    // inner optional says whether a value was given.
    auto data_dir = extract_optional_str(a[0], "data_dir");
    if (!data_dir) return std::unexpected(data_dir.error());
    auto de440_path = extract_optional_str(a[1], "de440_path");
    if (!de440_path) return std::unexpected(de440_path.error());
    auto gm_path = extract_optional_str(a[2], "gm_path");
    if (!gm_path) return std::unexpected(gm_path.error());

    // A later call finds the cell filled: nothing is examined or built.
    if (engine_context_is_set()) return Ref::borrow(Py_None);
    EngineResult<VornalisContext*> built;
    {
      // Other Python threads can run during the build, which is why a second first call can
      // overlap this one and why set_engine_context may refuse the new context below.
      WithoutGil unlocked;
      built = build_context(*data_dir, *de440_path, *gm_path);
    }
    // On failure nothing has been stored by this call, so the caller may try again with other
    // arguments.
    if (!built) return py_failure(engine_error_to_pyerr(built.error()));
    // Of two overlapping first calls the later one frees what it built.
    if (!set_engine_context(*built)) vornalis_context_free(*built);
    return Ref::borrow(Py_None);
  });
}

// Answers with a path: a given directory comes back as passed, so "x" returns "x", and without one
// the engine's default is returned.
PyObject* download_data(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry("_download_data", [&]() -> PyResult<Ref> {
    std::array<PyObject*, 1> a{};
    if (!parse_arguments({"_download_data", kDownloadParams, 0}, args, nargs, kwnames, a)) return pending_failure();
    auto data_dir = extract_optional_str(a[0], "data_dir");
    if (!data_dir) return std::unexpected(data_dir.error());
    EngineResult<std::string> text;
    {
      WithoutGil unlocked;
      // NOTE: nothing is downloaded or checked here; the directory is brought
      // up to date when a context is built from it.
      text = *data_dir ? EngineResult<std::string>(**data_dir) : engine_default_data_dir();
    }
    if (!text) return py_failure(engine_error_to_pyerr(text.error()));
    return str_from_utf8(*text);
  });
}

// Needs no engine context, so it can be called before _initialize.
PyObject* default_data_dir(PyObject*, PyObject*) {
  return run_entry("_default_data_dir", [&]() -> PyResult<Ref> {
    const auto text = engine_default_data_dir();
    if (!text) return py_failure(engine_error_to_pyerr(text.error()));
    return str_from_utf8(*text);
  });
}

PyObject* version_string(PyObject*, PyObject*) {
  return run_entry("_version_string", [&]() -> PyResult<Ref> {
    // The engine hands over a string that must be given back through vornalis_string_free, not
    // through free or delete.
    char* raw = vornalis_version_string();
    if (raw == nullptr) return py_failure(engine_error_to_pyerr(last_engine_error(-1)));
    // Copied before the release, since raw dangles afterwards; the UTF-8 check and the conversion
    // then work on the copy.
    const std::string text(raw);
    vornalis_string_free(raw);
    // Checking first makes bad bytes surface as an engine error rather than as a Python decoding
    // error.
    if (!is_utf8(text)) return py_failure(engine_error_to_pyerr({"version string is not valid UTF-8", -1}));
    return str_from_utf8(text);
  });
}

PyObject* versions(PyObject*, PyObject*) {
  return run_entry("_versions", [&]() -> PyResult<Ref> {
    VornalisVersions record{};
    const std::int32_t rc = vornalis_versions(&record);
    if (rc != 0) return py_failure(engine_error_to_pyerr(last_engine_error(rc)));
    std::array<std::string, 4> texts;
    // These pointers belong to record and die with vornalis_versions_free, hence the copies in
    // texts. Their order is the order of the returned tuple, which the docstring in module.cpp
    // promises.
    const std::array<const char*, 4> fields{record.core_version, record.dravenholt_version, record.zelto_version,
                                            record.tavik_version};
    for (std::size_t k = 0; k < fields.size(); ++k) {
      auto text = version_field_to_string(fields[k]);
      if (!text) {
        // This early return skips the release after the loop, so it has to free the record itself.
        vornalis_versions_free(&record);
        return py_failure(engine_error_to_pyerr(text.error()));
      }
      texts[k] = std::move(*text);
    }
    vornalis_versions_free(&record);
    // Built after the record is released, so a Python failure from here on has no engine memory to
    // clean up.
    Ref tuple = Ref::steal(PyTuple_New(4));
    if (!tuple) return pending_failure();
    for (std::size_t k = 0; k < texts.size(); ++k) {
      Ref item = str_from_utf8(texts[k]);
      if (!item) return pending_failure();
      // PyTuple_SET_ITEM takes over the reference, so release() must give it up or it would be
      // dropped twice. If a later item fails, the tuple frees the items already placed and skips
      // its null slots.
      PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(k), item.release());
    }
    return tuple;
  });
}

}  // namespace vornalis::py
