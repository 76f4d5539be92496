// _transform_coordinates, _eigenvector_max_6x6 and _split_gaussian.
#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>
#include <new>

#include "lib/engine_context.hpp"
#include "lib/functions.hpp"
#include "native/orbit_record.hpp"
#include "vornalis.h"

namespace vornalis::py {
namespace {

// Writes the shape the way Python prints a tuple, so a 1-D array of 5 entries gives "(5,)" with
// its trailing comma and a 4 by 6 array gives "(4, 6)".
std::string shape_text(const ArrayView& a) {
  std::string out = "(";
  for (int k = 0; k < a.ndim; ++k) out += (k ? ", " : "") + std::to_string(a.shape[static_cast<std::size_t>(k)]);
  return out + (a.ndim == 1 ? ",)" : ")");
}

// Builds the ValueError for an array that cannot cover the rows asked of it. It only returns the
// error, so the caller still has to hand it back through py_failure.
PyError too_small(const char* name, const ArrayView& a, const std::string& needed) {
  return PyError::value(fmt::format("{} has shape {}; it needs {}", name, shape_text(a), needed));
}

// The input arrays copied with the lock held, so that the row loop reads
// only the call's own memory.
struct TransformInput {
  // The number of epochs sets the row count; every other vector here is brought to the same length
  // before the row loop indexes it.
  std::vector<double> epochs;
  std::vector<std::array<double, 6>> elements;
  // Holds only 0 or 1, normalised from the NumPy bool while copying.
  std::vector<std::uint8_t> has_covariance;
  std::vector<std::array<double, 36>> covariances;  // zeros where a row has none
  std::vector<std::int32_t> representations, frames, origins;
};

struct TransformOutput {
  std::vector<OrbitRecord> states;
};

// The order here fixes the index of each argument in the array that parse_arguments fills, so a
// name moved or inserted means changing every a[i] below as well.
constexpr std::array<const char*, 10> kTransformParams{
    "epochs", "elements", "covariances", "has_covariance", "representations", "frames", "origins", "target_rep",
    "target_frame", "target_origin"};
constexpr std::array<const char*, 1> kEigenParams{"matrix"};
constexpr std::array<const char*, 3> kSplitParams{"mean", "covariance", "k"};

// Copies a 6 x 6 float64 array into row-major order, reading through the view's strides so that a
// transposed or sliced input still lands correctly. A wrong dtype or number of dimensions gets the
// error of extract_array, and only a wrong size gets shape_error.
PyResult<std::array<double, 36>> matrix_6x6(PyObject* o, const char* name, const char* shape_error) {
  const auto m = extract_array(o, name, NPY_DOUBLE, 2);
  if (!m) return std::unexpected(m.error());
  if (m->size(0) != 6 || m->size(1) != 6) return py_failure(PyError::value(shape_error));
  // Element (r, c) goes to 6 * r + c, so (1, 2) is stored at index 8.
  std::array<double, 36> out{};
  for (npy_intp r = 0; r < 6; ++r)
    for (npy_intp c = 0; c < 6; ++c) out[static_cast<std::size_t>(6 * r + c)] = m->at<double>(r, c);
  return out;
}

// Asks the engine for the eigenvalue and its vector together. Both outputs are used only when the
// return code is 0; any other code becomes a Python error through last_engine_error.
PyResult<std::pair<double, std::array<double, 6>>> eigenpair(const std::array<double, 36>& m) {
  double value = 0.0;
  std::array<double, 6> vector{};
  const std::int32_t rc = vornalis_eigenvector_max_6x6(m.data(), &value, vector.data());
  if (rc != 0) return py_failure(engine_error_to_pyerr(last_engine_error(rc)));
  return std::pair{value, vector};
}

}  // namespace

// Converts each row to the one target representation, frame and origin in three stages: copy the
// inputs with the lock held, convert without it, then build the result arrays with it held again.
// The first row that fails ends the call with its error, so a caller never receives a partial
// result.
PyObject* transform_coordinates(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry("_transform_coordinates", [&]() -> PyResult<Ref> {
    std::array<PyObject*, 10> a{};
    if (!parse_arguments({"_transform_coordinates", kTransformParams, 10}, args, nargs, kwnames, a))
      return pending_failure();
    // Arguments are extracted in signature order, so when several have a wrong type the first one
    // is reported. Shapes are compared only after all types have passed.
    const auto epochs = extract_f64_array_arg(a[0], "epochs");
    if (!epochs) return std::unexpected(epochs.error());
    const auto elements = extract_array(a[1], "elements", NPY_DOUBLE, 2);
    if (!elements) return std::unexpected(elements.error());
    const auto covariances = extract_array(a[2], "covariances", NPY_DOUBLE, 3);
    if (!covariances) return std::unexpected(covariances.error());
    const auto has_covariance = extract_array(a[3], "has_covariance", NPY_BOOL, 1);
    if (!has_covariance) return std::unexpected(has_covariance.error());
    const auto representations = extract_i32_array_arg(a[4], "representations");
    if (!representations) return std::unexpected(representations.error());
    const auto frames = extract_i32_array_arg(a[5], "frames");
    if (!frames) return std::unexpected(frames.error());
    const auto origins = extract_i32_array_arg(a[6], "origins");
    if (!origins) return std::unexpected(origins.error());
    const auto target_rep = extract_i32_arg(a[7], "target_rep");
    if (!target_rep) return std::unexpected(target_rep.error());
    const auto target_frame = extract_i32_arg(a[8], "target_frame");
    if (!target_frame) return std::unexpected(target_frame.error());
    const auto target_origin = extract_i32_arg(a[9], "target_origin");
    if (!target_origin) return std::unexpected(target_origin.error());
    // The context is required before the target codes are looked at, so without one its error
    // comes ahead of an unknown code, even for empty input.
    const auto context = require_engine_context();
    if (!context) return std::unexpected(context.error());

    // Targets first, even with no rows.
    if (static_cast<std::uint32_t>(*target_rep) > 3)
      return py_failure(engine_error_to_pyerr({fmt::format("unknown representation code: {}", *target_rep), -1}));
    // The cast to unsigned lets one comparison refuse both ends: -1 becomes 4294967295 and fails
    // just as 3 does. The code -1 given to the error makes it a RuntimeError, whereas a bad origin
    // below is a ValueError.
    if (static_cast<std::uint32_t>(*target_frame) > 2)
      return py_failure(engine_error_to_pyerr({fmt::format("unknown frame code: {}", *target_frame), -1}));
    const auto target = origin_from_naif_id(*target_origin);
    if (!target) return py_failure(PyError::value(target.error().message));

    // NOTE: arrays too short or too narrow for the rows are refused here,
    // before any engine call, rather than when their row is reached.
    const npy_intp n = epochs->size();
    const std::string rows = std::to_string(n);
    // More rows or columns than needed are accepted and the surplus is ignored, here and in the
    // per-row arrays below.
    if (elements->size(0) < n || elements->size(1) < 6)
      return py_failure(too_small("elements", *elements, "at least " + rows + " rows of 6 elements"));
    for (const auto& [view, name] : {std::pair{&*has_covariance, "has_covariance"},
                                     std::pair{&*representations, "representations"}, std::pair{&*frames, "frames"},
                                     std::pair{&*origins, "origins"}})
      if (view->size(0) < n) return py_failure(too_small(name, *view, "at least " + rows + " entries"));

    TransformInput in;
    in.epochs = epochs->to_vector<double>();
    in.elements.resize(static_cast<std::size_t>(n));
    // Resizing zero-fills the blocks, which is what a row without a covariance keeps.
    in.covariances.resize(static_cast<std::size_t>(n));
    in.has_covariance.resize(static_cast<std::size_t>(n));
    for (npy_intp i = 0; i < n; ++i) {
      const auto row = static_cast<std::size_t>(i);
      for (npy_intp j = 0; j < 6; ++j) in.elements[row][static_cast<std::size_t>(j)] = elements->at<double>(i, j);
      in.has_covariance[row] = has_covariance->at<std::uint8_t>(i) != 0;
      if (!in.has_covariance[row]) continue;
      // The covariance array is measured only for rows flagged as having one. It may therefore be
      // shorter than the other inputs: with flags 1, 0, 0 a single 6 x 6 block is enough. The test
      // has to precede the reads because the view does no bounds checking.
      if (covariances->size(0) <= i || covariances->size(1) < 6 || covariances->size(2) < 6)
        return py_failure(too_small("covariances", *covariances,
                                    fmt::format("a 6 x 6 block for row {}, which has a covariance", i)));
      for (npy_intp r = 0; r < 6; ++r)
        for (npy_intp c = 0; c < 6; ++c)
          in.covariances[row][static_cast<std::size_t>(6 * r + c)] = covariances->at<double>(i, r, c);
    }
    in.representations = representations->to_vector<std::int32_t>();
    // Drops entries beyond the row count, as the source array may be longer than epochs; the check
    // above has already refused a shorter one.
    in.representations.resize(static_cast<std::size_t>(n));
    in.frames = frames->to_vector<std::int32_t>();
    in.frames.resize(static_cast<std::size_t>(n));
    in.origins = origins->to_vector<std::int32_t>();
    in.origins.resize(static_cast<std::size_t>(n));

    // Both live outside the unlocked scope so that they outlast it. A PyError holds only a kind
    // and a text, so it can be filled in without the interpreter lock and turned into an exception
    // later.
    std::vector<OrbitRecord> converted;
    std::optional<PyError> failure;
    {
      // Nothing in this scope may touch a Python object or call the Python API, which is why the
      // loop reads the copies in `in` and not the array views. A break or a thrown std::bad_alloc
      // takes the lock back before run_entry sets any exception.
      WithoutGil unlocked;
      converted.reserve(static_cast<std::size_t>(n));
      for (std::size_t i = 0; i < in.epochs.size(); ++i) {
        if (static_cast<std::uint32_t>(in.representations[i]) > 3) {
          failure = engine_error_to_pyerr({fmt::format("unknown representation code: {}", in.representations[i]), -1});
          break;
        }
        if (static_cast<std::uint32_t>(in.frames[i]) > 2) {
          failure = engine_error_to_pyerr({fmt::format("unknown frame code: {}", in.frames[i]), -1});
          break;
        }
        const auto origin = origin_from_naif_id(in.origins[i]);
        if (!origin) {
          failure = PyError::value(origin.error().message);
          break;
        }
        // Value-initialised for every row, so a row without a covariance goes to the engine with
        // zeros and has_covariance 0 and inherits nothing from the row before.
        VornalisCoordinateState record{};
        record.epoch_mjd_tdb = in.epochs[i];
        std::copy(in.elements[i].begin(), in.elements[i].end(), record.elements);
        if (in.has_covariance[i]) {
          std::copy(in.covariances[i].begin(), in.covariances[i].end(), record.covariance);
          record.has_covariance = 1;
        }
        record.representation = in.representations[i];
        record.frame = in.frames[i];
        record.origin = origin->naif_id();
        VornalisCoordinateState out{};
        const std::int32_t rc = vornalis_transform_coordinates(*context, &record, static_cast<std::uint32_t>(*target_rep),
                                                               *target_frame, target->naif_id(), &out);
        if (rc != 0) {
          failure = engine_error_to_pyerr(last_engine_error(rc));
          break;
        }
        // A return code of 0 is not the last check: the engine's output must also convert to an
        // OrbitRecord, and a refusal there fails the call like an engine error.
        auto state = orbit_from_c(out);
        if (!state) {
          failure = engine_error_to_pyerr(state.error());
          break;
        }
        converted.push_back(std::move(*state));
      }
    }
    // The lock is held again from here on, as the scope above has closed. Past this point every
    // row was converted, so the output has as many rows as the input.
    if (failure) return py_failure(*failure);

    const auto m = converted.size();
    std::vector<double> out_epochs(m), out_elements(6 * m), out_covariances(36 * m);
    std::vector<std::uint8_t> out_has(m);
    std::vector<std::int32_t> out_reps(m), out_frames(m), out_origins(m);
    for (std::size_t i = 0; i < m; ++i) {
      const OrbitRecord& s = converted[i];
      out_epochs[i] = s.epoch.mjd;
      std::copy(s.elements.begin(), s.elements.end(), out_elements.begin() + static_cast<std::ptrdiff_t>(6 * i));
      // The output vectors start at zero, so a row without a covariance needs no branch of its
      // own: its flag stays 0 and its 36 values stay 0.0.
      if (s.covariance) {
        out_has[i] = 1;
        std::copy(s.covariance->begin(), s.covariance->end(),
                  out_covariances.begin() + static_cast<std::ptrdiff_t>(36 * i));
      }
      out_reps[i] = static_cast<std::int32_t>(s.representation);
      out_frames[i] = static_cast<std::int32_t>(s.frame);
      out_origins[i] = s.origin.naif_id();
    }
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return pending_failure();
    const auto rows_m = static_cast<npy_intp>(m);
    PyResult<void> ok = dict_set_f64_array(dict.get(), "epochs", std::move(out_epochs));
    // Each setter runs only if the one before it succeeded, so the first error is the one
    // returned, and the half-filled dict is released by its Ref.
    if (ok) ok = dict_set_f64_array_2d(dict.get(), "elements", std::move(out_elements), rows_m, 6);
    if (ok) ok = dict_set_f64_array_3d(dict.get(), "covariances", std::move(out_covariances), rows_m, 6, 6);
    if (ok) ok = dict_set_bool_array(dict.get(), "has_covariance", std::move(out_has));
    if (ok) ok = dict_set_i32_array(dict.get(), "representations", std::move(out_reps));
    if (ok) ok = dict_set_i32_array(dict.get(), "frames", std::move(out_frames));
    if (ok) ok = dict_set_i32_array(dict.get(), "origins", std::move(out_origins));
    if (!ok) return std::unexpected(ok.error());
    return dict;
  });
}

PyObject* eigenvector_max_6x6(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry("_eigenvector_max_6x6", [&]() -> PyResult<Ref> {
    std::array<PyObject*, 1> a{};
    if (!parse_arguments({"_eigenvector_max_6x6", kEigenParams, 1}, args, nargs, kwnames, a)) return pending_failure();
    const auto m = matrix_6x6(a[0], "matrix", "matrix must be 6x6");
    if (!m) return std::unexpected(m.error());
    const auto pair = eigenpair(*m);
    if (!pair) return std::unexpected(pair.error());
    auto vector = f64_array(std::vector<double>(pair->second.begin(), pair->second.end()));
    if (!vector) return std::unexpected(vector.error());
    Ref value = Ref::steal(PyFloat_FromDouble(pair->first));
    if (!value) return pending_failure();
    // PyTuple_Pack takes its own references, so both Refs still release theirs. If it fails, the
    // null Ref passes through run_entry as a null return with the exception already set.
    return Ref::steal(PyTuple_Pack(2, value.get(), vector->get()));
  });
}

// Replaces one Gaussian by k equally weighted ones whose means are spaced evenly along the
// eigenvector from eigenpair and which share one covariance, narrowed along that direction. With k
// = 1 the input comes back as the single component, and with k = 0 the arrays are empty.
PyObject* split_gaussian(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry("_split_gaussian", [&]() -> PyResult<Ref> {
    std::array<PyObject*, 3> a{};
    if (!parse_arguments({"_split_gaussian", kSplitParams, 3}, args, nargs, kwnames, a)) return pending_failure();
    const auto mean_view = extract_f64_array_arg(a[0], "mean");
    if (!mean_view) return std::unexpected(mean_view.error());
    // The covariance's type is checked before its shape, the mean's length first.
    const auto cov_view = extract_array(a[1], "covariance", NPY_DOUBLE, 2);
    if (!cov_view) return std::unexpected(cov_view.error());
    const auto k_value = extract_u64_arg(a[2], "k");
    if (!k_value) return std::unexpected(k_value.error());
    // Reached only once all three arguments have the right type, so a k that is not an integer is
    // reported before a mean of the wrong length.
    if (mean_view->size() != 6) return py_failure(PyError::value("mean must have 6 elements"));
    const auto c = matrix_6x6(a[1], "covariance", "covariance must be 6x6");
    if (!c) return std::unexpected(c.error());
    const auto m = mean_view->to_vector<double>();
    const auto pair = eigenpair(*c);
    if (!pair) return std::unexpected(pair.error());
    const double lambda = pair->first;
    const std::array<double, 6>& v = pair->second;
    const std::uint64_t k = *k_value;

    double e = 0.0, r = 0.0;
    if (k >= 2) {
      // e is the distance between neighbouring means, and r the variance that k equally weighted
      // points with that spacing have about their centre. For lambda = 4 and k = 3, e is about
      // 2.309 and r is 8 * 5.333 / 12, about 3.556.
      e = 2.0 * std::sqrt(lambda) / std::sqrt(static_cast<double>(k));
      r = static_cast<double>(k * k - 1) * (e * e) / 12.0;
    }
    // At least 1 % of the input's variance along v stays in every component.
    const double reduced = std::fmax(lambda - r, 0.01 * lambda);
    // Continuing with lambda = 4 and k = 3, reduced is about 0.444 and removed about 3.556. At k =
    // 4, r is 1.25 * lambda, so the floor applies and removed is 0.99 * lambda.
    const double removed = lambda - reduced;
    // Subtracts removed times the outer product of v with itself. For a v of unit length this
    // lowers the variance along v to reduced and leaves directions perpendicular to v as they
    // were.
    std::array<double, 36> shared{};
    for (std::size_t i = 0; i < 6; ++i)
      for (std::size_t j = 0; j < 6; ++j) shared[6 * i + j] = (*c)[6 * i + j] - v[j] * (v[i] * removed);

    constexpr std::uint64_t kDoublesPerComponent = 1 + 6 + 36;
    // One component takes 43 doubles, or 344 bytes. Dividing the limit, rather than multiplying k,
    // keeps the test itself from wrapping, and passing it means that 6 * k and 36 * k below cannot
    // wrap either.
    if (k > std::numeric_limits<std::size_t>::max() / (kDoublesPerComponent * sizeof(double)))
      return py_failure({PyError::Kind::Memory, fmt::format("cannot allocate the arrays of {} components", k)});
    std::vector<double> weights, means, covariances;
    // run_entry would also turn a std::bad_alloc into a MemoryError; catching it here adds the
    // component count to the message.
    try {
      weights.resize(k);
      means.resize(6 * k);
      covariances.resize(36 * k);
    } catch (const std::bad_alloc&) {
      return py_failure({PyError::Kind::Memory, fmt::format("cannot allocate the arrays of {} components", k)});
    }
    // Guards the division by k; with k = 0 the three vectors are already empty and go into the
    // dict as they are.
    if (k > 0) {
      const double w = 1.0 / static_cast<double>(k);
      const double centre = (static_cast<double>(k) - 1.0) * 0.5;
      for (std::uint64_t i = 0; i < k; ++i) {
        // Offsets are symmetric about zero, so the average of the means stays at the input mean.
        // For k = 3 the centre is 1 and t is -e, 0, e; for k = 4 it is 1.5 and t runs from -1.5 *
        // e to 1.5 * e.
        const double t = k >= 2 ? (static_cast<double>(i) - centre) * e : 0.0;
        weights[i] = w;
        for (std::size_t j = 0; j < 6; ++j) means[6 * i + j] = v[j] * t + m[j];
        std::copy(shared.begin(), shared.end(), covariances.begin() + static_cast<std::ptrdiff_t>(36 * i));
      }
    }
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return pending_failure();
    // The limit on k above keeps this conversion to a signed type in range.
    const auto kk = static_cast<npy_intp>(k);
    PyResult<void> ok = dict_set_f64_array(dict.get(), "weights", std::move(weights));
    if (ok) ok = dict_set_f64_array_2d(dict.get(), "means", std::move(means), kk, 6);
    if (ok) ok = dict_set_f64_array_3d(dict.get(), "covariances", std::move(covariances), kk, 6, 6);
    if (!ok) return std::unexpected(ok.error());
    return dict;
  });
}

}  // namespace vornalis::py
