/*
 * Turns C++ spans into the pointer and count arguments of the engine's C exports, and copies the
 * returned records into memory that the module owns. Body states go into the columns of one shared
 * block, observer states into a vector of rows. Both paths keep the same order: call the export,
 * turn a non-zero code into an error, copy the records, and only then free the engine's result.
 * Tagged epochs are first re-expressed as TDB, while the entry that takes plain doubles passes
 * them on unchanged.
 */
#include "native/engine_calls.hpp"

#include <fmt/format.h>

#include <cstring>

namespace vornalis::py {
namespace {

// The first epoch that can't be re-expressed ends the conversion with its error.
// engine_get_observers passes data() of this vector straight to the export, so it depends on the
// spare capacity reserved below for an empty input; the size stays 0.
EngineResult<std::vector<double>> tdb_dates(std::span<const Epoch> epochs) {
  std::vector<double> out;
  out.reserve(epochs.size());
  for (const Epoch& e : epochs) {
    const auto tdb = reexpress_epoch_as_tdb(e);
    if (!tdb) return std::unexpected(tdb.error());
    out.push_back(*tdb);
  }
  // NOTE: the exports refuse a null array even with a count of 0.
  if (out.empty()) out.reserve(1);
  return out;
}

}  // namespace

EngineResult<BodyStateColumns> body_state_columns_from_c(std::span<const VornalisBodyState> records) {
  BodyStateColumns out;
  const std::size_t n = records.size();
  // One record takes 7 * 8 + 2 * 4 = 64 bytes. With n = 3 the block has 192 bytes: epoch at 0, x
  // at 24, the other state columns every 24 bytes up to vz at 144, frame at 168 and origin at 180.
  out.block = std::make_shared<ColumnBlock>(n * (7 * sizeof(double) + 2 * sizeof(std::int32_t)));
  out.epoch = out.block->at<double>(0, n);
  // The factor k + 1 skips the epoch column at the front of the block.
  for (std::size_t k = 0; k < 6; ++k) out.state[k] = out.block->at<double>((k + 1) * n * sizeof(double), n);
  // The 4-byte columns come after all the doubles. Three of their entries take 12 bytes, and a
  // double column starting right behind them would miss its 8-byte alignment.
  out.frame = out.block->at<std::int32_t>(7 * n * sizeof(double), n);
  out.origin = out.block->at<std::int32_t>(7 * n * sizeof(double) + n * sizeof(std::int32_t), n);
  for (std::size_t i = 0; i < n; ++i) {
    const VornalisBodyState& r = records[i];
    // The lookup serves only as a check; the id itself is what gets stored below. A refused record
    // returns at once, and the partly filled block goes with `out`.
    if (!maybe_origin_from_naif_id(r.origin))
      return engine_failure(fmt::format("C ABI returned unknown NAIF id for origin: {}", r.origin));
    if (r.frame > 2) return engine_failure(fmt::format("unknown frame code: {}", r.frame));
    out.epoch[i] = r.epoch;
    out.state[0][i] = r.x;
    out.state[1][i] = r.y;
    out.state[2][i] = r.z;
    out.state[3][i] = r.vx;
    out.state[4][i] = r.vy;
    out.state[5][i] = r.vz;
    out.frame[i] = static_cast<std::int32_t>(r.frame);
    out.origin[i] = r.origin;
  }
  return out;
}

std::vector<ObserverRow> observer_rows_from_c(std::span<const VornalisObserverState> records) {
  std::vector<ObserverRow> rows;
  rows.reserve(records.size());
  for (const VornalisObserverState& r : records) {
    // strnlen stops at the field's size, so a code that fills the field with no NUL is read whole
    // and nothing beyond it is touched.
    rows.push_back(ObserverRow{std::string(r.obs_code, strnlen(r.obs_code, sizeof r.obs_code)),
                               Epoch{r.epoch, kScaleTdb},
                               {r.x, r.y, r.z, r.vx, r.vy, r.vz},
                               r.observing_night});
  }
  return rows;
}

EngineResult<BodyStateColumns> engine_get_states(const VornalisContext* context, OriginCode target, OriginCode center,
                                                 std::span<const Epoch> epochs, std::uint32_t frame) {
  const auto dates = tdb_dates(epochs);
  if (!dates) return std::unexpected(dates.error());
  return engine_get_states_tdb(context, target, center, *dates, frame);
}

EngineResult<BodyStateColumns> engine_get_states_tdb(const VornalisContext* context, OriginCode target,
                                                     OriginCode center, std::span<const double> epochs_tdb,
                                                     std::uint32_t frame) {
  // NOTE: the export refuses a null array even with a count of 0.
  static constexpr double kNoDate = 0.0;
  // The count passed below is still 0; only the pointer is replaced. An empty span may have a null
  // data().
  const double* dates = epochs_tdb.empty() ? &kNoDate : epochs_tdb.data();
  VornalisStateResult result{};
  const std::int32_t rc =
      vornalis_get_states(context, target.naif_id(), center.naif_id(), dates, epochs_tdb.size(), frame, &result);
  if (rc != 0) return std::unexpected(last_engine_error(rc));
  // The copy must come before the free, since the span views the engine's own memory. An error
  // from a refused record waits in `columns`, so the result is freed in that case too.
  auto columns = body_state_columns_from_c(std::span<const VornalisBodyState>(result.states, result.count));
  vornalis_state_result_free(&result);
  return columns;
}

EngineResult<std::vector<ObserverRow>> engine_get_observers(const VornalisContext* context,
                                                            std::span<const std::string> codes,
                                                            std::span<const Epoch> epochs) {
  // `strings` owns the C copies and `pointers` only borrows them, so `strings` has to stay alive
  // until the export returns.
  std::vector<CString> strings;
  strings.reserve(codes.size());
  for (const std::string& code : codes) {
    // A C string ends at its first NUL, so a code such as "50", NUL, "X" would reach the engine as
    // "50".
    if (code.find('\0') != std::string::npos) return engine_failure("observatory code has NUL byte");
    strings.push_back(make_c_string(code));
  }
  std::vector<const char*> pointers;
  // The extra slot gives the vector storage even when there are no codes, so data() is not null
  // while the count stays 0.
  pointers.reserve(strings.size() + 1);
  for (const CString& s : strings) pointers.push_back(s.get());
  const auto dates = tdb_dates(epochs);
  if (!dates) return std::unexpected(dates.error());
  VornalisObserverResult result{};
  const std::int32_t rc =
      vornalis_get_observers(context, pointers.data(), pointers.size(), dates->data(), dates->size(), &result);
  if (rc != 0) return std::unexpected(last_engine_error(rc));
  // The rows hold their own strings and numbers, so they stay valid once the engine's result is
  // freed on the next line.
  auto rows = observer_rows_from_c(std::span<const VornalisObserverState>(result.observers, result.count));
  vornalis_observer_result_free(&result);
  return rows;
}

}  // namespace vornalis::py
