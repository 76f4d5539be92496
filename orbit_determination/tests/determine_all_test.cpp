#include "vornalis/determine/determine_all.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../../astrodynamics/src/core/batch_pool.hpp"
#include "../../astrodynamics/tests/kernel_fixtures.hpp"
#include "vornalis/core/internal_stop.hpp"

namespace vornalis {
namespace {

// What a stand-in saw of its group; the optical and radar rows by obs_id /
// value in the order they reached it.
struct Seen {
  std::vector<std::string> optical;
  std::vector<double> radar;
  std::optional<std::string> initial;  // the first id of the initial orbit
  friend bool operator==(const Seen&, const Seen&) = default;
};

std::expected<Seen, DetermineError> record(ObjectGroup group, const Orbits* initial, const EphemerisData&,
                                           const OdConfig&) {
  Seen seen;
  // A missing obs_id becomes "?", so the row still shows in the comparison instead of vanishing.
  for (const ObservationRow& row : group.optical) seen.optical.push_back(row.obs_id.value_or("?"));
  for (const RadarObservationRow& row : group.radar) seen.radar.push_back(row.value);
  // A null pointer means that the object has no initial orbit. A non-null one must hold at least
  // one orbit, since the first id is read unchecked.
  if (initial != nullptr) seen.initial = initial->ids()[0];
  return seen;
}

struct Ids {
  // The arguments stand in the order in which the ids are tried as key: perm_id, then prov_id,
  // then trk_sub. An empty {} leaves an id absent, which differs from a present empty string.
  Ids(std::optional<std::string> p = {}, std::optional<std::string> q = {}, std::optional<std::string> t = {})
      : perm(std::move(p)), prov(std::move(q)), trk(std::move(t)) {}
  std::optional<std::string> perm, prov, trk;
};

ObservationRow optical_row(const Ids& ids, std::string obs_id) {
  ObservationRow row;
  row.perm_id = ids.perm;
  row.prov_id = ids.prov;
  row.trk_sub = ids.trk;
  row.obs_id = std::move(obs_id);
  return row;
}

RadarObservationRow radar_row(const Ids& ids, double value) {
  RadarObservationRow row;
  row.perm_id = ids.perm;
  row.prov_id = ids.prov;
  row.trk_sub = ids.trk;
  row.value = value;
  return row;
}

Orbits one_orbit(const std::string& id) {
  Orbits orbits;
  EXPECT_TRUE(orbits.push(id, OrbitState{}).has_value());
  return orbits;
}

const EphemerisData& empty_context() {
  static const EphemerisData context = kernel_fixtures::context(SpkCollection{}, std::nullopt);
  return context;
}

OdConfig threads(std::uint64_t n) {
  OdConfig config;
  config.num_threads = n;
  return config;
}

template <class Result, class F>
DetermineAllOutput<Result> run(std::vector<ObservationRow> optical, std::vector<RadarObservationRow> radar,
                               const InitialOrbitMap* map, const OdConfig& config, F& stand_in) {
  // A lambda is copied here. The ones that count or record capture by reference, so the copy still
  // writes to the test's own variables.
  auto call = stand_in;  // a function becomes a pointer that the reference can hold
  return determine_all<Result>(std::move(optical), std::move(radar), map, empty_context(), config, call);
}

TEST(DetermineAll, GroupsRowsByObjectKey) {
  const Ids A{"A"}, B{"B"}, none{};
  struct Case {
    const char* what;
    std::vector<ObservationRow> optical;
    std::vector<RadarObservationRow> radar;
    // These ids become the keys of the initial orbit map. Those matching no object must come back
    // as unmatched, in key order: with objects A and B, the map 0, A, AA, Z leaves 0, AA and Z.
    std::vector<std::string> map_ids;  // empty: no map
    std::vector<std::string> ids;
    std::vector<Seen> seen;
    std::vector<std::string> unmatched;
  };
  const std::vector<Case> cases = {
      {"B given before A", {optical_row(B, "b1"), optical_row(A, "a1"), optical_row(B, "b2")}, {}, {},
       {"A", "B"}, {{{"a1"}, {}, {}}, {{"b1", "b2"}, {}, {}}}, {}},
      {"prov_id X meets perm_id X", {optical_row({{}, "X"}, "x1")}, {radar_row({"X"}, 2.0)}, {},
       {"X"}, {{{"x1"}, {2.0}, {}}}, {}},
      {"perm_id wins over prov_id, then trk_sub",
       {optical_row({"P", "Q", "T"}, "pq"), optical_row({{}, "Q", "T"}, "q"), optical_row({{}, {}, "T"}, "t")}, {},
       {}, {"P", "Q", "T"}, {{{"pq"}, {}, {}}, {{"q"}, {}, {}}, {{"t"}, {}, {}}}, {}},
      {"a present empty id is a key", {optical_row({""}, "e"), optical_row(A, "a")}, {}, {},
       {"", "A"}, {{{"e"}, {}, {}}, {{"a"}, {}, {}}}, {}},
      {"rows without a key are dropped", {optical_row(none, "n1"), optical_row(A, "a1")}, {radar_row(none, 1.0)}, {},
       {"A"}, {{{"a1"}, {}, {}}}, {}},
      {"only rows without a key", {optical_row(none, "n1")}, {radar_row(none, 1.0)}, {}, {}, {}, {}},
      {"no rows", {}, {}, {}, {}, {}, {}},
      {"no rows, a map", {}, {}, {"A"}, {}, {}, {"A"}},
      {"radar rows only", {optical_row(A, "a1")}, {radar_row({{}, {}, "R"}, 3.0), radar_row({{}, {}, "R"}, 4.0)}, {},
       {"A", "R"}, {{{"a1"}, {}, {}}, {{}, {3.0, 4.0}, {}}}, {}},
      {"initial orbits by key, the rest unmatched", {optical_row(A, "a1"), optical_row(B, "b1")}, {},
       {"0", "A", "AA", "Z"}, {"A", "B"}, {{{"a1"}, {}, "A"}, {{"b1"}, {}, {}}}, {"0", "AA", "Z"}},
  };
  for (const Case& c : cases) {
    InitialOrbitMap map;
    for (const std::string& id : c.map_ids) map.emplace(id, one_orbit(id));
    const auto out = run<Seen>(c.optical, c.radar, c.map_ids.empty() ? nullptr : &map, threads(2), record);
    EXPECT_EQ(out.object_ids, c.ids) << c.what;
    EXPECT_EQ(out.unmatched_orbit_ids, c.unmatched) << c.what;
    // Fatal on a mismatch, because the loop below indexes both lists by the same position.
    ASSERT_EQ(out.results.size(), c.seen.size()) << c.what;
    for (std::size_t i = 0; i < c.seen.size(); ++i) {
      ASSERT_TRUE(out.results[i].has_value()) << c.what;
      EXPECT_EQ(*out.results[i], c.seen[i]) << c.what << " " << i;
    }
  }
}

TEST(DetermineAll, KeysAscendInByteOrder) {
  // Expected order from Python: sorted(keys, key=str.encode).
  const std::vector<std::string> keys = {"b", "a", "ab", "a\u00e9", "a\u00ff", "a~", "\u00e9", "Z", "", "a\U0001F600",
                                         "aa", "A"};
  const std::vector<std::string> expected = {"", "A", "Z", "a", "aa", "ab", "a~", "a\u00e9", "a\u00ff", "a\U0001F600",
                                             "b", "\u00e9"};
  std::vector<ObservationRow> rows;
  // The key doubles as obs_id, so the last loop can tell that each result sits in the slot of its
  // own key.
  for (const std::string& key : keys) rows.push_back(optical_row({key}, key));
  const auto out = run<Seen>(rows, {}, nullptr, threads(3), record);
  EXPECT_EQ(out.object_ids, expected);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(out.results[i]->optical[0], expected[i]);
}

// Real per-object work: the rows' times are read and converted to TDB, and a
// value of every object is folded from its dates and angles in row order, so
// that a mixed-up group, order or slot changes the bits.
struct Folded {
  // Bit patterns instead of doubles: equality is then exact, a NaN equals itself, and 0.0 differs
  // from -0.0.
  std::vector<std::uint64_t> bits;
  friend bool operator==(const Folded&, const Folded&) = default;
};

std::expected<Folded, DetermineError> fold(ObjectGroup group, const Orbits*, const EphemerisData&, const OdConfig&) {
  auto converted = observations_from_rows(group.optical);
  if (!converted) return std::unexpected(DetermineError{DetermineError::ObservationConversion{converted.error()}});
  const std::vector<double> t = epochs_to_tdb(converted->observations);
  double acc = 0.0;
  Folded out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // Each step scales the previous value before adding the new row, so swapping two rows changes
    // the result. Every intermediate value is stored, not just the last.
    acc = std::fma(acc, 0.999, std::sin(t[i]) * converted->observations[i].ra() + converted->observations[i].dec());
    out.bits.push_back(std::bit_cast<std::uint64_t>(acc));
  }
  return out;
}

std::vector<ObservationRow> synthetic_rows(std::size_t n_objects, std::size_t per_object) {
  std::vector<ObservationRow> rows;
  // Interleaved as a survey reports them: night by night, object by object.
  for (std::size_t k = 0; k < per_object; ++k)
    for (std::size_t j = 0; j < n_objects; ++j) {
      // The names count down as j goes up, so the order of first appearance differs from the key
      // order that the output must have.
      ObservationRow row = optical_row({"obj" + std::to_string(n_objects - j)}, std::to_string(k));
      char time[40];
      // The remainders keep the fields valid; days stop at 28, so every month will do. For example
      // k = 1, j = 2 gives 2024-02-10T02:13:35.209Z.
      std::snprintf(time, sizeof time, "2024-%02zu-%02zuT%02zu:%02zu:%02zu.%03zuZ", 1 + k % 12, 1 + (k * 7 + j) % 28,
                    j % 24, (k * 13) % 60, (j * 17 + k) % 60, (j * 101 + k * 7) % 1000);
      row.obs_time = time;
      row.ra = std::fmod(10.0 * double(j) + 0.37 * double(k), 360.0);
      // Rises by 2 degrees per object from -30, so counts of objects beyond about 60 would leave
      // the valid range of declination.
      row.dec = -30.0 + 2.0 * double(j) + 0.11 * double(k);
      rows.push_back(std::move(row));
    }
  return rows;
}

TEST(DetermineAll, ThreadCountsGiveBitwiseIdenticalOutput) {
  const auto rows = synthetic_rows(16, 12);
  const auto serial = run<Folded>(rows, {}, nullptr, threads(1), fold);
  ASSERT_EQ(serial.object_ids.size(), 16u);
  // Makes sure the reference holds real values; otherwise runs that all fail alike would compare
  // equal.
  for (const auto& r : serial.results) ASSERT_TRUE(r.has_value());
  // Zero and the largest 64-bit value are accepted as thread counts too and must give the same
  // bits.
  for (const std::uint64_t n : {std::uint64_t{0}, std::uint64_t{2}, std::uint64_t{8},
                                std::numeric_limits<std::uint64_t>::max()}) {
    const auto out = run<Folded>(rows, {}, nullptr, threads(n), fold);
    EXPECT_EQ(out.object_ids, serial.object_ids) << n;
    EXPECT_EQ(out.results, serial.results) << n;
  }
}

TEST(DetermineAll, AFailingObjectLeavesTheOthersUnchanged) {
  const auto rows = synthetic_rows(8, 6);
  const auto clean = run<Folded>(rows, {}, nullptr, threads(4), fold);
  auto fail_obj3 = [](ObjectGroup group, const Orbits* o, const EphemerisData& c,
                      const OdConfig& k) -> std::expected<Folded, DetermineError> {
    // The key is read before the group is moved into fold. The error is one that fold never
    // returns, so it can only come from here.
    if (group.optical[0].perm_id == "obj3") return std::unexpected(DetermineError{DetermineError::RadarOnly{7}});
    return fold(std::move(group), o, c, k);
  };
  const auto out = run<Folded>(rows, {}, nullptr, threads(4), fail_obj3);
  // Fatal on a mismatch, because the results are compared by position and positions mean the same
  // only if the ids agree.
  ASSERT_EQ(out.object_ids, clean.object_ids);
  for (std::size_t i = 0; i < out.results.size(); ++i) {
    if (out.object_ids[i] == "obj3")
      EXPECT_EQ(out.results[i], std::unexpected(DetermineError{DetermineError::RadarOnly{7}}));
    else
      EXPECT_EQ(out.results[i], clean.results[i]) << out.object_ids[i];
  }
}

TEST(DetermineAll, NoTaskRunsOnTheCallersThread) {
  std::mutex mutex;
  std::set<std::thread::id> seen;
  auto note_thread = [&](ObjectGroup group, const Orbits* o, const EphemerisData& c, const OdConfig& k) {
    {
      // With eight threads several tasks may insert at the same time, and std::set does not allow
      // that without a lock.
      std::lock_guard lock(mutex);
      seen.insert(std::this_thread::get_id());
    }
    return record(std::move(group), o, c, k);
  };
  // One thread is the case that matters most: even then the work must go to a worker and not run
  // inline.
  for (const std::uint64_t n : {1, 8}) {
    seen.clear();
    const auto out = run<Seen>(synthetic_rows(12, 1), {}, nullptr, threads(n), note_thread);
    ASSERT_EQ(out.results.size(), 12u);
    // Without a recorded id the next check would pass for nothing. The caller is alive throughout,
    // so no worker can have been given its id.
    EXPECT_FALSE(seen.empty());
    EXPECT_EQ(seen.count(std::this_thread::get_id()), 0u) << n;
  }
}

TEST(DetermineAll, AnInternalStopReachesTheCallerAfterEveryTask) {
  // Objects obj1..obj9; obj7 stops at once, obj3 (the lower key) only after a
  // while, and the others take a moment each.
  std::atomic<int> finished{0};
  auto stand_in = [&](ObjectGroup group, const Orbits* o, const EphemerisData& c,
                      const OdConfig& k) -> std::expected<Seen, DetermineError> {
    const std::string key = *group.optical[0].perm_id;
    // Thrown before the sleep, so with several threads this stop can come first in time. The
    // caller must still get the one of obj3, whichever happened first.
    if (key == "obj7") internal_stop("stop obj7");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (key == "obj3") internal_stop("stop obj3");
    auto seen = record(std::move(group), o, c, k);
    // Reached only by tasks that do not stop, which is 9 - 2 = 7 of them.
    finished.fetch_add(1);
    return seen;
  };
  for (const std::uint64_t n : {1, 2, 8}) {
    finished = 0;
    try {
      (void)run<Seen>(synthetic_rows(9, 1), {}, nullptr, threads(n), stand_in);
      // Reached only if the call returned normally, that is, if the stops were swallowed.
      ADD_FAILURE() << "no stop";
    } catch (const InternalStop& stop) {
      EXPECT_STREQ(stop.what(), "stop obj3");
      // Read as soon as the exception arrives: a count of 7 means that the call waited for the
      // remaining tasks instead of leaving at the first stop.
      EXPECT_EQ(finished.load(), 7) << n;
    }
  }
}

// Fails the process if `body` has not returned within `limit`, so that a
// deadlock of nested pools shows as a failure rather than a hang.
template <class F>
void within(std::chrono::seconds limit, F body) {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::thread guard([&] {
    std::unique_lock lock(mutex);
    // The predicate covers spurious wake-ups and a body that finishes before this thread starts to
    // wait. It returns false only if the time is up and done is still unset.
    if (!cv.wait_for(lock, limit, [&] { return done; })) {
      std::fprintf(stderr, "nested pools did not finish within %lld s\n", static_cast<long long>(limit.count()));
      // Ends the process at once without running destructors or exit handlers, which might
      // themselves wait for the stuck threads.
      std::_Exit(1);
    }
  });
  // Must return normally: an exception here would destroy guard while it is still joinable, and
  // that calls std::terminate.
  body();
  {
    // Setting the flag under the lock keeps the notification from falling between the guard's
    // check and its wait.
    std::lock_guard lock(mutex);
    done = true;
  }
  cv.notify_one();
  // The guard uses mutex, cv and done by reference, so it has to end before they go out of scope.
  guard.join();
}

TEST(DetermineAll, TasksWithNestedPoolsFinishAndMatchTheSerialResult) {
  // Each object's work runs on a pool of its own, as propagations do inside a fit.
  auto nested = [](ObjectGroup group, const Orbits*, const EphemerisData&,
                   const OdConfig&) -> std::expected<Folded, DetermineError> {
    // Differs between objects, so results swapped between slots would show: the first row, obj24
    // at RA 0, gives 5 + 0 = 5, and the next, obj23 at RA 10, gives 15.
    const double seed = double(group.optical[0].perm_id->size()) + group.optical[0].ra;
    Folded out;
    // Sized before the inner pool starts, so each item writes its own element and needs no lock;
    // push_back from several threads would be a data race.
    out.bits.resize(64);
    auto item = [&](std::size_t i) {
      double x = seed + double(i);
      // Long enough for the inner pools of several objects to be at work together, which is where
      // a deadlock could arise.
      for (int k = 0; k < 2000; ++k) x = std::sin(x) + 0.5 * std::cos(1.3 * x);
      out.bits[i] = std::bit_cast<std::uint64_t>(x);
    };
    run_batch_in_order(4, out.bits.size(), item);
    return out;
  };
  const auto rows = synthetic_rows(24, 1);
  // One limit covers the serial and the parallel run together.
  within(std::chrono::seconds(300), [&] {
    const auto serial = run<Folded>(rows, {}, nullptr, threads(1), nested);
    const auto parallel = run<Folded>(rows, {}, nullptr, threads(8), nested);
    EXPECT_EQ(parallel.results, serial.results);
  });
}

TEST(DetermineAllHelpers, EpochsToTdb) {
  std::vector<Observation> observations(3);
  observations[0].epoch = {60000.123456789, TimeScale::TDB};
  // So large that any offset would be lost in rounding, but a detour through another time scale
  // could fail or change it: an epoch already in TDB comes back as it is.
  observations[1].epoch = {-1.0e300, TimeScale::TDB};
  observations[2].epoch = {60000.5, TimeScale::UTC};
  const std::vector<double> t = epochs_to_tdb(observations);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0], 60000.123456789);
  EXPECT_EQ(t[1], -1.0e300);
  EXPECT_EQ(t[2], mjd_tdb(observations[2].epoch));
  // No observations give an empty list, not an error.
  EXPECT_TRUE(epochs_to_tdb({}).empty());
}

}  // namespace
}  // namespace vornalis
