// The nights of an arc: the runs of observations close enough in time to
// share the sky, the site and whatever the night's reduction did to them.
#pragma once

#include <cstddef>

namespace vornalis {

// Observations this close in time to the one before them share a night: a
// night's visits lie hours apart, consecutive nights a day apart.
inline constexpr double kNightGapDays = 0.5;

// Calls `each(begin, end)` for each run [begin, end) of the positions 0 to
// n - 1, in time order, in which every time lies within `gap_days` of the
// one before it (a NaN time starts a run of its own).
template <class TimeAt, class Each>
void for_each_run(std::size_t n, TimeAt time_at, double gap_days, Each each) {
  for (std::size_t begin = 0; begin < n;) {
    std::size_t end = begin + 1;
    while (end < n && time_at(end) - time_at(end - 1) <= gap_days) ++end;
    each(begin, end);
    begin = end;
  }
}

}  // namespace vornalis
