/*
 * Holds sensitivity rows as parallel columns, where one index means the same sample in each
 * column, and cuts them into tables per run of an orbit. Rows are appended or copied across all
 * columns at once, and the lengths are checked when a table is made, since a column out of step
 * would pair matrices with the wrong epochs. A broken length or index is a programming error and
 * ends in an internal stop, while a mismatch in the resolved kinds only leaves a note.
 */
#include "vornalis/propagation/sensitivity_tables.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "core/keyed_hash.hpp"
#include "vornalis/core/internal_stop.hpp"

namespace vornalis {
namespace {

// Copies rows start to start + n - 1 without a bounds check, so the caller has to verify the range
// first.
template <class V>
std::vector<V> slice(const std::vector<V>& list, std::size_t start, std::size_t n) {
  return std::vector<V>(list.begin() + static_cast<std::ptrdiff_t>(start),
                        list.begin() + static_cast<std::ptrdiff_t>(start + n));
}

void check_length(std::size_t series, std::size_t epochs, const char* name) {
  if (series != epochs)
    internal_stop(fmt::format("assertion `left == right` failed: {} length must match epochs\n  left: {}\n right: {}",
                              name, series, epochs));
}

}  // namespace

// Hashing through a view gives equal text the same hash whether it is held as a string or as a
// view.
std::size_t OrbitIdHash::operator()(std::string_view id) const noexcept {
  return detail::keyed_hash(std::hash<std::string_view>{}(id));
}

SensitivityTables make_sensitivity_tables(std::vector<double> epochs, std::vector<Stm> stms,
                                          std::vector<OptionalBox<WideStm>> stms_wide,
                                          std::vector<OptionalBox<Stt>> stts,
                                          std::vector<OptionalBox<SttWide>> stts_wide,
                                          std::vector<OptionalBox<Stt3>> stts3,
                                          std::vector<OptionalBox<Stt3Wide>> stts3_wide,
                                          std::optional<Covariance6> initial_covariance, Frame frame,
                                          const Origin& origin) {
  // Read before the epochs are moved into the table; the other columns are measured against it.
  const std::size_t n = epochs.size();
  check_length(stms.size(), n, "stms");
  check_length(stms_wide.size(), n, "stms_wide");
  check_length(stts.size(), n, "stts");
  check_length(stts_wide.size(), n, "stts_wide");
  check_length(stts3.size(), n, "stts3");
  check_length(stts3_wide.size(), n, "stts3_wide");
  SensitivityTables t;
  t.initial_covariance = initial_covariance;
  t.epochs = std::move(epochs);
  t.stms = std::move(stms);
  t.stms_wide = std::move(stms_wide);
  t.stts = std::move(stts);
  t.stts_wide = std::move(stts_wide);
  t.stts3 = std::move(stts3);
  t.stts3_wide = std::move(stts3_wide);
  // Rows count as linear until a caller that knows better overwrites the kinds.
  t.resolved.assign(n, ResolvedKind::Linear);
  t.origin = origin;
  t.frame = frame;
  return t;
}

// Both indices must exist and all columns must agree in length, otherwise nothing is copied. With
// 3 rows, copying from 1 to 3 stops and reports length 3 and index 3.
void copy_series_row(SensitivitySeries& s, std::size_t from, std::size_t to) {
  const std::size_t n = s.size();
  if (from >= n || to >= n || s.stms.size() != n || s.stms_wide.size() != n || s.stts.size() != n ||
      s.stts_wide.size() != n || s.stts3.size() != n || s.stts3_wide.size() != n)
    internal_stop(fmt::format("index out of bounds: the len is {} but the index is {}", n, std::max(from, to)));
  if (from == to) return;
  // The epoch goes along with the matrices, so the target row afterwards bears the epoch at which
  // they were evaluated.
  s.epochs[to] = s.epochs[from];
  s.stms[to] = s.stms[from];
  s.stms_wide[to] = s.stms_wide[from];
  s.stts[to] = s.stts[from];
  s.stts_wide[to] = s.stts_wide[from];
  s.stts3[to] = s.stts3[from];
  s.stts3_wide[to] = s.stts3_wide[from];
}

// The wide and third-order columns get empty entries, which keeps all seven columns equally long,
// as make_sensitivity_tables demands.
void push_second_order_row(SensitivitySeries& series, const Stm& stm, const Stt& stt, double epoch_tdb) {
  series.epochs.push_back(epoch_tdb);
  series.stms.push_back(stm);
  series.stms_wide.emplace_back();
  series.stts.emplace_back(stt);
  series.stts_wide.emplace_back();
  series.stts3.emplace_back();
  series.stts3_wide.emplace_back();
}

// Handles batch rows start to end, both included; offset is the number of rows the orbit had in
// earlier runs. Tables and mixtures grow together or not at all, so one index serves both lists.
void build_sensitivity_tables(const SensitivityInputs& in, const std::string& orbit_id, std::size_t start,
                              std::size_t end, std::size_t offset, std::vector<SensitivityTables>& tables,
                              std::vector<std::optional<MixtureSeries>>& mixtures,
                              std::vector<PropagationNote>& notes) {
  std::optional<Covariance6> p0;
  if (const auto it = in.initial_covariances.find(orbit_id); it != in.initial_covariances.end()) p0 = it->second;
  const SensitivitySeries& s = in.series;
  // The first test also keeps end + 1 from overflowing. An empty run, such as start 4 and end 3,
  // passes with n = 0 and leaves at the information test.
  if (end >= s.size() || start > end + 1)
    internal_stop(fmt::format("sensitivity rows {}..={} outside a series of {} rows", start, end, s.size()));
  const std::size_t n = end + 1 - start;

  // The information test first: a run without it is not copied at all.
  bool informative = false;
  // The break leaves only the inner loop; the flag in the condition ends the outer one.
  for (std::size_t i = start; i <= end && !informative; ++i)
    for (const double x : s.stms[i])
      if (x != 0.0) {  // a NaN counts as information
        informative = true;
        break;
      }
  if (!informative) return;

  SensitivityTables t = make_sensitivity_tables(
      slice(s.epochs, start, n), slice(s.stms, start, n), slice(s.stms_wide, start, n), slice(s.stts, start, n),
      slice(s.stts_wide, start, n), slice(s.stts3, start, n), slice(s.stts3_wide, start, n), p0, in.frame, in.origin);

  // An orbit without listed kinds keeps the linear default.
  if (const auto it = in.resolved_kinds.find(orbit_id); it != in.resolved_kinds.end()) {
    const std::vector<ResolvedKind>& kinds = it->second;
    // NOTE: the run takes its own rows' kinds: the orbit's list holds the kinds
    // of all its rows in batch order, so the run starts at the rows of that
    // orbit in earlier runs, not at its batch row index.
    if (kinds.size() == n) {
      // A list as long as the run is taken whole, whatever the offset.
      t.resolved = kinds;
    } else if (offset + n <= kinds.size()) {
      // With 5 kinds and runs of 2 and 3 rows, the second run has offset 2 and takes kinds 2 to 4.
      t.resolved = slice(kinds, offset, n);
    } else {
      // The table is still added, with its rows left as linear.
      notes.push_back(PropagationNote{PropagationNote::ResolvedKindMismatch{n, kinds.size(), orbit_id}});
    }
  }

  // Each run gets the orbit's whole mixture series, not just the part within its rows. An orbit
  // without one adds an empty entry, so the two output lists stay in step.
  std::optional<MixtureSeries> series;
  if (const auto it = in.mixtures.find(orbit_id); it != in.mixtures.end()) {
    series.emplace();
    for (const MixtureEntry& e : it->second) {
      series->epochs.push_back(mjd_tdb(e.epoch));
      series->components.push_back(e.components);
    }
  }
  tables.push_back(std::move(t));
  mixtures.push_back(std::move(series));
}

}  // namespace vornalis
