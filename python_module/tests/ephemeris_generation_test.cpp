// The ephemeris call's record conversions on hand-built records: observer
// rows to C (codes cut to three bytes, UTC epochs re-expressed through the
// engine), the settings record, sensitivity records read back; and the
// engine's refusal reaching the caller as its error.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "native/ephemeris_generation.hpp"

namespace vornalis::py {
namespace {

TEST(EphemerisGeneration, ObserverRowsToC) {
  ObserverRow row{"F51X", Epoch{60312.25, kScaleTdb}, {1.0, 2.0, 3.0, 4.0, 5.0, 6.0}, 20240101};
  auto c = observer_row_to_c(row);
  ASSERT_TRUE(c);
  EXPECT_EQ(std::memcmp(c->obs_code, "F51\0", 4), 0);  // the first three bytes, the rest zero
  EXPECT_EQ(c->epoch, 60312.25);                     // TDB passes bit for bit
  EXPECT_EQ(c->x, 1.0);
  EXPECT_EQ(c->vz, 6.0);
  EXPECT_EQ(c->observing_night, 20240101);

  row.obs_code = "5";
  row.epoch = Epoch{51544.5, kScaleUtc};
  row.observing_night = -1;
  c = observer_row_to_c(row);
  ASSERT_TRUE(c);
  EXPECT_EQ(std::memcmp(c->obs_code, "5\0\0\0", 4), 0);
  // 2000-01-01T12:00:00 UTC is 64.184 s later in TDB (32 leap seconds, 32.184 s, TDB-TT below 2 ms).
  EXPECT_NEAR((c->epoch - 51544.5) * 86400.0, 64.184, 2e-3);
  EXPECT_EQ(c->observing_night, -1);

  row.epoch = Epoch{std::numeric_limits<double>::quiet_NaN(), kScaleUtc};
  EXPECT_FALSE(observer_row_to_c(row));  // the engine's text, before any ephemeris call
}

TEST(EphemerisGeneration, SettingsRecordFollowsThePropagationPart) {
  EphemerisOptions options;
  options.propagation.force_model = 2;
  options.propagation.frame = 1;
  options.propagation.excluded_perturbers = {OriginCode{OriginCode::Asteroid, 4}};
  options.max_light_time_iterations = 7;
  options.light_time_tolerance_days = -1.0;  // passed on: the engine applies its default
  options.compute_diagnostics = false;
  const EphemerisSettingsC c = ephemeris_options_to_c(options);
  const PropagationSettingsC alone = propagation_options_to_c(options.propagation);
  EXPECT_EQ(c.record.propagation.force_model, 2u);
  EXPECT_EQ(c.record.propagation.frame, 1u);
  EXPECT_EQ(c.record.propagation.uncertainty_method, alone.record.uncertainty_method);
  EXPECT_EQ(c.record.propagation.n_excluded_perturbers, 1u);
  ASSERT_NE(c.record.propagation.excluded_perturbers_naif, nullptr);
  EXPECT_EQ(c.record.propagation.excluded_perturbers_naif[0], 2000004);
  EXPECT_EQ(c.record.max_light_time_iterations, 7u);
  EXPECT_EQ(c.record.light_time_tolerance_days, -1.0);
  EXPECT_EQ(c.record.compute_diagnostics, 0);
  options.compute_diagnostics = true;
  EXPECT_EQ(ephemeris_options_to_c(options).record.compute_diagnostics, 1);
}

TEST(EphemerisGeneration, SensitivityRecordsReadBack) {
  double jacobian[54];
  double hessian[216];
  for (int k = 0; k < 54; ++k) jacobian[k] = 0.5 * k;
  for (int k = 0; k < 216; ++k) hessian[k] = -0.25 * k;
  char id[] = "orbit_1";
  char object[] = "(1) C\xe9res";
  VornalisEphemerisSensitivity records[3]{};
  records[0].orbit_id = id;
  records[0].object_id = object;
  std::memcpy(records[0].obs_code, "F51", 4);
  records[0].epoch_mjd_tdb = 60312.5;
  records[0].n_params = 9;
  records[0].jacobian = jacobian;
  records[0].jacobian_len = 54;
  records[1].n_params = 6;
  std::memcpy(records[1].obs_code, "ABCD", 4);  // four bytes and no NUL: read whole
  records[1].jacobian = jacobian;
  records[1].jacobian_len = 36;
  records[1].hessian = hessian;
  records[1].hessian_len = 216;
  records[2].n_params = 6;  // neither matrix

  std::vector<EphemerisSensitivityRecord> rows;
  for (const VornalisEphemerisSensitivity& record : records) rows.push_back(sensitivity_row_from_c(record));
  EXPECT_EQ(rows[0].orbit_id, "orbit_1");
  EXPECT_EQ(rows[0].object_id, std::optional<std::string>("(1) C\xEF\xBF\xBDres"));
  EXPECT_EQ(rows[0].obs_code, "F51");
  EXPECT_EQ(rows[0].epoch_mjd_tdb, 60312.5);
  EXPECT_EQ(rows[0].n_params, 9);
  EXPECT_EQ(rows[0].jacobian.data(), jacobian);  // the record's own values, not a copy
  EXPECT_EQ(rows[0].jacobian.size(), 54u);
  EXPECT_TRUE(rows[0].hessian.empty());
  EXPECT_EQ(rows[1].orbit_id, "");  // NULL reads as empty
  EXPECT_FALSE(rows[1].object_id);  // NULL reads as absent
  EXPECT_EQ(rows[1].obs_code, "ABCD");
  EXPECT_EQ(rows[1].jacobian.size(), 36u);
  EXPECT_EQ(rows[1].hessian.data(), hessian);
  EXPECT_EQ(rows[1].hessian.size(), 216u);
  EXPECT_TRUE(rows[2].jacobian.empty() && rows[2].hessian.empty());
}

TEST(EphemerisGeneration, EngineRefusalsAndEmptyInputs) {
  // A NULL context: the export's own refusal, with its code.
  auto r = engine_generate_ephemeris(nullptr, {}, {}, EphemerisOptions{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, -1);
  EXPECT_EQ(r.error().message, "null pointer argument");
  // An observer epoch that cannot be re-expressed stops before the engine.
  ObserverRow bad{"500", Epoch{std::numeric_limits<double>::quiet_NaN(), kScaleUtc}, {}, -1};
  r = engine_generate_ephemeris(nullptr, {}, {bad}, EphemerisOptions{});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message, "null pointer argument");
}

}  // namespace
}  // namespace vornalis::py
