// The assembly of ephemeris results: grouping of row sensitivities by orbit
// and observatory in byte order, notes for rows that cannot be grouped, and
// the stops for inconsistent blocks.
#include "vornalis/ephemeris_result/ephemeris_result.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "ephemeris_block_fixture.hpp"
#include "vornalis/core/internal_stop.hpp"

namespace vornalis {
namespace {

using ephemeris_block_test::push_row;

// Builds an Orbits with one entry per pair, in list order. Only the frame is set; the rest of each
// state keeps its defaults. A repeated id is pushed again as an entry of its own, which the
// duplicate "A" case depends on.
Orbits orbits_of(std::initializer_list<std::pair<std::string, Frame>> list) {
  Orbits orbits;
  for (const auto& [id, frame] : list) {
    OrbitState s;
    s.frame = frame;
    (void)orbits.push(id, s);
  }
  return orbits;
}

// Runs f and turns its outcome into text, so that one string comparison checks both that a stop
// happened and what it said. Only InternalStop is caught; another exception type leaves the helper
// and fails the test.
std::string result_stop_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const InternalStop& s) {
    return s.what();
  }
  return "no stop";
}

TEST(EphemerisAssembly, GroupsInByteOrderAndNotesInRowOrder) {
  Orbits orbits = orbits_of({{"2", Frame::ICRF}, {"10", Frame::ICRF}, {"A", Frame::ICRF}, {"A", Frame::EclipticJ2000}});
  // Index 3 is the second "A". The first one keeps no object identifier, so the result shows which
  // of the two entries was used.
  orbits.object_ids()[3] = "later";
  EphemerisBlock b;
  // A note already in the block before assembly, to check where it ends up relative to the notes
  // that assembly adds.
  b.notes.push_back(DiagnosticNote{DiagnosticNote::Station{"W68", "placeholder"}});
  push_row(b, "2", "W68", 60000.0, 1.0);
  push_row(b, "10", "W68", 60001.0, 2.0);
  push_row(b, "2", "F51", 60002.0, 3.0);   // interleaved with the W68 rows of "2"
  push_row(b, "2", "W68", 60003.0, std::numeric_limits<double>::quiet_NaN());   // absent Jacobian, still an epoch
  push_row(b, "ghost", "F51", 60004.0, 5.0);
  push_row(b, "2", "", 60005.0, 6.0);
  push_row(b, "A", "F51", 60006.0, 7.0);
  push_row(b, "2", "F51", 60001.5, 8.0);   // earlier epoch later in row order: kept in row order

  const EphemerisResult r = assemble_ephemeris_result(std::move(b), orbits);
  // All eight rows stay in the result, although "ghost" and the row without observer join no
  // group. The other six fall into four groups: 10/W68 with one row, 2/F51 with two, 2/W68 with
  // two, A/F51 with one.
  EXPECT_EQ(r.size(), 8u);
  EXPECT_EQ(r.orbit_id[4], "ghost");
  // Fatal on a mismatch, because the checks below index entries 0 to 3.
  ASSERT_EQ(r.sensitivities.size(), 4u);
  const auto key = [&](std::size_t i) { return r.sensitivities[i].orbit_id + "/" + r.sensitivities[i].obs_code; };
  // Byte order, not numeric order: '1' sorts before '2', so "10" precedes "2", and both precede
  // 'A'. Within orbit "2", F51 precedes W68 although a W68 row came first.
  EXPECT_EQ(key(0), "10/W68");
  EXPECT_EQ(key(1), "2/F51");
  EXPECT_EQ(key(2), "2/W68");
  EXPECT_EQ(key(3), "A/F51");

  const EphemerisSensitivity& f51 = r.sensitivities[1];
  EXPECT_EQ(f51.epochs, (std::vector<double>{60002.0, 60001.5}));
  // The value given to push_row marks its row: 3.0 and 8.0 show that each Jacobian stayed with its
  // own epoch when the rows were grouped.
  EXPECT_EQ((*f51.jacobians.get(0))[0], 3.0);
  EXPECT_EQ((*f51.jacobians.get(1))[0], 8.0);
  const EphemerisSensitivity& w68 = r.sensitivities[2];
  EXPECT_EQ(w68.epochs, (std::vector<double>{60000.0, 60003.0}));
  EXPECT_TRUE(w68.jacobians.has(0));
  // The absent Jacobian keeps its slot. Dropping it would shift later entries against the epochs.
  EXPECT_FALSE(w68.jacobians.has(1));
  // Each column has one slot per epoch, filled or not, so one index addresses the same row in all
  // of them.
  for (const auto& s : r.sensitivities) {
    EXPECT_EQ(s.jacobians.size(), s.epochs.size());
    EXPECT_EQ(s.jacobians_wide.size(), s.epochs.size());
    EXPECT_EQ(s.hessians.size(), s.epochs.size());
    EXPECT_EQ(s.hessians_wide.size(), s.epochs.size());
    EXPECT_EQ(s.hessians_wide.n_present(), 0u);
    EXPECT_EQ(s.origin, Origin::SolarSystemBarycenter);
  }
  // Two orbits named "A": the later orbit's frame and object identifier.
  EXPECT_EQ(r.sensitivities[3].frame, Frame::EclipticJ2000);
  EXPECT_EQ(r.sensitivities[3].object_id, std::optional<std::string>("later"));
  EXPECT_EQ(r.sensitivities[0].object_id, std::nullopt);

  // The block's own note comes first, then the added ones in row order: "ghost" is row 4, the row
  // without observer is row 5.
  ASSERT_EQ(r.notes.size(), 3u);
  EXPECT_EQ(r.notes[0], (DiagnosticNote{DiagnosticNote::Station{"W68", "placeholder"}}));
  EXPECT_EQ(r.notes[1], (DiagnosticNote{DiagnosticNote::Row{
                            "ghost", "F51", "orbit_id not present in input Orbits (no basis lookup)"}}));
  EXPECT_EQ(r.notes[2], (DiagnosticNote{DiagnosticNote::Row{"2", std::nullopt, "row has no observer"}}));
}

TEST(EphemerisAssembly, EdgesAndStops) {
  const Orbits orbits = orbits_of({{"X", Frame::ICRF}});
  // An empty block: an empty result with the block's own notes.
  EphemerisBlock empty;
  empty.notes.push_back(DiagnosticNote{DiagnosticNote::Station{"500", "placeholder"}});
  const EphemerisResult e = assemble_ephemeris_result(std::move(empty), orbits);
  EXPECT_EQ(e.size(), 0u);
  EXPECT_TRUE(e.sensitivities.empty());
  EXPECT_EQ(e.notes.size(), 1u);

  // Every row without observer: the rows stay, one note each.
  EphemerisBlock none;
  // Orbit "X" is known, so the empty code is the only reason these rows are left ungrouped.
  for (int i = 0; i < 3; ++i) push_row(none, "X", "", 60000.0 + i, 1.0);
  const EphemerisResult n = assemble_ephemeris_result(std::move(none), orbits);
  EXPECT_EQ(n.size(), 3u);
  EXPECT_TRUE(n.sensitivities.empty());
  EXPECT_EQ(n.notes.size(), 3u);

  EphemerisBlock short_block;
  push_row(short_block, "X", "F51", 60000.0, 1.0);
  push_row(short_block, "X", "F51", 60001.0, 1.0);
  // Only the orbit_id column grows, which leaves three identifiers against two rows of
  // sensitivities.
  short_block.orbit_id.push_back("X");
  EXPECT_EQ(result_stop_message([&] { (void)assemble_ephemeris_result(std::move(short_block), orbits); }),
            "sensitivities length (2) must match ephemeris rows (3)");

  EphemerisBlock bad_code;
  push_row(bad_code, "X", "F51", 60000.0, 1.0);
  // The byte 0xff occurs nowhere in valid UTF-8, so this code cannot become a string.
  bad_code.observer[0]->code = {0xff, 'x', 'y'};
  EXPECT_EQ(result_stop_message([&] { (void)assemble_ephemeris_result(std::move(bad_code), orbits); }),
            "observatory code is valid UTF-8");

  // Tries to create a sensitivity with two epochs and the given number of entries per column. The
  // entries are all absent, since only the lengths matter here.
  const auto make = [](std::size_t n_jac, std::size_t n_wide, std::size_t n_hess, std::size_t n_hw) {
    Matrix6x6Blocks j;
    Matrix6x9Blocks w;
    Tensor6x6x6Blocks h;
    Tensor6x9x9Blocks hw;
    for (std::size_t i = 0; i < n_jac; ++i) j.push(std::nullopt);
    for (std::size_t i = 0; i < n_wide; ++i) w.push(std::nullopt);
    for (std::size_t i = 0; i < n_hess; ++i) h.push(std::nullopt);
    for (std::size_t i = 0; i < n_hw; ++i) hw.push(std::nullopt);
    (void)EphemerisSensitivity::create("X", std::nullopt, "F51", {1.0, 2.0}, std::move(j), std::move(w),
                                       std::move(h), std::move(hw), Frame::ICRF, Origin::SolarSystemBarycenter);
  };
  EXPECT_EQ(result_stop_message([&] { make(1, 2, 2, 2); }), "jacobians length must match epochs");
  // Three columns are wrong at once, and the stop names the first in the order jacobians,
  // jacobians_wide, hessians, hessians_wide.
  EXPECT_EQ(result_stop_message([&] { make(2, 1, 1, 1); }), "jacobians_wide length must match epochs");
  // A column that is too long is refused just like one that is too short.
  EXPECT_EQ(result_stop_message([&] { make(2, 2, 3, 1); }), "hessians length must match epochs");
  EXPECT_EQ(result_stop_message([&] { make(2, 2, 2, 0); }), "hessians_wide length must match epochs");
  // The control case: with all lengths equal to the two epochs, absent entries alone cause no
  // stop.
  EXPECT_EQ(result_stop_message([&] { make(2, 2, 2, 2); }), "no stop");
}

TEST(EphemerisAssembly, BlocksMergeColumnByColumn) {
  EphemerisBlock a, b;
  push_row(a, "X", "F51", 60000.0, 1.0);
  push_row(b, "Y", "W68", 60001.0, std::numeric_limits<double>::quiet_NaN());
  push_row(b, "Y", "W68", 60002.0, 2.0);
  // The rows of b follow those of a, so row i of b becomes row 1 + i here. The absent Jacobian of
  // b's row 0 is therefore expected at index 1.
  a.append(std::move(b));
  EXPECT_EQ(a.size(), 3u);
  EXPECT_EQ(a.sensitivity_rows.size(), 3u);
  EXPECT_EQ(a.orbit_id, (std::vector<std::string>{"X", "Y", "Y"}));
  EXPECT_FALSE(a.sensitivity_rows.jacobian.has(1));
  EXPECT_EQ((*a.sensitivity_rows.jacobian.get(2))[5], 2.0);
  EXPECT_EQ(a.state[2].epoch.mjd, 60002.0);
}

TEST(EphemerisAssemblyOneOrbit, GroupsByCodeAloneUnderTheGivenOrbit) {
  EphemerisBlock b;
  // Row orbit identifiers are not read: every row is the given orbit's.
  push_row(b, "other", "W68", 60000.0, 1.0);
  push_row(b, "X", "F51", 60001.0, 2.0);
  push_row(b, "X", "", 60002.0, 3.0);
  push_row(b, "X", "W68", 60003.0, NAN);
  push_row(b, "X", "F51", 60004.0, 5.0);
  // The sensitivities are passed beside the block, not taken from it, which lets the last case
  // below hand in a set that does not fit.
  const OrbitSensitivities out =
      assemble_ephemeris_result_od(b, b.sensitivity_rows, "T", std::optional<std::string>("obj"), Frame::EclipticJ2000);
  ASSERT_EQ(out.sensitivities.size(), 2u);
  const EphemerisSensitivity& f51 = out.sensitivities[0];
  const EphemerisSensitivity& w68 = out.sensitivities[1];
  EXPECT_EQ(f51.obs_code, "F51");
  EXPECT_EQ(w68.obs_code, "W68");
  EXPECT_EQ(f51.epochs, (std::vector<double>{60001.0, 60004.0}));
  EXPECT_EQ(w68.epochs, (std::vector<double>{60000.0, 60003.0}));
  EXPECT_EQ((*f51.jacobians.get(1))[0], 5.0);
  EXPECT_EQ((*w68.jacobians.get(0))[0], 1.0);
  EXPECT_FALSE(w68.jacobians.has(1));
  for (const EphemerisSensitivity& s : out.sensitivities) {
    // Row 0 carries the identifier "other" but still lands in the W68 group under "T", with no
    // note about an unknown orbit.
    EXPECT_EQ(s.orbit_id, "T");
    EXPECT_EQ(s.object_id, std::optional<std::string>("obj"));
    EXPECT_EQ(s.frame, Frame::EclipticJ2000);
    EXPECT_EQ(s.origin, Origin::SolarSystemBarycenter);
    EXPECT_EQ(s.jacobians_wide.size(), s.epochs.size());
  }
  ASSERT_EQ(out.notes.size(), 1u);
  // The note names the given orbit "T", not the "X" stored in the row.
  EXPECT_EQ(out.notes[0], (DiagnosticNote{DiagnosticNote::Row{"T", std::nullopt, "row has no observer"}}));
  // The block is only read.
  EXPECT_EQ(b.size(), 5u);
  EXPECT_EQ(b.sensitivity_rows.jacobian.size(), 5u);

  // A copy, so that b keeps its five rows while the Jacobian column alone is emptied; the stop
  // then reports length 0.
  RowSensitivities short_rows = b.sensitivity_rows;
  short_rows.jacobian = Matrix6x6Blocks{};
  EXPECT_EQ(result_stop_message([&] { assemble_ephemeris_result_od(b, short_rows, "T", std::nullopt, Frame::ICRF); }),
            "sensitivities length (0) must match ephemeris rows (5)");
}

}  // namespace
}  // namespace vornalis
