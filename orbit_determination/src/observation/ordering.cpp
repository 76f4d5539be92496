/*
 * Puts observation positions and residual rows in TDB order through one shared sort. The
 * observations themselves stay where they are: the sort rearranges indices into them and looks up
 * the epoch behind each index. Forward and backward differ in the direction passed on.
 */
#include "vornalis/observation/ordering.hpp"

#include "vornalis/core/internal_stop.hpp"

namespace vornalis {

namespace {

void sort_positions(std::vector<std::uint64_t>& positions, std::span<const Observation> observations,
                    TimeDirection direction) {
  stable_sort_by_tdb(
      positions,
      [observations](std::uint64_t p) {
        // Checked before the access, since a span does not check its index: position 5 in a list
        // of 5 already stops.
        if (p >= observations.size()) internal_stop("observation position beyond the observation list");
        return mjd_tdb(observations[p].epoch);
      },
      kNanEpochStop, direction);
}

}  // namespace

void sort_observation_positions_by_tdb(std::vector<std::uint64_t>& positions,
                                       std::span<const Observation> observations) {
  sort_positions(positions, observations, TimeDirection::Forward);
}

void sort_later_positions_by_tdb(std::vector<std::uint64_t>& positions, std::span<const Observation> observations) {
  sort_positions(positions, observations, TimeDirection::Forward);
}

void sort_earlier_positions_by_tdb(std::vector<std::uint64_t>& positions,
                                   std::span<const Observation> observations) {
  sort_positions(positions, observations, TimeDirection::Backward);
}

void sort_residual_rows(std::vector<ResidualRow>& rows) {
  // obs_epoch is compared as it stands, so it must already be TDB.
  stable_sort_by_tdb(rows, [](const ResidualRow& row) { return row.obs_epoch; }, kNanEpochStop);
}

}  // namespace vornalis
