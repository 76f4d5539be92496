// Sessions behind the C interface on stand-in stages: fits the result record
// cannot hold, the orbit block of a state in another representation, and
// handles made, refined and freed in a loop (for the sanitizer build).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "lib/export_frame.hpp"
#include "od/od_result_record.hpp"
#include "od/session_record.hpp"
#include "pipeline_stand_ins.hpp"
#include "vornalis.h"
#include "vornalis/time/epoch.hpp"

namespace vornalis::capi::session_export_tests {
namespace {

using namespace pipeline_stand_ins;

std::vector<ObservationRow> five_rows() {
  return {optical("a", 2), optical("b", 3), optical("c", 4), optical("d", 5), optical("e", 6)};
}

// A fit whose result has no orbit: the pipeline hands it on as it is.
Script orbitless_fits() {
  Script script;
  script.respond = [](std::size_t, const LoggedFit&, const Orbits& start, std::span<const Observation> obs,
                      const OdConfig& config) -> std::expected<ODResult, OdError> {
    ODResult r = canned(start, obs, config, 1.0);
    r.orbit = Orbits{};
    return r;
  };
  return script;
}

TEST(SessionExports, AFitWithoutAnOrbitStaysInTheHistory) {
  VornalisSession handle(Session(state_only_about_the_sun(), five_rows()));
  Script script = orbitless_fits();
  VornalisOdResult out{};
  EXPECT_EQ(session_refine_to_c(handle.session, stand_in_world(), script.stages(), out), kNoResult);
  EXPECT_STREQ(vornalis_last_error(), "session OD result orbit is empty");
  EXPECT_EQ(vornalis_session_history_len(&handle), 1u);
  EXPECT_EQ(out.residuals, nullptr);
  EXPECT_EQ(out.iterations, 0u);

  EXPECT_EQ(vornalis_session_get_history(&handle, 0, &out), kNoResult);
  EXPECT_STREQ(vornalis_last_error(), "session OD result orbit is empty");
  EXPECT_EQ(out.residuals, nullptr);
  // Nothing to seed the next fit from: an internal stop, which the export's
  // guard turns into -99.
  EXPECT_EQ(guard("vornalis_session_refine", kInternalStop,
                  [&] { return session_refine_to_c(handle.session, stand_in_world(), script.stages(), out); }),
            kInternalStop);
  EXPECT_STREQ(vornalis_last_error(), "panic in vornalis_session_refine");
  EXPECT_EQ(vornalis_session_history_len(&handle), 1u);
}

TEST(SessionExports, HistoryEntriesAreWrittenWhole) {
  Session session(state_only_about_the_sun(), five_rows());
  Script script;
  ASSERT_TRUE(session.refine(stand_in_world(), script.stages()));
  ODResult fit = **session.history_entry(0);
  NonGravModel model;
  model.a2 = -2e-11;
  fit.orbit.non_grav()[0] = model;
  fit.force_model_used = ForceModelTier::Basic;
  fit.acceptability.fit_acceptable = true;
  fit.acceptability.converged_ok = true;
  StationBiasEstimate bias;
  bias.obs_code = "500";
  bias.n_obs = 5;
  fit.station_biases = std::vector<StationBiasEstimate>{bias};

  VornalisOdResult from_session{}, from_determination{};
  ASSERT_EQ(history_entry_to_c(fit, from_session), kOk);
  ASSERT_EQ(od_result_to_c(fit, from_determination), kOk);
  EXPECT_EQ(from_session.covariance[0], 1e-8);
  EXPECT_EQ(from_session.has_non_grav, 1);
  EXPECT_EQ(from_session.a2, -2e-11);
  EXPECT_EQ(from_session.force_model_used, 1u);
  EXPECT_EQ(from_session.acceptability.fit_acceptable, 1);
  ASSERT_EQ(from_session.n_station_biases, 1u);
  EXPECT_STREQ(from_session.station_biases[0].obs_code, "500");
  // Alike but for the pointers to the arrays.
  VornalisOdResult a = from_session, b = from_determination;
  a.residuals = b.residuals = nullptr;
  a.station_biases = b.station_biases = nullptr;
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  release_od_result(from_session);
  release_od_result(from_determination);

  // A state in another representation: its elements in degrees.
  OrbitState kepler = fit.orbit.states()[0];
  kepler.representation = Representation::Keplerian;
  kepler.origin = Origin::Sun;
  kepler.elements = {2.5, 0.1, 0.2, 0.3, 0.4, std::acos(-1.0)};
  fit.orbit = Orbits{};
  ASSERT_TRUE(fit.orbit.push("orbit_0", kepler));
  VornalisOdResult out{};
  ASSERT_EQ(history_entry_to_c(fit, out), kOk);
  EXPECT_EQ(out.orbit.epoch_mjd_tdb, mjd_tdb(kepler.epoch));
  EXPECT_EQ(out.orbit.x, 2.5);
  EXPECT_EQ(out.orbit.y, 0.1);
  EXPECT_DOUBLE_EQ(out.orbit.vz, 180.0);
  EXPECT_EQ(out.orbit.frame, static_cast<std::uint32_t>(kepler.frame));
  EXPECT_EQ(out.orbit.origin, 10);
  EXPECT_EQ(out.orbit.has_covariance, 1);
  EXPECT_EQ(out.orbit.covariance[7], 1e-8);
  EXPECT_EQ(out.covariance[7], 1e-8);
  release_od_result(out);
}

// Session handles made from C records, refined twice and freed: the
// sanitizer build finds what is lost or touched after release.
TEST(SessionExports, HandlesMadeRefinedAndFreedInALoop) {
  std::vector<std::string> times;
  for (int day = 2; day <= 6; ++day) times.push_back("2000-01-0" + std::to_string(day) + "T00:00:00Z");
  std::vector<VornalisObservation> records(times.size());
  for (std::size_t k = 0; k < records.size(); ++k) {
    VornalisObservation& r = records[k];
    std::memset(&r, 0, sizeof r);
    std::memcpy(r.stn, "500", 4);
    r.obs_time = times[k].data();
    for (double* x : {&r.ctr, &r.pos1, &r.pos2, &r.pos3, &r.rms_ra, &r.rms_dec, &r.rms_corr, &r.mag, &r.rms_mag,
                      &r.phot_ap, &r.log_snr, &r.seeing, &r.exp, &r.rms_fit})
      *x = std::nan("");
    r.ra = 187.5;
    r.dec = -12.25;
    r.n_stars = -1;
  }
  VornalisOdConfig config{};
  config.force_model = 1;
  for (int round = 0; round < 3; ++round) {
    VornalisSession* handle = vornalis_session_new(records.data(), records.size(), &config);
    ASSERT_NE(handle, nullptr) << vornalis_last_error();
    Script script;
    for (int fit = 0; fit < 2; ++fit) {
      VornalisOdResult out{};
      ASSERT_EQ(session_refine_to_c(handle->session, stand_in_world(), script.stages(), out), kOk)
          << vornalis_last_error();
      EXPECT_EQ(out.n_residuals, 5u);
      vornalis_od_result_free(&out);
    }
    EXPECT_EQ(vornalis_session_mask(handle, 1), kOk);
    VornalisOdResult first{};
    ASSERT_EQ(vornalis_session_get_history(handle, 0, &first), kOk);
    vornalis_session_free(handle);
    ASSERT_EQ(first.n_residuals, 5u);  // read after the session is gone
    EXPECT_NEAR(first.residuals[4].obs_epoch, 51549.0, 1e-3);  // 2000-01-06T00:00Z, in TDB
    vornalis_od_result_free(&first);
  }
}

}  // namespace
}  // namespace vornalis::capi::session_export_tests
