// Result-file rows of the module into the engine's C records.
#include "native/result_rows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace vornalis::py {
namespace {

using namespace std::string_literals;

// The TDB date that the engine gives for the UTC date's own ISO text.
double engine_tdb_of_utc(double mjd_utc) {
  char text[64] = {};
  // Both calls use EXPECT because gtest's ASSERT macros need a void function. The date passes
  // through text, so the result is only as fine as the digits the text carries.
  EXPECT_EQ(vornalis_mjd_to_iso(kScaleUtc, text, sizeof text, mjd_utc), 0);
  double tdb = 0.0;
  EXPECT_EQ(vornalis_iso_to_mjd(text, kScaleTdb, &tdb), 0);
  return tdb;
}

TEST(ResultRows, EventsTakeBodiesKindsAndTexts) {
  PropagationEventRecord plain;
  plain.event_type = "impact";
  // The s suffix keeps all three characters; a plain literal would stop at the NUL and give "a".
  plain.orbit_id = "a\0b"s;
  plain.object_id = "";
  plain.epoch = Epoch{60000.25, kScaleTdb};
  plain.previous_kind = 5;
  plain.resolved_kind = 2;
  plain.quantities.fill(7.5);
  // Copied only after the shared fields are set, so the second event differs just in what is
  // assigned below. The first keeps its default body and periapsis count, which come out as "", -1
  // and -1.
  PropagationEventRecord asteroid = plain;
  asteroid.orbit_id = "o";
  asteroid.body = OriginCode{OriginCode::Asteroid, 433};
  asteroid.n_periapses = 3;
  asteroid.epoch = Epoch{51544.5, kScaleUtc};

  const auto c = events_to_c({plain, asteroid}).value();
  ASSERT_EQ(c.records.size(), 2u);
  // Four texts for each of two events. Empty ones count too, since events carry "" where residual
  // rows carry a null pointer.
  EXPECT_EQ(c.strings.size(), 8u);
  const VornalisEvent& e0 = c.records[0];
  EXPECT_STREQ(e0.event_type, "impact");
  EXPECT_STREQ(e0.orbit_id, "");  // a NUL inside: the empty text
  ASSERT_NE(e0.object_id, nullptr);
  EXPECT_STREQ(e0.object_id, "");
  EXPECT_STREQ(e0.body, "");
  EXPECT_EQ(e0.body_naif_id, -1);
  // Kind 5 is not carried over but becomes 255, while kind 2 passes unchanged.
  EXPECT_EQ(e0.previous_kind, 255);
  EXPECT_EQ(e0.resolved_kind, 2);
  EXPECT_EQ(e0.n_periapses, -1);
  EXPECT_EQ(e0.epoch_mjd_tdb, 60000.25);
  EXPECT_EQ(e0.ip_mc, 7.5);
  EXPECT_EQ(e0.threshold_above, 7.5);
  const VornalisEvent& e1 = c.records[1];
  EXPECT_STREQ(e1.body, "asteroid_433");
  // Asteroid numbers are offset by 2000000, so 433 gives 2000433.
  EXPECT_EQ(e1.body_naif_id, 2000433);
  EXPECT_EQ(e1.n_periapses, 3);
  EXPECT_EQ(e1.epoch_mjd_tdb, engine_tdb_of_utc(51544.5));
}

TEST(ResultRows, EphemerisEntriesCutCodesToThreeBytes) {
  EphemerisRecord row;
  row.orbit_id = "orbit_7";
  row.obs_code = "F51X";
  row.epoch = Epoch{60000.0, kScaleTdb};
  // Distinct values 1 to 18 reveal the order: values[0] must land in ra_deg and values[17] in
  // sky_rate_deg_day.
  for (std::size_t k = 0; k < 18; ++k) row.values[k] = 1.0 + static_cast<double>(k);
  EphemerisRecord nul = row;
  nul.orbit_id = "x\0"s;
  nul.obs_code = "5";
  const auto c = ephemeris_entries_to_c({row, nul}).value();
  ASSERT_EQ(c.records.size(), 2u);
  EXPECT_STREQ(c.records[0].orbit_id, "orbit_7");
  // Comparing four bytes by length also checks the terminator, which EXPECT_STREQ would not show
  // for the padding of a shorter code.
  EXPECT_EQ(std::string(c.records[0].obs_code, 4), "F51\0"s);
  EXPECT_EQ(c.records[0].ra_deg, 1.0);
  EXPECT_EQ(c.records[0].sky_rate_deg_day, 18.0);
  EXPECT_STREQ(c.records[1].orbit_id, "");
  EXPECT_EQ(std::string(c.records[1].obs_code, 4), "5\0\0\0"s);
  // No rows is a success with no records, not an error.
  EXPECT_TRUE(ephemeris_entries_to_c({}).value().records.empty());
}

TEST(ResultRows, ResidualRowsNullTextsAndReasons) {
  ResidualRecord row;
  row.obs_id = "id\0x"s;
  row.obs_code = "F51X";
  row.ast_cat = "";
  row.epoch = Epoch{60000.0, kScaleTdb};
  row.dof = 2;
  row.selected = true;
  row.rejection_reason = kNotEvaluated;
  ResidualRecord kept = row;
  kept.obs_id = "obs1";
  kept.ast_cat = "Gaia3";
  kept.rejection_reason = 0;
  kept.selected = false;
  const auto c = residuals_to_c({row, kept}).value();
  // Both a text with a NUL inside and an empty one become null here.
  EXPECT_EQ(c.records[0].obs_id, nullptr);
  EXPECT_EQ(c.records[0].ast_cat, nullptr);
  EXPECT_EQ(std::string(c.records[0].obs_code, 8), "F51\0\0\0\0\0"s);
  // The sentinel maps to -1, which keeps it apart from reason 0 in the second row.
  EXPECT_EQ(c.records[0].rejection_reason, -1);
  EXPECT_EQ(c.records[0].selected, 1);
  EXPECT_EQ(c.records[0].dof, 2);
  EXPECT_STREQ(c.records[1].obs_id, "obs1");
  EXPECT_STREQ(c.records[1].ast_cat, "Gaia3");
  EXPECT_EQ(c.records[1].rejection_reason, 0);
  EXPECT_EQ(c.records[1].selected, 0);
  // The first row makes none and the second makes two.
  EXPECT_EQ(c.strings.size(), 2u);  // only the strings actually made
}

TEST(ResultRows, AnEpochBeforeTheLeapSecondTableFailsTheWholeConversion) {
  ResidualRecord residual;
  residual.epoch = Epoch{40000.0, kScaleUtc};
  // MJD 40000 falls in 1968, before leap seconds began in 1972. The bad row comes second, so a row
  // ahead of it does not yield a partial result.
  EXPECT_EQ(residuals_to_c({ResidualRecord{}, residual}).error().code, -3);
  PropagationEventRecord event;
  event.event_type = "x";
  event.epoch = Epoch{40000.0, kScaleUtc};
  EXPECT_EQ(events_to_c({PropagationEventRecord{}, event}).error().code, -3);
  EphemerisRecord entry;
  entry.orbit_id = "a long identifier that is kept in a heap string";
  entry.epoch = Epoch{40000.0, kScaleUtc};
  EXPECT_EQ(ephemeris_entries_to_c({entry, entry}).error().code, -3);
}

}  // namespace
}  // namespace vornalis::py
