// The orbit-determination records of the module's native layer, where the
// sanitizers see them: the configuration holder's buffers, the residual rows
// the fit copied from the engine's records, and a session's ownership of the
// arrays it is made from.
#include "native/orbit_determination.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace vornalis::py {
namespace {

// The C record borrows its arrays and texts from the holder, so the holder must outlive each use
// of the record and its buffers must not be changed meanwhile.
TEST(OdConfigHolder, TheRecordPointsIntoTheHoldersBuffers) {
  OdOptions options;
  // The code has five characters, one more than the C field keeps. The empty braces leave the end
  // epoch unset.
  options.weighting.layers.push_back({WeightingLayerOptions::Kind::ObservatoryRule, "ABCDE", 0.2, 0.3, 1.0, {}, 2.0,
                                      0.5});
  options.excluded_perturbers = {OriginCode{OriginCode::Venus, 0}, OriginCode{OriginCode::Asteroid, 433}};
  options.origin = OriginCode{OriginCode::Sun, 0};
  options.bias_dat_path = "/tables/bias.dat";
  options.output_epoch_mjd_tdb = 60000.0;  // read for the explicit mode only
  OdConfigHolder holder;
  od_config_to_c(options, holder);
  const VornalisOdConfig& c = holder.record;
  // One layer was given, yet two arrive: a layer of kind 1 is put in front, so the given layers
  // start at index 1.
  ASSERT_EQ(c.weighting.n_additional_layers, 2u);
  EXPECT_EQ(c.weighting.additional_layers, holder.layers.data());
  EXPECT_EQ(c.weighting.additional_layers[0].kind, 1u);
  const VornalisWeightingLayer& rule = c.weighting.additional_layers[1];
  // Four characters are read by length, since a full field has no room for a closing NUL.
  EXPECT_EQ(std::string(rule.obs_code, 4), "ABCD");
  EXPECT_EQ(rule.start_epoch_mjd_tdb, 1.0);
  // An end epoch that was not given crosses the boundary as NaN, because 0.0 would be a real date.
  EXPECT_TRUE(std::isnan(rule.end_epoch_mjd_tdb));
  EXPECT_EQ(rule.max_gap_days, 0.0);
  ASSERT_EQ(c.n_excluded_perturbers, 2u);
  EXPECT_EQ(c.excluded_perturbers_naif[0], 299);
  // Asteroids are numbered from 2000000, so asteroid 433 becomes 2000433.
  EXPECT_EQ(c.excluded_perturbers_naif[1], 2000433);
  // Giving an origin also switches the policy to 1; the id alone would not tell the engine to use
  // it.
  EXPECT_EQ(c.origin.policy, 1u);
  EXPECT_EQ(c.origin.explicit_naif, 10);
  EXPECT_STREQ(c.debiasing.bias_dat_path, "/tables/bias.dat");
  EXPECT_EQ(c.output_epoch.mjd_tdb, 0.0);

  // The length 9 counts four letters, the NUL and ".dat". A C reader would stop after "bias" and
  // open another file, so such a path is passed as null.
  options.bias_dat_path = std::string("bias\0.dat", 9);
  OdConfigHolder without_path;
  od_config_to_c(options, without_path);
  EXPECT_EQ(without_path.record.debiasing.bias_dat_path, nullptr);
}

TEST(ResidualRows, CopiedWithoutReadingPastTheirFields) {
  // An eight-byte code without a NUL: the module keeps four characters.
  VornalisResidualRow row{};
  // All eight bytes are filled, so a copy that searched for a NUL would run on into the next
  // field.
  std::memcpy(row.obs_code, "WXYZWXYZ", 8);
  // The reason code is carried over as a number without a range check.
  row.rejection_reason = 9;
  row.dof = 2;
  const auto records = residual_rows_from_c(&row, 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].obs_code, "WXYZ");
  EXPECT_EQ(records[0].obs_id, "");
  EXPECT_FALSE(records[0].ast_cat);
  EXPECT_EQ(records[0].rejection_reason, 9u);
  EXPECT_EQ(records[0].dof, 2);
  // A null pointer is accepted when the count is zero and gives an empty list.
  EXPECT_TRUE(residual_rows_from_c(nullptr, 0).empty());
}

// The non-gravitational values sit beside the orbit in the engine's record but end up inside the
// orbit record here.
TEST(OdResult, CopiedFromTheEnginesRecord) {
  char code[] = "F51";
  VornalisStationBias bias{};
  bias.obs_code = code;
  bias.n_obs = 5;
  // A NaN timing bias means that none was estimated, and it becomes an empty optional.
  bias.timing_sec = std::numeric_limits<double>::quiet_NaN();
  VornalisResidualRow rows[2]{};
  VornalisOdResult c{};
  c.orbit.origin = 2000433;
  c.orbit.has_covariance = 1;
  c.orbit.covariance[35] = 4.0;
  c.residuals = rows;
  c.n_residuals = 2;
  c.station_biases = &bias;
  c.n_station_biases = 1;
  c.has_non_grav = 1;
  c.a2 = 1e-12;
  c.has_non_grav_cov = 1;
  c.non_grav_cov[8] = 2.0;
  c.force_model_used = 5;
  const auto record = od_result_from_c(c);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->orbit.origin.naif_id(), 2000433);
  EXPECT_EQ((*record->orbit.covariance)[35], 4.0);
  EXPECT_EQ(record->orbit.a2, 1e-12);
  EXPECT_EQ((*record->orbit.non_grav_cov)[8], 2.0);
  EXPECT_FALSE(record->orbit.non_grav_dt);
  EXPECT_EQ(record->residuals.size(), 2u);
  ASSERT_EQ(record->station_biases.size(), 1u);
  EXPECT_EQ(record->station_biases[0].code, "F51");
  EXPECT_FALSE(record->station_biases[0].timing_sec);
  // The engine's 5 is not copied as it stands; the record holds 2.
  EXPECT_EQ(record->force_model_used, 2u);

  // Without the flag the model's values are not read.
  c.has_non_grav = 0;
  // The field still holds 1e-12, so the 0.0 shows that the flag alone decides.
  EXPECT_EQ(od_result_from_c(c)->orbit.a2, 0.0);
}

TEST(EngineSession, MadeFromArraysItConsumes) {
  const char* text =
      "permID|mode|stn|obsTime|ra|dec|rmsRA|rmsDec\n"
      "2299991|CCD|F51|2024-01-01T00:00:00Z|10.0|-5.0|0.5|0.5\n"
      "2299991|CCD|F51|2024-01-02T00:00:00Z|10.1|-5.1|0.5|0.5\n";
  auto read = engine_read_ades(text);
  ASSERT_TRUE(read) << read.error().display();
  // The move hands the arrays over to the session. The session itself is a plain handle that the
  // test must release with vornalis_session_free.
  auto session = engine_session_new(std::move(*read), OdOptions{});
  ASSERT_TRUE(session) << session.error().display();
  EXPECT_EQ(vornalis_session_n_observations(*session), 2u);
  // No fit has run yet, so the history is empty and even index 0 is out of bounds; the error text
  // reports both numbers.
  const auto none = engine_session_history(*session, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "history index 0 out of bounds (history has 0) (code -1)");
  vornalis_session_free(*session);

  // No optical rows: an empty session, not a missing argument.
  auto empty = engine_session_new(ObservationArrays{}, OdOptions{});
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(vornalis_session_n_observations(*empty), 0u);
  vornalis_session_free(*empty);

  // A refused configuration still releases the arrays (the leak checker's
  // affair).
  auto again = engine_read_ades(text);
  ASSERT_TRUE(again);
  OdOptions unknown_tier;
  // 7 is no known force model, so the session is refused after the arrays have already been handed
  // over.
  unknown_tier.force_model = 7;
  const auto refused = engine_session_new(std::move(*again), unknown_tier);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, -1);
  EXPECT_FALSE(refused.error().message.empty());
}

}  // namespace
}  // namespace vornalis::py
