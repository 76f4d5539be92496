// _compute_impact_probabilities and _compute_b_planes: one argument step for
// both, the engine call with the interpreter lock released, one dict each.
#include <fmt/format.h>

#include <array>

#include "lib/engine_context.hpp"
#include "lib/functions.hpp"
#include "lib/orbit_arrays.hpp"
#include "native/impact.hpp"

namespace vornalis::py {
namespace {

// A name's position here is the slot that convert_impact_arguments reads: "end_mjd_tdb" is a[7],
// "method_tags" a[11], "non_grav_dts" a[18]. Both entry points share the list, so a name inserted
// or moved shifts the indexes for both and must be matched in VORNALIS_IMPACT_PARAMS in
// module.cpp.
constexpr std::array<const char*, 19> kImpactParams{
    "epochs",  "elements",  "covariances", "has_covariance", "representations", "frames", "origins",
    "end_mjd_tdb", "a1s",   "a2s",         "a3s",            "method_tags",     "body_filter_naif",
    "ng_alphas", "ng_r0s",  "ng_ms",       "ng_ns",          "ng_ks",           "non_grav_dts"};

// The arguments as C++ values, with method tags and body codes still plain integers; impact_inputs
// turns them into engine types.
struct ImpactArguments {
  OrbitArrays orbits;
  double end_mjd_tdb = 0.0;
  std::vector<std::int32_t> method_tags;
  std::vector<std::int32_t> body_filter_naif;  // None: empty
};

// The caller passes its own Python-level name, which goes on to parse_arguments. This step reads
// Python objects, so it has to run while the interpreter lock is held.
PyResult<ImpactArguments> convert_impact_arguments(const char* function, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
  // The braces start the slots at null, which the a[12] test below treats the same as None.
  std::array<PyObject*, 19> a{};
  // 12 is the number of parameters without a default: indexes 0 to 11, "epochs" to "method_tags".
  // Index 12, "body_filter_naif", is the first that may be left out.
  if (!parse_arguments({function, kImpactParams, 12}, args, nargs, kwnames, a)) return pending_failure();
  ImpactArguments out;
  OrbitArrays& o = out.orbits;
  VORNALIS_TAKE(o.epochs, extract_f64_array_arg(a[0], "epochs"));
  // Elements are asked for as a two-dimensional array and covariances as a three-dimensional one,
  // while has_covariance is a flat array of booleans.
  VORNALIS_TAKE(o.elements, extract_array(a[1], "elements", NPY_DOUBLE, 2));
  VORNALIS_TAKE(o.covariances, extract_array(a[2], "covariances", NPY_DOUBLE, 3));
  VORNALIS_TAKE(o.has_covariance, extract_array(a[3], "has_covariance", NPY_BOOL, 1));
  VORNALIS_TAKE(o.representations, extract_i32_array_arg(a[4], "representations"));
  VORNALIS_TAKE(o.frames, extract_i32_array_arg(a[5], "frames"));
  VORNALIS_TAKE(o.origins, extract_i32_array_arg(a[6], "origins"));
  VORNALIS_TAKE(out.end_mjd_tdb, extract_f64_arg(a[7], "end_mjd_tdb"));
  VORNALIS_TAKE(o.a1s, extract_f64_array_arg(a[8], "a1s"));
  VORNALIS_TAKE(o.a2s, extract_f64_array_arg(a[9], "a2s"));
  VORNALIS_TAKE(o.a3s, extract_f64_array_arg(a[10], "a3s"));
  VORNALIS_TAKE(out.method_tags, extract_method_tags(a[11]));
  // An omitted filter and an explicit None both leave the vector empty, so the engine call sees no
  // difference between them.
  if (a[12] != nullptr && a[12] != Py_None)
    VORNALIS_TAKE(out.body_filter_naif, extract_i32_sequence(a[12], "body_filter_naif"));
  // k runs over a[13] to a[17], "ng_alphas" to "ng_ks", so kNgArrayNames and o.ng must keep the
  // order of those five names. The sixth optional array, a[18], has its own field and is taken
  // separately.
  for (std::size_t k = 0; k < 5; ++k)
    VORNALIS_TAKE(o.ng[k], extract_optional_array(a[13 + k], kNgArrayNames[k], NPY_DOUBLE, 1));
  VORNALIS_TAKE(o.non_grav_dts, extract_optional_array(a[18], "non_grav_dts", NPY_DOUBLE, 1));
  return out;
}

// The engine's inputs, checked in order: orbit rows, method tags, body filter.
struct ImpactInputs {
  std::vector<OrbitRecord> orbits;
  std::vector<UncertaintySpec> methods;
  std::vector<OriginCode> body_filter;
};

// Parses what convert_impact_arguments extracted. The order decides which error a caller sees:
// with a bad method tag and a bad body code in one call, the method tag is reported.
PyResult<ImpactInputs> impact_inputs(const ImpactArguments& in) {
  ImpactInputs out;
  VORNALIS_TAKE(out.orbits, orbit_records_from_arrays(in.orbits));
  auto methods = parse_method_tags(in.method_tags);
  // A bad method tag becomes a runtime error, whereas a bad body code below becomes a value error;
  // Python callers can tell the two apart by type.
  if (!methods) return py_failure(PyError::runtime(methods.error()));
  out.methods = std::move(*methods);
  auto filter = origin_codes(in.body_filter_naif);
  if (!filter) return py_failure(PyError::value(filter.error().message));
  out.body_filter = std::move(*filter);
  return out;
}

// Entry q names ImpactRow::values[q]; for example values[6] is published as "ip_linear" and
// values[13] as "ip_mc". Reordering one side without the other still compiles but puts numbers
// under the wrong key.
constexpr std::array<const char*, 14> kImpactValueKeys{
    "miss_distance_au",  "miss_distance_km",  "effective_radius_au",   "effective_radius_km",
    "sigma_distance_au", "sigma_distance_km", "ip_linear",             "relative_velocity_au_day",
    "ip_second_order",   "nonlinearity",      "conditioning_residual", "ip_agm",
    "ip_agm_error",      "ip_mc"};

// The same pairing for BPlaneRow::values, with its own positions: "ip_linear" is entry 12 here,
// not 6. The literal 13s in b_plane_dict have to change together with this size.
constexpr std::array<const char*, 13> kBPlaneValueKeys{
    "b_dot_t_km",  "b_dot_r_km",  "b_mag_km",           "v_inf_km_s",         "effective_radius_km",
    "body_radius_km", "cov_tt_km2", "cov_tr_km2",       "cov_rr_km2",         "semi_major_3sig_km",
    "semi_minor_3sig_km", "ellipse_angle_rad", "ip_linear"};

// Turns rows into columns, so that element k of each published column comes from rows[k]. With no
// rows the dict still gets its full set of keys, each with an empty column.
PyResult<Ref> impact_dict(const std::vector<ImpactRow>& rows) {
  const std::size_t n = rows.size();
  std::vector<std::int32_t> tags(n), body_ids(n);
  std::vector<std::string> orbit_ids(n), object_ids(n), bodies(n);
  std::vector<double> epochs(n);
  // The column count follows the key list, so a new key widens the loops below by itself;
  // ImpactRow::values must then have an entry for it.
  std::array<std::vector<double>, kImpactValueKeys.size()> values;
  for (auto& v : values) v.resize(n);
  std::vector<std::uint64_t> samples(n), impacts(n);
  std::vector<std::int32_t> statuses(n);
  for (std::size_t k = 0; k < n; ++k) {
    const ImpactRow& r = rows[k];
    statuses[k] = r.agm_status;
    tags[k] = r.method_tag;
    orbit_ids[k] = r.orbit_id;
    object_ids[k] = r.object_id;
    bodies[k] = r.body.display_name();
    body_ids[k] = r.body.naif_id();
    epochs[k] = r.epoch.mjd;
    // The indexes swap here: for the third row (k = 2), r.values[6] lands in values[6][2], the
    // third element of "ip_linear".
    for (std::size_t q = 0; q < values.size(); ++q) values[q][k] = r.values[q];
    samples[k] = r.mc_n_samples;
    impacts[k] = r.mc_n_impacts;
  }
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return pending_failure();
  PyObject* d = dict.get();
  // A Python dict keeps insertion order, so the order of these calls is the key order callers see.
  // The numeric columns are moved out and must not be read afterwards.
  VORNALIS_CHECK(dict_set_i32_array(d, "method_tag", std::move(tags)));
  VORNALIS_CHECK(dict_set_str_list(d, "orbit_id", orbit_ids));
  VORNALIS_CHECK(dict_set_str_list(d, "object_id", object_ids));
  VORNALIS_CHECK(dict_set_str_list(d, "body", bodies));
  VORNALIS_CHECK(dict_set_i32_array(d, "body_naif_id", std::move(body_ids)));
  VORNALIS_CHECK(dict_set_f64_array(d, "epoch_mjd_tdb", std::move(epochs)));
  for (std::size_t q = 0; q < values.size(); ++q)
    VORNALIS_CHECK(dict_set_f64_array(d, kImpactValueKeys[q], std::move(values[q])));
  VORNALIS_CHECK(dict_set_u64_array(d, "mc_n_samples", std::move(samples)));
  VORNALIS_CHECK(dict_set_u64_array(d, "mc_n_impacts", std::move(impacts)));
  VORNALIS_CHECK(dict_set_i32_array(d, "agm_status", std::move(statuses)));
  return dict;
}

// Works like impact_dict but publishes fewer identifying columns: the body's display name without
// its NAIF id, and no orbit or object ids.
PyResult<Ref> b_plane_dict(const std::vector<BPlaneRow>& rows) {
  const std::size_t n = rows.size();
  std::vector<std::int32_t> tags(n);
  std::vector<std::string> bodies(n);
  std::vector<double> epochs(n);
  std::array<std::vector<double>, 13> values;
  for (auto& v : values) v.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    tags[k] = rows[k].method_tag;
    bodies[k] = rows[k].body.display_name();
    epochs[k] = rows[k].epoch_mjd_tdb;
    for (std::size_t q = 0; q < 13; ++q) values[q][k] = rows[k].values[q];
  }
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return pending_failure();
  PyObject* d = dict.get();
  VORNALIS_CHECK(dict_set_i32_array(d, "method_tag", std::move(tags)));
  VORNALIS_CHECK(dict_set_str_list(d, "body", bodies));
  VORNALIS_CHECK(dict_set_f64_array(d, "epoch_mjd_tdb", std::move(epochs)));
  for (std::size_t q = 0; q < 13; ++q) VORNALIS_CHECK(dict_set_f64_array(d, kBPlaneValueKeys[q], std::move(values[q])));
  return dict;
}

}  // namespace

// Arguments are converted before the context is looked up, so a malformed call reports its own
// error even when no context has been set. Orbit rows, tags and the filter are parsed after that.
PyObject* compute_impact_probabilities(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry("_compute_impact_probabilities", [&]() -> PyResult<Ref> {
    auto in = convert_impact_arguments("_compute_impact_probabilities", args, nargs, kwnames);
    if (!in) return std::unexpected(in.error());
    const auto context = require_engine_context();
    if (!context) return std::unexpected(context.error());
    auto inputs = impact_inputs(*in);
    if (!inputs) return std::unexpected(inputs.error());
    // Declared outside the block so that the result outlives the unlocked scope and is read with
    // the lock held again.
    EngineResult<std::vector<ImpactRow>> rows;
    {
      // The engine gets C++ data built beforehand, and no Python object may be touched inside this
      // scope. The closing brace takes the lock back, which the error conversion and the dict
      // building need.
      WithoutGil unlocked;
      rows = engine_compute_impact_probabilities(*context, inputs->orbits, inputs->methods, inputs->body_filter,
                                                 in->end_mjd_tdb);
    }
    if (!rows) return py_failure(engine_error_to_pyerr(rows.error()));
    return impact_dict(*rows);
  });
}

// Takes the same steps in the same order as compute_impact_probabilities; the engine call, the row
// type and the dict builder differ.
PyObject* compute_b_planes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry("_compute_b_planes", [&]() -> PyResult<Ref> {
    auto in = convert_impact_arguments("_compute_b_planes", args, nargs, kwnames);
    if (!in) return std::unexpected(in.error());
    const auto context = require_engine_context();
    if (!context) return std::unexpected(context.error());
    auto inputs = impact_inputs(*in);
    if (!inputs) return std::unexpected(inputs.error());
    EngineResult<std::vector<BPlaneRow>> rows;
    {
      // As above, the scope covers the engine call alone, and the lock is back before rows is
      // examined.
      WithoutGil unlocked;
      rows = engine_compute_b_planes(*context, inputs->orbits, inputs->methods, inputs->body_filter, in->end_mjd_tdb);
    }
    if (!rows) return py_failure(engine_error_to_pyerr(rows.error()));
    return b_plane_dict(*rows);
  });
}

}  // namespace vornalis::py
