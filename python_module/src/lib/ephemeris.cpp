// _generate_ephemeris: orbits as parallel arrays, observations as codes,
// epochs and fallback states, and the ephemeris settings dictionary in; the
// engine's rows and sensitivity records out as one dict.
#include <fmt/format.h>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/engine_context.hpp"
#include "lib/functions.hpp"
#include "lib/orbit_arrays.hpp"
#include "lib/propagation_options.hpp"
#include "native/ephemeris_generation.hpp"
#include "native/ephemeris_rows.hpp"

namespace vornalis::py {
namespace {

// Position is the contract here: entry i names the argument that convert_ephemeris_arguments reads
// as a[i], so entry 23, "force_model", is a[23]. A name inserted in the middle shifts the later
// indexes, and a change of length must also reach the two other arrays of 41 in this module
// function's path.
constexpr std::array<const char*, 41> kEphemerisParams{
    "orbit_ids",      "object_ids",   "epochs",         "elements",       "covariances",
    "has_covariance", "representations", "frames",      "origins",        "a1s",
    "a2s",            "a3s",          "phot_h",         "phot_slope1",    "phot_system",
    "obs_codes",      "obs_epochs",   "obs_x",          "obs_y",          "obs_z",
    "obs_vx",         "obs_vy",       "obs_vz",         "force_model",    "epsilon",
    "uncertainty_method", "ng_alphas", "ng_r0s",        "ng_ms",          "ng_ns",
    "ng_ks",          "non_grav_dts", "phot_slope2",    "gm_threshold",   "gm_max_depth",
    "gm_components_per_split", "sigma_n_sigma", "sigma_samples_per_plane", "mc_n_samples", "mc_seed",
    "ephemeris_config_dict"};
// The first 24 names, orbit_ids (0) through force_model (23), must be given; from epsilon (24) on,
// a slot may stay null.
constexpr std::size_t kRequired = 24;
// Same order as slots 17 to 22 and as the six components of ObserverRow::state, so one index k
// serves the argument, its name in messages and the state element.
constexpr std::array<const char*, 6> kStateParams{"obs_x", "obs_y", "obs_z", "obs_vx", "obs_vy", "obs_vz"};

// The converted call. Arguments that are only checked for their type have no field here, so
// nothing after the conversion can depend on them.
struct EphemerisArguments {
  // These names take no part in building the orbits; they go to result_dict, which puts them back
  // on the output rows by orbit index.
  std::vector<std::string> orbit_ids, object_ids;
  OrbitArrays orbits;
  std::vector<std::string> obs_codes;
  ArrayView obs_epochs;
  // Fallback columns in kStateParams order. A column may be shorter than obs_epochs, since
  // observer_rows checks its length only for an observation the engine gave no state for.
  std::array<ArrayView, 6> obs_state;
  // Kept signed as it came from Python; generate_ephemeris checks the range before the value is
  // cast for the engine options.
  std::int32_t force_model = 0;
  PyObject* config = nullptr;  // borrowed; null when not given
};

// Moves a converted value into its field, or passes the error on and leaves the field as it was.
// Reducing each conversion to a PyResult<void> lets values of different types share one `ok`
// chain.
template <class T>
PyResult<void> take(T& target, PyResult<T>&& value) {
  if (!value) return std::unexpected(std::move(value.error()));
  target = std::move(*value);
  return {};
}

// A required array held where the shared orbit arrays keep an optional one.
PyResult<std::optional<ArrayView>> as_optional(PyResult<ArrayView>&& view) {
  if (!view) return std::unexpected(std::move(view.error()));
  return std::optional<ArrayView>(std::move(*view));
}

// The counterpart of take for arguments that are validated and then dropped: only the error, if
// there is one, survives.
template <class T>
PyResult<void> check(const PyResult<T>& value) {
  if (!value) return std::unexpected(value.error());
  return {};
}

// Every argument in signature order; those kept for older callers are
// converted for their type and dropped.
PyResult<EphemerisArguments> convert_ephemeris_arguments(const std::array<PyObject*, 41>& a) {
  EphemerisArguments in;
  OrbitArrays& o = in.orbits;
  // Each step runs only while `ok` holds, so the error reported is that of the first bad argument
  // in signature order, and no further Python conversion is tried after it.
  PyResult<void> ok = take(in.orbit_ids, extract_str_sequence(a[0], "orbit_ids"));
  if (ok) ok = take(in.object_ids, extract_str_sequence(a[1], "object_ids"));
  if (ok) ok = take(o.epochs, extract_f64_array_arg(a[2], "epochs"));
  // The last number is the array's dimension count: 2 for elements, 3 for covariances, 1 for the
  // flags.
  if (ok) ok = take(o.elements, extract_array(a[3], "elements", NPY_DOUBLE, 2));
  if (ok) ok = take(o.covariances, extract_array(a[4], "covariances", NPY_DOUBLE, 3));
  if (ok) ok = take(o.has_covariance, extract_array(a[5], "has_covariance", NPY_BOOL, 1));
  if (ok) ok = take(o.representations, extract_i32_array_arg(a[6], "representations"));
  if (ok) ok = take(o.frames, extract_i32_array_arg(a[7], "frames"));
  if (ok) ok = take(o.origins, extract_i32_array_arg(a[8], "origins"));
  if (ok) ok = take(o.a1s, extract_f64_array_arg(a[9], "a1s"));
  if (ok) ok = take(o.a2s, extract_f64_array_arg(a[10], "a2s"));
  if (ok) ok = take(o.a3s, extract_f64_array_arg(a[11], "a3s"));
  // The three photometry arrays are required in this signature, yet OrbitArrays holds them as
  // optional, hence the wrapping. phot_slope2 below is truly optional and needs none.
  if (ok) ok = take(o.phot_h, as_optional(extract_f64_array_arg(a[12], "phot_h")));
  if (ok) ok = take(o.phot_slope1, as_optional(extract_f64_array_arg(a[13], "phot_slope1")));
  if (ok) ok = take(o.phot_system, as_optional(extract_i32_array_arg(a[14], "phot_system")));
  if (ok) ok = take(in.obs_codes, extract_obs_codes(a[15]));
  if (ok) ok = take(in.obs_epochs, extract_f64_array_arg(a[16], "obs_epochs"));
  // Slots 17 to 22: k = 0 reads a[17] as obs_x and k = 5 reads a[22] as obs_vz.
  for (std::size_t k = 0; k < 6 && ok; ++k) ok = take(in.obs_state[k], extract_f64_array_arg(a[17 + k], kStateParams[k]));
  if (ok) ok = take(in.force_model, extract_i32_arg(a[23], "force_model"));
  // None counts as not given for epsilon, mc_seed and the config dictionary. The gm_, sigma_ and
  // mc_n_samples arguments test for null only, so an explicit None reaches their extractor.
  if (ok && a[24] != nullptr && a[24] != Py_None) ok = check(extract_f64_arg(a[24], "epsilon"));
  if (ok) ok = check(extract_uncertainty_method(a[25]));
  // Slots 26 to 30, whose order must agree with kNgArrayNames and with the order of
  // OrbitArrays::ng.
  for (std::size_t k = 0; k < 5 && ok; ++k)
    ok = take(o.ng[k], extract_optional_array(a[26 + k], kNgArrayNames[k], NPY_DOUBLE, 1));
  if (ok) ok = take(o.non_grav_dts, extract_optional_array(a[31], "non_grav_dts", NPY_DOUBLE, 1));
  if (ok) ok = take(o.phot_slope2, extract_optional_array(a[32], "phot_slope2", NPY_DOUBLE, 1));
  if (ok && a[33] != nullptr) ok = check(extract_f64_arg(a[33], "gm_threshold"));
  if (ok && a[34] != nullptr) ok = check(extract_u64_arg(a[34], "gm_max_depth"));
  if (ok && a[35] != nullptr) ok = check(extract_u64_arg(a[35], "gm_components_per_split"));
  if (ok && a[36] != nullptr) ok = check(extract_f64_arg(a[36], "sigma_n_sigma"));
  if (ok && a[37] != nullptr) ok = check(extract_u64_arg(a[37], "sigma_samples_per_plane"));
  if (ok && a[38] != nullptr) ok = check(extract_u64_arg(a[38], "mc_n_samples"));
  if (ok && a[39] != nullptr && a[39] != Py_None) ok = check(extract_u64_arg(a[39], "mc_seed"));
  if (ok && a[40] != nullptr && a[40] != Py_None) ok = take(in.config, extract_dict(a[40], "ephemeris_config_dict"));
  if (!ok) return std::unexpected(std::move(ok.error()));
  return in;
}

// One observation's outcome of the engine's lookup: a state, or the engine's
// text (empty when it answered with no state).
struct Lookup {
  // Empty both when the engine failed and when it answered with no rows; either way observer_rows
  // turns to the caller's state.
  std::optional<ObserverRow> row;
  std::string engine_text;
};

// NOTE: one engine call per observation, so that each observation gets its
// own answer or failure text; a code that repeats is looked up again. Measured at 10^5 observations
// (bench/python_ephemeris_bench.py) these calls cost 1 to 3 % of the
// generation itself, and batching them by code gains nothing measurable.
Lookup lookup_one(const VornalisContext* context, const std::string& code, double epoch) {
  // The epochs are taken as TDB, here and in the finished row, with no conversion from another
  // scale.
  const Epoch e{epoch, kScaleTdb};
  // Both spans cover a single element that lives in this call or in the caller, so nothing is
  // copied for the lookup.
  auto rows = engine_get_observers(context, std::span<const std::string>(&code, 1), std::span<const Epoch>(&e, 1));
  // An engine error is kept as text rather than returned as a failure, because the caller's own
  // state may still serve. It reaches the user only if that state is missing as well.
  if (!rows) return {std::nullopt, rows.error().display()};
  if (rows->empty()) return {};
  return {std::move(rows->front()), {}};
}

// Step 4: one observer row per observation, the engine's state first and the
// caller's where the engine has none.
PyResult<std::vector<ObserverRow>> observer_rows(const VornalisContext* context, const EphemerisArguments& in) {
  // obs_epochs sets the number of rows. Surplus codes or state entries are ignored, while too few
  // codes are an error before the first lookup: with 3 codes and 5 epochs the message names
  // observation 3, the first without a code.
  const npy_intp m = in.obs_epochs.size();
  if (static_cast<npy_intp>(in.obs_codes.size()) < m)
    return py_failure(PyError::value(fmt::format("obs_codes has no entry for observation {} (obs_codes has {}, obs_epochs {})",
                                                 in.obs_codes.size(), in.obs_codes.size(), m)));
  std::vector<ObserverRow> rows;
  rows.reserve(static_cast<std::size_t>(m));
  for (npy_intp i = 0; i < m; ++i) {
    Lookup found = lookup_one(context, in.obs_codes[static_cast<std::size_t>(i)], in.obs_epochs.at<double>(i));
    ObserverRow row;
    if (found.row) {
      row = std::move(*found.row);
    } else {
      for (std::size_t k = 0; k < 6; ++k) {
        // The length is tested per component and only on this path, so empty state columns are
        // accepted as long as the engine knows the code at each epoch.
        const ArrayView& column = in.obs_state[k];
        if (column.size() <= i) {
          std::string message = fmt::format("{} has no entry for observation {} (length {}), whose state the engine "
                                            "did not give for code '{}'",
                                            kStateParams[k], i, column.size(), in.obs_codes[static_cast<std::size_t>(i)]);
          if (!found.engine_text.empty()) message += ": " + found.engine_text;
          return py_failure(PyError::value(std::move(message)));
        }
        row.state[k] = column.at<double>(i);
      }
      // A state supplied by the caller comes with no observing night, and -1 is stored in its
      // place; rows from the engine keep the value they came with.
      row.observing_night = -1;
    }
    // Code and epoch are set from the input on both paths, so a row carries exactly what the
    // caller passed, whichever source gave the state.
    row.obs_code = in.obs_codes[static_cast<std::size_t>(i)];
    row.epoch = Epoch{in.obs_epochs.at<double>(i), kScaleTdb};
    rows.push_back(std::move(row));
  }
  return rows;
}

// Step 6: the starting values, the dictionary's four keys in their order,
// then the tier and the frame that no entry changes.
PyResult<EphemerisOptions> ephemeris_options(PyObject* config, std::int32_t force_model) {
  // Starting values come first, so a key missing from the dictionary leaves its default standing.
  // The first bad entry ends the parse with its error.
  EphemerisOptions options;
  // Only a starting value: it is set before parse_propagation_options gets the same struct, and it
  // is not set again afterwards, unlike the frame and the force model.
  options.propagation.uncertainty_method = UncertaintySpec::first_order();
  options.propagation.frame = 1;
  if (config != nullptr) {
    auto propagation = dict_get_item(config, "propagation");
    if (!propagation) return std::unexpected(propagation.error());
    // A successful lookup can still hold a null reference, which means the key is absent. The
    // outer test is for a failed lookup, this one for a missing entry.
    if (*propagation) {
      auto dict = extract_dict(propagation->get(), "propagation");
      if (!dict) return std::unexpected(dict.error());
      if (auto parsed = parse_propagation_options(*dict, options.propagation); !parsed)
        return std::unexpected(parsed.error());
    }
    auto iterations = dict_get_item(config, "max_light_time_iterations");
    if (!iterations) return std::unexpected(iterations.error());
    if (*iterations) {
      auto value = extract_u64_arg(iterations->get(), "max_light_time_iterations");
      if (!value) return std::unexpected(value.error());
      options.max_light_time_iterations = *value;
    }
    auto tolerance = dict_get_item(config, "light_time_tolerance_days");
    if (!tolerance) return std::unexpected(tolerance.error());
    if (*tolerance) {
      auto value = extract_f64_arg(tolerance->get(), "light_time_tolerance_days");
      if (!value) return std::unexpected(value.error());
      options.light_time_tolerance_days = *value;
    }
    auto diagnostics = config_get_bool(config, "compute_diagnostics");
    if (!diagnostics) return std::unexpected(diagnostics.error());
    // Two layers are unwrapped: the first star passes the error check, the second reads the
    // optional, which is empty when there is nothing to apply.
    if (*diagnostics) options.compute_diagnostics = **diagnostics;
  }
  // Written after the dictionary is parsed, so that the force_model argument and frame 1 win over
  // whatever the "propagation" entry may have put there. Moving these lines above the parse would
  // lose that.
  options.propagation.force_model = static_cast<std::uint32_t>(force_model);
  options.propagation.frame = 1;
  return options;
}

// Order of EphemerisRecord::values: key k names values[k], so "mag" at 10 is values[10]. A
// reordering here would mislabel columns without any error.
constexpr std::array<const char*, 18> kValueKeys{
    "ra",        "dec",       "rho",          "vrho",       "vra",        "vdec",
    "light_time", "phase_angle", "elongation", "heliocentric_distance", "mag", "mag_sigma",
    "zenith_angle", "azimuth", "hour_angle",  "lunar_elongation", "position_angle", "sky_rate"};

// A list of `n` empty slots, each to be set once.
PyResult<Ref> new_list(std::size_t n) {
  // The slots start out null, so the list must not be handed to Python code before each one is
  // filled; dropping a partly filled list on an error path is allowed.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return pending_failure();
  return list;
}

// The row keys, straight from the entries into their final objects: one pass
// writes the 19 arrays in place and the three lists, with no copy of the rows
// in between (at 10^6 rows each such copy held hundreds of MB at once).
PyResult<void> set_row_columns(PyObject* d, std::span<const VornalisEphemerisEntry> entries,
                               const std::vector<std::string>& orbit_ids, const std::vector<std::string>& object_ids) {
  const std::size_t n = entries.size();
  std::array<Ref, 3> lists;  // orbit_id, object_id, obs_code
  for (Ref& list : lists) VORNALIS_TAKE(list, new_list(n));
  std::array<Ref, 19> arrays;  // epoch, then the values in key order
  // Raw pointers into the storage of `arrays`, valid while those references are held. They are
  // last written before the arrays are moved into the dict.
  std::array<double*, 19> columns{};
  for (std::size_t k = 0; k < 19; ++k) VORNALIS_TAKE(arrays[k], new_f64_array(n, columns[k]));
  const std::string no_object;
  for (std::size_t r = 0; r < n; ++r) {
    const EphemerisRecord row = ephemeris_row_from_c(entries[r]);
    // The engine's orbit name is read back as an index into the caller's lists. With 2 orbit_ids,
    // index 1 gives orbit_ids[1], while index 2 or a name that is no index keeps the row's own
    // name. The object id becomes an empty string in that case.
    const auto index = orbit_index_from_name(row.orbit_id);
    const std::string* orbit = index && *index < orbit_ids.size() ? &orbit_ids[static_cast<std::size_t>(*index)]
                                                                 : &row.orbit_id;
    const std::string* object = index && *index < object_ids.size() ? &object_ids[static_cast<std::size_t>(*index)]
                                                                    : &no_object;
    // Pointers avoid copying strings per row; the targets are `row`, the caller's lists and
    // no_object, which outlive this iteration's use.
    const std::array<const std::string*, 3> texts{orbit, object, &row.obs_code};
    for (std::size_t k = 0; k < 3; ++k) {
      Ref item = str_from_utf8(*texts[k]);
      if (!item) return pending_failure();
      // PyList_SET_ITEM takes over the reference, hence release(), and does not drop an earlier
      // item, so each slot may be set only once.
      PyList_SET_ITEM(lists[k].get(), static_cast<Py_ssize_t>(r), item.release());
    }
    columns[0][r] = row.epoch.mjd;
    // Column 0 is the epoch, so value k lands in column k + 1: "mag", value 10, is column 11.
    for (std::size_t k = 0; k < 18; ++k) columns[k + 1][r] = row.values[k];
  }
  // A dict keeps insertion order, so the order of these calls is the key order the caller sees,
  // with obs_code last.
  VORNALIS_CHECK(dict_set(d, "orbit_id", std::move(lists[0])));
  VORNALIS_CHECK(dict_set(d, "object_id", std::move(lists[1])));
  VORNALIS_CHECK(dict_set(d, "epoch", std::move(arrays[0])));
  for (std::size_t k = 0; k < 18; ++k) VORNALIS_CHECK(dict_set(d, kValueKeys[k], std::move(arrays[k + 1])));
  return dict_set(d, "obs_code", std::move(lists[2]));
}

// Must match the order of `items` in set_sensitivity_columns, which fills list k for key k.
constexpr std::array<const char*, 7> kSensitivityKeys{
    "sensitivity_orbit_id", "sensitivity_object_id", "sensitivity_obs_code", "sensitivity_epoch_mjd_tdb",
    "sensitivity_n_params", "sensitivity_jacobian",  "sensitivity_hessian"};

// The sensitivity keys, each record read once into its seven lists.
PyResult<void> set_sensitivity_columns(PyObject* d, std::span<const VornalisEphemerisSensitivity> records) {
  const std::size_t n = records.size();
  std::array<Ref, 7> lists;
  for (Ref& list : lists) VORNALIS_TAKE(list, new_list(n));
  for (std::size_t r = 0; r < n; ++r) {
    const EphemerisSensitivityRecord x = sensitivity_row_from_c(records[r]);
    // Each element is an owned reference or null on failure. None needs a new reference too,
    // because the list slot takes one over. The ids are used as read from the record, without the
    // mapping done for the rows.
    const std::array<PyObject*, 7> items{
        str_from_utf8(x.orbit_id).release(),
        x.object_id ? str_from_utf8(*x.object_id).release() : Py_NewRef(Py_None),
        str_from_utf8(x.obs_code).release(),
        PyFloat_FromDouble(x.epoch_mjd_tdb),
        PyLong_FromUnsignedLong(x.n_params),
        x.jacobian.empty() ? Py_NewRef(Py_None) : f64_list(x.jacobian),
        x.hessian.empty() ? Py_NewRef(Py_None) : f64_list(x.hessian)};
    // The loop goes on after a null so that the remaining objects still pass to their lists and
    // are released with them; returning at the first null would leak the rest.
    bool failed = false;
    for (std::size_t k = 0; k < 7; ++k) {
      if (items[k] == nullptr) failed = true;
      else PyList_SET_ITEM(lists[k].get(), static_cast<Py_ssize_t>(r), items[k]);
    }
    if (failed) return pending_failure();
  }
  for (std::size_t k = 0; k < 7; ++k) VORNALIS_CHECK(dict_set(d, kSensitivityKeys[k], std::move(lists[k])));
  return {};
}

// Copies everything out of `result`, which therefore has to stay alive only for this call. The
// dict has 22 row keys and 7 sensitivity keys, present with empty columns even when there are no
// rows or records.
PyResult<Ref> result_dict(const VornalisEphemerisResult& result, const std::vector<std::string>& orbit_ids,
                          const std::vector<std::string>& object_ids) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return pending_failure();
  VORNALIS_CHECK(set_row_columns(dict.get(), {result.entries, result.n_entries}, orbit_ids, object_ids));
  VORNALIS_CHECK(set_sensitivity_columns(dict.get(), {result.sensitivities, result.n_sensitivities}));
  return dict;
}

}  // namespace

// Argument errors are reported before a missing engine context, and a missing observer state
// before an unknown force model, because the steps run in that order and stop at the first
// failure.
PyObject* generate_ephemeris(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry("_generate_ephemeris", [&]() -> PyResult<Ref> {
    std::array<PyObject*, 41> a{};
    if (!parse_arguments({"_generate_ephemeris", kEphemerisParams, kRequired}, args, nargs, kwnames, a))
      return pending_failure();
    auto in = convert_ephemeris_arguments(a);
    if (!in) return std::unexpected(in.error());
    const auto context = require_engine_context();
    if (!context) return std::unexpected(context.error());

    // Everything that reads Python objects, including the borrowed config dictionary, has to be
    // finished before the lock is released below.
    auto orbits = orbit_records_from_arrays(in->orbits);
    if (!orbits) return std::unexpected(orbits.error());
    auto observers = observer_rows(*context, *in);
    if (!observers) return std::unexpected(observers.error());
    // The cast folds negative values into the same test: -1 becomes 4294967295 and is refused,
    // leaving 0, 1 and 2.
    if (static_cast<std::uint32_t>(in->force_model) >= 3)
      return py_failure(PyError::runtime(fmt::format("unknown or unsupported force model tier: {}", in->force_model)));
    auto options = ephemeris_options(in->config, in->force_model);
    if (!options) return std::unexpected(options.error());

    // Declared outside the block so that the result outlives the unlocked scope; errors and rows
    // are turned into Python objects only once the lock is held again.
    EngineResult<RetainedEphemerisResult> generated;
    {
      WithoutGil unlocked;
      generated = engine_generate_ephemeris(*context, *orbits, *observers, *options);
    }
    if (!generated) return py_failure(engine_error_to_pyerr(generated.error()));
    return result_dict(**generated, in->orbit_ids, in->object_ids);
  });
}

}  // namespace vornalis::py
