// The time orders of the determination pipeline: the observations of one
// object, the two sides of the outward-expansion schedule, the residual rows of
// a result and the candidates of an observation plan. Each is the engine's one
// stable order by TDB date (vornalis/time/tdb_order.hpp) with its own
// elements, key and direction. Lists of 0 or 1 element are never keyed; a NaN
// key in a longer list is an internal stop with kNanEpochStop, and a UTC epoch
// before 1972 stops in `mjd_tdb`.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vornalis/observation/observation.hpp"
#include "vornalis/observation/residual_row.hpp"
#include "vornalis/time/epoch.hpp"
#include "vornalis/time/tdb_order.hpp"

namespace vornalis {

inline const std::string kNanEpochStop = "NaN epoch while ordering by TDB date";

// Positions into `observations` (each below its length), ascending by the TDB
// date of the observation's epoch. The observation ordering step sorts 0 to
// n-1 and the later side of the schedule its positions after the window.
void sort_observation_positions_by_tdb(std::vector<std::uint64_t>& positions,
                                       std::span<const Observation> observations);
void sort_later_positions_by_tdb(std::vector<std::uint64_t>& positions, std::span<const Observation> observations);
// The earlier side of the schedule runs backwards in time, nearest the window
// first; positions of equal epochs stay in increasing order.
void sort_earlier_positions_by_tdb(std::vector<std::uint64_t>& positions,
                                   std::span<const Observation> observations);

// Whole rows, ascending by the TDB date they store; rows of equal epochs keep
// the order in which they were appended.
void sort_residual_rows(std::vector<ResidualRow>& rows);

// (position in the caller's list, candidate) pairs, ascending by the TDB date
// of the candidate's `epoch`; the position travels with its candidate.
template <class Candidate>
void sort_plan_candidates_by_tdb(std::vector<std::pair<std::uint64_t, const Candidate*>>& pairs) {
  stable_sort_by_tdb(
      pairs, [](const std::pair<std::uint64_t, const Candidate*>& p) { return mjd_tdb(p.second->epoch); },
      kNanEpochStop);
}

}  // namespace vornalis
