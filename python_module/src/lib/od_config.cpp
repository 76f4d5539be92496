/*
 * Turns the nested Python dict that configures an orbit determination into an OdOptions value. The
 * parser starts from the defaults of that struct and visits a fixed list of keys; a key that is
 * present overwrites its field and an absent one leaves it alone. Small typed readers do the
 * lookup and conversion, word tables map lower-cased names to numeric codes, and each nested dict
 * goes to a parser of its own. Failures travel as PyResult values, and the first one ends the
 * parse, so the order of the reads decides which error is reported.
 */
#include "lib/od_config.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "lib/propagation_options.hpp"

namespace vornalis::py {
namespace {

using Word = std::pair<const char*, std::uint32_t>;

// In all these tables the number is what ends up in the option field, and the words are what users
// may write. Words must be in lower case, because the input is lowered before the search and an
// upper-case entry could never match.
constexpr std::array<Word, 3> kConfigForceModelWords{{{"approximate", 0}, {"basic", 1}, {"standard", 2}}};
// Several spellings may share a code: "ecliptic", "eclipticj2000" and "ecliptic_j2000" all give 1.
constexpr std::array<Word, 6> kConfigFrameWords{
    {{"icrf", 0}, {"ecliptic", 1}, {"eclipticj2000", 1}, {"ecliptic_j2000", 1}, {"itrf93", 2}, {"itrf_93", 2}}};
constexpr std::array<Word, 3> kPresetWords{{{"none", 0}, {"vfc17", 1}, {"neodys", 2}}};
// NOTE: "default_only" selects the engine's policy 0, which uses each
// observation's own sigmas (the configured ones where it has none); the word
// is kept because scripts already use it.
constexpr std::array<Word, 2> kSigmaPolicyWords{{{"floor", 1}, {"default_only", 0}}};
constexpr std::array<Word, 2> kResolutionWords{{{"standard", 0}, {"hires", 1}}};
// Code 2 has a meaning in this code too: parse_output_epoch asks for a date only when the word
// maps to 2.
constexpr std::array<Word, 8> kOutputEpochWords{{{"midarc", 0},
                                                 {"mid_arc", 0},
                                                 {"last", 1},
                                                 {"last_observation", 1},
                                                 {"explicit", 2},
                                                 {"epoch", 2},
                                                 {"iod", 3},
                                                 {"iod_epoch", 3}}};
constexpr std::array<Word, 5> kConfigSolveForWords{
    {{"state", 0}, {"state_only", 0}, {"state_and_nongrav", 1}, {"state_and_non_grav", 1}, {"auto", 2}}};
constexpr std::array<Word, 2> kRejectionWords{{{"adaptive", 0}, {"cmc2003", 1}}};
constexpr std::array<Word, 4> kConfigRepresentationWords{{{"cartesian", 0}, {"keplerian", 1}, {"cometary", 2}, {"spherical", 3}}};

// Changes only A to Z, whatever the locale, and leaves other bytes as they are, so UTF-8 text
// stays intact. "HiRes" becomes "hires".
std::string lowered_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Exact match over a short table, searched from the front. No match gives nullopt, which leaves
// the wording of the error to the caller.
template <std::size_t N>
std::optional<std::uint32_t> code_of(std::string_view word, const std::array<Word, N>& table) {
  for (const auto& [w, code] : table)
    if (word == w) return code;
  return std::nullopt;
}

// The value under `key` (a new reference), or a null Ref when absent.
PyResult<Ref> item(PyObject* dict, std::string_view key) { return dict_get_item(dict, key); }

// Sets the Python exception first and then wraps it as pending, so the order of the two statements
// matters.
PyError out_of_range() {
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
  return PyError::pending();
}

// The converters take the key as std::string because the extractors want a null-terminated name,
// which a string_view does not promise.
PyResult<std::uint64_t> to_u64(PyObject* o, const std::string& key) { return extract_u64_arg(o, key.c_str()); }

// Accepts whole numbers from 0 to 4294967295. Wrong types are a TypeError, and numbers outside the
// range an OverflowError.
PyResult<std::uint32_t> to_u32(PyObject* o, const std::string& key) {
  if (PyFloat_Check(o) || !PyIndex_Check(o)) {
    // Called for its error alone, which is read without testing for success. This relies on
    // extract_u64_arg refusing floats and objects without an index just as the condition above
    // does.
    auto refused = extract_u64_arg(o, key.c_str());  // its TypeError
    return std::unexpected(refused.error());
  }
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) return pending_failure();
  int overflow = 0;
  // Values too large for a long long are reported through `overflow` and set no exception, so
  // 2**70 gets past the next test and is caught by the range check. So is 4294967296, which fits a
  // long long but not 32 bits.
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // -1 is both a legal value and the error mark; only a pending exception tells them apart. A real
  // -1 goes on and is refused as out of range.
  if (v == -1 && overflow == 0 && PyErr_Occurred()) return pending_failure();
  if (overflow != 0 || v < 0 || v > static_cast<long long>(std::numeric_limits<std::uint32_t>::max()))
    return py_failure(out_of_range());
  return static_cast<std::uint32_t>(v);
}

PyResult<std::int32_t> to_i32(PyObject* o, const std::string& key) { return extract_i32_arg(o, key.c_str()); }

// One key of a given kind into `field`; absent leaves the field.
template <class T, class Convert>
PyResult<void> read(PyObject* dict, std::string_view key, T& field, Convert convert) {
  // The field is written only after the conversion has succeeded, so a failed read leaves it
  // unchanged. None is not treated as absent here and goes to the converter.
  auto value = item(dict, key);
  if (!value) return std::unexpected(value.error());
  if (!*value) return {};
  auto converted = convert(value->get(), std::string(key));
  if (!converted) return std::unexpected(converted.error());
  field = static_cast<T>(*converted);
  return {};
}

PyResult<double> to_f64(PyObject* o, const std::string& key) { return extract_f64_arg(o, key.c_str()); }

PyResult<void> read_config_f64(PyObject* d, std::string_view key, double& field) { return read(d, key, field, to_f64); }
PyResult<void> read_u32(PyObject* d, std::string_view key, std::uint32_t& field) { return read(d, key, field, to_u32); }
PyResult<void> read_config_u64(PyObject* d, std::string_view key, std::uint64_t& field) { return read(d, key, field, to_u64); }
// The result holds an optional: the first test is for an error, the second for absence, and the
// double dereference reaches the bool itself.
PyResult<void> read_config_bool(PyObject* d, std::string_view key, bool& field) {
  auto value = config_get_bool(d, key);
  if (!value) return std::unexpected(value.error());
  if (*value) field = **value;
  return {};
}

// A nullable float: None counts as absent.
PyResult<void> read_nullable_f64(PyObject* d, std::string_view key, std::optional<double>& field) {
  // Both a missing key and None keep the field as it was; None does not reset a value that is
  // already there.
  auto value = item(d, key);
  if (!value) return std::unexpected(value.error());
  if (!*value || value->get() == Py_None) return {};
  auto converted = to_f64(value->get(), std::string(key));
  if (!converted) return std::unexpected(converted.error());
  field = *converted;
  return {};
}

// A word key: absent gives none; a word outside the table the ValueError
// "{prefix}{word}{suffix}". With `nullable`, None counts as absent.
template <std::size_t N>
PyResult<std::optional<std::uint32_t>> read_word(PyObject* d, std::string_view key, const std::array<Word, N>& table,
                                                 std::string_view prefix, std::string_view suffix = {},
                                                 bool nullable = false) {
  // None has to be caught before config_get_str is asked for a text. Without `nullable` this step
  // is skipped and None reaches that call.
  if (nullable) {
    auto value = item(d, key);
    if (!value) return std::unexpected(value.error());
    if (!*value || value->get() == Py_None) return std::optional<std::uint32_t>();
  }
  auto text = config_get_str(d, key);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<std::uint32_t>();
  // The lowered word is also the one quoted in the error, so "FOO" under "frame" is reported as
  // "unknown frame: foo".
  const std::string word = lowered_ascii(std::move(**text));
  const auto code = code_of(word, table);
  if (!code) return py_failure(PyError::value(fmt::format("{}{}{}", prefix, word, suffix)));
  return code;
}

// Stores the code in a field of any type that static_cast can reach from an unsigned number. An
// absent key leaves the default in place.
template <class T, std::size_t N>
PyResult<void> read_word_into(PyObject* d, std::string_view key, T& field, const std::array<Word, N>& table,
                              std::string_view prefix, std::string_view suffix = {}) {
  auto code = read_word(d, key, table, prefix, suffix);
  if (!code) return std::unexpected(code.error());
  if (*code) field = static_cast<T>(**code);
  return {};
}

// Returns from the enclosing function when `expr` fails, so it can stand only in functions whose
// result can be built from std::unexpected. The do/while wrapper makes it a single statement that
// takes a semicolon.
#define VORNALIS_OD_TRY(expr)                                         \
  do {                                                                \
    if (auto ok_ = (expr); !ok_) return std::unexpected(ok_.error()); \
  } while (0)

// Reads one entry of "additional_layers". "kind" decides which of the other keys matter, and those
// of the other kind are not looked at.
PyResult<WeightingLayerOptions> parse_layer(PyObject* layer) {
  WeightingLayerOptions out;
  auto kind = item(layer, "kind");
  if (!kind) return std::unexpected(kind.error());
  // Checked separately because read_word reports an absent key as an empty optional and not as an
  // error. The double dereference of `code` below depends on this check.
  if (!*kind) return py_failure(PyError::value("weighting layer missing 'kind'"));
  constexpr std::array<Word, 2> kKinds{{{"nightly_deweighting", 1}, {"observatory_rule", 0}}};
  auto code = read_word(layer, "kind", kKinds, "unknown weighting layer kind: ");
  if (!code) return std::unexpected(code.error());
  if (**code == 1) {
    out.kind = WeightingLayerOptions::Kind::NightlyDeweighting;
    // The gap is optional and keeps its default, unlike obs_code and sigma of the other kind,
    // which must be given.
    VORNALIS_OD_TRY(read_config_f64(layer, "max_gap_days", out.max_gap_days));
    return out;
  }
  out.kind = WeightingLayerOptions::Kind::ObservatoryRule;
  auto obs_code = config_get_str(layer, "obs_code");
  if (!obs_code) return std::unexpected(obs_code.error());
  if (!*obs_code) return py_failure(PyError::value("observatory_rule layer missing obs_code"));
  out.obs_code = std::move(**obs_code);
  auto sigma = item(layer, "sigma");
  if (!sigma) return std::unexpected(sigma.error());
  if (!*sigma) return py_failure(PyError::value("observatory_rule layer missing sigma"));
  std::vector<double> sigmas;
  // A str is a sequence too and would be walked character by character, so it is refused by name
  // along with values that are no sequence.
  if (PyUnicode_Check(sigma->get()) || !PySequence_Check(sigma->get()))
    return py_failure(PyError::type(fmt::format("argument 'sigma': expected a sequence of float, got {}",
                                                Py_TYPE(sigma->get())->tp_name)));
  const Py_ssize_t n = PySequence_Size(sigma->get());
  if (n < 0) return pending_failure();
  // Entries are converted before they are counted. A wrong entry is thus reported as such even in
  // a list of the wrong length, while [1, 2, 3] passes the loop and fails below with "got 3".
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref entry = Ref::steal(PySequence_GetItem(sigma->get(), i));
    if (!entry) return pending_failure();
    auto v = to_f64(entry.get(), "sigma");
    if (!v) return std::unexpected(v.error());
    sigmas.push_back(*v);
  }
  if (sigmas.size() != 2)
    return py_failure(PyError::value(fmt::format("observatory_rule sigma must be 2-element list, got {}", sigmas.size())));
  // The order in the list is right ascension first, then declination.
  out.sigma_ra_arcsec = sigmas[0];
  out.sigma_dec_arcsec = sigmas[1];
  // Each bound is optional by itself: a missing key or None leaves that side as the struct's
  // default has it.
  VORNALIS_OD_TRY(read_nullable_f64(layer, "start_epoch_mjd_tdb", out.start_epoch_mjd_tdb));
  VORNALIS_OD_TRY(read_nullable_f64(layer, "end_epoch_mjd_tdb", out.end_epoch_mjd_tdb));
  VORNALIS_OD_TRY(read_config_f64(layer, "scale", out.scale));
  return out;
}

// Starts from a fresh WeightingOptions and returns it whole, so keys missing from the dict take
// the defaults of that struct.
PyResult<WeightingOptions> parse_weighting(PyObject* w) {
  WeightingOptions out;
  VORNALIS_OD_TRY(read_config_bool(w, "enabled", out.enabled));
  VORNALIS_OD_TRY(read_word_into(w, "preset", out.preset, kPresetWords, "unknown weighting preset: "));
  VORNALIS_OD_TRY(read_config_f64(w, "default_sigma_arcsec", out.default_sigma_arcsec));
  // The one word key here that may be None, which then counts as absent and keeps the default
  // policy.
  auto policy = read_word(w, "sigma_policy", kSigmaPolicyWords, "unknown sigma_policy: ", {}, true);
  if (!policy) return std::unexpected(policy.error());
  if (*policy) out.sigma_policy = static_cast<std::int32_t>(**policy);
  auto layers = item(w, "additional_layers");
  if (!layers) return std::unexpected(layers.error());
  // A missing key or None keeps the layers that WeightingOptions starts with. Any iterable is
  // accepted, not just a list.
  if (*layers && layers->get() != Py_None) {
    Ref iterator = Ref::steal(PyObject_GetIter(layers->get()));
    if (!iterator) return pending_failure();
    // Given layers replace the default ones and are not added to them, so an empty list leaves no
    // layers at all.
    out.layers.clear();
    // PyIter_Next returns null both at the end and on an error. The loop stops in either case, and
    // the PyErr_Occurred test after it tells the two apart; without that test a failing iterator
    // would pass as a shorter list.
    while (Ref entry = Ref::steal(PyIter_Next(iterator.get()))) {
      if (!PyDict_Check(entry.get()))
        return py_failure(PyError::type(fmt::format("argument 'additional_layers': expected dict, got {}",
                                                    Py_TYPE(entry.get())->tp_name)));
      auto layer = parse_layer(entry.get());
      if (!layer) return std::unexpected(layer.error());
      out.layers.push_back(std::move(*layer));
    }
    if (PyErr_Occurred()) return pending_failure();
  }
  return out;
}

// Writes straight into the shared options, so keys that are missing keep what `o` already holds.
PyResult<void> parse_debiasing(PyObject* d, OdOptions& o) {
  VORNALIS_OD_TRY(read_config_bool(d, "enabled", o.debiasing_enabled));
  VORNALIS_OD_TRY(read_word_into(d, "resolution", o.debiasing_resolution, kResolutionWords,
                                 "unknown debiasing resolution: "));
  auto path = item(d, "bias_dat_path");
  if (!path) return std::unexpected(path.error());
  // Rules out a missing key and None first. The double dereference of `text` below counts on the
  // key being there.
  if (*path && path->get() != Py_None) {
    auto text = config_get_str(d, "bias_dat_path");
    if (!text) return std::unexpected(text.error());
    o.bias_dat_path = std::move(**text);
  }
  return {};
}

PyResult<void> parse_origin(PyObject* d, OdOptions& o) {
  constexpr std::array<Word, 2> kModes{{{"auto", 0}, {"explicit", 1}}};
  auto mode_value = item(d, "mode");
  if (!mode_value) return std::unexpected(mode_value.error());
  // An "origin" dict without a mode is an error, although leaving out the whole dict is fine. The
  // check also makes it valid to dereference `mode` twice further down.
  if (!*mode_value) return py_failure(PyError::value("origin.mode is required"));
  auto mode = read_word(d, "mode", kModes, "unknown origin.mode: ");
  if (!mode) return std::unexpected(mode.error());
  // "auto" is stored as an empty origin, and "naif_id" is not looked at even when it is given.
  if (**mode == 0) {
    o.origin.reset();
    return {};
  }
  auto id_value = item(d, "naif_id");
  if (!id_value) return std::unexpected(id_value.error());
  if (!*id_value || id_value->get() == Py_None)
    return py_failure(PyError::value("origin.naif_id is required when mode = 'explicit'"));
  auto id = to_i32(id_value->get(), "naif_id");
  if (!id) return std::unexpected(id.error());
  // The integer is valid by now, but not every NAIF id has an origin code. One without is refused
  // here, before the field is written.
  const auto code = maybe_origin_from_naif_id(*id);
  if (!code) return py_failure(PyError::value(fmt::format("unknown NAIF id in origin.naif_id: {}", *id)));
  o.origin = *code;
  return {};
}

PyResult<void> parse_output_epoch(PyObject* d, OdOptions& o) {
  auto mode_value = item(d, "mode");
  if (!mode_value) return std::unexpected(mode_value.error());
  if (!*mode_value) return py_failure(PyError::value("output_epoch.mode is required"));
  auto mode = read_word(d, "mode", kOutputEpochWords, "unknown output_epoch.mode: ");
  if (!mode) return std::unexpected(mode.error());
  // Stored for every mode, also before the date of the explicit mode has been read.
  o.output_epoch_mode = **mode;
  // Only code 2, from "explicit" or "epoch", needs a date. For the other modes "mjd_tdb" is
  // ignored.
  if (**mode != 2) return {};
  auto mjd = item(d, "mjd_tdb");
  if (!mjd) return std::unexpected(mjd.error());
  if (!*mjd) return py_failure(PyError::value("output_epoch.mjd_tdb is required when mode = 'explicit'"));
  auto value = to_f64(mjd->get(), "mjd_tdb");
  if (!value) return std::unexpected(value.error());
  o.output_epoch_mjd_tdb = *value;
  return {};
}

// All keys are optional and are read whatever "enabled" says, so a bad value is refused even when
// rejection is switched off.
PyResult<void> parse_rejection(PyObject* d, OdOptions& o) {
  VORNALIS_OD_TRY(read_config_bool(d, "enabled", o.rejection_enabled));
  // The one message here with a suffix, which closes the quote and the bracket around the word:
  // "Foo" ends it with (got 'foo').
  VORNALIS_OD_TRY(read_word_into(d, "kind", o.rejection_kind, kRejectionWords,
                                 "rejection.kind must be 'adaptive' or 'cmc2003' (got '", "')"));
  VORNALIS_OD_TRY(read_config_f64(d, "chi2_base", o.chi2_base));
  VORNALIS_OD_TRY(read_config_f64(d, "lambda", o.lambda));
  VORNALIS_OD_TRY(read_config_f64(d, "max_threshold", o.max_threshold));
  VORNALIS_OD_TRY(read_config_f64(d, "chi2_rej", o.chi2_rej));
  VORNALIS_OD_TRY(read_config_f64(d, "chi2_rec", o.chi2_rec));
  VORNALIS_OD_TRY(read_u32(d, "max_passes", o.max_passes));
  return {};
}

// Runs `body` on the nested dict under `key` when it is present.
template <class Body>
PyResult<void> nested(PyObject* dict, std::string_view key, Body body) {
  // A missing key is success without running `body`, so the checks for required keys inside a
  // nested dict apply only when that dict is given.
  auto inner = config_get_dict(dict, key);
  if (!inner) return std::unexpected(inner.error());
  if (!*inner) return {};
  return body(inner->get());
}

}  // namespace

// Keys that are not named in this function or its helpers are not looked at, so a misspelled key
// raises no error and leaves its option at the default. The result is returned only when every
// read has succeeded.
PyResult<OdOptions> parse_od_config(PyObject* dict) {
  OdOptions o;
  VORNALIS_OD_TRY(read_word_into(dict, "force_model", o.force_model, kConfigForceModelWords, "unknown force_model: "));
  VORNALIS_OD_TRY(read_config_f64(dict, "epsilon", o.epsilon));
  VORNALIS_OD_TRY(read_config_u64(dict, "max_light_time_iterations", o.max_light_time_iterations));
  VORNALIS_OD_TRY(read_config_u64(dict, "num_threads", o.num_threads));
  VORNALIS_OD_TRY(read_word_into(dict, "frame", o.frame, kConfigFrameWords, "unknown frame: "));
  // Replaces the weighting as a whole, whereas the other nested parsers fill single fields of `o`.
  // The lambdas may capture `o` by reference because `nested` runs them at once.
  VORNALIS_CHECK(nested(dict, "weighting", [&](PyObject* w) -> PyResult<void> {
    auto weighting = parse_weighting(w);
    if (!weighting) return std::unexpected(weighting.error());
    o.weighting = std::move(*weighting);
    return {};
  }));
  VORNALIS_CHECK(nested(dict, "debiasing", [&](PyObject* d) { return parse_debiasing(d, o); }));
  {
    auto ids = item(dict, "excluded_perturbers_naif");
    if (!ids) return std::unexpected(ids.error());
    if (*ids) {
      // Two steps with two kinds of failure: the extractor refuses values that are not a sequence
      // of integers, and the mapping to codes refuses ids it cannot translate, whose message is
      // raised as a ValueError. The list given replaces the default one.
      auto values = extract_i32_sequence(ids->get(), "excluded_perturbers_naif");
      if (!values) return std::unexpected(values.error());
      auto codes = excluded_perturber_codes(*values);
      if (!codes) return py_failure(PyError::value(codes.error().message));
      o.excluded_perturbers = std::move(*codes);
    }
  }
  VORNALIS_CHECK(nested(dict, "origin", [&](PyObject* d) { return parse_origin(d, o); }));
  // Plain optional fields with no rules between them, hence a lambda in place of a function. The
  // last read is returned directly, so its error is passed on like the others.
  VORNALIS_CHECK(nested(dict, "iod", [&](PyObject* d) -> PyResult<void> {
    VORNALIS_OD_TRY(read_u32(d, "max_triplet_attempts", o.max_triplet_attempts));
    VORNALIS_OD_TRY(read_config_f64(d, "max_triplet_span_days", o.max_triplet_span_days));
    VORNALIS_OD_TRY(read_config_f64(d, "opposition_gap_days", o.opposition_gap_days));
    VORNALIS_OD_TRY(read_config_f64(d, "max_iod_arc_days", o.max_iod_arc_days));
    VORNALIS_OD_TRY(read_config_f64(d, "curvature_snr_threshold", o.curvature_snr_threshold));
    return read_config_f64(d, "max_iod_fractional_sigma_a", o.max_iod_fractional_sigma_a);
  }));
  VORNALIS_CHECK(nested(dict, "output_epoch", [&](PyObject* d) { return parse_output_epoch(d, o); }));
  VORNALIS_OD_TRY(read_u32(dict, "max_iterations", o.max_iterations));
  VORNALIS_OD_TRY(read_config_f64(dict, "convergence_tol", o.convergence_tol));
  VORNALIS_OD_TRY(read_config_bool(dict, "use_stm_cache", o.use_stm_cache));
  VORNALIS_OD_TRY(read_word_into(dict, "solve_for", o.solve_for, kConfigSolveForWords, "unknown solve_for: "));
  // "reduced_chi2", "at_ct_ratio" and "min_arc_days" appear again under "acceptability", where
  // they fill separate fields; setting them in one dict has no effect on the other.
  VORNALIS_CHECK(nested(dict, "auto_escalation", [&](PyObject* d) -> PyResult<void> {
    VORNALIS_OD_TRY(read_config_f64(d, "reduced_chi2", o.escalation_reduced_chi2));
    VORNALIS_OD_TRY(read_config_f64(d, "at_ct_ratio", o.escalation_at_ct_ratio));
    VORNALIS_OD_TRY(read_config_f64(d, "min_arc_days", o.escalation_min_arc_days));
    return read_u32(d, "min_n_obs", o.escalation_min_n_obs);
  }));
  VORNALIS_CHECK(nested(dict, "acceptability", [&](PyObject* d) -> PyResult<void> {
    VORNALIS_OD_TRY(read_config_f64(d, "reduced_chi2", o.acceptability_reduced_chi2));
    VORNALIS_OD_TRY(read_config_f64(d, "rms_arcsec", o.acceptability_rms_arcsec));
    VORNALIS_OD_TRY(read_config_f64(d, "at_ct_ratio", o.acceptability_at_ct_ratio));
    VORNALIS_OD_TRY(read_config_f64(d, "min_arc_days", o.acceptability_min_arc_days));
    return read_config_f64(d, "fractional_sigma_a", o.acceptability_fractional_sigma_a);
  }));
  VORNALIS_OD_TRY(read_config_bool(dict, "fit_station_biases", o.fit_station_biases));
  // The key names differ from the fields: "min_obs_per_station" fills station_min_obs. This dict
  // is read whether or not "fit_station_biases" is true.
  VORNALIS_CHECK(nested(dict, "station_radec", [&](PyObject* d) -> PyResult<void> {
    VORNALIS_OD_TRY(read_config_f64(d, "sigma_prior_arcsec", o.station_sigma_prior_arcsec));
    return read_config_u64(d, "min_obs_per_station", o.station_min_obs);
  }));
  VORNALIS_OD_TRY(read_config_bool(dict, "use_span_grouping", o.use_span_grouping));
  VORNALIS_CHECK(nested(dict, "rejection", [&](PyObject* d) { return parse_rejection(d, o); }));
  VORNALIS_OD_TRY(read_config_bool(dict, "auto_force_model", o.auto_force_model));
  // Read last, so an unknown word here is reported only when everything before it was accepted.
  VORNALIS_OD_TRY(read_word_into(dict, "output_representation", o.output_representation, kConfigRepresentationWords,
                                 "unknown output_representation: "));
  return o;
}

}  // namespace vornalis::py
