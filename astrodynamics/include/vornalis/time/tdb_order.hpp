// The one stable time order of the engine's lists: elements sorted by the TDB
// date of their epochs, so that epochs given in UTC and in TDB compare by the
// instants they denote. Events, close approaches, observations, schedule
// sides, residual rows and plan candidates all go through it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "vornalis/core/internal_stop.hpp"

namespace vornalis {

enum class TimeDirection : bool { Forward, Backward };

// Orders `records` by `tdb_date(record)`, a TDB date taken once per element:
// earlier first (Forward) or later first (Backward); elements with equal dates
// keep their order of entry either way. A list of 0 or 1 element is left as it
// is and no date is taken; a NaN date in a longer list has no place in the
// order and stops with `nan_stop`. Each element moves at most once, and not at
// all when the list is already in order.
template <class R, class TdbDate>
void stable_sort_by_tdb(std::vector<R>& records, TdbDate tdb_date, const std::string& nan_stop,
                        TimeDirection direction = TimeDirection::Forward) {
  const std::size_t n = records.size();
  if (n < 2) return;
  std::vector<std::pair<double, std::size_t>> keys;
  keys.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = tdb_date(records[i]);
    if (std::isnan(t)) internal_stop(nan_stop);
    keys.emplace_back(direction == TimeDirection::Forward ? t : -t, i);
  }
  const auto before = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (std::is_sorted(keys.begin(), keys.end(), before)) return;
  std::stable_sort(keys.begin(), keys.end(), before);
  // keys[k].second is the entry position of the element that belongs at k;
  // each cycle of that permutation is walked once.
  for (std::size_t start = 0; start < n; ++start) {
    if (keys[start].second == start) continue;
    R held = std::move(records[start]);
    std::size_t at = start;
    for (std::size_t from = keys[at].second; from != start; from = keys[at].second) {
      records[at] = std::move(records[from]);
      keys[at].second = at;
      at = from;
    }
    records[at] = std::move(held);
    keys[at].second = at;
  }
}

}  // namespace vornalis
