/*
 * Turns parallel NumPy arrays, one row per orbit, into a vector of OrbitRecord, with the length of
 * epochs setting the number of orbits. Each row is checked against an array's length just before
 * it is read, and codes are checked before they are stored. The caller gets either a record for
 * every orbit or the first error found. Optional arrays count in groups, and a group that is
 * incomplete is ignored.
 */
#include "lib/orbit_arrays.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace vornalis::py {
namespace {

// NOTE: an array too short for the orbit count, or too narrow for a record,
// stops the call before the engine is called, when its row is first read.
PyResult<void> need_rows(const ArrayView& view, const char* name, npy_intp row) {
  // The message reports the need of the current row, not the full count: with five orbits and an
  // array of length 2, row 2 fails and asks for at least 3. Longer arrays pass, and their extra
  // rows are not read.
  if (view.size(0) > row) return {};
  return py_failure(PyError::value(
      fmt::format("{} has length {}; it needs at least {} for the orbit count", name, view.size(0), row + 1)));
}

}  // namespace

PyResult<std::vector<OrbitRecord>> orbit_records_from_arrays(const OrbitArrays& in) {
  const npy_intp n = in.epochs.size();
  std::vector<OrbitRecord> out;
  out.reserve(static_cast<std::size_t>(n));
  // The width is checked only when there is a row to read, so zero orbits give an empty result
  // whatever the shape of elements.
  if (n > 0 && in.elements.size(1) < 6)
    return py_failure(PyError::value(fmt::format("elements has {} columns; it needs 6", in.elements.size(1))));
  // All five arrays have to be given; with four of them, none is read and the records keep their
  // defaults.
  const bool all_ng = std::all_of(in.ng.begin(), in.ng.end(), [](const auto& v) { return v.has_value(); });
  for (npy_intp i = 0; i < n; ++i) {
    OrbitRecord r;
    VORNALIS_CHECK(need_rows(in.elements, "elements", i));
    for (npy_intp k = 0; k < 6; ++k) r.elements[static_cast<std::size_t>(k)] = in.elements.at<double>(i, k);
    VORNALIS_CHECK(need_rows(in.has_covariance, "has_covariance", i));
    // The shape and length of covariances matter only for rows that set the flag.
    if (in.has_covariance.at<npy_bool>(i)) {
      if (in.covariances.size(1) < 6 || in.covariances.size(2) < 6)
        return py_failure(PyError::value(fmt::format("covariances has blocks of {}x{}; they need to be 6x6",
                                                     in.covariances.size(1), in.covariances.size(2))));
      VORNALIS_CHECK(need_rows(in.covariances, "covariances", i));
      auto& c = r.covariance.emplace();
      // Stored row by row: row 2, column 3 lands at 6 * 2 + 3 = 15.
      for (npy_intp row = 0; row < 6; ++row)
        for (npy_intp col = 0; col < 6; ++col)
          c[static_cast<std::size_t>(6 * row + col)] = in.covariances.at<double>(i, row, col);
    }
    r.epoch = Epoch{in.epochs.at<double>(i), kScaleTdb};
    VORNALIS_CHECK(need_rows(in.representations, "representations", i));
    const std::int32_t representation = in.representations.at<std::int32_t>(i);
    // The unsigned cast lets one comparison reject both ends: -1 becomes 4294967295, which is
    // above 3. The message still prints the signed value.
    if (static_cast<std::uint32_t>(representation) > 3)
      return py_failure(engine_error_to_pyerr({fmt::format("unknown representation code: {}", representation), -1}));
    r.representation = static_cast<std::uint32_t>(representation);
    VORNALIS_CHECK(need_rows(in.frames, "frames", i));
    const std::int32_t frame = in.frames.at<std::int32_t>(i);
    if (static_cast<std::uint32_t>(frame) > 2)
      return py_failure(engine_error_to_pyerr({fmt::format("unknown frame code: {}", frame), -1}));
    r.frame = static_cast<std::uint32_t>(frame);
    VORNALIS_CHECK(need_rows(in.origins, "origins", i));
    const auto origin = origin_from_naif_id(in.origins.at<std::int32_t>(i));
    if (!origin) return py_failure(PyError::value(origin.error().message));
    r.origin = *origin;
    VORNALIS_CHECK(need_rows(in.a1s, "a1s", i));
    VORNALIS_CHECK(need_rows(in.a2s, "a2s", i));
    VORNALIS_CHECK(need_rows(in.a3s, "a3s", i));
    r.a1 = in.a1s.at<double>(i);
    r.a2 = in.a2s.at<double>(i);
    r.a3 = in.a3s.at<double>(i);
    if (all_ng) {
      std::array<double, 5> ng{};
      for (std::size_t k = 0; k < 5; ++k) {
        VORNALIS_CHECK(need_rows(*in.ng[k], kNgArrayNames[k], i));
        ng[k] = in.ng[k]->at<double>(i);
      }
      // The order of in.ng is fixed by these lines: alpha, r0, m, n, k.
      r.ng_alpha = ng[0];
      r.ng_r0 = ng[1];
      r.ng_m = ng[2];
      r.ng_n = ng[3];
      r.ng_k = ng[4];
    }
    if (in.non_grav_dts) {
      VORNALIS_CHECK(need_rows(*in.non_grav_dts, "non_grav_dts", i));
      const double dt = in.non_grav_dts->at<double>(i);
      // A NaN or infinite entry means that this orbit has no value.
      if (std::isfinite(dt)) r.non_grav_dt = dt;
    }
    if (in.phot_system && in.phot_h && in.phot_slope1) {
      VORNALIS_CHECK(need_rows(*in.phot_system, "phot_system", i));
      VORNALIS_CHECK(need_rows(*in.phot_h, "phot_h", i));
      VORNALIS_CHECK(need_rows(*in.phot_slope1, "phot_slope1", i));
      const std::int32_t system = in.phot_system->at<std::int32_t>(i);
      const double h = in.phot_h->at<double>(i);
      const double slope1 = in.phot_slope1->at<double>(i);
      // A negative system or a non-finite h leaves this orbit without photometry, so arrays can
      // mix orbits with and without it.
      if (system >= 0 && std::isfinite(h)) {
        r.h_mag = h;
        r.slope1 = slope1;
        if (in.phot_slope2) {
          VORNALIS_CHECK(need_rows(*in.phot_slope2, "phot_slope2", i));
          r.slope2 = in.phot_slope2->at<double>(i);
        }
        r.phot_system = system == 1   ? PhotometricSystem::HG1G2
                        : system == 2 ? PhotometricSystem::HG12
                                      : PhotometricSystem::HG;
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace vornalis::py
