/*
 * Drives a fitting session through masking, repeated refinement, comparison of fits and failure,
 * with scripted stages in place of the real orbit determination. Masks select which observations
 * the next refinement uses, and a successful refinement adds its result to the history. The latest
 * result then seeds the following refinement, so the initial orbit stage runs for the first one.
 * The script records the calls made to it, which lets the tests see where a fit started and how
 * often it ran.
 */
#include "vornalis/session/session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline_stand_ins.hpp"

namespace vornalis::session_tests {
namespace {

using namespace pipeline_stand_ins;

std::vector<ObservationRow> six_rows() {
  return {optical("a", 2), optical("b", 3), optical("c", 4), optical("d", 5), optical("e", 6), optical("f", 7)};
}

// The residual rows name the observations that took part in a fit, in order, so comparing ids
// shows what the masks let through.
std::vector<std::string> row_ids(const ODResult& r) {
  std::vector<std::string> out;
  for (const ResidualRow& row : r.residuals) out.push_back(row.obs_id);
  return out;
}

TEST(Session, CountsMasksAndIndexErrors) {
  Session empty(OdConfig{}, {});
  EXPECT_EQ(empty.n_observations(), 0u);
  EXPECT_EQ(empty.n_masked(), 0u);
  EXPECT_EQ(empty.n_active(), 0u);
  // The error pairs the requested index with the number of entries, so index 6 of six observations
  // gives {6, 6}. For diff and history_entry the count refers to the history, which is empty here
  // too.
  EXPECT_EQ(empty.mask(0).error(), (SessionIndexError{0, 0}));
  EXPECT_FALSE(empty.is_masked(0));
  EXPECT_EQ(empty.diff(0).error(), (SessionIndexError{0, 0}));
  EXPECT_EQ(empty.history_entry(0).error(), (SessionIndexError{0, 0}));

  Session s(OdConfig{}, six_rows());
  EXPECT_TRUE(s.mask(2));
  // Masking twice succeeds and counts once, so callers need not check the state first.
  EXPECT_TRUE(s.mask(2));
  EXPECT_EQ(s.n_masked(), 1u);
  EXPECT_TRUE(s.unmask(0));  // already active
  EXPECT_EQ(s.n_masked(), 1u);
  EXPECT_TRUE(s.mask(5));
  EXPECT_EQ(s.n_active(), 4u);
  EXPECT_EQ(s.is_masked(2), std::optional<std::uint8_t>(1));
  EXPECT_EQ(s.is_masked(1), std::optional<std::uint8_t>(0));
  // The result has three states: empty for an index out of range, 0 for active and 1 for masked.
  // This line tests for the empty optional, not for an unmasked observation.
  EXPECT_FALSE(s.is_masked(6));
  EXPECT_EQ(s.mask(6).error(), (SessionIndexError{6, 6}));
  EXPECT_EQ(s.unmask(7).error(), (SessionIndexError{7, 6}));
  EXPECT_EQ(s.n_masked(), 2u);
  s.unmask_all();
  EXPECT_EQ(s.n_active(), s.n_observations());
}

TEST(Session, RefinementsSeedFromTheLatestFitAndMaskedObservationsLeaveTheNextFit) {
  Session s(state_only_about_the_sun(), six_rows());
  Script script;
  const auto stages = script.stages();

  const auto first = s.refine(stand_in_world(), stages);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(script.iod_calls, 1);
  EXPECT_EQ(script.calls.back().start_x, 2.0);  // the initial orbit

  ASSERT_TRUE(s.mask(1));
  ASSERT_TRUE(s.mask(4));
  const auto second = s.refine(stand_in_world(), stages);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(script.iod_calls, 1);
  EXPECT_EQ(script.calls.back().start_x, 2.5);  // the first fit's orbit
  EXPECT_EQ(row_ids(**second), (std::vector<std::string>{"a", "c", "d", "f"}));
  EXPECT_EQ(s.history_len(), 2u);
  // Masks set later leave the stored first result untouched, with its six rows.
  EXPECT_EQ(row_ids(**s.history_entry(0)), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));

  const auto d = s.diff(0);
  ASSERT_TRUE(d);
  // The second fit used four observations and the first six, so latest minus prior is -2. Index 1
  // is the latest fit itself, and its differences vanish.
  EXPECT_EQ(d->n_observations_delta, -2);
  const auto same = s.diff(1);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->reduced_chi2_delta, 0.0);
  EXPECT_EQ(same->iterations_delta, 0);
  EXPECT_EQ(same->update_norm_current, same->update_norm_prior);
}

TEST(Session, DiffSubtractsPriorFromLatest) {
  Session s(state_only_about_the_sun(), six_rows());
  Script script;
  // Counts the fits through a reference capture, so the first and second refinements get different
  // results. Iterations go from 7 to 2, hence the expected -5, while the update norms are reported
  // side by side, not subtracted.
  int n = 0;
  script.respond = [&](std::size_t, const LoggedFit&, const Orbits& start, std::span<const Observation> obs,
                       const OdConfig& config) -> std::expected<ODResult, OdError> {
    ODResult r = canned(start, obs, config, n == 0 ? 1.0 : 3.0);
    r.iterations = n == 0 ? 7 : 2;
    r.update_norm = n == 0 ? 0.5 : 0.25;
    ++n;
    return r;
  };
  const auto stages = script.stages();
  ASSERT_TRUE(s.refine(stand_in_world(), stages));
  ASSERT_TRUE(s.refine(stand_in_world(), stages));
  const auto d = s.diff(0);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->reduced_chi2_delta, (*s.history_entry(1))->summary.reduced_chi2 - (*s.history_entry(0))->summary.reduced_chi2);
  EXPECT_GT(d->reduced_chi2_delta, 0.0);
  EXPECT_EQ(d->iterations_delta, -5);
  EXPECT_EQ(d->update_norm_current, 0.25);
  EXPECT_EQ(d->update_norm_prior, 0.5);
}

TEST(Session, FailedRefinementsChangeNothing) {
  // Every observation masked: the initial orbit has nothing to work on.
  Session s(state_only_about_the_sun(), six_rows());
  // Masking does not refuse to hide the last active observation. The refinement then fails in the
  // initial orbit stage and adds nothing to the history.
  for (std::uint64_t i = 0; i < 6; ++i) ASSERT_TRUE(s.mask(i));
  Script script;
  script.iod = [] { return std::unexpected(IodError{IodError::TooFewObservations{0}}); };
  const auto none = s.refine(stand_in_world(), script.stages());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), 3);
  EXPECT_EQ(s.history_len(), 0u);

  // With a history the seed counts as supplied: a failed fit is final, no
  // retry along a schedule.
  s.unmask_all();
  Script fitting;
  // This success gives the session a history, so the failing script below starts from a fitted
  // orbit and not from an initial one.
  ASSERT_TRUE(s.refine(stand_in_world(), fitting.stages()));
  Script failing;
  failing.respond = [](std::size_t, const LoggedFit&, const Orbits&, std::span<const Observation>, const OdConfig&) {
    return fails("no convergence");
  };
  const auto failed = s.refine(stand_in_world(), failing.stages());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "differential correction failed: ephemeris generation failed: no convergence");
  // A single recorded call shows that no second attempt was made.
  EXPECT_EQ(failing.calls.size(), 1u);
  EXPECT_EQ(s.history_len(), 1u);
}

TEST(Session, SeedKeepsTheModelsAndDropsTheObjectIdentifier) {
  ODResult fit;
  fit.orbit = cartesian_orbit("K24A00B", 2.0);
  fit.orbit.object_ids()[0] = "2024 AB";
  NonGravModel model;
  model.a1 = 1e-9;
  fit.orbit.non_grav()[0] = model;
  PhotometricModel photometry;
  photometry.h_mag = 18.5;
  fit.orbit.photometry()[0] = photometry;
  const Orbits seed = session_seed_orbit(fit);
  ASSERT_EQ(seed.size(), 1u);
  EXPECT_EQ(seed.ids()[0], "K24A00B");
  EXPECT_FALSE(seed.object_ids()[0]);
  EXPECT_EQ(seed.states()[0], fit.orbit.states()[0]);
  EXPECT_EQ(seed.non_grav()[0], model);
  EXPECT_EQ(seed.photometry()[0], photometry);
  EXPECT_FALSE(seed.thrust()[0]);
}

}  // namespace
}  // namespace vornalis::session_tests
