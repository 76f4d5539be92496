/*
 * Chooses one epoch that represents an observation arc. The arc is cut at those events of the
 * given orbit that split it, the observations in each piece are counted, and the answer is the
 * midpoint between the first and last observation of the fullest piece. It is empty when there are
 * no observations or when all their epochs are NaN.
 */
#include "vornalis/covariance_gate/covariance_gate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "vornalis/time/epoch.hpp"

namespace vornalis {

namespace {

bool splits_arc(EventKind kind) noexcept {
  return kind == EventKind::close_approach_start || kind == EventKind::close_approach_end ||
         kind == EventKind::periapsis || kind == EventKind::nonlinearity_exceeded;
}

}  // namespace

std::optional<double> covariance_gate_epoch(std::span<const EventRecord> events, std::string_view orbit_id,
                                            std::span<const double> observation_epochs) {
  if (observation_epochs.empty()) return std::nullopt;
  double t_min = std::numeric_limits<double>::infinity();
  double t_max = -std::numeric_limits<double>::infinity();
  for (const double t : observation_epochs) {
    if (std::isnan(t)) continue;
    t_min = std::min(t_min, t);
    t_max = std::max(t_max, t);
  }

  std::vector<double> boundaries{t_min};
  for (const EventRecord& event : events) {
    if (!splits_arc(event.kind()) || event_orbit_id(event) != orbit_id) continue;
    const double t = mjd_tdb(event_epoch(event));
    if (t_min < t && t < t_max) boundaries.push_back(t);
  }
  // The first element is t_min, which lies below every cut, so only the cuts are sorted.
  std::stable_sort(boundaries.begin() + 1, boundaries.end());
  boundaries.push_back(t_max);

  std::optional<double> epoch;
  std::size_t best = 0;
  for (std::size_t piece = 0; piece + 1 < boundaries.size(); ++piece) {
    const double lower = boundaries[piece];
    const double upper = boundaries[piece + 1];
    std::size_t count = 0;
    double first = std::numeric_limits<double>::infinity();
    double last = -std::numeric_limits<double>::infinity();
    for (const double e : observation_epochs) {
      if (!(lower <= e && e <= upper)) continue;  // a NaN never counts
      ++count;
      first = std::min(first, e);
      last = std::max(last, e);
    }
    // The strict comparison gives a tie to the earlier piece. With epochs 0, 1 and 10 and a cut at
    // 5, the counts are 2 and 1 and the answer is 0.5.
    if (count > best) {
      best = count;
      epoch = (first + last) / 2.0;
    }
  }
  return epoch;
}

}  // namespace vornalis
