// The orbit batch dict and the six orbit file functions: the dict is read
// (writers) or built (readers) with the interpreter lock held; the engine
// reads or writes the file with it released.
#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>

#include "lib/functions.hpp"
#include "lib/result_files.hpp"
#include "native/orbit_batch.hpp"
#include "native/orbit_columns.hpp"

namespace vornalis::py {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

constexpr std::array<const char*, 4> kRepresentationWords{"cartesian", "keplerian", "cometary", "spherical"};
constexpr std::array<const char*, 3> kFrameWords{"icrf", "ecliptic_j2000", "itrf93"};
constexpr std::array<const char*, 8> kParameterKeys{"a1", "a2", "a3", "ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k"};

std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::optional<std::uint32_t> representation_code(const std::string& lower) {
  for (std::uint32_t k = 0; k < kRepresentationWords.size(); ++k)
    if (lower == kRepresentationWords[k]) return k;
  return std::nullopt;
}

std::optional<std::uint32_t> frame_code(const std::string& lower) {
  if (lower == "icrf") return 0;
  if (lower == "ecliptic" || lower == "eclipticj2000" || lower == "ecliptic_j2000") return 1;
  if (lower == "itrf93" || lower == "itrf_93") return 2;
  return std::nullopt;
}

// A C string of `text`, or of the empty text when `text` holds a NUL byte.
char* keep_c_string(std::vector<CString>& strings, const std::string& text) {
  strings.push_back(make_c_string(text.find('\0') == std::string::npos ? std::string_view(text) : std::string_view()));
  return strings.back().get();
}

PyResult<Ref> required_key(PyObject* dict, const char* key) {
  auto item = dict_get_item(dict, key);
  if (!item) return std::unexpected(item.error());
  if (!*item) return py_failure(PyError::value(fmt::format("missing '{}' key", key)));
  return std::move(*item);
}

PyResult<std::optional<ArrayView>> optional_array(PyObject* dict, const char* key, int typenum, int ndim) {
  auto item = dict_get_item(dict, key);
  if (!item) return std::unexpected(item.error());
  if (!*item) return std::optional<ArrayView>();
  auto view = extract_array(item->get(), key, typenum, ndim);
  if (!view) return std::unexpected(view.error());
  return std::optional<ArrayView>(std::move(*view));
}

// NOTE: the caller's arrays must reach every orbit they describe; a short one
// is refused here rather than read past its end.
PyResult<void> covers(const char* key, npy_intp have, std::size_t need, const char* what = "entries") {
  if (static_cast<std::size_t>(have) >= need) return {};
  return py_failure(PyError::value(fmt::format("'{}' has {} {}, fewer than the {} orbits", key, have, what, need)));
}

// NOTE: the dict becomes the writer's C batch in one pass: the same rows that
// `orbit_batch_to_c` makes of the module's orbit records, without those
// records in between (a survey-sized batch would hold both at once). Epochs
// of the dict are TDB, so no row needs the engine's re-expression.
PyResult<OrbitBatchC> orbit_batch_from_dict(PyObject* dict) {
  auto item = required_key(dict, "orbit_ids");
  if (!item) return std::unexpected(item.error());
  auto orbit_ids = extract_str_sequence(item->get(), "orbit_ids");
  if (!orbit_ids) return std::unexpected(orbit_ids.error());
  item = required_key(dict, "object_ids");
  if (!item) return std::unexpected(item.error());
  auto object_ids = extract_optional_str_sequence(item->get(), "object_ids");
  if (!object_ids) return std::unexpected(object_ids.error());
  item = required_key(dict, "epoch_mjd_tdb");
  if (!item) return std::unexpected(item.error());
  const auto epochs = extract_array(item->get(), "epoch_mjd_tdb", NPY_DOUBLE, 1);
  if (!epochs) return std::unexpected(epochs.error());
  item = required_key(dict, "elements");
  if (!item) return std::unexpected(item.error());
  const auto elements = extract_array(item->get(), "elements", NPY_DOUBLE, 2);
  if (!elements) return std::unexpected(elements.error());
  const auto covariance = optional_array(dict, "covariance", NPY_DOUBLE, 3);
  if (!covariance) return std::unexpected(covariance.error());
  const auto has_covariance = optional_array(dict, "has_covariance", NPY_UINT8, 1);
  if (!has_covariance) return std::unexpected(has_covariance.error());
  item = required_key(dict, "representation");
  if (!item) return std::unexpected(item.error());
  const auto representations = extract_str_sequence(item->get(), "representation");
  if (!representations) return std::unexpected(representations.error());
  item = required_key(dict, "frame");
  if (!item) return std::unexpected(item.error());
  const auto frames = extract_str_sequence(item->get(), "frame");
  if (!frames) return std::unexpected(frames.error());
  item = required_key(dict, "origin");
  if (!item) return std::unexpected(item.error());
  const auto origins = extract_array(item->get(), "origin", NPY_INT32, 1);
  if (!origins) return std::unexpected(origins.error());

  const std::size_t n = orbit_ids->size();
  if (object_ids->size() != n) return py_failure(PyError::value("orbit_ids / object_ids length mismatch"));
  std::array<std::vector<double>, 8> parameters;
  for (std::size_t k = 0; k < 8; ++k) {
    auto column = read_f64_column_or_zero(dict, kParameterKeys[k], n);
    if (!column) return std::unexpected(column.error());
    parameters[k] = std::move(*column);
  }
  auto dts = read_f64_column_or_nan(dict, "non_grav_dt", n);
  if (!dts) return std::unexpected(dts.error());

  for (const auto& [key, have] : {std::pair{"epoch_mjd_tdb", epochs->size()}, std::pair{"origin", origins->size()},
                                  std::pair{"representation", static_cast<npy_intp>(representations->size())},
                                  std::pair{"frame", static_cast<npy_intp>(frames->size())}})
    if (auto ok = covers(key, have, n); !ok) return std::unexpected(ok.error());
  if (auto ok = covers("elements", elements->size(0), n, "rows"); !ok) return std::unexpected(ok.error());
  if (n > 0 && elements->size(1) < 6)
    return py_failure(PyError::value(fmt::format("'elements' has {} columns, fewer than 6", elements->size(1))));
  const bool covariances = *has_covariance && *covariance;
  if (covariances)
    if (auto ok = covers("has_covariance", (*has_covariance)->size(), n); !ok) return std::unexpected(ok.error());

  OrbitBatchC out;
  out.rows.resize(n);
  out.strings.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    VornalisOrbit& r = out.rows[i];
    r = VornalisOrbit{};
    VornalisCoordinateState& s = r.state;
    const auto at = static_cast<npy_intp>(i);
    const std::string representation = ascii_lower((*representations)[i]);
    const auto rep = representation_code(representation);
    if (!rep) return py_failure(PyError::value(fmt::format("unknown representation '{}'", representation)));
    const std::string frame_word = ascii_lower((*frames)[i]);
    const auto frame = frame_code(frame_word);
    if (!frame) return py_failure(PyError::value(fmt::format("unknown frame '{}'", frame_word)));
    s.representation = static_cast<std::int32_t>(*rep);
    s.frame = static_cast<std::int32_t>(*frame);
    for (npy_intp j = 0; j < 6; ++j) s.elements[j] = elements->at<double>(at, j);
    s.epoch_mjd_tdb = epochs->at<double>(at);
    const auto origin = origin_from_naif_id(origins->at<std::int32_t>(at));
    if (!origin) return py_failure(PyError::value(origin.error().message));
    s.origin = origin->naif_id();
    if (covariances && (*has_covariance)->at<std::uint8_t>(at) != 0) {
      const ArrayView& c = **covariance;
      if (c.size(0) <= at || c.size(1) < 6 || c.size(2) < 6)
        return py_failure(PyError::value(fmt::format("'covariance' has no 6x6 block for orbit {}", i)));
      for (npy_intp row = 0; row < 6; ++row)
        for (npy_intp col = 0; col < 6; ++col) s.covariance[6 * row + col] = c.at<double>(at, row, col);
      s.has_covariance = 1;
    }
    r.a1 = parameters[0][i];
    r.a2 = parameters[1][i];
    r.a3 = parameters[2][i];
    r.ng_alpha = parameters[3][i];
    r.ng_r0 = parameters[4][i];
    r.ng_m = parameters[5][i];
    r.ng_n = parameters[6][i];
    r.ng_k = parameters[7][i];
    r.non_grav_dt = std::isfinite((*dts)[i]) ? (*dts)[i] : kNaN;
    r.phot_system = -1;
    r.h_mag = kNaN;
  }
  for (const std::string& id : *orbit_ids) out.orbit_ids.push_back(keep_c_string(out.strings, id));
  for (const auto& id : *object_ids) out.object_ids.push_back(id ? keep_c_string(out.strings, *id) : nullptr);
  return out;
}

PyResult<Ref> orbit_batch_to_dict(OrbitColumns&& c) {
  const std::size_t n = c.orbit_ids.size();
  std::vector<std::string> representations, frames;
  std::vector<std::optional<std::string>> systems;
  representations.reserve(n);
  frames.reserve(n);
  systems.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    representations.emplace_back(kRepresentationWords[c.representation[i]]);
    frames.emplace_back(kFrameWords[c.frame[i]]);
    switch (c.phot_system[i]) {
      case PhotometricSystem::HG: systems.emplace_back("HG"); break;
      case PhotometricSystem::HG1G2: systems.emplace_back("HG1G2"); break;
      case PhotometricSystem::HG12: systems.emplace_back("HG12"); break;
      default: systems.emplace_back(std::nullopt); break;
    }
  }
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return pending_failure();
  PyObject* d = dict.get();
  const auto rows = static_cast<npy_intp>(n);
  PyResult<void> ok = dict_set_str_list(d, "orbit_ids", c.orbit_ids);
  if (ok) ok = dict_set_optional_str_list(d, "object_ids", c.object_ids);
  if (ok) ok = dict_set_f64_array(d, "epoch_mjd_tdb", std::move(c.epoch_mjd_tdb));
  if (ok) ok = dict_set_f64_array_2d(d, "elements", std::move(c.elements), rows, 6);
  if (ok) ok = dict_set_f64_array_3d(d, "covariance", std::move(c.covariance), rows, 6, 6);
  if (ok) ok = dict_set_u8_array(d, "has_covariance", std::move(c.has_covariance));
  if (ok) ok = dict_set_str_list(d, "representation", representations);
  if (ok) ok = dict_set_str_list(d, "frame", frames);
  if (ok) ok = dict_set_i32_array(d, "origin", std::move(c.origin));
  for (std::size_t k = 0; k < 8 && ok; ++k) ok = dict_set_f64_array(d, kParameterKeys[k], std::move(c.parameters[k]));
  if (ok) ok = dict_set_f64_array(d, "non_grav_dt", std::move(c.non_grav_dt));
  if (ok) ok = dict_set_f64_array(d, "phot_h", std::move(c.phot_h));
  if (ok) ok = dict_set_f64_array(d, "phot_slope1", std::move(c.phot_slope1));
  if (ok) ok = dict_set_f64_array(d, "phot_slope2", std::move(c.phot_slope2));
  if (ok) ok = dict_set_optional_str_list(d, "phot_system", systems);
  if (!ok) return std::unexpected(ok.error());
  return dict;
}

using ReadExport = int32_t (*)(const char*, VornalisOrbitBatch*);
using WriteExport = int32_t (*)(const char*, const VornalisOrbitBatch*);

PyObject* read_file(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, ReadExport read) {
  return run_entry(function, [&]() -> PyResult<Ref> {
    static constexpr std::array<const char*, 1> kParams{"path"};
    std::array<PyObject*, 1> a{};
    if (!parse_arguments({function, kParams, 1}, args, nargs, kwnames, a)) return pending_failure();
    const auto path = extract_str(a[0], "path");
    if (!path) return std::unexpected(path.error());
    EngineResult<OrbitColumns> batch;
    {
      WithoutGil unlocked;
      batch = [&]() -> EngineResult<OrbitColumns> {
        const auto c_path = path_to_cstring(*path);
        if (!c_path) return std::unexpected(c_path.error());
        VornalisOrbitBatch out{};
        const std::int32_t code = read(c_path->get(), &out);
        if (code != 0) return std::unexpected(last_engine_error(code));
        auto converted = orbit_columns_from_c(out);
        vornalis_orbits_batch_free(&out);
        return converted;
      }();
    }
    if (!batch) return py_failure(engine_error_to_pyerr(batch.error()));
    return orbit_batch_to_dict(std::move(*batch));
  });
}

PyObject* write_file(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     WriteExport write) {
  return run_entry(function, [&]() -> PyResult<Ref> {
    static constexpr std::array<const char*, 2> kParams{"path", "batch"};
    std::array<PyObject*, 2> a{};
    if (!parse_arguments({function, kParams, 2}, args, nargs, kwnames, a)) return pending_failure();
    const auto path = extract_str(a[0], "path");
    if (!path) return std::unexpected(path.error());
    const auto dict = extract_dict(a[1], "batch");
    if (!dict) return std::unexpected(dict.error());
    auto batch = orbit_batch_from_dict(*dict);
    if (!batch) return std::unexpected(batch.error());
    EngineResult<void> written;
    {
      WithoutGil unlocked;
      written = [&]() -> EngineResult<void> {
        const auto c_path = path_to_cstring(*path);
        if (!c_path) return std::unexpected(c_path.error());
        const VornalisOrbitBatch view = batch->view();
        const std::int32_t code = write(c_path->get(), &view);
        if (code != 0) return std::unexpected(last_engine_error(code));
        return {};
      }();
    }
    if (!written) return py_failure(engine_error_to_pyerr(written.error()));
    return Ref::borrow(Py_None);
  });
}

}  // namespace

PyObject* read_orbits_csv(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return read_file("_read_orbits_csv", args, nargs, kwnames, &vornalis_orbits_read_csv);
}
PyObject* read_orbits_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return read_file("_read_orbits_json", args, nargs, kwnames, &vornalis_orbits_read_json);
}
PyObject* read_orbits_parquet(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return read_file("_read_orbits_parquet", args, nargs, kwnames, &vornalis_orbits_read_parquet);
}
PyObject* write_orbits_csv(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return write_file("_write_orbits_csv", args, nargs, kwnames, &vornalis_orbits_write_csv);
}
PyObject* write_orbits_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return write_file("_write_orbits_json", args, nargs, kwnames, &vornalis_orbits_write_json);
}
PyObject* write_orbits_parquet(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return write_file("_write_orbits_parquet", args, nargs, kwnames, &vornalis_orbits_write_parquet);
}

}  // namespace vornalis::py
