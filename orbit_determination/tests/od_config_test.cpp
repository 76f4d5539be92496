/*
 * Pins the default configuration field by field, checks that copies of it share one debiasing
 * table, and checks which threshold error the rejection validator reports. One helper gathers the
 * names of differing fields into a string, so the same comparison serves a test in this process
 * and a test in a child process. The table tests write a small data file, then run their checks
 * inside a death-test child, because the environment variable must be set before the first request
 * for defaults. The child answers through its exit status, and in the broken-file test through
 * stderr as well.
 */
#include "vornalis/config/od_config.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <unistd.h>
#include <variant>

#include "vornalis/rejection/rejection.hpp"

namespace vornalis {
namespace {

// Every default but the debiasing table, whose presence depends on the data
// directory. Returns the names of the fields that differ, so that a child
// process can report them through its exit status.
std::string default_mismatches(const OdConfig& c) {
  std::string bad;
  // Failing names are joined with ", ", so two failures read like "tau, gtol" and a full match
  // leaves the string empty. Every check runs, so one call reports all differences instead of
  // stopping at the first.
  const auto expect = [&bad](bool ok, const char* name) {
    if (!ok) bad += std::string(bad.empty() ? "" : ", ") + name;
  };
  expect(c.weighting.has_value(), "weighting");
  // The guard keeps an absent weighting from being dereferenced; such a config reports just
  // "weighting" from this group.
  if (c.weighting) {
    const auto& w = *c.weighting;
    const auto stations = default_station_weights();
    expect(stations.layers.size() == 31, "station table size");
    expect(w.layers.size() == 32, "layer count");
    // The size test comes first because the loop indexes w.layers up to 30. A wrong layer count
    // makes rules false at once, skips the loop and reports both "layer count" and "station rules
    // in table order".
    bool rules = w.layers.size() == 32;
    for (std::size_t i = 0; rules && i < 31; ++i) rules = w.layers[i] == stations.layers[i];
    expect(rules, "station rules in table order");
    // The empty test must stay on the left, since back() on an empty vector is undefined.
    expect(!w.layers.empty() && w.layers.back() == WeightingLayer{NightlyDeweighting{0.5}}, "nightly layer last");
    expect(w.default_sigma_arcsec == 1.0, "default_sigma_arcsec");
    expect(w.sigma_policy == SigmaPolicy::Floor, "sigma_policy");
  }
  expect(!c.origin.has_value(), "origin");
  expect(c.num_threads == 0, "num_threads");
  expect(c.force_model == ForceModelTier::Standard, "force_model");
  // Exact comparison works here because a default written with the same literal gives the same
  // double; a tolerance would let a small change of the default slip through.
  expect(c.epsilon == 1e-9, "epsilon");
  expect(c.max_light_time_iterations == 3, "max_light_time_iterations");
  expect(c.excluded_perturbers_naif.empty(), "excluded_perturbers_naif");
  expect(c.origin_switching == OriginSwitchingConfig{.enabled = false, .hysteresis = 0.2, .bodies = std::nullopt},
         "origin_switching");
  expect(c.use_stm_cache, "use_stm_cache");
  expect(!c.use_span_grouping, "use_span_grouping");
  expect(c.station_bias_specs.empty(), "station_bias_specs");
  expect(c.max_iterations == 100, "max_iterations");
  expect(c.convergence_tol == 1e-5, "convergence_tol");
  expect(c.tau == 1e-3, "tau");
  expect(c.gtol == 1e-8, "gtol");
  expect(c.ftol == 1.49e-8, "ftol");
  expect(c.outward_chi2_entrance_gate == 25.0, "outward_chi2_entrance_gate");
  expect(c.outward_post_fit_chi2_growth == 1.5, "outward_post_fit_chi2_growth");
  expect(c.rejection == RejectionConfig{RejectionConfig::Adaptive{9.21, 1.0, 100.0}}, "rejection");
  expect(c.max_passes == 4, "max_passes");
  expect(c.auto_escalation == AutoEscalationConfig{10.0, 3.0, 30.0, 50}, "auto_escalation");
  expect(c.solve_for == SolveForParams::Auto, "solve_for");
  expect(!c.auto_force_model, "auto_force_model");
  expect(c.output_epoch.mode == OutputEpoch::Mode::MidArc, "output_epoch");
  expect(c.output_representation == Representation::Cartesian, "output_representation");
  expect(c.acceptability == AcceptabilityConfig{3.0, 1.0, 3.0, 7.0, 0.1}, "acceptability");

  const auto& iod = c.iod;
  expect(iod.max_triplet_attempts == 10 && iod.max_triplet_span_days == 30.0, "iod triplets");
  expect(iod.opposition_gap_days == 90.0, "iod opposition_gap_days");
  expect(iod.max_iod_arc_days == 30.0 && iod.curvature_snr_threshold == 3.0, "iod arc and curvature");
  expect(iod.max_iod_fractional_sigma_a == 1.0, "iod max_iod_fractional_sigma_a");
  expect(iod.iod_refine_max_iterations == 100 && iod.iod_refine_tolerance == 1e-9, "iod refinement");
  const auto& g = iod.gauss;
  expect(g.origin == Origin::Sun && g.max_iterations == 50 && g.tolerance == 1e-12, "iod gauss");
  const auto& h = iod.herget;
  expect(h.origin == Origin::Sun && h.rho_min_au == 3e-4 && h.rho_max_au == 100.0 && h.grid_points == 50 &&
             h.log_grid && h.max_range_iterations == 20 && h.range_step_tol == 1e-10 && h.max_grid_cost == 1000.0 &&
             h.max_refinements == 10 && h.max_solutions == 5 && h.duplicate_log_tol == 0.1 &&
             h.lambert_max_iterations == 100 && h.lambert_tol == 1e-12,
         "iod herget");
  const auto& r = iod.systematic_ranging;
  expect(r.rho_samples == 50 && r.rho_dot_samples == 50 && r.max_reduced_chi2 == 25.0 && r.max_arc_days == 30.0 &&
             r.origin == Origin::Sun && r.max_semi_major_axis_au == 100.0 && r.rho_min_au == 0.001 &&
             r.rho_max_au == 200.0 && r.boundary_grid_points == 200 && r.log_boundary_grid && r.log_rho_samples,
         "iod systematic_ranging");
  return bad;
}

// Comparing with "" instead of testing for emptiness makes a failure print the names of the
// differing fields.
TEST(OdConfig, DefaultsHoldEveryDefaultValue) { EXPECT_EQ(default_mismatches(OdConfig::defaults()), ""); }

// The default table is loaded once per process, so each case runs in a fresh
// child process of its own with the data directory it needs.
class DefaultTableInChild : public ::testing::Test {
 protected:
  void SetUp() override {
    // In this style the child starts the test binary again and runs the test from its beginning,
    // SetUp included. The directory and the data file are therefore created in the child too,
    // under its own process id.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    dir_ = std::filesystem::temp_directory_path() /
           ("od_config_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The directory must exist before write_bias, because an ofstream creates a file but not its
    // parent directory.
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // table is read.
  void write_bias(const std::string& text) const { std::ofstream(dir_ / "bias.dat") << text; }
  std::filesystem::path dir_;
};

// Runs in the child and returns 0 on success; each of the numbers 1 to 7 stands for one check, so
// the exit status tells which failed first.
int copies_share_the_table(const std::filesystem::path& dir) {
  ::setenv("VORNALIS_DATA_DIR", dir.c_str(), 1);
  const OdConfig first = OdConfig::defaults();
  if (first.debiasing == nullptr) return 1;
  // The count is taken as a baseline, not compared with a fixed number, so the later checks hold
  // however many other owners the table has.
  const long held = first.debiasing.use_count();
  {
    // This must be a real copy, not a reference: the check below expects exactly one more owner.
    const OdConfig copy = first;  // NOLINT(performance-unnecessary-copy-initialization)
    if (!(copy == first) || copy.debiasing != first.debiasing) return 2;
    if (copy.debiasing.use_count() != held + 1) return 3;
    // Made after the count check because it is a further owner of the table. Setting max_passes to
    // 5, where the default is 4, shows that equality looks beyond the shared pointer.
    OdConfig changed = copy;
    changed.max_passes = 5;
    if (changed == copy) return 4;
  }
  // Both copies are gone at the end of the block, so the count must be back at its baseline.
  if (first.debiasing.use_count() != held) return 5;
  if (OdConfig::defaults().debiasing != first.debiasing) return 6;
  // Two calls to defaults() have been made by now, and the file may have been read only once.
  if (detail::default_debias_table_reads() != 1) return 7;
  return 0;
}

TEST_F(DefaultTableInChild, CopiesAndLaterDefaultsShareOneTable) {
  // Twelve pixels of 24 values each: a table that loads.
  std::string rows;
  for (int i = 0; i < 12; ++i) {
    for (int k = 0; k < 24; ++k) rows += "0.1 ";
    rows += "\n";
  }
  write_bias("! NSIDE=1\n! V W X Y Z U\n" + rows);
  // std::_Exit passes the returned number straight on as the status, without running destructors
  // or exit handlers. The empty pattern accepts whatever the child prints.
  EXPECT_EXIT(std::_Exit(copies_share_the_table(dir_)), ::testing::ExitedWithCode(0), "");
}

int broken_table_changes_only_debiasing(const std::filesystem::path& dir) {
  ::setenv("VORNALIS_DATA_DIR", dir.c_str(), 1);
  const OdConfig config = OdConfig::defaults();
  if (config.debiasing != nullptr) return 1;
  const std::string bad = default_mismatches(config);
  // The names go to stderr because the parent sees no more of the child than its status and that
  // stream.
  std::fprintf(stderr, "%s", bad.c_str());
  return bad.empty() ? 0 : 2;
}

TEST_F(DefaultTableInChild, BrokenBiasFileLeavesOnlyDebiasingAbsent) {
  write_bias("! NSIDE=x\n");
  // The pattern "^$" demands an empty stderr, so any field name printed by the child fails the
  // test and appears in its report.
  EXPECT_EXIT(std::_Exit(broken_table_changes_only_debiasing(dir_)), ::testing::ExitedWithCode(0), "^$");
}

TEST(ValidateCmc2003, AcceptsOrNamesTheFirstFailingThreshold) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // The smallest positive double shows that "positive" has no hidden lower margin; its double is
  // the next value up, so the pair {tiny * 2, tiny} still meets the strict order.
  constexpr double tiny = std::numeric_limits<double>::denorm_min();
  const struct {
    double rej, rec;
    const char* error;  // empty: valid
  } cases[] = {
      {8.0, 7.0, ""},
      {tiny * 2, tiny, ""},
      {8.0, 8.0, "chi2_rec (8) must be strictly less than chi2_rej (8) for hysteresis"},
      {7.0, 8.5, "chi2_rec (8.5) must be strictly less than chi2_rej (7) for hysteresis"},
      {0.0, 7.0, "chi2_rej must be finite and positive (got 0)"},
      {-1.0, 7.0, "chi2_rej must be finite and positive (got -1)"},
      {inf, 7.0, "chi2_rej must be finite and positive (got inf)"},
      {nan, 7.0, "chi2_rej must be finite and positive (got NaN)"},
      {nan, nan, "chi2_rej must be finite and positive (got NaN)"},
      {8.0, nan, "chi2_rec must be finite and positive (got NaN)"},
      {8.0, -inf, "chi2_rec must be finite and positive (got -inf)"},
      {8.0, 0.0, "chi2_rec must be finite and positive (got 0)"},
  };
  for (const auto& c : cases) {
    const auto result = validate_cmc2003(c.rej, c.rec);
    // Success is mapped to an empty string, so one column covers valid and invalid pairs. The
    // inputs are printed because several rows expect the same text, such as {nan, 7.0} and {nan,
    // nan}.
    EXPECT_EQ(result ? std::string() : result.error(), c.error) << c.rej << " " << c.rec;
  }
  // The smallest subnormal on its own is a valid threshold.
  EXPECT_TRUE(validate_cmc2003(1.0, tiny).has_value());
  // Zero is below tiny, so the order of the two thresholds is fine here and the error can come
  // only from the check that chi2_rec is positive.
  EXPECT_TRUE(validate_cmc2003(tiny, 0.0).error().starts_with("chi2_rec must be finite"));
}

}  // namespace
}  // namespace vornalis
