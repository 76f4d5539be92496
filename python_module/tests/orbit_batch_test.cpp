// Orbit batches across the boundary, on hand-built C batches.
#include "native/orbit_batch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace vornalis::py {
namespace {

using namespace std::string_literals;

// The C batch takes its identifiers from the batch's own arrays. The text set on record a must not
// reach the C rows, where the per-row identifier pointers stay null.
TEST(OrbitBatches, ToCMakesTheTwoIdentifierArrays) {
  OrbitRecord a;
  a.orbit_id = "row-level id, not used";
  OrbitRecord b;
  b.epoch = Epoch{51544.5, kScaleUtc};
  // The s suffix makes a std::string of three characters with the NUL kept; a plain literal would
  // stop at "x" and leave the NUL case untested.
  const OrbitBatch batch =
      orbit_batch_from_parts({a, b}, {"first", "x\0y"s}, {std::nullopt, std::string("433")}).value();
  OrbitBatchC c = orbit_batch_to_c(batch).value();
  const VornalisOrbitBatch view = c.view();
  ASSERT_EQ(view.count, 2u);
  EXPECT_EQ(view.orbits[0].orbit_id, nullptr);
  EXPECT_EQ(view.orbits[1].object_id, nullptr);
  EXPECT_STREQ(view.orbit_ids[0], "first");
  EXPECT_STREQ(view.orbit_ids[1], "");  // a NUL inside: the empty text
  // An absent object identifier becomes a null pointer, so a reader in C can tell it from an empty
  // text.
  EXPECT_EQ(view.object_ids[0], nullptr);
  EXPECT_STREQ(view.object_ids[1], "433");
  // At this date TAI is 32 s ahead of UTC and TT a further 32.184 s ahead of TAI, which gives
  // 64.184 s. The 2 ms tolerance leaves room for the small periodic difference between TDB and TT.
  EXPECT_NEAR((view.orbits[1].state.epoch_mjd_tdb - 51544.5) * 86400.0, 64.184, 2e-3);

  // MJD 40000 lies in 1968, before UTC's whole leap seconds began in 1972 (MJD 41317). Such an
  // epoch makes the whole conversion return an error instead of a batch.
  OrbitRecord early;
  early.epoch = Epoch{40000.0, kScaleUtc};
  const auto refused = orbit_batch_to_c(orbit_batch_from_parts({early}, {"e"}, {std::nullopt}).value());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, -3);
}

TEST(OrbitBatches, FromCReadsEveryRow) {
  // The braces zero both rows, so the fields not set below hold 0 or null.
  VornalisOrbit rows[2]{};
  rows[0].state.representation = 1;
  rows[0].state.origin = 10;
  rows[0].state.epoch_mjd_tdb = 60000.0;
  rows[0].orbit_id = "own";
  rows[0].object_id = "";
  rows[0].a1 = 1e-9;
  // NaN marks the value as absent, while the 30.0 in the second row arrives as a present value.
  rows[0].non_grav_dt = std::nan("");
  rows[0].has_non_grav_cov = 1;
  rows[0].non_grav_cov[0] = 4.0;
  // 7 names no photometric system and reads as None without refusing the row; 2 in the second row
  // reads as HG12.
  rows[0].phot_system = 7;
  rows[0].h_mag = 15.0;
  rows[1].state.origin = 399;
  rows[1].non_grav_dt = 30.0;
  rows[1].phot_system = 2;
  rows[1].slope1 = 0.3;
  // The literal is split because a hex escape takes every hex digit that follows: "\xffb" would be
  // one escape, not the byte FF and the letter b.
  char id0[] = "a\xff" "b";
  char id1[] = "";
  // Null entries differ by array: a missing orbit identifier reads as an empty text, a missing
  // object identifier as absent.
  char* orbit_ids[] = {id0, nullptr};
  char* object_ids[] = {id1, nullptr};
  const OrbitBatch b = orbit_batch_from_c(VornalisOrbitBatch{rows, orbit_ids, object_ids, 2}).value();
  ASSERT_EQ(b.records.size(), 2u);
  EXPECT_EQ(b.records[0].orbit_id, "own");
  EXPECT_FALSE(b.records[0].object_id);  // empty: absent
  EXPECT_EQ(b.records[0].a1, 1e-9);
  EXPECT_FALSE(b.records[0].non_grav_dt);
  EXPECT_FALSE(b.records[0].non_grav_cov);  // never taken over
  EXPECT_EQ(b.records[0].phot_system, PhotometricSystem::None);
  EXPECT_EQ(b.records[1].non_grav_dt, 30.0);
  EXPECT_EQ(b.records[1].phot_system, PhotometricSystem::HG12);
  EXPECT_EQ(b.records[1].origin, (OriginCode{OriginCode::Earth, 0}));
  EXPECT_EQ(b.orbit_ids, (std::vector<std::string>{"a\xEF\xBF\xBD" "b", ""}));
  EXPECT_EQ(b.object_ids[0], std::string());  // an empty text stays one
  EXPECT_FALSE(b.object_ids[1]);
  const OrbitBatch no_arrays = orbit_batch_from_c(VornalisOrbitBatch{rows, nullptr, nullptr, 1}).value();
  EXPECT_EQ(no_arrays.orbit_ids[0], "");
  EXPECT_FALSE(no_arrays.object_ids[0]);

  // Id 3 has no origin code. One bad row refuses the whole batch, although the first row is still
  // good.
  rows[1].state.origin = 3;
  const auto refused = orbit_batch_from_c(VornalisOrbitBatch{rows, orbit_ids, object_ids, 2});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "C ABI returned unknown NAIF id for origin: 3");
}

TEST(OrbitBatches, ThroughTheParquetExportsAndBack) {
  OrbitRecord r;
  r.epoch = Epoch{60000.0, kScaleTdb};
  r.representation = 1;
  r.frame = 1;
  r.origin = OriginCode{OriginCode::Sun, 0};
  r.elements = {1.5, 0.1, 5.0, 40.0, 50.0, 60.0};
  r.non_grav_cov = std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1};
  const OrbitBatch batch = orbit_batch_from_parts({r}, {"one"}, {std::string("433")}).value();
  OrbitBatchC c = orbit_batch_to_c(batch).value();
  // The process id in the name keeps test processes that run at the same time from writing the
  // same file.
  const auto path = std::filesystem::temp_directory_path() / ("vornalis_batch_" + std::to_string(getpid()) + ".parquet");
  const VornalisOrbitBatch view = c.view();
  ASSERT_EQ(vornalis_orbits_write_parquet(path.c_str(), &view), 0) << vornalis_last_error();
  VornalisOrbitBatch read{};
  ASSERT_EQ(vornalis_orbits_read_parquet(path.c_str(), &read), 0) << vornalis_last_error();
  std::filesystem::remove(path);
  // The batch must be copied out before the C batch is freed, since the checks below read it after
  // the free.
  const OrbitBatch back = orbit_batch_from_c(read).value();
  vornalis_orbits_batch_free(&read);
  ASSERT_EQ(back.records.size(), 1u);
  EXPECT_EQ(back.orbit_ids[0], "one");
  EXPECT_EQ(back.object_ids[0], "433");
  EXPECT_EQ(back.records[0].representation, 1u);
  for (std::size_t k = 0; k < 6; ++k) EXPECT_NEAR(back.records[0].elements[k], r.elements[k], 1e-12);
  EXPECT_FALSE(back.records[0].non_grav_cov);  // a batch read back loses the model's covariance
}

// A replacement stands for the longest prefix that could still begin a valid sequence. E2 82 is
// such a prefix and gives one; ED cannot be followed by A0, so ED, A0 and 80 give one each.
TEST(OrbitBatches, LossyUtf8ReplacesMaximalSubparts) {
  EXPECT_EQ(utf8_lossy("plain \xC3\xA9"), "plain \xC3\xA9");
  EXPECT_EQ(utf8_lossy("\xff"), "\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");        // a truncated sequence is one
  EXPECT_EQ(utf8_lossy("\xE2\x82x"), "\xEF\xBF\xBDx");
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate: three
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace vornalis::py
