// The orbit batch dict's columns read straight from a C batch hold what the
// module's orbit records of the same batch hold.
#include "native/orbit_columns.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "native/orbit_batch.hpp"
#include "native/parallel_fill.hpp"

namespace vornalis::py {
namespace {

// Builds a row that both readers accept, with values that reveal mixed-up rows: origin 10 and
// frame 1 give epoch 60010.5 and elements 1.0, 1.5 up to 3.5. The NaN and the -1 stand for no
// non-gravitational delay and no photometry.
VornalisOrbit row(std::int32_t representation, std::int32_t frame, std::int32_t origin) {
  VornalisOrbit r{};
  r.state.epoch_mjd_tdb = 60000.5 + origin;
  for (int k = 0; k < 6; ++k) r.state.elements[k] = 0.5 * k + frame;
  r.state.representation = representation;
  r.state.frame = frame;
  r.state.origin = origin;
  r.non_grav_dt = NAN;
  r.phot_system = -1;
  r.h_mag = NAN;
  return r;
}

// Reads one C batch with both readers and compares field by field, so a rule changed in one reader
// and not in the other fails here.
TEST(OrbitColumns, MatchTheModuleRecordsOfTheSameBatch) {
  VornalisOrbit rows[3] = {row(1, 1, 10), row(3, 2, 2000433), row(0, 0, 399)};
  // The flag is a byte and not strictly 0 or 1: 2 counts as set, and the column is expected to
  // hold 1.
  rows[0].state.has_covariance = 2;
  for (int k = 0; k < 36; ++k) rows[0].state.covariance[k] = k + 0.25;
  rows[0].a1 = 1e-9;
  rows[0].ng_k = 4.6;
  rows[0].non_grav_dt = 12.0;
  // Infinity is not NaN, the mark for an absent value. However the readers take it, the comparison
  // below demands that they agree.
  rows[1].non_grav_dt = INFINITY;
  rows[1].phot_system = 1;
  rows[1].h_mag = 15.5;
  rows[1].slope1 = 0.1;
  rows[1].slope2 = 0.6;
  rows[2].phot_system = 7;  // no system: no photometry
  rows[2].h_mag = 9.0;
  char a[] = "first", bad[] = "x\xff", object[] = "(433)";
  char* ids[3] = {a, bad, nullptr};
  char* objects[3] = {nullptr, object, bad};
  const VornalisOrbitBatch batch{rows, ids, objects, 3};

  const OrbitColumns c = orbit_columns_from_c(batch).value();
  const OrbitBatch records = orbit_batch_from_c(batch).value();
  ASSERT_EQ(c.orbit_ids, records.orbit_ids);
  EXPECT_EQ(c.orbit_ids[1], "x\xEF\xBF\xBD");
  EXPECT_EQ(c.orbit_ids[2], "");
  ASSERT_EQ(c.object_ids, records.object_ids);
  // Blocks are stored row after row, so element k of row i is at 6 * i + k and covariance entry k
  // at 36 * i + k; the second row's covariance starts at index 36.
  for (std::size_t i = 0; i < 3; ++i) {
    const OrbitRecord& r = records.records[i];
    EXPECT_EQ(c.epoch_mjd_tdb[i], r.epoch.mjd);
    for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(c.elements[6 * i + k], r.elements[k]);
    EXPECT_EQ(c.has_covariance[i], r.covariance ? 1 : 0);
    // A row without a covariance still takes up its 36 places, filled with zeros, so the offsets
    // of later rows hold.
    for (std::size_t k = 0; k < 36; ++k) EXPECT_EQ(c.covariance[36 * i + k], r.covariance ? (*r.covariance)[k] : 0.0);
    EXPECT_EQ(c.representation[i], r.representation);
    EXPECT_EQ(c.frame[i], r.frame);
    EXPECT_EQ(c.origin[i], r.origin.naif_id());
    // This order fixes the first index of the parameter columns: ng_k is the eighth, so the 4.6 of
    // the first row is expected at parameters[7][0].
    const double values[8] = {r.a1, r.a2, r.a3, r.ng_alpha, r.ng_r0, r.ng_m, r.ng_n, r.ng_k};
    for (std::size_t k = 0; k < 8; ++k) EXPECT_EQ(c.parameters[k][i], values[k]);
    // The column has no optional type, so an absent value is NaN there and must match an empty
    // optional in the record.
    EXPECT_EQ(std::isnan(c.non_grav_dt[i]), !r.non_grav_dt);
    if (r.non_grav_dt) {
      EXPECT_EQ(c.non_grav_dt[i], *r.non_grav_dt);
    }
    EXPECT_EQ(c.phot_system[i], r.phot_system);
    if (r.phot_system != PhotometricSystem::None) {
      EXPECT_EQ(c.phot_h[i], r.h_mag);
      EXPECT_EQ(c.phot_slope1[i], r.slope1);
      EXPECT_EQ(c.phot_slope2[i], r.slope2);
    } else {
      // The last row carries a magnitude of 9.0 with an unknown system, so the NaN here shows that
      // the magnitude is dropped with the system.
      EXPECT_TRUE(std::isnan(c.phot_h[i]));
      EXPECT_EQ(c.phot_slope1[i], 0.0);
      EXPECT_EQ(c.phot_slope2[i], 0.0);
    }
  }
}

TEST(OrbitColumns, RefuseWhatTheRecordsRefuse) {
  // Each code is the first one past its range or, for the origin, the first id past the asteroid
  // block. Both readers must refuse with the same text.
  for (const auto& [bad, message] : {std::pair{row(4, 0, 10), "unknown representation code: 4"},
                                     std::pair{row(0, 3, 10), "unknown frame code: 3"},
                                     std::pair{row(0, 0, 3000000), "C ABI returned unknown NAIF id for origin: 3000000"}}) {
    // The bad row comes second, so a reader that checked just the first row would fail here.
    VornalisOrbit rows[2] = {row(0, 0, 10), bad};
    char a[] = "a";
    char* ids[2] = {a, a};
    const VornalisOrbitBatch batch{rows, ids, nullptr, 2};
    const auto c = orbit_columns_from_c(batch);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, message);
    EXPECT_EQ(c.error().code, -1);
    EXPECT_EQ(orbit_batch_from_c(batch).error().message, message);
  }
}

// Batches of more rows than one thread reads are read in ranges on several
// threads: every row lands in its place, and the refusal is the first refused
// row's in row order, whichever range finds it.
TEST(OrbitColumns, LargeBatchesReadInRowOrder) {
  // The 5 extra rows keep the count from being a multiple of the block size, so the last range has
  // an uneven end.
  const std::size_t n = 3 * kRowsPerFillThread + 5;
  std::vector<VornalisOrbit> rows(n);
  // The names are sized up front because ids points into them. Short strings can keep their
  // characters inside the string object, so growing the vector would leave those pointers
  // dangling.
  std::vector<std::string> names(n);
  std::vector<char*> ids(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Representations cycle through 0 to 3 and frames through 0 to 2, all of them accepted codes,
    // so the first reading must succeed.
    rows[i] = row(static_cast<std::int32_t>(i % 4), static_cast<std::int32_t>(i % 3), 10);
    rows[i].state.epoch_mjd_tdb = static_cast<double>(i);
    names[i] = fmt::format("o{}", i);
    ids[i] = names[i].data();
  }
  const VornalisOrbitBatch whole{rows.data(), ids.data(), nullptr, n};
  const auto c = orbit_columns_from_c(whole);
  ASSERT_TRUE(c);
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(c->epoch_mjd_tdb[i], static_cast<double>(i));
    ASSERT_EQ(c->orbit_ids[i], names[i]);
    ASSERT_EQ(c->representation[i], i % 4);
    ASSERT_FALSE(c->object_ids[i]);
  }
  // Both rows are bad at once and lie far apart, so different threads may find them. The earlier
  // row's origin error must win even if the later row's frame error is found first.
  const std::size_t late = n - 10, early = kRowsPerFillThread + 7;
  rows[late].state.frame = 9;
  rows[early].state.origin = 3000000;
  EXPECT_EQ(orbit_columns_from_c(whole).error().message, "C ABI returned unknown NAIF id for origin: 3000000");
  // With the earlier row repaired, the frame error near the end becomes the first one. The batch
  // points at rows, so the edit is seen without building it again.
  rows[early].state.origin = 10;
  EXPECT_EQ(orbit_columns_from_c(whole).error().message, "unknown frame code: 9");
  // A bad row at the very start now hides the frame error, which is still in place.
  rows[3].state.representation = 5;
  EXPECT_EQ(orbit_columns_from_c(whole).error().message, "unknown representation code: 5");
}

}  // namespace
}  // namespace vornalis::py
