// _propagate: orbits as parallel arrays, the settings arguments and the
// settings dictionary in, the engine's states, events and (when asked) the
// tagged covariance series out as one dict.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "lib/engine_context.hpp"
#include "lib/functions.hpp"
#include "lib/orbit_arrays.hpp"
#include "lib/propagation_options.hpp"
#include "native/propagation.hpp"
#include "vornalis.h"

namespace vornalis::py {
namespace {

// The position of a name here is the position of its value in the argument array, and
// convert_propagate_arguments reads that array by bare numbers. A name that is moved, added or
// removed therefore needs the same change in those indexes, in the two array sizes of 37 and in
// the 18 handed to parse_arguments.
constexpr std::array<const char*, 37> kPropagateParams{
    "orbit_ids",     "object_ids",         "epochs",       "elements",
    "covariances",   "has_covariance",     "representations", "frames",
    "origins",       "times_mjd_tdb",      "force_model",  "uncertainty_method",
    "a1s",           "a2s",                "a3s",          "phot_h",
    "phot_slope1",   "phot_system",        "phot_slope2",  "num_threads",
    "epsilon",       "thrust_arcs",        "ng_alphas",    "ng_r0s",
    "ng_ms",         "ng_ns",              "ng_ks",        "non_grav_dts",
    "gm_threshold",  "gm_max_depth",       "gm_components_per_split", "sigma_n_sigma",
    "sigma_samples_per_plane", "mc_n_samples", "mc_seed",  "propagation_config_dict",
    "with_tagged_covariance"};

// Marks a smallest eigenvalue that does not exist, since zero or a negative number could be a real
// one.
constexpr double kPropagateNaN = std::numeric_limits<double>::quiet_NaN();

// Every argument of the call, converted in signature order.
struct PropagateArguments {
  // Caller's labels, looked up by orbit index when the result columns are built; the engine call
  // itself does not receive them.
  std::vector<std::string> orbit_ids, object_ids;
  // Columns with one entry per orbit, gathered from many separate arguments and turned into engine
  // records in one step by orbit_records_from_arrays.
  OrbitArrays orbits;
  ArrayView times;
  // Kept signed, as the caller gave it, so that a refusal can print a negative value unchanged;
  // the range is tested in propagate.
  std::int32_t force_model = 0;
  std::int32_t uncertainty_method = 0;
  // Empty when the caller gave no value, in which case the default held by PropagationOptions
  // stays in force.
  std::optional<std::uint64_t> num_threads;
  std::optional<double> epsilon;
  std::optional<std::string> thrust_arcs;
  // Stays null when the argument is omitted or None, and propagate then skips the dictionary
  // altogether. No reference is taken here, so the pointer must not be kept beyond the call whose
  // arguments own it.
  PyObject* config = nullptr;  // borrowed
  bool with_tagged_covariance = false;
};

// Fills the struct one argument at a time. The order matters to callers: with several bad
// arguments, the one that comes first in the signature is the one reported. The conversions deal
// with type and number of dimensions; whether a value such as the force model is supported is
// decided later in propagate.
PyResult<PropagateArguments> convert_propagate_arguments(const std::array<PyObject*, 37>& a) {
  PropagateArguments out;
  VORNALIS_TAKE(out.orbit_ids, extract_str_sequence(a[0], "orbit_ids"));
  VORNALIS_TAKE(out.object_ids, extract_str_sequence(a[1], "object_ids"));
  VORNALIS_TAKE(out.orbits.epochs, extract_f64_array_arg(a[2], "epochs"));
  // One row of elements per orbit makes this two-dimensional, and one matrix per orbit makes the
  // covariances three-dimensional. The separate has_covariance flags say which of those matrices
  // count, because a plain double array has no way to leave one out.
  VORNALIS_TAKE(out.orbits.elements, extract_array(a[3], "elements", NPY_DOUBLE, 2));
  VORNALIS_TAKE(out.orbits.covariances, extract_array(a[4], "covariances", NPY_DOUBLE, 3));
  VORNALIS_TAKE(out.orbits.has_covariance, extract_array(a[5], "has_covariance", NPY_BOOL, 1));
  VORNALIS_TAKE(out.orbits.representations, extract_i32_array_arg(a[6], "representations"));
  VORNALIS_TAKE(out.orbits.frames, extract_i32_array_arg(a[7], "frames"));
  VORNALIS_TAKE(out.orbits.origins, extract_i32_array_arg(a[8], "origins"));
  VORNALIS_TAKE(out.times, extract_f64_array_arg(a[9], "times_mjd_tdb"));
  VORNALIS_TAKE(out.force_model, extract_i32_arg(a[10], "force_model"));
  VORNALIS_TAKE(out.uncertainty_method, extract_i32_arg(a[11], "uncertainty_method"));
  VORNALIS_TAKE(out.orbits.a1s, extract_f64_array_arg(a[12], "a1s"));
  VORNALIS_TAKE(out.orbits.a2s, extract_f64_array_arg(a[13], "a2s"));
  VORNALIS_TAKE(out.orbits.a3s, extract_f64_array_arg(a[14], "a3s"));
  VORNALIS_TAKE(out.orbits.phot_h, extract_f64_array_arg(a[15], "phot_h"));
  VORNALIS_TAKE(out.orbits.phot_slope1, extract_f64_array_arg(a[16], "phot_slope1"));
  VORNALIS_TAKE(out.orbits.phot_system, extract_i32_array_arg(a[17], "phot_system"));
  VORNALIS_TAKE(out.orbits.phot_slope2, extract_optional_array(a[18], "phot_slope2", NPY_DOUBLE, 1));
  VORNALIS_TAKE(out.num_threads, extract_num_threads(a[19]));
  // Omitted and None both leave the optional empty. The test for null has to come first, since an
  // omitted argument is a null pointer and not None.
  if (a[20] != nullptr && a[20] != Py_None) VORNALIS_TAKE(out.epsilon, extract_f64_arg(a[20], "epsilon"));
  VORNALIS_TAKE(out.thrust_arcs, extract_optional_str(a[21], "thrust_arcs"));
  // The five ng arrays lie side by side in the signature, so one offset serves both the value and
  // its name: k = 2 reads a[24] and reports errors under "ng_ms". Inserting a parameter among them
  // would shift both.
  for (std::size_t k = 0; k < 5; ++k) VORNALIS_TAKE(out.orbits.ng[k], extract_optional_array(a[22 + k], kPropagateParams[22 + k], NPY_DOUBLE, 1));
  VORNALIS_TAKE(out.orbits.non_grav_dts, extract_optional_array(a[27], "non_grav_dts", NPY_DOUBLE, 1));
  // Kept for older callers: converted for their type only.
  if (a[28] != nullptr) VORNALIS_CHECK(extract_f64_arg(a[28], "gm_threshold"));
  // The result is dropped on purpose; a value of the wrong type is still an error, while a
  // well-typed one has no effect on the run.
  if (a[29] != nullptr) VORNALIS_CHECK(extract_u64_arg(a[29], "gm_max_depth"));
  if (a[30] != nullptr) VORNALIS_CHECK(extract_u64_arg(a[30], "gm_components_per_split"));
  if (a[31] != nullptr) VORNALIS_CHECK(extract_f64_arg(a[31], "sigma_n_sigma"));
  if (a[32] != nullptr) VORNALIS_CHECK(extract_u64_arg(a[32], "sigma_samples_per_plane"));
  if (a[33] != nullptr) VORNALIS_CHECK(extract_u64_arg(a[33], "mc_n_samples"));
  // Among these type-checked leftovers, mc_seed is the one for which None counts as not given; the
  // others pass None on to their extractor.
  if (a[34] != nullptr && a[34] != Py_None) VORNALIS_CHECK(extract_u64_arg(a[34], "mc_seed"));
  if (a[35] != nullptr && a[35] != Py_None) VORNALIS_TAKE(out.config, extract_dict(a[35], "propagation_config_dict"));
  VORNALIS_TAKE(out.with_tagged_covariance, extract_with_tagged_covariance(a[36]));
  return out;
}

// Gives an empty label for an index past the end, so a label list shorter than the number of
// orbits does not stop the export. The empty string is static because the function returns a
// reference, which must outlive the call; a found label lives as long as the caller's list.
const std::string& label(const std::vector<std::string>& labels, std::uint64_t index) {
  static const std::string kEmpty;
  return index < labels.size() ? labels[static_cast<std::size_t>(index)] : kEmpty;
}

// The states part of the result dict, in its fixed key order; the columns
// are handed over without a copy.
PyResult<void> set_states(PyObject* dict, PropagatedStateColumns& states, const std::vector<std::string>& orbit_ids,
                          const std::vector<std::string>& object_ids, std::size_t n_times) {
  // The row count is taken before the columns are moved out below, as the moved vectors no longer
  // tell their length.
  const std::size_t s = states.size();
  std::vector<std::string> orbit_labels(s), object_labels(s);
  for (std::size_t r = 0; r < s; ++r) {
    // Rows are grouped by orbit, with all times of one orbit in sequence, so integer division
    // finds the orbit: with 3 times, rows 0 to 2 belong to orbit 0 and row 7 to orbit 2. The test
    // for zero times avoids a division by zero.
    const std::uint64_t orbit = n_times == 0 ? 0 : r / n_times;
    orbit_labels[r] = label(orbit_ids, orbit);
    object_labels[r] = label(object_ids, orbit);
  }
  const auto rows = static_cast<npy_intp>(s);
  VORNALIS_CHECK(dict_set_str_list(dict, "orbit_ids", orbit_labels));
  VORNALIS_CHECK(dict_set_str_list(dict, "object_ids", object_labels));
  // From here on the state columns are given away one after another, so nothing may read them from
  // the engine's outcome afterwards.
  VORNALIS_CHECK(dict_set_f64_array(dict, "epochs", std::move(states.epoch)));
  constexpr std::array<const char*, 6> kStateKeys{"x", "y", "z", "vx", "vy", "vz"};
  for (std::size_t k = 0; k < 6; ++k) VORNALIS_CHECK(dict_set_f64_array(dict, kStateKeys[k], std::move(states.state[k])));
  VORNALIS_CHECK(dict_set_i32_array(dict, "frames", std::move(states.frame)));
  VORNALIS_CHECK(dict_set_i32_array(dict, "origins", std::move(states.origin)));
  // The covariance column is one flat run of 36 doubles per state, given its rows x 6 x 6 shape
  // here. The flags that follow tell which rows hold a real matrix.
  VORNALIS_CHECK(dict_set_f64_array_3d(dict, "covariances", std::move(states.covariance), rows, 6, 6));
  VORNALIS_CHECK(dict_set_bool_array(dict, "has_covariance", std::move(states.has_covariance)));
  VORNALIS_CHECK(dict_set_f64_array_3d(dict, "stms", std::move(states.stm), rows, 6, 6));
  VORNALIS_CHECK(dict_set_bool_array(dict, "has_stm", std::move(states.has_stm)));
  VORNALIS_CHECK(dict_set_stts(dict, std::move(states.stt), rows));
  VORNALIS_CHECK(dict_set_bool_array(dict, "has_stt", std::move(states.has_stt)));
  VORNALIS_CHECK(dict_set_u8_array(dict, "resolved_kind", std::move(states.resolved_kind)));
  return {};
}

// The tagged covariance series of every orbit under "tagged_covariance"; an
// orbit whose series the engine does not deliver keeps empty rows.
PyResult<void> set_tagged_covariance(PyObject* dict, std::size_t s, const VornalisPropagationResult& result,
                                     std::size_t n_times) {
  // Buffers are sized for the full set of state rows and start at zero, so a row without a record
  // is still present and lines up with the same row of the state columns.
  std::vector<double> matrix(s * 36, 0.0), state(s * 6, 0.0), shift_prop(s * 6, 0.0), shift_input(s * 6, 0.0);
  // Starts as NaN and not zero, so that an unfilled row cannot be taken for a matrix whose
  // smallest eigenvalue is zero.
  std::vector<double> min_eig(s, kPropagateNaN);
  // Sizing these vectors also sets their elements to zero, which means every has_ flag begins as
  // false and is raised just where a record supplies the value.
  std::vector<std::uint8_t> kind(s), has_seed(s), has_prop(s), has_input(s), quality(s), non_grav(s * 3),
      target(s), has_tagged(s);
  std::vector<std::uint64_t> seed(s);
  std::vector<std::uint32_t> thrust(s), width(s);
  std::vector<std::int32_t> origin(s), frame(s);
  // Recovers the number of orbits from the row count: 6 rows at 3 times give 2 orbits. Without
  // times there are no orbits to visit, and the dict is still written with its full set of keys.
  const std::size_t n_orbits = n_times == 0 ? 0 : s / n_times;
  for (std::size_t i = 0; i < n_orbits; ++i) {
    const auto series = tagged_covariance_series(result, i);
    if (!series) continue;
    // NOTE: an orbit's records fill its own T rows only: a longer series
    // must not write into the next orbit's rows.
    for (std::size_t k = 0; k < series->size() && k < n_times; ++k) {
      // Uses the same grouping by orbit as the states: with 3 times, record 2 of orbit 1 goes to
      // row 5.
      const std::size_t r = i * n_times + k;
      if (r >= s) break;
      const TaggedCovarianceRecord& t = (*series)[k];
      std::copy(t.state.begin(), t.state.end(), state.begin() + static_cast<std::ptrdiff_t>(6 * r));
      // A matrix takes 36 places in the flat buffer, so row 5 fills places 180 to 215, while its
      // state fills 30 to 35 of the buffer above.
      std::copy(t.matrix.begin(), t.matrix.end(), matrix.begin() + static_cast<std::ptrdiff_t>(36 * r));
      kind[r] = t.kind;
      // A seed of zero looks the same as a seed that was never set, so the flag has to tell them
      // apart. The two mean shifts below follow the same pattern, because a shift of all zeros is
      // a possible value as well.
      if (t.mc_seed) {
        seed[r] = *t.mc_seed;
        has_seed[r] = 1;
      }
      if (t.mean_shift_prop) {
        std::copy(t.mean_shift_prop->begin(), t.mean_shift_prop->end(), shift_prop.begin() + static_cast<std::ptrdiff_t>(6 * r));
        has_prop[r] = 1;
      }
      if (t.mean_shift_input) {
        std::copy(t.mean_shift_input->begin(), t.mean_shift_input->end(),
                  shift_input.begin() + static_cast<std::ptrdiff_t>(6 * r));
        has_input[r] = 1;
      }
      quality[r] = t.quality;
      // Quality 0 hides whatever eigenvalue the record carries, so readers see NaN instead of a
      // number that has no meaning for that row.
      min_eig[r] = t.quality == 0 ? kPropagateNaN : t.quality_min_eig;
      // Three flags per row in one flat buffer: row 2 fills places 6, 7 and 8. dict_set_non_grav
      // receives the row count beside the buffer.
      for (std::size_t f = 0; f < 3; ++f) non_grav[3 * r + f] = t.non_grav[f] ? 1 : 0;
      thrust[r] = t.thrust_segments;
      width[r] = t.solved_width;
      target[r] = t.target_functional;
      origin[r] = t.origin.naif_id();
      frame[r] = static_cast<std::int32_t>(t.frame);
      // Tells a filled row from one that merely kept its starting zeros; kind, quality and frame
      // can all be zero in either case.
      has_tagged[r] = 1;
    }
  }
  const auto rows = static_cast<npy_intp>(s);
  // The nested dict is built in full before it is attached, so a failure on the way returns with
  // nothing half-filled under the result's key. The plain pointer d borrows from nested and must
  // not be used once nested has been moved away.
  Ref nested = Ref::steal(PyDict_New());
  if (!nested) return pending_failure();
  PyObject* d = nested.get();
  VORNALIS_CHECK(dict_set_f64_array_3d(d, "matrix", std::move(matrix), rows, 6, 6));
  VORNALIS_CHECK(dict_set_f64_array_2d(d, "state", std::move(state), rows, 6));
  VORNALIS_CHECK(dict_set_u8_array(d, "kind", std::move(kind)));
  VORNALIS_CHECK(dict_set_u64_array(d, "mc_seed", std::move(seed)));
  VORNALIS_CHECK(dict_set_bool_array(d, "has_mc_seed", std::move(has_seed)));
  VORNALIS_CHECK(dict_set_f64_array_2d(d, "mean_shift_prop", std::move(shift_prop), rows, 6));
  VORNALIS_CHECK(dict_set_bool_array(d, "has_mean_shift_prop", std::move(has_prop)));
  VORNALIS_CHECK(dict_set_f64_array_2d(d, "mean_shift_input", std::move(shift_input), rows, 6));
  VORNALIS_CHECK(dict_set_bool_array(d, "has_mean_shift_input", std::move(has_input)));
  VORNALIS_CHECK(dict_set_u8_array(d, "quality", std::move(quality)));
  VORNALIS_CHECK(dict_set_f64_array(d, "quality_min_eig", std::move(min_eig)));
  VORNALIS_CHECK(dict_set_non_grav(d, std::move(non_grav), rows));
  VORNALIS_CHECK(dict_set_u32_array(d, "thrust_segments", std::move(thrust)));
  VORNALIS_CHECK(dict_set_u32_array(d, "solved_width", std::move(width)));
  VORNALIS_CHECK(dict_set_u8_array(d, "target_functional", std::move(target)));
  VORNALIS_CHECK(dict_set_i32_array(d, "origin", std::move(origin)));
  VORNALIS_CHECK(dict_set_i32_array(d, "frame", std::move(frame)));
  VORNALIS_CHECK(dict_set_bool_array(d, "has_tagged", std::move(has_tagged)));
  return dict_set_dict(dict, "tagged_covariance", std::move(nested));
}

// The events under "events", labelled by the engine's orbit names.
PyResult<void> set_events(PyObject* dict, const std::vector<PropagationEventRecord>& events,
                          const std::vector<std::string>& orbit_ids, const std::vector<std::string>& object_ids) {
  // All columns get one row per event up front, and the loop writes by index; an empty event list
  // gives empty columns under the same keys.
  const std::size_t e = events.size();
  std::vector<std::string> orbit_labels(e), object_labels(e), types(e), bodies(e);
  std::vector<std::int32_t> body_ids(e), periapses(e);
  std::vector<double> epochs(e), distance_au(e), distance_km(e), velocity(e);
  // Turned from one record with 27 numbers into 27 columns. The place of a quantity in the record
  // is also its column number and its place in kQuantityKeys.
  std::array<std::vector<double>, 27> quantities;
  for (auto& q : quantities) q.resize(e);
  std::vector<double> agm_error(e);
  std::vector<std::int32_t> agm_status(e);
  std::vector<std::int16_t> previous(e), resolved(e);
  for (std::size_t i = 0; i < e; ++i) {
    const PropagationEventRecord& ev = events[i];
    const auto index = orbit_index_from_name(ev.orbit_id);
    // When the engine's name yields no index, or one outside the caller's list, the engine's own
    // name is kept, so the event can still be traced. The object label has no such substitute and
    // becomes empty: with 2 orbits and 2 objects, index 5 gives the engine's name and an empty
    // object label.
    orbit_labels[i] = index && *index < orbit_ids.size() ? orbit_ids[static_cast<std::size_t>(*index)] : ev.orbit_id;
    object_labels[i] = index ? label(object_ids, *index) : std::string();
    types[i] = ev.event_type;
    // An event without a body keeps an empty name and gets the id -1, so the body columns stay as
    // long as the others.
    if (ev.body) {
      bodies[i] = ev.body->display_name();
      body_ids[i] = ev.body->naif_id();
    } else {
      body_ids[i] = -1;
    }
    // Puts event times on the same TDB scale as the requested times. One epoch that cannot be
    // converted fails the whole call, before any events dict has been created.
    const auto tdb = reexpress_epoch_as_tdb(ev.epoch);
    if (!tdb) return py_failure(engine_error_to_pyerr(tdb.error()));
    epochs[i] = *tdb;
    distance_au[i] = ev.distance_au;
    distance_km[i] = ev.distance_km;
    velocity[i] = ev.relative_velocity_au_day;
    for (std::size_t q = 0; q < 27; ++q) quantities[q][i] = ev.quantities[q];
    agm_error[i] = ev.ip_agm_error;
    agm_status[i] = ev.agm_status;
    // The column is a plain integer array, so a missing count is written as -1; zero remains a
    // real count.
    periapses[i] = ev.n_periapses.value_or(-1);
    // Codes 0 to 4 pass through and anything higher becomes -1, so 3 stays 3 and 7 turns into -1.
    // The column is a signed 16-bit type to make room for that -1. The resolved kind on the next
    // line is treated alike.
    previous[i] = ev.previous_kind <= 4 ? ev.previous_kind : std::int16_t{-1};
    resolved[i] = ev.resolved_kind <= 4 ? ev.resolved_kind : std::int16_t{-1};
  }
  Ref nested = Ref::steal(PyDict_New());
  if (!nested) return pending_failure();
  PyObject* d = nested.get();
  // Positions of the event record's quantities, by name.
  constexpr std::array<const char*, 27> kQuantityKeys{
      "two_body_energy",     "jacobi_constant",      "jacobi_constant_sigma", "jacobi_constant_l1",
      "jacobi_constant_l2",  "impact_latitude_deg",  "impact_longitude_deg",  "impact_altitude_km",
      "shadow_fraction",     "illumination",         "relative_x",            "relative_y",
      "relative_z",          "relative_vx",          "relative_vy",           "relative_vz",
      "effective_radius_au", "effective_radius_km",  "sigma_distance_au",     "ip_linear",
      "ip_second_order",     "nonlinearity",         "ip_agm",                "ip_mc",
      "kappa",               "threshold_below",      "threshold_above"};
  VORNALIS_CHECK(dict_set_str_list(d, "orbit_ids", orbit_labels));
  VORNALIS_CHECK(dict_set_str_list(d, "object_ids", object_labels));
  VORNALIS_CHECK(dict_set_str_list(d, "event_types", types));
  VORNALIS_CHECK(dict_set_str_list(d, "bodies", bodies));
  VORNALIS_CHECK(dict_set_i32_array(d, "body_naif_ids", std::move(body_ids)));
  VORNALIS_CHECK(dict_set_f64_array(d, "epochs", std::move(epochs)));
  VORNALIS_CHECK(dict_set_f64_array(d, "distance_au", std::move(distance_au)));
  VORNALIS_CHECK(dict_set_f64_array(d, "distance_km", std::move(distance_km)));
  VORNALIS_CHECK(dict_set_f64_array(d, "relative_velocity_au_day", std::move(velocity)));
  // Python dicts keep insertion order, so the quantities are written in pieces to let other
  // columns fall between them. The pieces 0 to 4, 5 to 22, 23 and 24 to 26 cover the 27 columns
  // once; as each write moves its column out, an overlap would export an emptied one.
  for (std::size_t q = 0; q < 5; ++q) VORNALIS_CHECK(dict_set_f64_array(d, kQuantityKeys[q], std::move(quantities[q])));
  VORNALIS_CHECK(dict_set_i32_array(d, "n_periapses", std::move(periapses)));
  // ip_agm_error and agm_status beside ip_agm, as in the impact-probability
  // export's dict.
  for (std::size_t q = 5; q < 23; ++q) VORNALIS_CHECK(dict_set_f64_array(d, kQuantityKeys[q], std::move(quantities[q])));
  VORNALIS_CHECK(dict_set_f64_array(d, "ip_agm_error", std::move(agm_error)));
  VORNALIS_CHECK(dict_set_i32_array(d, "agm_status", std::move(agm_status)));
  VORNALIS_CHECK(dict_set_f64_array(d, kQuantityKeys[23], std::move(quantities[23])));
  VORNALIS_CHECK(dict_set_i16_array(d, "previous_kind", std::move(previous)));
  VORNALIS_CHECK(dict_set_i16_array(d, "regime_resolved_kind", std::move(resolved)));
  for (std::size_t q = 24; q < 27; ++q) VORNALIS_CHECK(dict_set_f64_array(d, kQuantityKeys[q], std::move(quantities[q])));
  return dict_set_dict(dict, "events", std::move(nested));
}

}  // namespace

// Python entry point. Arguments are parsed and converted, the settings are checked and merged, the
// engine runs without the interpreter lock, and its outcome is moved into a new dict. A failing
// step returns its error from the lambda to run_entry, and the partly built dict is released by
// its Ref.
PyObject* propagate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry("_propagate", [&]() -> PyResult<Ref> {
    // The empty braces set all slots to null, which is how the conversion recognises an argument
    // the caller left out.
    std::array<PyObject*, 37> a{};
    if (!parse_arguments({"_propagate", kPropagateParams, 18}, args, nargs, kwnames, a)) return pending_failure();
    auto in = convert_propagate_arguments(a);
    if (!in) return std::unexpected(in.error());

    // Refused before the engine context is asked for, so this answer does not depend on whether an
    // engine is available.
    if (in->thrust_arcs) return py_failure(PyError::value("thrust_arcs is not supported in vornalis v" VORNALIS_VERSION));
    const auto context = require_engine_context();
    if (!context) return std::unexpected(context.error());
    auto orbits = orbit_records_from_arrays(in->orbits);
    if (!orbits) return std::unexpected(orbits.error());
    // The cast lets one comparison cover both ends of the range: -1 becomes 4294967295 and fails
    // just as 3 does. The message prints the signed original.
    if (static_cast<std::uint32_t>(in->force_model) > 2)
      return py_failure(PyError::runtime(fmt::format("unknown or unsupported force model tier: {}", in->force_model)));
    PropagationOptions options;
    options.force_model = static_cast<std::uint32_t>(in->force_model);
    // Codes 2 and 3 fall to the default and are refused here, even though the settings dictionary
    // accepts more method words than this switch has cases.
    switch (in->uncertainty_method) {
      case 0: options.uncertainty_method = UncertaintySpec::first_order(); break;
      case 1: options.uncertainty_method = UncertaintySpec::second_order(); break;
      case 4: options.uncertainty_method = UncertaintySpec::automatic(); break;
      default:
        return py_failure(PyError::runtime(fmt::format(
            "uncertainty method {} is not supported (FirstOrder=0, SecondOrder=1, Auto=4)", in->uncertainty_method)));
    }
    // Code 0 is the one the dictionary's frame words give for "icrf"; a "frame" key parsed below
    // replaces it.
    options.frame = 0;
    // Zero, a negative number and NaN all fail this test and leave the default tolerance in place.
    if (in->epsilon && *in->epsilon > 0.0) options.epsilon = *in->epsilon;
    if (in->num_threads) options.num_threads = *in->num_threads;
    // Parsed after the separate arguments so that the dictionary wins: force_model 2 together with
    // a dictionary saying "basic" runs with 1. The separate arguments must still be valid by
    // themselves, because they have been checked by now.
    if (in->config != nullptr) VORNALIS_CHECK(parse_propagation_options(in->config, options));
    const std::vector<Epoch> times = epochs_from_mjd_tdb(in->times);

    EngineResult<PropagationOutcome> outcome;
    {
      // Lets other Python threads run during the propagation. Nothing inside this block may touch
      // a Python object, which is why orbits, times and options were converted beforehand, and why
      // the outcome is declared outside and its error turned into an exception after the block
      // ends.
      WithoutGil unlocked;
      outcome = engine_propagate(*context, *orbits, times, options);
    }
    if (!outcome) return py_failure(engine_error_to_pyerr(outcome.error()));

    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return pending_failure();
    // Must come before set_states, which moves the state columns out; the tagged series needs the
    // original row count to line up with them.
    const std::size_t n_states = outcome->states.size();
    VORNALIS_CHECK(set_states(dict.get(), outcome->states, in->orbit_ids, in->object_ids, times.size()));
    // Without the request the key is absent from the result, not present with None.
    if (in->with_tagged_covariance)
      VORNALIS_CHECK(set_tagged_covariance(dict.get(), n_states, *outcome->retained, times.size()));
    VORNALIS_CHECK(set_events(dict.get(), outcome->events, in->orbit_ids, in->object_ids));
    return dict;
  });
}

}  // namespace vornalis::py
