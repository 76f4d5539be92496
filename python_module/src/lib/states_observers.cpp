// _get_states and _get_observers: the engine's body states and observatory
// states, read with the interpreter lock released.
#include <fmt/format.h>

#include <array>

#include "lib/engine_context.hpp"
#include "lib/functions.hpp"
#include "native/engine_calls.hpp"

namespace vornalis::py {
namespace {

constexpr std::array<const char*, 4> kStatesParams{"target_naif_id", "center_naif_id", "epochs_mjd_tdb", "frame"};
constexpr std::array<const char*, 2> kObserversParams{"obs_codes", "epochs_mjd_tdb"};

// Builds its own vector of dates, each tagged with kScaleTdb, because engine_get_observers takes
// Epoch values. get_states skips this step and passes bare doubles on. The copy is made with the
// interpreter lock held, so the engine call reads no NumPy memory.
std::vector<Epoch> tdb_epochs(const ArrayView& view) {
  std::vector<Epoch> out(static_cast<std::size_t>(view.size()));
  for (npy_intp i = 0; i < view.size(); ++i) out[static_cast<std::size_t>(i)] = Epoch{view.at<double>(i), kScaleTdb};
  return out;
}

// The six state columns x, y, z, vx, vy, vz of a list of rows.
template <class Row>
std::array<std::vector<double>, 6> state_columns(const std::vector<Row>& rows) {
  std::array<std::vector<double>, 6> out;
  // Every column gets its full length here because the loop below writes by index and does not
  // append.
  for (auto& column : out) column.resize(rows.size());
  // Row i, component k goes to column k, entry i: the vy of the third row, rows[2].state[4], lands
  // in out[4][2].
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t k = 0; k < 6; ++k) out[k][i] = rows[i].state[k];
  return out;
}

// The order must match the index order of `state` in BodyStateColumns and ObserverRow, since one k
// picks both the key and the column in the loops below.
constexpr std::array<const char*, 6> kStateKeys{"x", "y", "z", "vx", "vy", "vz"};

}  // namespace

PyObject* get_states(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry("_get_states", [&]() -> PyResult<Ref> {
    std::array<PyObject*, 4> a{};
    if (!parse_arguments({"_get_states", kStatesParams, 4}, args, nargs, kwnames, a)) return pending_failure();
    // Arguments are unpacked in parameter order, so the leftmost one that can't be read is the one
    // reported. Whether the ids and the frame code are known is tested only after the engine
    // context has been found, so a missing context is reported first.
    const auto target_id = extract_i32_arg(a[0], "target_naif_id");
    if (!target_id) return std::unexpected(target_id.error());
    const auto center_id = extract_i32_arg(a[1], "center_naif_id");
    if (!center_id) return std::unexpected(center_id.error());
    const auto epochs = extract_f64_array_arg(a[2], "epochs_mjd_tdb");
    if (!epochs) return std::unexpected(epochs.error());
    const auto frame = extract_i32_arg(a[3], "frame");
    if (!frame) return std::unexpected(frame.error());
    const auto context = require_engine_context();
    if (!context) return std::unexpected(context.error());
    // NOTE: a contiguous array is read in place (the view holds it while the
    // lock is released); only a strided one is copied.
    std::vector<double> copied;
    // This span owns nothing. It views the NumPy buffer or `copied`, and both are declared in this
    // scope so that they outlive the engine call.
    std::span<const double> dates;
    // The test is for a step of exactly 8 bytes between neighbours. A float64 array sliced with
    // [::2] has a stride of 16 and a reversed one has -8, so both are copied.
    if (epochs->strides[0] == static_cast<npy_intp>(sizeof(double))) {
      dates = std::span<const double>(reinterpret_cast<const double*>(epochs->data), static_cast<std::size_t>(epochs->size()));
    } else {
      copied = epochs->to_vector<double>();
      dates = copied;
    }
    const auto target = origin_from_naif_id(*target_id);
    if (!target) return py_failure(PyError::value(target.error().message));
    const auto center = origin_from_naif_id(*center_id);
    if (!center) return py_failure(PyError::value(center.error().message));
    // This must come before the cast to std::uint32_t below, which would turn -1 into 4294967295.
    // Codes 0, 1 and 2 pass, the same range that body_state_columns_from_c accepts in the records.
    if (*frame < 0 || *frame > 2)
      return py_failure(engine_error_to_pyerr({fmt::format("unknown frame code: {}", *frame), -1}));

    // Declared outside the inner block so that the result survives it. The block's end destroys
    // `unlocked`, which takes the lock back before an error is turned into a Python one or the
    // dictionary is built.
    EngineResult<BodyStateColumns> columns;
    {
      WithoutGil unlocked;
      columns = engine_get_states_tdb(*context, *target, *center, dates, static_cast<std::uint32_t>(*frame));
    }
    if (!columns) return py_failure(engine_error_to_pyerr(columns.error()));

    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return pending_failure();
    // The block goes along with each span, because a span alone would not keep its memory alive
    // after `columns` is gone.
    const auto& block = columns->block;
    // `ok` carries the first failure through the remaining steps: the loop and each `if` stop once
    // it is set, and the half-filled dictionary is not returned. Python dictionaries keep
    // insertion order, so callers see the keys in the order of these calls.
    PyResult<void> ok = dict_set_block_column(dict.get(), "epoch", block, columns->epoch);
    for (std::size_t k = 0; k < 6 && ok; ++k) ok = dict_set_block_column(dict.get(), kStateKeys[k], block, columns->state[k]);
    if (ok) ok = dict_set_block_column(dict.get(), "frame", block, columns->frame);
    if (ok) ok = dict_set_block_column(dict.get(), "origin", block, columns->origin);
    if (!ok) return std::unexpected(ok.error());
    return dict;
  });
}

PyObject* get_observers(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry("_get_observers", [&]() -> PyResult<Ref> {
    std::array<PyObject*, 2> a{};
    if (!parse_arguments({"_get_observers", kObserversParams, 2}, args, nargs, kwnames, a)) return pending_failure();
    const auto codes = extract_str_sequence(a[0], "obs_codes");
    if (!codes) return std::unexpected(codes.error());
    const auto epochs = extract_f64_array_arg(a[1], "epochs_mjd_tdb");
    if (!epochs) return std::unexpected(epochs.error());
    const auto context = require_engine_context();
    if (!context) return std::unexpected(context.error());
    const std::vector<Epoch> dates = tdb_epochs(*epochs);

    EngineResult<std::vector<ObserverRow>> rows;
    {
      WithoutGil unlocked;
      rows = engine_get_observers(*context, *codes, dates);
    }
    if (!rows) return py_failure(engine_error_to_pyerr(rows.error()));

    // The rows are split into one vector per field, so entry i of each column describes the same
    // observer row.
    std::vector<std::string> code_column(rows->size());
    std::vector<double> epoch_column(rows->size());
    std::vector<std::int32_t> night_column(rows->size());
    for (std::size_t i = 0; i < rows->size(); ++i) {
      code_column[i] = (*rows)[i].obs_code;
      epoch_column[i] = (*rows)[i].epoch.mjd;
      night_column[i] = (*rows)[i].observing_night;
    }
    auto columns = state_columns(*rows);
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return pending_failure();
    PyResult<void> ok = dict_set_str_list(dict.get(), "obs_code", code_column);
    if (ok) ok = dict_set_f64_array(dict.get(), "epoch", std::move(epoch_column));
    // Each column is moved out and must not be used afterwards. Testing `ok` in the condition
    // keeps a failure at one key from being overwritten by the next.
    for (std::size_t k = 0; k < 6 && ok; ++k) ok = dict_set_f64_array(dict.get(), kStateKeys[k], std::move(columns[k]));
    if (ok) ok = dict_set_i32_array(dict.get(), "observing_night", std::move(night_column));
    if (!ok) return std::unexpected(ok.error());
    return dict;
  });
}

}  // namespace vornalis::py
