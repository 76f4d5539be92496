// The orbit batch dict and the six orbit file functions: the dict is read
// (writers) or built (readers) with the interpreter lock held; the engine
// reads or writes the file with it released.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <span>

#include "lib/functions.hpp"
#include "lib/orbit_batch_dict.hpp"
#include "lib/result_files.hpp"
#include "native/orbit_batch.hpp"
#include "native/large_block.hpp"
#include "native/orbit_columns.hpp"
#include "native/parallel_fill.hpp"

namespace vornalis::py {
namespace {

constexpr double kOrbitFileNaN = std::numeric_limits<double>::quiet_NaN();

constexpr std::array<const char*, 4> kOrbitFileRepresentationWords{"cartesian", "keplerian", "cometary", "spherical"};
constexpr std::array<const char*, 3> kOrbitFileFrameWords{"icrf", "ecliptic_j2000", "itrf93"};
constexpr std::array<const char*, 8> kParameterKeys{"a1", "a2", "a3", "ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k"};

std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::optional<std::uint32_t> representation_code(const std::string& lower) {
  for (std::uint32_t k = 0; k < kOrbitFileRepresentationWords.size(); ++k)
    if (lower == kOrbitFileRepresentationWords[k]) return k;
  return std::nullopt;
}

std::optional<std::uint32_t> frame_code(const std::string& lower) {
  if (lower == "icrf") return 0;
  if (lower == "ecliptic" || lower == "eclipticj2000" || lower == "ecliptic_j2000") return 1;
  if (lower == "itrf93" || lower == "itrf_93") return 2;
  return std::nullopt;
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

// The writer's C batch made from the dict: the rows in one large block, the
// identifiers back to back in another.
struct DictBatchC {
  LargeBlock<VornalisOrbit> rows;
  std::size_t count = 0;
  std::vector<char> texts;
  std::vector<char*> orbit_ids;
  std::vector<char*> object_ids;

  VornalisOrbitBatch view() noexcept { return VornalisOrbitBatch{rows.get(), orbit_ids.data(), object_ids.data(), count}; }
};

// The texts of a sequence copied back to back, each ended by a NUL (the empty
// text for one that holds a NUL), with where each starts; kAbsent for None.
constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);
struct TextBlock {
  std::vector<char>& bytes;
  std::vector<std::size_t> starts;
  void add(std::optional<std::string_view> text) {
    if (!text) {
      starts.push_back(kAbsent);
      return;
    }
    starts.push_back(bytes.size());
    if (text->find('\0') == std::string_view::npos) bytes.insert(bytes.end(), text->begin(), text->end());
    bytes.push_back('\0');
  }
};

// The code of each word of a sequence (kUnknownWord for a word none reads as),
// with the lower-case form of the first unknown word; consecutive equal words
// are looked up once.
constexpr std::uint8_t kUnknownWord = 255;
struct WordCodes {
  std::optional<std::uint32_t> (*code_of)(const std::string&);
  std::vector<std::uint8_t> codes;
  std::string first_unknown;
  bool any_unknown = false;
  std::string last;
  std::uint8_t last_code = kUnknownWord;
  bool has_last = false;
  void add(std::string_view word) {
    if (!has_last || word != last) {
      last.assign(word);
      has_last = true;
      const std::string lower = ascii_lower(last);
      const auto code = code_of(lower);
      last_code = code ? static_cast<std::uint8_t>(*code) : kUnknownWord;
      if (!code && !any_unknown) {
        any_unknown = true;
        first_unknown = lower;
      }
    }
    codes.push_back(last_code);
  }
};

PyResult<std::size_t> sequence_size_hint(PyObject* o) {
  const Py_ssize_t n = PySequence_Check(o) && !PyUnicode_Check(o) ? PySequence_Size(o) : 0;
  if (n < 0) PyErr_Clear();
  return static_cast<std::size_t>(std::max<Py_ssize_t>(n, 0));
}

// NOTE: the dict becomes the writer's C batch in one pass: the same rows that
// `orbit_batch_to_c` makes of the module's orbit records, without those
// records in between (a survey-sized batch would hold both at once). Epochs
// of the dict are TDB, so no row needs the engine's re-expression. The texts
// go from the str objects straight into one block and the words straight to
// their codes, the optional columns are read in place, and the rows are
// written once, into a large block: a std::string per text, a C string per
// identifier and a zeroed vector of rows made the module's part of a
// survey-sized write as long as the export's own.
PyResult<DictBatchC> orbit_batch_from_dict(PyObject* dict) {
  DictBatchC out;
  auto item = required_key(dict, "orbit_ids");
  if (!item) return std::unexpected(item.error());
  TextBlock ids{out.texts, {}};
  ids.starts.reserve(*sequence_size_hint(item->get()));
  if (auto ok = for_each_str(item->get(), "orbit_ids", [&ids](std::string_view t) { ids.add(t); }); !ok)
    return std::unexpected(ok.error());
  item = required_key(dict, "object_ids");
  if (!item) return std::unexpected(item.error());
  TextBlock objects{out.texts, {}};
  objects.starts.reserve(ids.starts.size());
  if (auto ok = for_each_optional_str(item->get(), "object_ids",
                                      [&objects](std::optional<std::string_view> t) { objects.add(t); });
      !ok)
    return std::unexpected(ok.error());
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
  WordCodes representations{[](const std::string& w) { return representation_code(w); }, {}, {}, false, {}, kUnknownWord, false};
  representations.codes.reserve(ids.starts.size());
  if (auto ok = for_each_str(item->get(), "representation", [&](std::string_view w) { representations.add(w); }); !ok)
    return std::unexpected(ok.error());
  item = required_key(dict, "frame");
  if (!item) return std::unexpected(item.error());
  WordCodes frames{[](const std::string& w) { return frame_code(w); }, {}, {}, false, {}, kUnknownWord, false};
  frames.codes.reserve(ids.starts.size());
  if (auto ok = for_each_str(item->get(), "frame", [&](std::string_view w) { frames.add(w); }); !ok)
    return std::unexpected(ok.error());
  item = required_key(dict, "origin");
  if (!item) return std::unexpected(item.error());
  const auto origins = extract_array(item->get(), "origin", NPY_INT32, 1);
  if (!origins) return std::unexpected(origins.error());

  const std::size_t n = ids.starts.size();
  if (objects.starts.size() != n) return py_failure(PyError::value("orbit_ids / object_ids length mismatch"));
  std::array<std::optional<ArrayView>, 8> parameters;
  for (std::size_t k = 0; k < 8; ++k) {
    auto column = read_f64_view(dict, kParameterKeys[k], n, "orbit count");
    if (!column) return std::unexpected(column.error());
    parameters[k] = std::move(*column);
  }
  auto dts = read_f64_view(dict, "non_grav_dt", n, "n");
  if (!dts) return std::unexpected(dts.error());

  for (const auto& [key, have] : {std::pair{"epoch_mjd_tdb", epochs->size()}, std::pair{"origin", origins->size()},
                                  std::pair{"representation", static_cast<npy_intp>(representations.codes.size())},
                                  std::pair{"frame", static_cast<npy_intp>(frames.codes.size())}})
    if (auto ok = covers(key, have, n); !ok) return std::unexpected(ok.error());
  if (auto ok = covers("elements", elements->size(0), n, "rows"); !ok) return std::unexpected(ok.error());
  if (n > 0 && elements->size(1) < 6)
    return py_failure(PyError::value(fmt::format("'elements' has {} columns, fewer than 6", elements->size(1))));
  const bool covariances = *has_covariance && *covariance;
  if (covariances)
    if (auto ok = covers("has_covariance", (*has_covariance)->size(), n); !ok) return std::unexpected(ok.error());

  // A row of six packed doubles, or a packed 6x6 block, is copied whole.
  const bool elements_rows_packed = elements->strides[1] == 8;
  out.rows = large_block<VornalisOrbit>(n);
  out.count = n;
  // What stops the fill at a row, in the order a row is checked.
  enum class Fault : std::uint8_t { None, Representation, Frame, Origin, Covariance };
  struct FirstFault {
    std::size_t row = 0;
    Fault fault = Fault::None;
  };
  std::array<FirstFault, kMaxFillThreads> faults{};
  // NOTE: the rows are filled on several threads (the numbers are read from
  // the arrays alone; no Python object is touched), each range stopping at
  // its first fault; the earliest range's fault is the first in row order.
  const std::size_t ranges = fill_in_parallel(n, 1, [&](std::size_t range, std::size_t begin, std::size_t end) {
    std::optional<std::int32_t> last_origin;  // consecutive equal origins are looked up once
    std::int32_t last_origin_code = 0;
    for (std::size_t i = begin; i < end; ++i) {
      VornalisOrbit& r = out.rows[i];
      r = VornalisOrbit{};
      VornalisCoordinateState& s = r.state;
      const auto at = static_cast<npy_intp>(i);
      const auto stop = [&](Fault f) { faults[range] = FirstFault{i, f}; };
      // NOTE: the first row of an unknown word is the first unknown word read.
      if (representations.codes[i] == kUnknownWord) return stop(Fault::Representation);
      if (frames.codes[i] == kUnknownWord) return stop(Fault::Frame);
      s.representation = representations.codes[i];
      s.frame = frames.codes[i];
      if (elements_rows_packed)
        std::memcpy(s.elements, elements->data + at * elements->strides[0], sizeof s.elements);
      else
        for (npy_intp j = 0; j < 6; ++j) s.elements[j] = elements->at<double>(at, j);
      s.epoch_mjd_tdb = epochs->at<double>(at);
      const std::int32_t naif_id = origins->at<std::int32_t>(at);
      if (naif_id != last_origin) {
        const auto origin = origin_from_naif_id(naif_id);
        if (!origin) return stop(Fault::Origin);
        last_origin = naif_id;
        last_origin_code = origin->naif_id();
      }
      s.origin = last_origin_code;
      if (covariances && (*has_covariance)->at<std::uint8_t>(at) != 0) {
        const ArrayView& c = **covariance;
        if (c.size(0) <= at || c.size(1) < 6 || c.size(2) < 6) return stop(Fault::Covariance);
        if (c.strides[1] == 6 * 8 && c.strides[2] == 8 && c.size(1) == 6 && c.size(2) == 6)
          std::memcpy(s.covariance, c.data + at * c.strides[0], sizeof s.covariance);
        else
          for (npy_intp row = 0; row < 6; ++row)
            for (npy_intp col = 0; col < 6; ++col) s.covariance[6 * row + col] = c.at<double>(at, row, col);
        s.has_covariance = 1;
      }
      double* law[8] = {&r.a1, &r.a2, &r.a3, &r.ng_alpha, &r.ng_r0, &r.ng_m, &r.ng_n, &r.ng_k};
      for (std::size_t k = 0; k < 8; ++k) *law[k] = parameters[k] ? parameters[k]->at<double>(at) : 0.0;
      const double dt = *dts ? (*dts)->at<double>(at) : kOrbitFileNaN;
      r.non_grav_dt = std::isfinite(dt) ? dt : kOrbitFileNaN;
      r.phot_system = -1;
      r.h_mag = kOrbitFileNaN;
    }
  });
  for (std::size_t range = 0; range < ranges; ++range) {
    const FirstFault& f = faults[range];
    switch (f.fault) {
      case Fault::None:
        continue;
      case Fault::Representation:
        return py_failure(PyError::value(fmt::format("unknown representation '{}'", representations.first_unknown)));
      case Fault::Frame:
        return py_failure(PyError::value(fmt::format("unknown frame '{}'", frames.first_unknown)));
      case Fault::Origin:
        return py_failure(
            PyError::value(origin_from_naif_id(origins->at<std::int32_t>(static_cast<npy_intp>(f.row))).error().message));
      case Fault::Covariance:
        return py_failure(PyError::value(fmt::format("'covariance' has no 6x6 block for orbit {}", f.row)));
    }
  }
  out.orbit_ids.reserve(n);
  out.object_ids.reserve(n);
  for (const std::size_t start : ids.starts) out.orbit_ids.push_back(out.texts.data() + start);
  for (const std::size_t start : objects.starts)
    out.object_ids.push_back(start == kAbsent ? nullptr : out.texts.data() + start);
  return out;
}

// A column of the readers' dict, taken over by its array without a copy.
template <class T>
PyResult<void> set_column(PyObject* dict, const char* key, UninitialisedColumn<T>&& values,
                          std::initializer_list<npy_intp> shape, int typenum) {
  auto array = array_from_vector(std::move(values), std::span<const npy_intp>(shape.begin(), shape.size()), typenum);
  if (!array) return std::unexpected(array.error());
  return dict_set(dict, key, std::move(*array));
}

}  // namespace

// NOTE: the words of the representation, frame and photometric system are a
// few str objects shared by their rows: a str per row would be a tenth of the
// module's read of 10^6 orbits.
PyResult<Ref> orbit_batch_to_dict(OrbitColumns&& c) {
  const std::size_t n = c.orbit_ids.size();
  static constexpr std::array<const char*, 3> kSystemWords{"HG", "HG1G2", "HG12"};
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return pending_failure();
  PyObject* d = dict.get();
  const auto rows = static_cast<npy_intp>(n);
  PyResult<void> ok = dict_set_str_list(d, "orbit_ids", c.orbit_ids);
  if (ok) ok = dict_set_optional_str_list(d, "object_ids", c.object_ids);
  if (ok) ok = set_column(d, "epoch_mjd_tdb", std::move(c.epoch_mjd_tdb), {rows}, NPY_DOUBLE);
  if (ok) ok = set_column(d, "elements", std::move(c.elements), {rows, 6}, NPY_DOUBLE);
  if (ok) ok = set_column(d, "covariance", std::move(c.covariance), {rows, 6, 6}, NPY_DOUBLE);
  if (ok) ok = set_column(d, "has_covariance", std::move(c.has_covariance), {rows}, NPY_UINT8);
  if (ok) ok = dict_set_word_list(d, "representation", kOrbitFileRepresentationWords, n, [&](std::size_t i) { return c.representation[i]; });
  if (ok) ok = dict_set_word_list(d, "frame", kOrbitFileFrameWords, n, [&](std::size_t i) { return c.frame[i]; });
  if (ok) ok = set_column(d, "origin", std::move(c.origin), {rows}, NPY_INT32);
  for (std::size_t k = 0; k < 8 && ok; ++k) ok = set_column(d, kParameterKeys[k], std::move(c.parameters[k]), {rows}, NPY_DOUBLE);
  if (ok) ok = set_column(d, "non_grav_dt", std::move(c.non_grav_dt), {rows}, NPY_DOUBLE);
  if (ok) ok = set_column(d, "phot_h", std::move(c.phot_h), {rows}, NPY_DOUBLE);
  if (ok) ok = set_column(d, "phot_slope1", std::move(c.phot_slope1), {rows}, NPY_DOUBLE);
  if (ok) ok = set_column(d, "phot_slope2", std::move(c.phot_slope2), {rows}, NPY_DOUBLE);
  if (ok)
    ok = dict_set_word_list(d, "phot_system", kSystemWords, n,
                            [&](std::size_t i) { return static_cast<std::size_t>(c.phot_system[i]); });
  if (!ok) return std::unexpected(ok.error());
  return dict;
}

namespace {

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

PyObject* write_orbit_file(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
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
  return write_orbit_file("_write_orbits_csv", args, nargs, kwnames, &vornalis_orbits_write_csv);
}
PyObject* write_orbits_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return write_orbit_file("_write_orbits_json", args, nargs, kwnames, &vornalis_orbits_write_json);
}
PyObject* write_orbits_parquet(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return write_orbit_file("_write_orbits_parquet", args, nargs, kwnames, &vornalis_orbits_write_parquet);
}

}  // namespace vornalis::py
