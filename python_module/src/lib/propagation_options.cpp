/*
 * Reads a nested Python settings dictionary into a PropagationOptions that already holds values,
 * changing just the fields whose keys are present. Small readers fetch one key and answer with an
 * error, an empty optional or a value; the section parsers for events, diagnostics and advanced
 * settings chain them and stop at the first error. Option words go through lookup tables after
 * their case is folded, and NAIF id lists through a converter given by the caller. Since fields
 * are written as they are read, a failed parse leaves the options partly changed, and the caller
 * should drop them.
 */
#include "lib/propagation_options.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace vornalis::py {
namespace {

// Builds the TypeError shared by the readers, naming the key and the type found: an integer under
// "frame" reads "key 'frame': expected str, got int".
PyError key_type_error(std::string_view key, std::string_view expected, PyObject* value) {
  return PyError::type(fmt::format("key '{}': expected {}, got {}", key, expected, Py_TYPE(value)->tp_name));
}

// The str object under `key`, or a null Ref when the key is absent.
PyResult<Ref> get_str_object(PyObject* dict, std::string_view key) {
  auto value = dict_get_item(dict, key);
  // Passes both an error and an absent key straight through, so the callers have to test the
  // result first and the Ref inside it second.
  if (!value || !*value) return value;
  // None is not a str, so it is refused here; the number readers below treat it as an absent key
  // instead.
  if (!PyUnicode_Check(value->get())) return py_failure(key_type_error(key, "str", value->get()));
  return value;
}

// Copies the text, because the buffer belongs to the str object and goes away with it. The
// explicit size keeps text with an embedded NUL whole. A str that has no UTF-8 form, such as one
// with a lone surrogate, returns the exception Python has already set.
PyResult<std::string> utf8_of(PyObject* str) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size);
  if (utf8 == nullptr) return pending_failure();
  return std::string(utf8, static_cast<std::size_t>(size));
}

// NOTE: only the ASCII letters are folded for the option words, so that a
// word spelt with other cased letters is refused, not matched.
std::string ascii_lowercase(std::string text) {
  // Bytes of multi-byte UTF-8 characters lie outside 'A' to 'Z', so they pass through unbroken:
  // "ICRF" becomes "icrf", while an accented capital keeps its case and finds no match.
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Exact, case-sensitive search from the front, so the tables hold lower-case words and callers
// fold the text first. The tables have a handful of entries, which makes a linear scan enough.
template <std::size_t N>
std::optional<std::uint64_t> word_code(std::string_view word, const std::array<std::pair<const char*, std::uint64_t>, N>& table) {
  for (const auto& [w, code] : table)
    if (word == w) return code;
  return std::nullopt;
}

// The codes are the same 0 to 2 that propagate accepts for its integer force_model argument, so
// both routes must change together.
constexpr std::array<std::pair<const char*, std::uint64_t>, 3> kForceModels{
    {{"approximate", 0}, {"basic", 1}, {"standard", 2}}};
// The last three words are accepted and share the code of first_order, so choosing one of them
// selects the first-order method.
constexpr std::array<std::pair<const char*, std::uint64_t>, 6> kMethods{{{"auto", UncertaintySpec::Auto},
                                                                         {"second_order", UncertaintySpec::SecondOrder},
                                                                         {"first_order", UncertaintySpec::FirstOrder},
                                                                         {"sigma_point", UncertaintySpec::FirstOrder},
                                                                         {"monte_carlo", UncertaintySpec::FirstOrder},
                                                                         {"gaussian_mixture", UncertaintySpec::FirstOrder}}};
// Several spellings lead to one code, so "ecliptic" and "eclipticj2000" cannot be told apart after
// parsing.
constexpr std::array<std::pair<const char*, std::uint64_t>, 6> kFrames{
    {{"icrf", 0}, {"ecliptic", 1}, {"eclipticj2000", 1}, {"ecliptic_j2000", 1}, {"itrf93", 2}, {"itrf_93", 2}}};
// The refusal text in parse_advanced lists these choices by hand and has to be kept in step with
// this table.
constexpr std::array<std::pair<const char*, std::uint64_t>, 2> kIntegrators{{{"gr15", 0}, {"dop853", 1}}};

// A word key: its ASCII-lower-cased text looked up in `table`; an unknown
// word is the ValueError "{prefix}{word}".
template <std::size_t N>
PyResult<std::optional<std::uint64_t>> word_key(PyObject* dict, std::string_view key,
                                                const std::array<std::pair<const char*, std::uint64_t>, N>& table,
                                                std::string_view prefix) {
  auto text = config_get_str(dict, key);
  if (!text) return std::unexpected(text.error());
  // An absent key is no error: the empty optional tells the caller to leave its field alone.
  if (!*text) return std::optional<std::uint64_t>();
  const std::string word = ascii_lowercase(std::move(**text));
  const auto code = word_code(word, table);
  // The message carries the folded word, so "Foo" under "frame" is reported as "unknown frame:
  // foo".
  if (!code) return py_failure(PyError::value(fmt::format("{}{}", prefix, word)));
  return code;
}

// A sequence of NAIF ids as origin codes; `codes_of` gives the list's own
// refusal text for an unknown id.
template <class CodesOf>
PyResult<std::optional<std::vector<OriginCode>>> naif_key(PyObject* dict, std::string_view key, CodesOf codes_of) {
  auto value = dict_get_item(dict, key);
  if (!value) return std::unexpected(value.error());
  // Absent and empty differ: without the key the existing list stays, whereas an empty sequence
  // still goes through codes_of and its result replaces the list.
  if (!*value) return std::optional<std::vector<OriginCode>>();
  // The extractor wants a C string, and a string_view does not promise a terminating NUL, so the
  // key is copied into a std::string first.
  const std::string name(key);
  auto ids = extract_i32_sequence(value->get(), name.c_str());
  if (!ids) return std::unexpected(ids.error());
  auto codes = codes_of(std::span<const std::int32_t>(*ids));
  if (!codes) return py_failure(PyError::value(codes.error().message));
  return std::optional<std::vector<OriginCode>>(std::move(*codes));
}

// Joins a reader to a field. An error is passed on, an empty optional leaves the field as it was,
// and a value overwrites it; this is what lets earlier settings survive a dictionary that does not
// mention them.
template <class T, class Reader>
PyResult<void> read_into(PyObject* dict, std::string_view key, T& field, Reader reader) {
  auto value = reader(dict, key);
  if (!value) return std::unexpected(value.error());
  if (*value) field = **value;
  return {};
}

PyResult<void> read_option_bool(PyObject* d, std::string_view key, bool& field) { return read_into(d, key, field, config_get_bool); }
PyResult<void> read_option_f64(PyObject* d, std::string_view key, double& field) { return read_into(d, key, field, config_get_f64); }
PyResult<void> read_option_u64(PyObject* d, std::string_view key, std::uint64_t& field) {
  return read_into(d, key, field, config_get_u64);
}
// Here the field itself is optional. Absent and None both leave it untouched, so None cannot clear
// a number that was set before.
PyResult<void> read_optional_f64(PyObject* d, std::string_view key, std::optional<double>& field) {
  auto value = config_get_f64(d, key);
  if (!value) return std::unexpected(value.error());
  if (*value) field = **value;
  return {};
}

// Returns from the enclosing function on error, so it fits just in functions whose result can take
// that error. The expression is evaluated once, and the do-while makes the macro a single
// statement, which the unbraced ifs in parse_propagation_options depend on.
#define VORNALIS_TRY(expr)                                 \
  do {                                                     \
    if (auto ok_ = (expr); !ok_) return std::unexpected(ok_.error()); \
  } while (0)

// Keys are read in a fixed order, which decides the error reported when several are bad.
PyResult<void> parse_events(PyObject* events, PropagationOptions& o) {
  VORNALIS_TRY(read_option_bool(events, "close_approaches", o.close_approaches));
  VORNALIS_TRY(read_option_bool(events, "impacts", o.impacts));
  VORNALIS_TRY(read_option_bool(events, "atmospheric", o.atmospheric));
  VORNALIS_TRY(read_option_bool(events, "possible_impacts", o.possible_impacts));
  VORNALIS_TRY(read_option_bool(events, "shadow_events", o.shadow_events));
  auto filter = naif_key(events, "body_filter_naif", body_filter_codes);
  if (!filter) return std::unexpected(filter.error());
  // Replaces the whole filter; ids from an earlier list are not merged in.
  if (*filter) o.body_filter = std::move(**filter);
  VORNALIS_TRY(read_option_bool(events, "dense_output", o.dense_output));
  VORNALIS_TRY(read_option_f64(events, "dense_output_cadence_days", o.dense_output_cadence_days));
  return {};
}

PyResult<void> parse_diagnostics(PyObject* diagnostics, PropagationOptions& o) {
  VORNALIS_TRY(read_option_bool(diagnostics, "sensitivity", o.sensitivity));
  VORNALIS_TRY(read_option_bool(diagnostics, "nonlinearity", o.nonlinearity));
  VORNALIS_TRY(read_option_bool(diagnostics, "lyapunov", o.lyapunov));
  VORNALIS_TRY(read_option_bool(diagnostics, "keyholes", o.keyholes));
  VORNALIS_TRY(read_option_bool(diagnostics, "bifurcations", o.bifurcations));
  VORNALIS_TRY(read_option_u64(diagnostics, "sample_stride", o.sample_stride));
  // The thresholds are optional fields, so one that was not given stays distinct from a threshold
  // of zero.
  VORNALIS_TRY(read_optional_f64(diagnostics, "sensitivity_threshold", o.sensitivity_threshold));
  VORNALIS_TRY(read_optional_f64(diagnostics, "lyapunov_threshold", o.lyapunov_threshold));
  VORNALIS_TRY(read_optional_f64(diagnostics, "nonlinearity_threshold", o.nonlinearity_threshold));
  return {};
}

// Reads the integrator settings and the nested origin_switching dict. The integrator word is
// handled apart from the other option words because it folds case differently and has its own
// refusal text.
PyResult<void> parse_advanced(PyObject* advanced, PropagationOptions& o) {
  auto integrator = get_str_object(advanced, "integrator");
  if (!integrator) return std::unexpected(integrator.error());
  if (*integrator) {
    // Every cased letter is folded here, as str.lower() does.
    Ref lowered = Ref::steal(PyObject_CallMethod(integrator->get(), "lower", nullptr));
    if (!lowered) return pending_failure();
    auto word = utf8_of(lowered.get());
    if (!word) return std::unexpected(word.error());
    const auto code = word_code(*word, kIntegrators);
    // The message quotes the lowered word, so a caller who passed "IAS15" sees "ias15" in it.
    // Quoting also keeps control characters in the input from breaking up the message.
    if (!code)
      return py_failure(PyError::value(
          fmt::format("advanced.integrator = {}; valid choices are \"GR15\" (default) and \"DOP853\". IAS15 is not "
                      "built into the vornalis distribution.",
                      quoted_for_message(*word))));
    // The cast loses nothing, as the table holds just the codes 0 and 1.
    o.integrator = static_cast<std::uint8_t>(*code);
  }
  // Replaces the tolerance that propagate may already have stored from its separate epsilon
  // argument.
  VORNALIS_TRY(read_option_f64(advanced, "epsilon", o.epsilon));
  VORNALIS_TRY(read_optional_f64(advanced, "dt_initial", o.dt_initial));
  VORNALIS_TRY(read_optional_f64(advanced, "dt_min", o.dt_min));
  VORNALIS_TRY(read_option_f64(advanced, "encounter_timescale_divisor", o.encounter_timescale_divisor));
  VORNALIS_TRY(read_option_u64(advanced, "max_steps", o.max_steps));
  VORNALIS_TRY(read_option_u64(advanced, "max_dense_steps", o.max_dense_steps));
  VORNALIS_TRY(read_option_bool(advanced, "cache_integrator_steps", o.cache_integrator_steps));
  auto switching = config_get_dict(advanced, "origin_switching");
  if (!switching) return std::unexpected(switching.error());
  // An absent section leaves both switching fields alone; inside a present one, either key may be
  // missing.
  if (*switching) {
    VORNALIS_TRY(read_option_bool(switching->get(), "enabled", o.origin_switching_enabled));
    VORNALIS_TRY(read_option_f64(switching->get(), "hysteresis", o.hysteresis));
  }
  return {};
}

}  // namespace

// Returns a copy of the text, so it remains valid after the dictionary changes. A key holding None
// is a type error, not an absent key.
PyResult<std::optional<std::string>> config_get_str(PyObject* dict, std::string_view key) {
  auto value = get_str_object(dict, key);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<std::string>();
  auto text = utf8_of(value->get());
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// Accepts Python's bool and NumPy's bool scalar. Integers are refused, so 1 in place of True is an
// error, and so is None.
PyResult<std::optional<bool>> config_get_bool(PyObject* dict, std::string_view key) {
  auto value = dict_get_item(dict, key);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<bool>();
  PyObject* o = value->get();
  if (PyBool_Check(o)) return std::optional<bool>(o == Py_True);
  // NumPy's bool is not a subclass of Python's and fails the check above, yet it is what indexing
  // a bool array gives.
  if (PyArray_IsScalar(o, Bool)) {
    const int truth = PyObject_IsTrue(o);
    if (truth < 0) return pending_failure();
    return std::optional<bool>(truth == 1);
  }
  return py_failure(key_type_error(key, "bool", o));
}

// Absent and None both mean not given. Other values convert by Python's float rules, so the
// integer 3 gives 3.0, while a str leaves a TypeError pending.
PyResult<std::optional<double>> config_get_f64(PyObject* dict, std::string_view key) {
  auto value = dict_get_item(dict, key);
  if (!value) return std::unexpected(value.error());
  if (!*value || value->get() == Py_None) return std::optional<double>();
  PyObject* o = value->get();
  if (PyFloat_CheckExact(o)) return std::optional<double>(PyFloat_AS_DOUBLE(o));
  const double v = PyFloat_AsDouble(o);
  // -1.0 is both a legal value and the error signal of PyFloat_AsDouble, so the pending exception
  // has to decide; without that test a real -1.0 would be taken for a failure.
  if (v == -1.0 && PyErr_Occurred()) return pending_failure();
  return std::optional<double>(v);
}

// Goes through __index__, so Python and NumPy integers pass and a float such as 4.0 is refused
// instead of cut down. A negative integer fails with Python's OverflowError.
PyResult<std::optional<std::uint64_t>> config_get_u64(PyObject* dict, std::string_view key) {
  auto value = dict_get_item(dict, key);
  if (!value) return std::unexpected(value.error());
  if (!*value || value->get() == Py_None) return std::optional<std::uint64_t>();
  Ref index = Ref::steal(PyNumber_Index(value->get()));
  if (!index) return pending_failure();
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The largest 64-bit value doubles as the error signal, so it counts as a failure just when an
  // exception is pending.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return pending_failure();
  return std::optional<std::uint64_t>(v);
}

// Returns the nested dict as an owned Ref, which the section parsers borrow from while they run.
// Subclasses of dict pass; None is refused.
PyResult<Ref> config_get_dict(PyObject* dict, std::string_view key) {
  auto value = dict_get_item(dict, key);
  if (!value || !*value) return value;
  if (!PyDict_Check(value->get())) return py_failure(key_type_error(key, "dict", value->get()));
  return value;
}

// Expects options that already hold the defaults and the separate arguments, and lays the
// dictionary over them. Keys it does not ask for are passed over without an error, so a misspelt
// key has no effect.
PyResult<void> parse_propagation_options(PyObject* dict, PropagationOptions& o) {
  auto force_model = word_key(dict, "force_model", kForceModels, "unknown force_model: ");
  if (!force_model) return std::unexpected(force_model.error());
  if (*force_model) o.force_model = static_cast<std::uint32_t>(**force_model);

  auto excluded = naif_key(dict, "excluded_perturbers_naif", excluded_perturber_codes);
  if (!excluded) return std::unexpected(excluded.error());
  // Replaces the exclusion list as a whole.
  if (*excluded) o.excluded_perturbers = std::move(**excluded);

  auto method = word_key(dict, "uncertainty_method", kMethods, "unknown uncertainty_method: ");
  if (!method) return std::unexpected(method.error());
  if (*method) {
    // Rebuilds the specification through its factory functions instead of storing the bare code.
    // First order is the last branch and so takes any remaining code.
    o.uncertainty_method = **method == UncertaintySpec::Auto          ? UncertaintySpec::automatic()
                           : **method == UncertaintySpec::SecondOrder ? UncertaintySpec::second_order()
                                                                      : UncertaintySpec::first_order();
  }

  VORNALIS_TRY(read_option_bool(dict, "compute_stm", o.compute_stm));

  auto frame = word_key(dict, "frame", kFrames, "unknown frame: ");
  if (!frame) return std::unexpected(frame.error());
  if (*frame) o.frame = static_cast<std::uint32_t>(**frame);

  auto events = config_get_dict(dict, "events");
  if (!events) return std::unexpected(events.error());
  if (*events) VORNALIS_TRY(parse_events(events->get(), o));

  auto diagnostics = config_get_dict(dict, "diagnostics");
  if (!diagnostics) return std::unexpected(diagnostics.error());
  if (*diagnostics) VORNALIS_TRY(parse_diagnostics(diagnostics->get(), o));

  // Overrides the num_threads argument of propagate, which was stored before this parser ran.
  VORNALIS_TRY(read_option_u64(dict, "num_threads", o.num_threads));

  auto advanced = config_get_dict(dict, "advanced");
  if (!advanced) return std::unexpected(advanced.error());
  if (*advanced) VORNALIS_TRY(parse_advanced(advanced->get(), o));
  return {};
}

std::string quoted_for_message(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Taken as unsigned because plain char may be signed, and bytes from 0x80 up would then be
    // negative and miss the comparisons below.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      // The continue acts on the for loop, not the switch, so an escaped character is not appended
      // a second time further down.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // The C1 control characters U+0080 to U+009F.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      // Other bytes are copied unchanged, which keeps multi-byte characters such as C2 A9 whole.
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace vornalis::py
