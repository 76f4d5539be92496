// _iso_to_mjd, _mjd_to_iso, _convert_epochs: one or two engine calls per
// value, with the interpreter lock held (the calls are short).
#include <array>

#include "lib/functions.hpp"

namespace vornalis::py {
namespace {

// "utc" or "tdb" in any ASCII case; nothing is trimmed. A refusal is a
// ValueError with the text that `engine_error_to_pyerr` would write.
PyResult<std::int32_t> parse_time_scale(std::string word) {
  // `word` is the function's own copy, so it is lowered in place. Only the bytes A to Z change,
  // whatever the locale: "UTC" becomes "utc", while " utc" keeps its space and is refused. The
  // error text below quotes the lowered word, so "TAI" is reported as "tai".
  for (char& c : word)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (word == "utc") return kScaleUtc;
  if (word == "tdb") return kScaleTdb;
  const EngineError error{"unknown time scale: " + word + " (expected \"utc\" or \"tdb\")", -1};
  return py_failure(PyError::value(error.display()));
}

// Reads and parses one scale argument in a single step. convert_epochs does not use it, because it
// reads both of its words before parsing either.
PyResult<std::int32_t> scale_argument(PyObject* o, const char* name) {
  auto word = extract_str(o, name);
  if (!word) return std::unexpected(word.error());
  return parse_time_scale(std::move(*word));
}

constexpr std::array<const char*, 2> kIsoParams{"iso", "scale"};
constexpr std::array<const char*, 2> kMjdParams{"mjd", "scale"};
constexpr std::array<const char*, 3> kConvertParams{"mjd", "from_scale", "to_scale"};

}  // namespace

PyObject* iso_to_mjd(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry("_iso_to_mjd", [&]() -> PyResult<Ref> {
    std::array<PyObject*, 2> a{};
    if (!parse_arguments({"_iso_to_mjd", kIsoParams, 2}, args, nargs, kwnames, a)) return pending_failure();
    const auto texts = extract_str_sequence(a[0], "iso");
    if (!texts) return std::unexpected(texts.error());
    auto word = extract_str(a[1], "scale");
    if (!word) return std::unexpected(word.error());
    const auto scale = parse_time_scale(std::move(*word));
    if (!scale) return std::unexpected(scale.error());
    std::vector<double> out(texts->size());
    // The first text that the engine refuses ends the call with its error, and the values
    // converted so far are dropped. An empty sequence skips the loop and gives an empty array.
    for (std::size_t i = 0; i < texts->size(); ++i) {
      const auto mjd = engine_iso_to_mjd((*texts)[i], *scale);
      if (!mjd) return py_failure(engine_error_to_pyerr(mjd.error()));
      out[i] = *mjd;
    }
    return f64_array(std::move(out));
  });
}

PyObject* mjd_to_iso(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry("_mjd_to_iso", [&]() -> PyResult<Ref> {
    std::array<PyObject*, 2> a{};
    if (!parse_arguments({"_mjd_to_iso", kMjdParams, 2}, args, nargs, kwnames, a)) return pending_failure();
    const auto mjd = extract_f64_array_arg(a[0], "mjd");
    if (!mjd) return std::unexpected(mjd.error());
    const auto scale = scale_argument(a[1], "scale");
    if (!scale) return std::unexpected(scale.error());
    const npy_intp n = mjd->size();
    // The new list has n empty slots, which the loop fills in order. An early return on an error
    // is fine with some slots still empty, since list deallocation accepts null entries.
    Ref list = Ref::steal(PyList_New(n));
    if (!list) return pending_failure();
    for (npy_intp i = 0; i < n; ++i) {
      // The scale comes first here, while engine_iso_to_mjd takes it second.
      const auto text = engine_mjd_to_iso(*scale, mjd->at<double>(i));
      if (!text) return py_failure(engine_error_to_pyerr(text.error()));
      Ref item = str_from_utf8(*text);
      if (!item) return pending_failure();
      // PyList_SET_ITEM takes over the reference, hence release(). It neither checks for errors
      // nor drops an earlier entry, so it suits only a new list whose slots are each filled once.
      PyList_SET_ITEM(list.get(), i, item.release());
    }
    return list;
  });
}

PyObject* convert_epochs(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry("_convert_epochs", [&]() -> PyResult<Ref> {
    std::array<PyObject*, 3> a{};
    if (!parse_arguments({"_convert_epochs", kConvertParams, 3}, args, nargs, kwnames, a)) return pending_failure();
    const auto mjd = extract_f64_array_arg(a[0], "mjd");
    if (!mjd) return std::unexpected(mjd.error());
    // Both words are read before either is parsed, so a `to_scale` that is not a string is
    // reported ahead of an unknown `from_scale`.
    auto from_word = extract_str(a[1], "from_scale");
    if (!from_word) return std::unexpected(from_word.error());
    auto to_word = extract_str(a[2], "to_scale");
    if (!to_word) return std::unexpected(to_word.error());
    const auto from = parse_time_scale(std::move(*from_word));
    if (!from) return std::unexpected(from.error());
    const auto to = parse_time_scale(std::move(*to_word));
    if (!to) return std::unexpected(to.error());

    // Working on a copy leaves the caller's array unchanged while the loop overwrites the values
    // in place.
    std::vector<double> out = mjd->to_vector<double>();
    // With equal scales the values go back as they came, with no trip through text. The engine is
    // not called either, so it cannot refuse any of them.
    if (*from == *to) return f64_array(std::move(out));
    for (double& value : out) {
      // Each value goes through ISO text: written with the source scale, then read with the target
      // scale. The text is all that passes between the two calls, so the result can be no finer
      // than the digits it carries. One failure in either call ends the whole conversion.
      const auto text = engine_mjd_to_iso(*from, value);
      if (!text) return py_failure(engine_error_to_pyerr(text.error()));
      const auto converted = engine_iso_to_mjd(*text, *to);
      if (!converted) return py_failure(engine_error_to_pyerr(converted.error()));
      value = *converted;
    }
    return f64_array(std::move(out));
  });
}

}  // namespace vornalis::py
