// Ephemeris rows from hand-built entry records: every value in the record's
// order, null and unterminated texts, invalid UTF-8.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "native/ephemeris_rows.hpp"

namespace vornalis::py {
namespace {

VornalisEphemerisEntry entry(char* orbit_id, const char* code, std::size_t code_bytes, double base) {
  VornalisEphemerisEntry e{};
  e.orbit_id = orbit_id;
  std::memcpy(e.obs_code, code, code_bytes);
  e.epoch_mjd_tdb = 60000.0 + base;
  // The 18 values lie one after the other from ra_deg (the header's offsets).
  for (std::size_t k = 0; k < 18; ++k) {
    const double v = base + 0.25 * static_cast<double>(k);
    std::memcpy(reinterpret_cast<char*>(&e) + offsetof(VornalisEphemerisEntry, ra_deg) + 8 * k, &v, sizeof v);
  }
  return e;
}

TEST(EphemerisRows, EveryValueInTheRecordsOrder) {
  char id[] = "2024 AB";
  char bad[] = "a\xff" "b";
  const VornalisEphemerisEntry entries[] = {entry(id, "F51", 4, 1.0), entry(nullptr, "ABCD", 4, 2.0),
                                            entry(bad, "\0\0\0", 4, 3.0)};
  const std::vector<EphemerisRecord> rows = ephemeris_rows_from_c(entries);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].orbit_id, "2024 AB");
  EXPECT_EQ(rows[0].obs_code, "F51");
  EXPECT_EQ(rows[1].orbit_id, "");       // a null identifier reads as empty
  EXPECT_EQ(rows[1].obs_code, "ABCD");   // four characters and no NUL: all four
  EXPECT_EQ(rows[2].orbit_id, "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(rows[2].obs_code, "");       // no observer
  for (std::size_t r = 0; r < 3; ++r) {
    const double base = static_cast<double>(r + 1);
    EXPECT_EQ(rows[r].epoch.mjd, 60000.0 + base);
    EXPECT_EQ(rows[r].epoch.scale, kScaleTdb);
    for (std::size_t k = 0; k < 18; ++k) EXPECT_EQ(rows[r].values[k], base + 0.25 * static_cast<double>(k)) << k;
  }
  EXPECT_EQ(rows[0].values[17], entries[0].sky_rate_deg_day);
  EXPECT_EQ(rows[0].values[9], entries[0].heliocentric_distance_au);
  EXPECT_TRUE(ephemeris_rows_from_c({}).empty());
}

TEST(EphemerisRows, BackFromTheRecordsTheFileWritersRead) {
  EphemerisRecord row{"orbit é", "X05", Epoch{60000.5, kScaleTdb}, {}};
  for (std::size_t k = 0; k < 18; ++k) row.values[k] = -1.5 * static_cast<double>(k);
  const auto c = ephemeris_entries_to_c({row}).value();
  const std::vector<EphemerisRecord> back = ephemeris_rows_from_c(c.records);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].orbit_id, row.orbit_id);
  EXPECT_EQ(back[0].obs_code, row.obs_code);
  EXPECT_EQ(back[0].epoch.mjd, row.epoch.mjd);
  EXPECT_EQ(back[0].values, row.values);
}

}  // namespace
}  // namespace vornalis::py
