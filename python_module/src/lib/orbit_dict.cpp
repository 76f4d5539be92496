/*
 * Turns the first row of a dictionary of NumPy columns into one `OrbitRecord`. Required columns
 * are looked up and type-checked first, then their sizes are tested, and only then are numbers
 * read, because the element reads rely on those tests. The optional non-gravitational columns come
 * last, in stages that can end early and return the record as filled so far. Numbers are copied
 * into the record, so it does not depend on the arrays afterwards.
 */
#include "lib/orbit_dict.hpp"

#include <fmt/format.h>

#include <cmath>

namespace vornalis::py {
namespace {

// Spells a shape as Python prints a tuple: one axis of length 5 gives "(5,)", and two axes of 0
// and 6 give "(0, 6)".
std::string shape_of(const ArrayView& a) {
  std::string out = "(";
  for (int k = 0; k < a.ndim; ++k) out += (k ? ", " : "") + std::to_string(a.shape[static_cast<std::size_t>(k)]);
  return out + (a.ndim == 1 ? ",)" : ")");
}

// A column of the dict: absent gives no view; present, it must be a NumPy
// array of the dtype and dimensions named (None is not absent).
PyResult<std::optional<ArrayView>> column(PyObject* dict, const char* key, int typenum, int ndim) {
  auto item = dict_get_item(dict, key);
  if (!item) return std::unexpected(item.error());
  // The outer result carries failures, while the inner optional says whether the key exists.
  // Callers must test both before using the view.
  if (!*item) return std::optional<ArrayView>();
  auto view = extract_array(item->get(), key, typenum, ndim);
  if (!view) return std::unexpected(view.error());
  return std::optional<ArrayView>(std::move(*view));
}

PyResult<ArrayView> required_orbit_array(PyObject* dict, const char* key, int typenum, int ndim) {
  auto c = column(dict, key, typenum, ndim);
  if (!c) return std::unexpected(c.error());
  if (!*c) return py_failure(PyError::runtime(fmt::format("missing {}", key)));
  return std::move(**c);
}

// The first orbit's entries must exist: at least `need` along each axis.
PyResult<void> first_orbit_fits(const ArrayView& a, const char* key, std::initializer_list<npy_intp> need) {
  int axis = 0;
  for (const npy_intp n : need) {
    // Only a minimum is asked for. With a need of {1, 6}, a shape of (3, 7) passes and its extra
    // rows and columns are ignored, while (3, 4) fails on the second axis because 4 < 6.
    if (a.size(axis) < n)
      return py_failure(PyError::value(fmt::format("{} has shape {}; the first orbit needs more", key, shape_of(a))));
    ++axis;
  }
  return {};
}

}  // namespace

PyResult<OrbitRecord> orbit_record_from_dict(PyObject* dict) {
  // All seven required keys are looked up before any size is tested, so a missing "origins" is
  // reported even when `epochs` is empty.
  const auto epochs = required_orbit_array(dict, "epochs", NPY_DOUBLE, 1);
  if (!epochs) return std::unexpected(epochs.error());
  const auto elements = required_orbit_array(dict, "elements", NPY_DOUBLE, 2);
  if (!elements) return std::unexpected(elements.error());
  const auto covariances = required_orbit_array(dict, "covariances", NPY_DOUBLE, 3);
  if (!covariances) return std::unexpected(covariances.error());
  const auto has_covariance = required_orbit_array(dict, "has_covariance", NPY_BOOL, 1);
  if (!has_covariance) return std::unexpected(has_covariance.error());
  const auto representations = required_orbit_array(dict, "representations", NPY_INT32, 1);
  if (!representations) return std::unexpected(representations.error());
  const auto frames = required_orbit_array(dict, "frames", NPY_INT32, 1);
  if (!frames) return std::unexpected(frames.error());
  const auto origins = required_orbit_array(dict, "origins", NPY_INT32, 1);
  if (!origins) return std::unexpected(origins.error());
  // Tested ahead of the other sizes, so a dictionary whose columns are all empty gets this message
  // and not a complaint about one column's shape. It also makes the read of `epochs` at 0 valid.
  if (epochs->size() == 0) return py_failure(PyError::runtime("orbit dict is empty"));

  // `covariances` is left out here because its size matters only when the flag is set.
  for (const auto& [view, key] : {std::pair{&*has_covariance, "has_covariance"},
                                  std::pair{&*representations, "representations"}, std::pair{&*frames, "frames"},
                                  std::pair{&*origins, "origins"}})
    if (auto ok = first_orbit_fits(*view, key, {1}); !ok) return std::unexpected(ok.error());
  if (auto ok = first_orbit_fits(*elements, "elements", {1, 6}); !ok) return std::unexpected(ok.error());

  OrbitRecord record;
  record.epoch = Epoch{epochs->at<double>(0), kScaleTdb};
  for (npy_intp j = 0; j < 6; ++j) record.elements[static_cast<std::size_t>(j)] = elements->at<double>(0, j);
  // A NumPy bool occupies one byte, hence the read as `std::uint8_t`. With the flag clear,
  // `covariances` may have no rows, though the key must still exist with three dimensions.
  if (has_covariance->at<std::uint8_t>(0) != 0) {
    if (auto ok = first_orbit_fits(*covariances, "covariances", {1, 6, 6}); !ok) return std::unexpected(ok.error());
    std::array<double, 36> c{};
    // Stored row by row: row 1, column 2 goes to index 6 * 1 + 2 = 8.
    for (npy_intp r = 0; r < 6; ++r)
      for (npy_intp k = 0; k < 6; ++k) c[static_cast<std::size_t>(6 * r + k)] = covariances->at<double>(0, r, k);
    record.covariance = c;
  }
  const auto representation = representations->at<std::int32_t>(0);
  // The unsigned cast tests both ends at once: -1 becomes 4294967295, which is above 3, so only 0
  // to 3 pass. The frame test below works the same way for 0 to 2.
  if (static_cast<std::uint32_t>(representation) > 3)
    return py_failure(engine_error_to_pyerr({fmt::format("unknown representation code: {}", representation), -1}));
  const auto frame = frames->at<std::int32_t>(0);
  if (static_cast<std::uint32_t>(frame) > 2)
    return py_failure(engine_error_to_pyerr({fmt::format("unknown frame code: {}", frame), -1}));
  const auto origin = origin_from_naif_id(origins->at<std::int32_t>(0));
  if (!origin) return py_failure(PyError::value(origin.error().message));
  record.representation = static_cast<std::uint32_t>(representation);
  record.frame = static_cast<std::uint32_t>(frame);
  record.origin = *origin;

  // The non-gravitational model: only when A1, A2 and A3 are all given and
  // one of them is not zero (a NaN counts as not zero); otherwise nothing
  // further is read.
  std::array<double, 3> a{};
  const char* const a_keys[] = {"a1s", "a2s", "a3s"};
  for (std::size_t k = 0; k < 3; ++k) {
    const auto c = column(dict, a_keys[k], NPY_DOUBLE, 1);
    if (!c) return std::unexpected(c.error());
    // Returns at the first missing column, so a fault in a later one goes unreported: without
    // "a1s", "a2s" is never looked up.
    if (!*c) return record;
    if (auto ok = first_orbit_fits(**c, a_keys[k], {1}); !ok) return std::unexpected(ok.error());
    a[k] = (*c)->at<double>(0);
  }
  // Three zeros leave the record as if the columns were absent. With (0, 0, 1e-13) the reading
  // goes on and all three values are stored.
  if (a[0] == 0.0 && a[1] == 0.0 && a[2] == 0.0) return record;
  record.a1 = a[0];
  record.a2 = a[1];
  record.a3 = a[2];

  std::array<double, 5> law{};
  bool law_complete = true;
  const char* const law_keys[] = {"ng_alphas", "ng_r0s", "ng_ms", "ng_ns", "ng_ks"};
  for (std::size_t k = 0; k < 5; ++k) {
    const auto c = column(dict, law_keys[k], NPY_DOUBLE, 1);
    if (!c) return std::unexpected(c.error());
    if (!*c) {
      // Unlike the loop above, this one goes on after a missing column, so the remaining ones are
      // still checked. An empty "ng_ks" is an error even when "ng_r0s" is absent.
      law_complete = false;
      continue;
    }
    if (auto ok = first_orbit_fits(**c, law_keys[k], {1}); !ok) return std::unexpected(ok.error());
    law[k] = (*c)->at<double>(0);
  }
  // The five values are taken together or not at all. One that is not zero is enough, and the
  // zeros beside it are then stored too; otherwise the record keeps its initial values for them.
  if (law_complete && !(law[0] == 0.0 && law[1] == 0.0 && law[2] == 0.0 && law[3] == 0.0 && law[4] == 0.0)) {
    record.ng_alpha = law[0];
    record.ng_r0 = law[1];
    record.ng_m = law[2];
    record.ng_n = law[3];
    record.ng_k = law[4];
  }

  const auto dts = column(dict, "non_grav_dts", NPY_DOUBLE, 1);
  if (!dts) return std::unexpected(dts.error());
  if (*dts) {
    if (auto ok = first_orbit_fits(**dts, "non_grav_dts", {1}); !ok) return std::unexpected(ok.error());
    // NaN or an infinity counts as not given and raises no error.
    if (const double dt = (*dts)->at<double>(0); std::isfinite(dt)) record.non_grav_dt = dt;
  }

  const auto has_ng_cov = column(dict, "has_non_grav_cov", NPY_BOOL, 1);
  if (!has_ng_cov) return std::unexpected(has_ng_cov.error());
  if (*has_ng_cov) {
    if (auto ok = first_orbit_fits(**has_ng_cov, "has_non_grav_cov", {1}); !ok) return std::unexpected(ok.error());
    if ((*has_ng_cov)->at<std::uint8_t>(0) != 0) {
      const auto ng_cov = column(dict, "non_grav_cov", NPY_DOUBLE, 3);
      if (!ng_cov) return std::unexpected(ng_cov.error());
      // A set flag without a "non_grav_cov" column is accepted and leaves the covariance unset,
      // whereas the 6 x 6 state covariance is a required key.
      if (*ng_cov) {
        if (auto ok = first_orbit_fits(**ng_cov, "non_grav_cov", {1, 3, 3}); !ok) return std::unexpected(ok.error());
        std::array<double, 9> c{};
        for (npy_intp r = 0; r < 3; ++r)
          for (npy_intp k = 0; k < 3; ++k) c[static_cast<std::size_t>(3 * r + k)] = (*ng_cov)->at<double>(0, r, k);
        record.non_grav_cov = c;
      }
    }
  }
  return record;
}

}  // namespace vornalis::py
