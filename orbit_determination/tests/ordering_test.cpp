/*
 * Checks the sorts that put observation positions, residual rows and plan candidates in order of
 * epoch, forwards and, for positions, backwards. Each sort works in place, so the tests build a
 * small list, sort it and compare the whole result, ties included. Hand-written lists pin the edge
 * cases, and random lists are held against std::stable_sort. The last test feeds epochs that give
 * no usable key and expects an InternalStop with a known text.
 */
#include "vornalis/observation/ordering.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "vornalis/core/internal_stop.hpp"

namespace vornalis {
namespace {

// NaN compares false with every number, so a comparison sort given one has no consistent order to
// produce.
constexpr double kOrderingNaN = std::numeric_limits<double>::quiet_NaN();

// Every observation gets the same identifier, so a test can tell two of them apart by position or
// epoch alone.
Observation at(Epoch epoch) { return Observation{OpticalObservation{}, "o", epoch}; }

using Positions = std::vector<std::uint64_t>;

TEST(Orderings, PositionsByTdbDate) {
  // 1 and 3 share an epoch; 2 and 4 share an MJD number, 4 in UTC (so later:
  // TDB runs ahead of UTC); 6 has no key.
  const std::vector<Observation> observations{
      at({60005.0, TimeScale::TDB}), at({60001.0, TimeScale::TDB}), at({60003.0, TimeScale::TDB}),
      at({60001.0, TimeScale::TDB}), at({60003.0, TimeScale::UTC}), at({60000.0, TimeScale::TDB}),
      at({kOrderingNaN, TimeScale::TDB})};
  using Sort = void (*)(Positions&, std::span<const Observation>);
  // Ties keep the order of the incoming list, not of the index: {3, 1} stays {3, 1} although both
  // epochs are 60001.
  const struct {
    Sort sort;
    Positions in;
    Positions out;
  } rows[] = {
      {sort_observation_positions_by_tdb, {0, 1, 2, 3, 4, 5}, {5, 1, 3, 2, 4, 0}},
      {sort_observation_positions_by_tdb, {5, 1, 3, 2, 4, 0}, {5, 1, 3, 2, 4, 0}},
      {sort_later_positions_by_tdb, {0, 2, 3, 4}, {3, 2, 4, 0}},
      // Backwards in time, equal epochs still in increasing position.
      {sort_earlier_positions_by_tdb, {1, 2, 3, 4, 5}, {4, 2, 1, 3, 5}},
      {sort_earlier_positions_by_tdb, {3, 1}, {3, 1}},
      // 0 or 1 element: never keyed, even without a key or a valid position.
      {sort_observation_positions_by_tdb, {6}, {6}},
      {sort_earlier_positions_by_tdb, {99}, {99}},
      {sort_later_positions_by_tdb, {}, {}},
  };
  for (const auto& row : rows) {
    // The sort overwrites its list and the row is const, so it works on a copy.
    Positions p = row.in;
    row.sort(p, observations);
    EXPECT_EQ(p, row.out);
  }
}

TEST(Orderings, RowsAndCandidatesMoveWhole) {
  std::vector<ResidualRow> rows;
  for (const auto& [id, epoch] : std::vector<std::pair<std::string, double>>{
           {"fit-a", 60003.0}, {"fit-b", 60001.0}, {"fit-c", 60002.0}, {"aside-a", 60001.0}, {"aside-b", 60003.0}}) {
    ResidualRow r;
    r.obs_id = id;
    r.obs_epoch = epoch;
    rows.push_back(std::move(r));
  }
  sort_residual_rows(rows);
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.obs_id);
  // Equal epochs: the fit's row before the one appended after it.
  EXPECT_EQ(ids, (std::vector<std::string>{"fit-b", "aside-a", "fit-c", "fit-a", "aside-b"}));

  // A type local to the test, holding nothing but an epoch: the sort has to accept any candidate
  // type that carries one.
  struct Candidate {
    Epoch epoch;
  };
  // Candidate 0 comes last although it shares the number 60002 with candidate 2: its UTC date
  // falls about 69 seconds later once put in TDB.
  const std::vector<Candidate> candidates{{{60002.0, TimeScale::UTC}}, {{60001.0, TimeScale::TDB}},
                                          {{60002.0, TimeScale::TDB}}, {{60001.0, TimeScale::TDB}}};
  std::vector<std::pair<std::uint64_t, const Candidate*>> pairs;
  for (std::uint64_t i = 0; i < candidates.size(); ++i) pairs.emplace_back(i, &candidates[i]);
  sort_plan_candidates_by_tdb(pairs);
  const Positions expected{1, 3, 2, 0};
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    EXPECT_EQ(pairs[k].first, expected[k]);
    // The pointer must still belong to the index beside it, which fails if the two halves of a
    // pair are moved separately.
    EXPECT_EQ(pairs[k].second, &candidates[expected[k]]);
  }
}

// The permutation is applied in place, cycle by cycle: long lists with many
// ties against std::stable_sort, forwards and backwards.
TEST(Orderings, AgreeWithStableSortOnLongLists) {
  std::mt19937_64 rng(5);
  // 41 possible days for 200 rows give about five rows a day, so ties are certain in every trial.
  std::uniform_int_distribution<int> day(0, 40);
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<ResidualRow> rows(200);
    std::vector<Observation> observations;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // The identifier records the starting position, which shows whether tied rows changed
      // places.
      rows[i].obs_id = std::to_string(i);
      rows[i].obs_epoch = 60000.0 + day(rng);
      observations.push_back(at({rows[i].obs_epoch, TimeScale::TDB}));
    }
    std::vector<ResidualRow> expected = rows;
    std::stable_sort(expected.begin(), expected.end(),
                     [](const ResidualRow& a, const ResidualRow& b) { return a.obs_epoch < b.obs_epoch; });
    sort_residual_rows(rows);
    for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i].obs_id, expected[i].obs_id) << trial;

    Positions backwards(observations.size());
    for (std::size_t i = 0; i < backwards.size(); ++i) backwards[i] = i;
    Positions reference = backwards;
    // Comparing raw MJD numbers is enough here because every epoch is in TDB. The strict
    // comparison leaves ties in increasing position, which reversing an ascending order would not.
    std::stable_sort(reference.begin(), reference.end(), [&](std::uint64_t a, std::uint64_t b) {
      return observations[a].epoch.mjd > observations[b].epoch.mjd;
    });
    sort_earlier_positions_by_tdb(backwards, observations);
    ASSERT_EQ(backwards, reference) << trial;
  }
}

TEST(Orderings, KeysThatAreNotNumbersStop) {
  const std::vector<Observation> observations{at({60000.0, TimeScale::TDB}), at({kOrderingNaN, TimeScale::TDB}),
                                              at({40000.0, TimeScale::UTC})};
  // A sort that returns normally yields "no stop", which matches none of the expected texts.
  const auto stop_text = [](auto&& sort) -> std::string {
    try {
      sort();
    } catch (const InternalStop& e) {
      return e.what();
    }
    return "no stop";
  };
  // Two positions are needed, since a list of one is never keyed and would not stop.
  Positions nan_pair{0, 1};
  EXPECT_EQ(stop_text([&] { sort_observation_positions_by_tdb(nan_pair, observations); }), kNanEpochStop);
  // The stop must leave the caller's list as it was.
  EXPECT_EQ(nan_pair, (Positions{0, 1}));
  std::vector<ResidualRow> rows(2);
  rows[1].obs_epoch = kOrderingNaN;
  EXPECT_EQ(stop_text([&] { sort_residual_rows(rows); }), kNanEpochStop);
  // A UTC date before 1972 has no TDB date: the conversion stops with its own text.
  Positions early{0, 2};
  // rfind from position 0 can match only at the start, so 0 means the text begins with this
  // prefix. MJD 40000 lies 1317 days before 1972.
  EXPECT_EQ(stop_text([&] { sort_later_positions_by_tdb(early, observations); }).rfind("mjd_tdb() requires post-1972", 0),
            0u);
}

}  // namespace
}  // namespace vornalis
