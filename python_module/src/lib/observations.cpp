// _read_ades: astrometry text through the engine's reader into the
// observation dictionary with its radar dictionary. The whole call keeps the
// interpreter lock.
#include <array>

#include "lib/engine_context.hpp"
#include "lib/functions.hpp"
#include "lib/observation_dict.hpp"
#include "native/observations.hpp"

namespace vornalis::py {
namespace {

constexpr std::array<const char*, 1> kReadAdesParams{"path_or_content"};

}  // namespace

PyObject* read_ades(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry("_read_ades", [&]() -> PyResult<Ref> {
    std::array<PyObject*, 1> a{};
    if (!parse_arguments({"_read_ades", kReadAdesParams, 1}, args, nargs, kwnames, a)) return pending_failure();
    const auto text = extract_str(a[0], "path_or_content");
    if (!text) return std::unexpected(text.error());
    // NOTE: the context is not used, only required, as for every engine call
    // of the module.
    if (const auto context = require_engine_context(); !context) return std::unexpected(context.error());
    auto arrays = engine_read_ades(*text);
    if (!arrays) return py_failure(engine_error_to_pyerr(arrays.error()));
    return observations_to_dict(*arrays, true);
  });
}

}  // namespace vornalis::py
