// The orbit-determination records of the C interface: the options record laid
// over the default configuration, the NEODyS station-weight file, and fits
// written into the result records and released again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "lib/export_frame.hpp"
#include "od/neodys_weights.hpp"
#include "od/od_config_record.hpp"
#include "od/od_result_record.hpp"
#include "vornalis.h"

namespace vornalis::capi {
namespace {

// NaN compares unequal to everything, itself included, so results that should be NaN are checked
// with std::isnan and never with EXPECT_EQ. As input it is the value that a plain "greater than
// zero" or "less than zero" test both let fall through.
constexpr double kOdNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kOdInf = std::numeric_limits<double>::infinity();

// Converts a record that is meant to be accepted. EXPECT is used because gtest's ASSERT needs a
// void function; after a failure the caller goes on with an empty OdConfig and the test is already
// marked failed. The error text is streamed only when the expectation fails, which matters because
// error() may not be called on an expected that holds a value.
OdConfig od_config_of(const VornalisOdConfig& record) {
  auto config = od_config_from_c(record);
  EXPECT_TRUE(config) << config.error();
  return config ? *config : OdConfig{};
}

// Counterpart of od_config_of for records meant to be refused. An unexpected success comes back as
// the text "(converted)", so it shows up as a readable mismatch instead of a call to error() on a
// value.
std::string refusal(const VornalisOdConfig& record) {
  const auto config = od_config_from_c(record);
  return config ? std::string("(converted)") : config.error();
}

// The index is not checked, so callers assert the number of layers first. A layer of another kind
// makes std::get throw std::bad_variant_access. The reference points into `w` and lasts as long as
// it does.
const ObservatoryRule& rule_at(const WeightingConfig& w, std::size_t k) { return std::get<ObservatoryRule>(w.layers[k]); }

// Codes and switches are compared with literals, because zero selects something definite there:
// the approximate tier, weighting off, rejection disabled. Numbers are compared with
// OdConfig::defaults(), because zero there means "not given".
TEST(OdConfigRecord, ZeroFilledRecord) {
  const OdConfig c = od_config_of(VornalisOdConfig{});
  const OdConfig d = OdConfig::defaults();
  EXPECT_EQ(c.force_model, ForceModelTier::Approximate);
  EXPECT_FALSE(c.weighting);
  EXPECT_EQ(c.debiasing, nullptr);
  EXPECT_FALSE(c.origin);
  EXPECT_EQ(c.output_epoch, OutputEpoch{});
  EXPECT_EQ(c.solve_for, SolveForParams::StateOnly);
  EXPECT_TRUE(std::holds_alternative<RejectionConfig::Disabled>(c.rejection.value));
  EXPECT_FALSE(c.use_stm_cache);
  EXPECT_EQ(c.num_threads, 0u);
  EXPECT_EQ(c.output_representation, Representation::Cartesian);
  EXPECT_TRUE(c.station_bias_specs.empty());
  // Every number at its default.
  EXPECT_EQ(c.iod, d.iod);
  EXPECT_EQ(c.epsilon, d.epsilon);
  EXPECT_EQ(c.max_light_time_iterations, d.max_light_time_iterations);
  EXPECT_EQ(c.max_iterations, d.max_iterations);
  EXPECT_EQ(c.convergence_tol, d.convergence_tol);
  EXPECT_EQ(c.auto_escalation, d.auto_escalation);
  EXPECT_EQ(c.acceptability, d.acceptability);
  EXPECT_EQ(c.max_passes, d.max_passes);
  EXPECT_EQ(c.excluded_perturbers_naif, d.excluded_perturbers_naif);
  EXPECT_EQ(c.origin_switching, d.origin_switching);
}

TEST(OdConfigRecord, NumbersAboveZeroReplaceTheDefaults) {
  const OdConfig d = OdConfig::defaults();
  // Zero, a negative number and NaN all fail a test for "above zero", and all three have to leave
  // the default in place. NaN is the case that a test written the other way round, such as
  // "replace if not <= 0", would let through.
  for (const double keep : {0.0, -1.0, kOdNaN}) {
    VornalisOdConfig r{};
    r.epsilon = r.convergence_tol = keep;
    // The third number, the opposition gap, stays at 0.0 instead of taking `keep`: a negative gap
    // has a meaning of its own and would not give the default. The leading 0 is the integer count
    // of triplet attempts, which cannot carry NaN.
    r.iod = {0, keep, 0.0, keep, keep, keep};
    r.auto_escalation = {keep, keep, keep, 0};
    r.acceptability = {keep, keep, keep, keep, keep};
    const OdConfig c = od_config_of(r);
    EXPECT_EQ(c.epsilon, d.epsilon);
    EXPECT_EQ(c.convergence_tol, d.convergence_tol);
    EXPECT_EQ(c.iod, d.iod);
    EXPECT_EQ(c.auto_escalation, d.auto_escalation);
    EXPECT_EQ(c.acceptability, d.acceptability);
  }
  // The second half gives nearly every field a value of its own, so that two numbers swapped in
  // the positional initialisers show up in the named checks below.
  VornalisOdConfig r{};
  r.force_model = 1;
  r.epsilon = 1e-11;
  r.max_light_time_iterations = 7;
  r.num_threads = 3;
  r.iod = {4, 11.0, 45.0, 12.0, 2.5, 0.4};
  r.output_epoch = {2, 60123.25};
  r.max_iterations = 17;
  r.convergence_tol = 1e-7;
  // The flag is given as 2 and must still read as true, so a conversion that compared it with 1
  // would fail here.
  r.use_stm_cache = 2;
  r.solve_for = 1;
  r.auto_escalation = {20.0, 4.0, 60.0, 80};
  r.acceptability = {2.0, 0.8, 2.5, 10.0, 0.05};
  // The first number switches the station specification on, 0.7 and 9 go into it, and the last one
  // ends up outside it, as use_span_grouping of the configuration.
  r.station_biases = {1, 0.7, 9, 1};
  // rejection.enabled is still 0 here, yet the pass limit must arrive: max_passes is read whether
  // or not a rejection scheme is switched on.
  r.rejection.max_passes = 6;
  r.auto_force_model = 1;
  r.output_representation = 2;
  const OdConfig c = od_config_of(r);
  EXPECT_EQ(c.force_model, ForceModelTier::Basic);
  EXPECT_EQ(c.epsilon, 1e-11);
  EXPECT_EQ(c.max_light_time_iterations, 7u);
  EXPECT_EQ(c.num_threads, 3u);
  EXPECT_EQ(c.iod.max_triplet_attempts, 4u);
  EXPECT_EQ(c.iod.max_triplet_span_days, 11.0);
  EXPECT_EQ(c.iod.opposition_gap_days, 45.0);
  EXPECT_EQ(c.iod.max_iod_arc_days, 12.0);
  EXPECT_EQ(c.iod.curvature_snr_threshold, 2.5);
  EXPECT_EQ(c.iod.max_iod_fractional_sigma_a, 0.4);
  EXPECT_EQ(c.output_epoch, (OutputEpoch{OutputEpoch::Mode::Explicit, 60123.25}));
  EXPECT_EQ(c.max_iterations, 17u);
  EXPECT_EQ(c.convergence_tol, 1e-7);
  EXPECT_TRUE(c.use_stm_cache);
  EXPECT_EQ(c.solve_for, SolveForParams::StateAndNonGrav);
  EXPECT_EQ(c.auto_escalation, (AutoEscalationConfig{20.0, 4.0, 60.0, 80}));
  EXPECT_EQ(c.acceptability, (AcceptabilityConfig{2.0, 0.8, 2.5, 10.0, 0.05}));
  ASSERT_EQ(c.station_bias_specs.size(), 1u);
  const auto& spec = std::get<StationRaDec>(c.station_bias_specs[0].value);
  EXPECT_EQ(spec, (StationRaDec{StationFilter{}, {}, 0.7, 9}));
  EXPECT_TRUE(c.use_span_grouping);
  EXPECT_EQ(c.max_passes, 6u);
  EXPECT_TRUE(c.auto_force_model);
  EXPECT_EQ(c.output_representation, Representation::Cometary);

  // The station block's own defaults.
  VornalisOdConfig radec{};
  // With nothing but the switch set, the two zeros beside it are replaced by 0.3 and 5, the same
  // "zero keeps the default" rule as for the top-level numbers.
  radec.station_biases.station_radec = 1;
  EXPECT_EQ(std::get<StationRaDec>(od_config_of(radec).station_bias_specs.at(0).value),
            (StationRaDec{StationFilter{}, {}, 0.3, 5}));
}

TEST(OdConfigRecord, OutputEpochModesMapByName) {
  const std::vector<std::pair<std::uint32_t, OutputEpoch::Mode>> cases = {
      {0, OutputEpoch::Mode::MidArc},
      {1, OutputEpoch::Mode::LastObservation},
      {2, OutputEpoch::Mode::Explicit},
      {3, OutputEpoch::Mode::StartEpoch}};
  for (const auto& [code, mode] : cases) {
    VornalisOdConfig r{};
    // The epoch is filled in for all four modes, so a conversion that copied it without looking at
    // the mode would give 61000.5 where 0.0 is expected.
    r.output_epoch = {code, 61000.5};
    const OdConfig c = od_config_of(r);
    EXPECT_EQ(c.output_epoch.mode, mode) << code;
    // The epoch is read for the explicit mode only.
    EXPECT_EQ(c.output_epoch.mjd_tdb, code == 2 ? 61000.5 : 0.0) << code;
  }
}

TEST(OdConfigRecord, OppositionGapAndLambda) {
  const std::vector<std::pair<double, std::optional<double>>> gaps = {
      {-1.0, std::nullopt}, {0.0, 90.0}, {kOdNaN, 90.0}, {45.0, 45.0}, {-kOdInf, std::nullopt}};
  // The gap has three outcomes: negative, minus infinity included, switches it off as nullopt;
  // zero and NaN give the default of 90 days; a positive number is taken as it is, so 45.0 stays
  // 45.0.
  for (const auto& [given, want] : gaps) {
    VornalisOdConfig r{};
    r.iod.opposition_gap_days = given;
    EXPECT_EQ(od_config_of(r).iod.opposition_gap_days, want) << given;
  }
  // Zero is a real value for this number, unlike for its neighbours. It is therefore kept, and the
  // default of 1.0 comes in for negative values and NaN alone.
  const std::vector<std::pair<double, double>> lambdas = {{0.0, 0.0}, {-0.5, 1.0}, {kOdNaN, 1.0}, {2.5, 2.5}};
  for (const auto& [given, want] : lambdas) {
    VornalisOdConfig r{};
    // The numbers on either side of the tested one are 0.0 and -3.0, neither above zero, so they
    // must come out as the defaults 9.21 and 100.0 in each round.
    r.rejection = {1, VORNALIS_REJECTION_KIND_ADAPTIVE, 0.0, given, -3.0, 0.0, 0.0, 0};
    const auto adaptive = std::get<RejectionConfig::Adaptive>(od_config_of(r).rejection.value);
    EXPECT_EQ(adaptive, (RejectionConfig::Adaptive{9.21, want, 100.0})) << given;
  }
  VornalisOdConfig r{};
  // The two CMC2003 thresholds sit at the end of the record, after the three adaptive numbers, and
  // fall back one by one: zeros give 8.0 for rejection and 7.0 for recovery.
  r.rejection = {1, VORNALIS_REJECTION_KIND_CMC2003, 0.0, 0.0, 0.0, 0.0, 0.0, 0};
  EXPECT_EQ(std::get<RejectionConfig::Cmc2003>(od_config_of(r).rejection.value), (RejectionConfig::Cmc2003{8.0, 7.0}));
  r.rejection.chi2_rej = 12.0;
  r.rejection.chi2_rec = 9.0;
  EXPECT_EQ(std::get<RejectionConfig::Cmc2003>(od_config_of(r).rejection.value), (RejectionConfig::Cmc2003{12.0, 9.0}));
}

TEST(OdConfigRecord, WeightingPresetsAndPolicies) {
  const WeightingConfig table = default_station_weights();
  // The later checks build on this count: one layer added to the table makes 32, and the added one
  // is found at index 31.
  ASSERT_EQ(table.layers.size(), 31u);
  VornalisOdConfig r{};
  r.weighting.enabled = 1;
  // The policy has to be set to a negative number to keep the preset's choice. Left at zero it
  // would select SigmaPolicy::Own and the comparison with the table would fail.
  r.weighting.sigma_policy = -1;
  // NONE without layers of its own falls back to the same table as VFC17, so both presets must
  // give a configuration equal to it.
  for (const std::uint8_t preset : {std::uint8_t{VORNALIS_WEIGHTING_PRESET_NONE}, std::uint8_t{VORNALIS_WEIGHTING_PRESET_VFC17}}) {
    r.weighting.preset = preset;
    r.weighting.default_sigma_arcsec = 3.0;  // read only by NONE with layers
    EXPECT_EQ(od_config_of(r).weighting, table) << int(preset);
  }

  VornalisWeightingLayer layers[2] = {};
  layers[0].kind = VORNALIS_WEIGHTING_LAYER_OBSERVATORY_RULE;
  // The code field is four bytes wide. The blank in front and the NUL behind are dropped, so these
  // bytes must be read as "12".
  std::memcpy(layers[0].obs_code, " 12\0", 4);
  layers[0].sigma_ra_arcsec = 0.4;
  layers[0].sigma_dec_arcsec = 0.6;
  layers[0].start_epoch_mjd_tdb = 60000.0;
  // NaN leaves this side of the window open, which is expected below as nullopt, while the finite
  // start becomes a TDB epoch.
  layers[0].end_epoch_mjd_tdb = kOdNaN;
  // A scale of zero would wipe out the weight, so it counts as not given and becomes 1.0. The gap
  // of -2.0 days in the next layer likewise becomes 0.5.
  layers[0].scale = 0.0;
  layers[1].kind = VORNALIS_WEIGHTING_LAYER_NIGHTLY_DEWEIGHTING;
  layers[1].max_gap_days = -2.0;
  r.weighting.preset = VORNALIS_WEIGHTING_PRESET_NONE;
  r.weighting.additional_layers = layers;
  r.weighting.n_additional_layers = 2;
  // The configuration returned by od_config_of is a temporary. Its weighting is copied out here by
  // value, since a reference into it would dangle after this statement.
  const WeightingConfig own = *od_config_of(r).weighting;
  EXPECT_EQ(own.default_sigma_arcsec, 3.0);
  EXPECT_EQ(own.sigma_policy, SigmaPolicy::Own);
  ASSERT_EQ(own.layers.size(), 2u);
  EXPECT_EQ(rule_at(own, 0), (ObservatoryRule{"12", Epoch{60000.0, TimeScale::TDB}, std::nullopt, {0.4, 0.6}, 1.0}));
  EXPECT_EQ(std::get<NightlyDeweighting>(own.layers[1]).max_gap_days, 0.5);
  // NONE with layers is the one combination that reads this number, and there NaN gives 1.0, as
  // opposed to the 3.0 taken over above.
  r.weighting.default_sigma_arcsec = kOdNaN;
  EXPECT_EQ(od_config_of(r).weighting->default_sigma_arcsec, 1.0);

  // Four characters fill the code without a terminator; windows take finite edges only.
  std::memcpy(layers[0].obs_code, "C51X", 4);
  // An infinite edge is treated like NaN and leaves the start open. The NEODyS file reader
  // differs: it keeps an infinite edge as an epoch.
  layers[0].start_epoch_mjd_tdb = -kOdInf;
  layers[0].end_epoch_mjd_tdb = 60100.0;
  layers[0].scale = 2.0;
  r.weighting.preset = VORNALIS_WEIGHTING_PRESET_VFC17;
  // The count is lowered to one, so the nightly layer still present in the array must not be read:
  // 31 table layers and one rule make 32.
  r.weighting.n_additional_layers = 1;
  const WeightingConfig vfc = *od_config_of(r).weighting;
  ASSERT_EQ(vfc.layers.size(), 32u);
  // Layers of the caller go behind those of the preset, hence index 31 for the first of them.
  EXPECT_EQ(rule_at(vfc, 31), (ObservatoryRule{"C51X", std::nullopt, Epoch{60100.0, TimeScale::TDB}, {0.4, 0.6}, 2.0}));
  // A NULL pointer reads no layer whatever the count says.
  r.weighting.additional_layers = nullptr;
  EXPECT_EQ(od_config_of(r).weighting->layers.size(), 31u);

  // The policy: negative keeps the preset's, 0 and 1 set it.
  const std::vector<std::tuple<std::uint8_t, std::uint64_t, std::int32_t, SigmaPolicy>> policies = {
      {VORNALIS_WEIGHTING_PRESET_VFC17, 0, -1, SigmaPolicy::Floor},
      {VORNALIS_WEIGHTING_PRESET_NONE, 1, -1, SigmaPolicy::Own},
      {VORNALIS_WEIGHTING_PRESET_NONE, 0, -7, SigmaPolicy::Floor},
      {VORNALIS_WEIGHTING_PRESET_VFC17, 0, 0, SigmaPolicy::Own},
      {VORNALIS_WEIGHTING_PRESET_NONE, 1, 1, SigmaPolicy::Floor}};
  r.weighting.additional_layers = layers;
  // NONE has two starting policies. With a layer it is Own; with none it falls back to the station
  // table and takes that table's Floor, which is why the row with -7 expects Floor. The layer
  // array stays attached in all rows, so a count of 0 has to be enough to ignore it.
  for (const auto& [preset, n, policy, want] : policies) {
    r.weighting.preset = preset;
    r.weighting.n_additional_layers = n;
    r.weighting.sigma_policy = policy;
    EXPECT_EQ(od_config_of(r).weighting->sigma_policy, want) << int(preset) << " " << n << " " << policy;
  }

  // Weighting off: nothing of the group is read.
  r.weighting = {};
  // With weighting enabled, preset 9 and policy 5 would both be refused. That the record converts
  // shows the switch is looked at before the rest of the group.
  r.weighting.preset = 9;
  r.weighting.sigma_policy = 5;
  EXPECT_FALSE(od_config_of(r).weighting);
}

TEST(OdConfigRecord, ExcludedPerturbersAndOrigin) {
  // The 0 in the middle is the solar system barycentre and not an end mark, so the list is read by
  // its count. Numbered asteroids are 2000000 plus their number, which turns 2000433 into asteroid
  // 433.
  const std::int32_t ids[] = {10, 399, 0, 5, 2000433};
  VornalisOdConfig r{};
  r.excluded_perturbers_naif = ids;
  r.n_excluded_perturbers = 5;
  // The first number is the policy, where 1 takes the id that follows. Policy 0 leaves the choice
  // open and gives an empty origin, as checked further down.
  r.origin = {1, 399};
  const OdConfig c = od_config_of(r);
  EXPECT_EQ(c.excluded_perturbers_naif, (std::vector<Origin>{Origin::Sun, Origin::Earth, Origin::SolarSystemBarycenter,
                                                             Origin::JupiterBarycenter, Origin::asteroid(433)}));
  EXPECT_EQ(c.origin, Origin::Earth);
  r.n_excluded_perturbers = 0;  // the pointer is then not read
  r.origin = {0, 3};            // nor the id
  const OdConfig automatic = od_config_of(r);
  EXPECT_TRUE(automatic.excluded_perturbers_naif.empty());
  EXPECT_FALSE(automatic.origin);
}

// A debiasing table of NSIDE 1 and six catalogues whose every value is `v`.
std::string debias_table_text(const std::string& v) {
  // A HEALPix map of NSIDE 1 has 12 pixels, one line for each. The 24 numbers in a line are four
  // for each of the six catalogues named in the header.
  std::string text = "! NSIDE=1\n! V W X Y Z U\n";
  for (int p = 0; p < 12; ++p) {
    for (int k = 0; k < 24; ++k) text += v + " ";
    text += "\n";
  }
  return text;
}

class DebiasPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("vornalis_od_config_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    write("bias.dat", "0.5");
    write("bias_hires.dat", "0.25");
    write("custom.dat", "0.125");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The stream is a temporary and is closed at the end of the statement, so the file is complete
  // before a test reads it.
  void write(const std::string& name, const std::string& v) { std::ofstream(dir_ / name) << debias_table_text(v); }

  // The record borrows the characters of `path`, which is enough because the conversion runs
  // before this function returns. Callers read error() from the result, so they must pass a path
  // that is refused.
  std::expected<OdConfig, std::string> with_path(const std::string& path, std::uint32_t resolution) {
    VornalisOdConfig r{};
    r.debiasing = {1, VORNALIS_DEBIAS_TABLE_EFCC2020, resolution, path.c_str()};
    return od_config_from_c(r);
  }
  // Returns the first number of the first entry. If no table was loaded it gives -1, a value that
  // none of the files holds, so the caller's comparison fails too instead of reading through an
  // empty pointer.
  float value_read(const std::string& path, std::uint32_t resolution) {
    const auto c = with_path(path, resolution);
    EXPECT_TRUE(c && c->debiasing) << (c ? "no table" : c.error());
    return c && c->debiasing ? c->debiasing->entries.at(0)[0] : -1.0f;
  }

  std::filesystem::path dir_;
};

TEST_F(DebiasPathTest, TheDirectoryOrTheNamedFile) {
  // The table names stand for their directory; resolution picks the file.
  EXPECT_EQ(value_read((dir_ / "bias.dat").string(), VORNALIS_DEBIAS_RESOLUTION_STANDARD), 0.5f);
  // The path names bias.dat but the value comes from bias_hires.dat: for these two names just the
  // directory counts. The next line checks the opposite direction.
  EXPECT_EQ(value_read((dir_ / "bias.dat").string(), VORNALIS_DEBIAS_RESOLUTION_HIRES), 0.25f);
  EXPECT_EQ(value_read((dir_ / "bias_hires.dat").string(), VORNALIS_DEBIAS_RESOLUTION_STANDARD), 0.5f);
  // Any other name is the table itself, not the bias.dat beside it.
  EXPECT_EQ(value_read((dir_ / "custom.dat").string(), VORNALIS_DEBIAS_RESOLUTION_STANDARD), 0.125f);
  // The resolution has no say over a table named directly, so both settings must read the same
  // 0.125.
  EXPECT_EQ(value_read((dir_ / "custom.dat").string(), VORNALIS_DEBIAS_RESOLUTION_HIRES), 0.125f);

  // A bare name lies in the working directory.
  const auto here = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is put back right after the check;
  // it also must not point into a directory that TearDown is about to delete.
  std::filesystem::current_path(dir_);
  EXPECT_EQ(value_read("bias.dat", VORNALIS_DEBIAS_RESOLUTION_HIRES), 0.25f);
  std::filesystem::current_path(here);

  const std::string missing = (dir_ / "none.dat").string();
  // The path appears twice, once from the conversion and once from the loader, followed by the
  // system's own text for a file that does not exist.
  EXPECT_EQ(with_path(missing, 0).error(), "failed to load debiasing table from " + missing +
                                               ": debiasing I/O error: cannot open " + missing +
                                               ": No such file or directory");
  // With the high-resolution table gone, asking for it through bias.dat must fail and name
  // bias_hires.dat, the file that was tried. There is no silent step back to the standard table,
  // which is still there.
  std::filesystem::remove(dir_ / "bias_hires.dat");
  const std::string hires = (dir_ / "bias_hires.dat").string();
  EXPECT_TRUE(with_path((dir_ / "bias.dat").string(), 1).error().starts_with("failed to load debiasing table from " +
                                                                             hires + ": "));

  // NULL keeps the default table, whatever the resolution.
  VornalisOdConfig r{};
  r.debiasing = {1, VORNALIS_DEBIAS_TABLE_EFCC2020, VORNALIS_DEBIAS_RESOLUTION_HIRES, nullptr};
  EXPECT_EQ(od_config_of(r).debiasing, OdConfig::defaults().debiasing);
}

// Every refusal of the conversion, word for word; the first one wins.
TEST(OdConfigRecord, Refusals) {
  // These objects are static so that the lambdas below can name them without a capture, and so
  // that the pointers put into a record still hold when it is converted after the edit has
  // returned. Four blanks trim down to an empty code, which is refused.
  static const VornalisWeightingLayer blank{0, {' ', ' ', ' ', ' '}, 1.0, 1.0, kOdNaN, kOdNaN, 1.0, 0.5};
  static const VornalisWeightingLayer unknown_layer{2, {}, 1.0, 1.0, kOdNaN, kOdNaN, 1.0, 0.5};
  // The first id is good and the second is not, so the message has to name the offending 3 and not
  // the head of the list.
  static const std::int32_t bad_ids[] = {399, 3};
  // The byte 0xE9 opens a three-byte UTF-8 sequence, but a slash follows it. "/tmp/caf" fills
  // bytes 0 to 7, which gives the index 8 and the length of one byte in the expected message.
  static const char bad_path[] = "/tmp/caf\xe9/bias.dat";
  using Edit = std::function<void(VornalisOdConfig&)>;
  // Pairs an edit with the text it must provoke. In the CMC2003 row the rejection threshold is 7
  // and the recovery one is left at zero, so it takes its default of 7; since 7 is not strictly
  // below 7 the pair is refused, which shows that the check runs after the defaults are filled in.
  const std::vector<std::pair<Edit, std::string>> cases = {
      {[](auto& r) { r.force_model = 3; }, "ForceModelTier::Full is not exposed in v0.7.0 \u2014 pass 2 for Standard tier"},
      {[](auto& r) { r.force_model = 7; }, "unknown force model tier: 7"},
      {[](auto& r) { r.weighting = {1, 3, 0.0, -1, nullptr, 0}; },
       "unsupported weighting.preset = 3 (expected NONE = 0 / VFC17 = 1 / NEODYS = 2)"},
      {[](auto& r) { r.weighting = {1, 1, 0.0, 2, nullptr, 0}; }, "unsupported weighting.sigma_policy = 2"},
      {[](auto& r) { r.weighting = {1, 0, 0.0, -1, &blank, 1}; }, "weighting.ObservatoryRule layer has empty obs_code"},
      {[](auto& r) { r.weighting = {1, 0, 0.0, -1, &unknown_layer, 1}; },
       "unsupported weighting layer kind = 2 (expected OBSERVATORY_RULE = 0 / NIGHTLY_DEWEIGHTING = 1)"},
      {[](auto& r) { r.debiasing = {1, 1, 0, nullptr}; }, "unsupported debiasing.table_id = 1 (expected EFCC2020 = 0)"},
      {[](auto& r) { r.debiasing = {1, 0, 2, nullptr}; },
       "unsupported debiasing.resolution = 2 (expected STANDARD = 0 / HIRES = 1)"},
      {[](auto& r) { r.debiasing = {1, 0, 0, bad_path}; },
       "debiasing.bias_dat_path is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 8"},
      {[](auto& r) { r.debiasing = {1, 0, 0, ""}; }, "debiasing.bias_dat_path has no parent directory: "},
      {[](auto& r) { r.debiasing = {1, 0, 0, "/"}; }, "debiasing.bias_dat_path has no parent directory: /"},
      {[](auto& r) { r.excluded_perturbers_naif = bad_ids, r.n_excluded_perturbers = 2; },
       "unknown NAIF id in excluded_perturbers: 3"},
      {[](auto& r) { r.origin = {1, 2000000}; }, "unknown NAIF body id for origin.explicit_naif: 2000000"},
      {[](auto& r) { r.origin = {2, 10}; }, "unknown origin.policy: 2"},
      {[](auto& r) { r.output_epoch.mode = 4; }, "unknown output_epoch.mode: 4"},
      {[](auto& r) { r.solve_for = 3; }, "unknown solve_for code: 3"},
      {[](auto& r) { r.rejection = {1, 1, 0.0, 0.0, 0.0, 7.0, 0.0, 0}; },
       "CMC2003 config: chi2_rec (7) must be strictly less than chi2_rej (7) for hysteresis"},
      {[](auto& r) { r.rejection = {1, 2, 0.0, 0.0, 0.0, 0.0, 0.0, 0}; },
       "unsupported rejection.kind = 2 (expected VORNALIS_REJECTION_KIND_ADAPTIVE = 0 or "
       "VORNALIS_REJECTION_KIND_CMC2003 = 1)"},
      {[](auto& r) { r.output_representation = 4; }, "unknown output_representation code: 4"},
      // The first failure in the order of the groups wins.
      {[](auto& r) { r.output_representation = 4, r.solve_for = 9, r.force_model = 8; }, "unknown force model tier: 8"},
      {[](auto& r) { r.rejection.kind = 5, r.rejection.enabled = 1, r.origin.policy = 5; }, "unknown origin.policy: 5"},
  };
  // Each edit starts from a zero-filled record, which converts by itself, so the refusal can come
  // from nothing but the edit.
  for (const auto& [edit, text] : cases) {
    VornalisOdConfig r{};
    edit(r);
    EXPECT_EQ(refusal(r), text);
  }
}

// ---- NEODyS station weights ------------------------------------------------------------

std::expected<std::vector<ObservatoryRule>, WeightingError> parse(const std::string& text) {
  // The text is parsed as it stands and no file is opened; the path just supplies the name that
  // appears in read errors.
  return parse_neodys_weights(text, "/w/station_weight.tab");
}

// Four of the eight lines carry no rule. The rest mix CRLF and LF endings, tabs, runs of blanks
// and leading blanks, and the last one has no line end at all.
TEST(NeodysWeights, RulesOfTheFile) {
  const auto rules = parse(
      "! NEODyS weights\r\n"
      "# comment\n"
      "\n"
      "   % indented comment\n"
      "F51 0.15 0.2\r\n"
      "  703\t1.0   1.2 59000\n"
      "G96 0.3 0.35 58000.5 59000.25 trailing words\n"
      "568 2e-1 .5 -inf +1E1");
  ASSERT_TRUE(rules) << rules.error().message();
  ASSERT_EQ(rules->size(), 4u);
  EXPECT_EQ((*rules)[0], (ObservatoryRule{"F51", std::nullopt, std::nullopt, {0.15, 0.2}, 1.0}));
  // A fourth token alone gives no window.
  EXPECT_EQ((*rules)[1], (ObservatoryRule{"703", std::nullopt, std::nullopt, {1.0, 1.2}, 1.0}));
  // The fourth and fifth tokens together make the window, and words after them are ignored.
  EXPECT_EQ((*rules)[2], (ObservatoryRule{"G96", Epoch{58000.5, TimeScale::TDB}, Epoch{59000.25, TimeScale::TDB},
                                          {0.3, 0.35}, 1.0}));
  // Signs, exponents and a missing leading zero are accepted, so "+1E1" reads as 10.0 and ".5" as
  // 0.5. The "-inf" stays an epoch and does not become an open start.
  EXPECT_EQ((*rules)[3], (ObservatoryRule{"568", Epoch{-kOdInf, TimeScale::TDB}, Epoch{10.0, TimeScale::TDB},
                                          {0.2, 0.5}, 1.0}));
}

TEST(NeodysWeights, Failures) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"F51 0.1 0.1\n# two fields next\n\"q\\\" 0.5\n",
       "parse error at line 3 (\"\\\"q\\\\\\\" 0.5\"): expected \u22653 fields, got 2"},
      {"F51 0.1 0.1\n\tX\x01 \r\n", "parse error at line 2 (\"\\tX\\u{1} \"): expected \u22653 fields, got 1"},
      {"F51 0.1x 0.1\n", "parse error at line 1 (\"F51 0.1x 0.1\"): \u03c3_RA: invalid float literal"},
      {"F51 0.1 0x1\n", "parse error at line 1 (\"F51 0.1 0x1\"): \u03c3_Dec: invalid float literal"},
      {"F51 0.1 0.1 5e 6\n", "parse error at line 1 (\"F51 0.1 0.1 5e 6\"): start_mjd: invalid float literal"},
      {"F51 0.1 0.1 5 --6\n", "parse error at line 1 (\"F51 0.1 0.1 5 --6\"): end_mjd: invalid float literal"},
      {"! only\n# comments\n\n%\n", "weight file contains no station rules"},
      {"", "weight file contains no station rules"},
      {"F51 0.1 0.1\n\xff", "I/O error reading /w/station_weight.tab: stream did not contain valid UTF-8"},
  };
  for (const auto& [text, message] : cases) {
    const auto rules = parse(text);
    // ASSERT stops the test here because the next line calls error(), which is not allowed if the
    // text was parsed after all.
    ASSERT_FALSE(rules) << text;
    EXPECT_EQ(rules.error().message(), message);
  }
}

// The environment belongs to the whole process, so the test sets both variables itself and clears
// them at the end to keep them from reaching other tests.
TEST(NeodysWeights, PresetReadsTheFileNamedByTheEnvironment) {
  const auto dir = std::filesystem::temp_directory_path() / ("vornalis_neodys_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "first.tab") << "F51 0.2 0.3\nG96 0.4 0.5\n";
  std::ofstream(dir / "comments.tab") << "! nothing\n";
  VornalisOdConfig r{};
  // The default sigma of 5.0 is there to be ignored: the preset brings its own 1.0, checked below.
  // The policy of -1 keeps the preset's Floor.
  r.weighting = {1, VORNALIS_WEIGHTING_PRESET_NEODYS, 5.0, -1, nullptr, 0};
  // The first variable wins over the second; a name that does not exist is skipped.
  ::setenv("ZELTO_NEODYS_WEIGHTS", (dir / "first.tab").c_str(), 1);
  ::setenv("NEODYS_WEIGHTS", (dir / "comments.tab").c_str(), 1);
  const WeightingConfig w = *od_config_of(r).weighting;
  EXPECT_EQ(w.default_sigma_arcsec, 1.0);
  EXPECT_EQ(w.sigma_policy, SigmaPolicy::Floor);
  ASSERT_EQ(w.layers.size(), 2u);
  EXPECT_EQ(rule_at(w, 1), (ObservatoryRule{"G96", std::nullopt, std::nullopt, {0.4, 0.5}, 1.0}));
  ::setenv("ZELTO_NEODYS_WEIGHTS", (dir / "absent.tab").c_str(), 1);
  // The first variable now names a missing file, so the search moves on to the second. That file
  // exists but holds nothing except a comment, which is an error and not a reason to search
  // further or to fall back to another preset.
  EXPECT_EQ(refusal(r), "failed to load NEODyS weighting preset: weight file contains no station rules");
  ::setenv("NEODYS_WEIGHTS", dir.c_str(), 1);
  // A directory passes as an existing name, so it is chosen, and the failure comes later, when it
  // is read.
  EXPECT_EQ(refusal(r), "failed to load NEODyS weighting preset: I/O error reading " + dir.string() +
                            ": Is a directory");
  ::unsetenv("ZELTO_NEODYS_WEIGHTS");
  ::unsetenv("NEODYS_WEIGHTS");
  std::filesystem::remove_all(dir);
}

// ---- result records ----------------------------------------------------------------------

ResidualRow optical_row(double epoch, std::uint8_t reason) {
  // Builds a complete optical row whose flags follow from `reason`: 0 makes it selected and kept,
  // any other code makes it neither. The tests then blank out single fields to see how a gap is
  // converted.
  ResidualRow row;
  row.selected = reason == 0;
  row.chi2 = 1.5;
  row.dof = 2;
  row.ra_residual = 0.25;
  row.dec_residual = -0.5;
  row.obs_epoch = epoch;
  row.probability = 0.47;
  // The id is the epoch cut to whole days, so epoch 60003.0 gives "obs60003" and rows of different
  // days can be told apart.
  row.obs_id = "obs" + std::to_string(static_cast<int>(epoch));
  row.stn = "F51";
  row.ast_cat = "Gaia2";
  row.rejection = RejectionRecord{.information_loss = std::nullopt,
                                  .effective_threshold = 12.5,
                                  .criterion = 3.0,
                                  .threshold = 9.21,
                                  .kept = reason == 0,
                                  .reason = reason};
  return row;
}

// A result with a single state and easily recognised numbers, not a consistent fit. Fields left
// alone here, such as summary.rms_ra, are used by the tests to check how unset values are written.
// It has no residuals or station biases until a test adds them.
ODResult made_up_result() {
  ODResult r;
  OrbitState state;
  state.epoch = Epoch{60000.5, TimeScale::TDB};
  state.origin = Origin::Sun;
  state.elements = {1.1, 0.2, -0.3, 0.001, 0.015, -0.0002};
  state.frame = Frame::EclipticJ2000;
  EXPECT_TRUE(r.orbit.push("orbit_0", state));
  // Entry k holds (k + 1) times 1e-12, so no two are alike and the matrix is not symmetric. A
  // transposed or shortened copy would therefore differ.
  for (std::size_t k = 0; k < 36; ++k) r.covariance[k] = 1e-12 * static_cast<double>(k + 1);
  r.iterations = 7;
  r.update_norm = 3.5e-9;
  r.acceptability.converged_ok = true;
  r.acceptability.fit_acceptable = true;
  r.acceptability.rms_value_arcsec = 0.4;
  r.acceptability.arc_days_threshold = 7.0;
  r.summary.num_obs = 4;
  r.summary.chi2 = 3.25;
  r.summary.rms_cross_track = 0.125;
  r.rejection_passes = 2;
  r.num_oppositions_fit = 1;
  r.force_model_used = ForceModelTier::Full;
  r.solve_for_used = SolveForParams::StateOnly;
  return r;
}

// Building a std::string from a null pointer is undefined, so NULL gets a text of its own and a
// missing string is reported as an ordinary mismatch.
std::string c_text(const char* s) { return s == nullptr ? "(null)" : std::string(s); }

TEST(OdResultRecord, RowsReasonsAndStrings) {
  std::vector<ResidualRow> rows;
  for (const std::uint8_t reason : std::initializer_list<std::uint8_t>{0, 3, 4, 5, 6, 9})
    rows.push_back(optical_row(60000.0 + reason, reason));
  rows[1].obs_id = "";                 // empty: NULL
  // The length is passed because the constructor would otherwise stop at the NUL inside the
  // literal and leave plain "a".
  rows[2].obs_id = std::string("a\0b", 3);  // no C string can carry it: NULL
  rows[3].ast_cat = "";
  rows[4].ast_cat.reset();
  rows[5].rejection.reset();
  rows[5].stn = "C51Q";  // the first three bytes only
  // Row-major 2x2 matrix with variances 4 and 1 and covariance 1. The record takes the correlation
  // instead of the covariance: 1 / (sqrt(4) * sqrt(1)) = 0.5.
  rows[0].residual_cov = std::array<double, 4>{4.0, 1.0, 1.0, 1.0};
  rows[0].influence = InfluenceRecord{};
  rows[0].influence->cooks_distance = 0.02;
  rows[0].influence->leverage = 0.1;
  rows[0].influence->fractional_information = 0.05;
  rows[0].track = TrackDecomposition{std::nullopt, 0.3, -0.1, 0.2, 0.4, 125.0};
  rows[0].rejection->information_loss = 0.75;

  auto array = residual_rows_to_c(rows);
  ASSERT_TRUE(array);
  ASSERT_EQ(array->count, rows.size());
  const VornalisResidualRow* c = array->rows;
  // The C interface numbers the reasons differently: 0 stays 0, while 3, 4, 5 and 6 become 6, 3, 4
  // and 5. The last row was built with 9, but its rejection record has been removed, so it reports
  // -1 for "none".
  const std::vector<std::int32_t> reasons = {0, 6, 3, 4, 5, -1};
  for (std::size_t k = 0; k < rows.size(); ++k) EXPECT_EQ(c[k].rejection_reason, reasons[k]) << k;
  EXPECT_EQ(c_text(c[0].obs_id), "obs60000");
  EXPECT_EQ(c[1].obs_id, nullptr);
  EXPECT_EQ(c[2].obs_id, nullptr);
  EXPECT_EQ(c_text(c[0].ast_cat), "Gaia2");
  EXPECT_EQ(c[3].ast_cat, nullptr);
  EXPECT_EQ(c[4].ast_cat, nullptr);
  // All eight bytes are compared, which checks that the fourth letter is gone and that the
  // remainder is filled with NULs.
  EXPECT_EQ(std::string(c[5].obs_code, 8), std::string("C51\0\0\0\0\0", 8));
  EXPECT_EQ(c[0].obs_epoch, 60000.0);
  EXPECT_EQ(c[0].dof, 2);
  EXPECT_EQ(c[0].selected, 1);
  EXPECT_EQ(c[1].selected, 0);
  EXPECT_EQ(c[0].residual_cov_ra, 4.0);
  EXPECT_EQ(c[0].residual_cov_dec, 1.0);
  EXPECT_EQ(c[0].residual_cov_corr, 0.5);
  // A row without a covariance reports NaN and not zero, which would look like a measured value.
  // The same holds for the missing influence, track and rejection numbers below.
  EXPECT_TRUE(std::isnan(c[1].residual_cov_ra) && std::isnan(c[1].residual_cov_corr));
  EXPECT_EQ(c[0].rejection_criterion, 3.0);
  EXPECT_EQ(c[0].rejection_threshold, 9.21);
  EXPECT_EQ(c[0].rejection_effective_threshold, 12.5);
  EXPECT_EQ(c[0].rejection_information_loss, 0.75);
  EXPECT_TRUE(std::isnan(c[1].rejection_information_loss));
  EXPECT_TRUE(std::isnan(c[5].rejection_criterion) && std::isnan(c[5].rejection_effective_threshold));
  EXPECT_EQ(c[0].cooks_distance, 0.02);
  EXPECT_EQ(c[0].leverage, 0.1);
  EXPECT_EQ(c[0].fractional_information, 0.05);
  EXPECT_EQ(c[0].along_track, 0.3);
  EXPECT_EQ(c[0].track_position_angle, 125.0);
  EXPECT_TRUE(std::isnan(c[1].cooks_distance) && std::isnan(c[1].along_track) && std::isnan(c[1].cross_track_error));
  // The pointer is taken by reference and set to null, while `c` still holds the old address and
  // must not be used after this line.
  release_residual_rows(array->rows, array->count);
  EXPECT_EQ(array->rows, nullptr);

  // No rows is a success and not an error: a null pointer with a count of 0.
  const auto none = residual_rows_to_c({});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->rows, nullptr);
  EXPECT_EQ(none->count, 0u);
}

// A row with a radar residual has no optical numbers, so those come out as NaN, and without a
// rejection record the reason is -1. Influence is independent of the kind of observation and is
// still written.
TEST(OdResultRecord, RadarRowOfADetermination) {
  ResidualRow radar;
  radar.selected = true;
  radar.dof = 0;
  radar.obs_epoch = 60010.0;
  radar.stn = "251";
  radar.radar = RadarResidual{0, 1e-7, 0.25, 1, 0.6};
  radar.influence = InfluenceRecord{};
  radar.influence->cooks_distance = 0.5;
  radar.influence->leverage = 0.25;
  VornalisResidualRow c{};
  residual_row_to_c(radar, c);
  EXPECT_TRUE(std::isnan(c.ra_residual) && std::isnan(c.dec_residual) && std::isnan(c.chi2) &&
              std::isnan(c.probability));
  EXPECT_EQ(c.dof, 0);
  EXPECT_EQ(c.selected, 1);
  EXPECT_EQ(c.rejection_reason, -1);
  EXPECT_EQ(c.cooks_distance, 0.5);
  EXPECT_EQ(c.leverage, 0.25);
  // Reading the field as a C string relies on a NUL behind the three letters.
  EXPECT_EQ(std::string(c.obs_code), "251");
  EXPECT_EQ(c.obs_id, nullptr);
  EXPECT_EQ(c.ast_cat, nullptr);
}

TEST(OdResultRecord, FitWithoutNonGravitationalModel) {
  ODResult r = made_up_result();
  r.residuals = {optical_row(60000.0, 0), optical_row(60001.0, 3)};
  // The two stations cover both optional cases: the first has no timing terms, the second has them
  // but carries an empty code, which must become NULL.
  r.station_biases = std::vector<StationBiasEstimate>{
      StationBiasEstimate{"F51", 12, 0.1, 0.05, -0.2, 0.06, std::nullopt, std::nullopt, 4.0},
      StationBiasEstimate{"", 3, 0.0, 0.1, 0.0, 0.1, 0.5, 0.25, 5.0}};
  VornalisOdResult out{};
  ASSERT_EQ(od_result_to_c(r, out), kOk);
  EXPECT_EQ(out.orbit.epoch_mjd_tdb, 60000.5);
  EXPECT_EQ(out.orbit.x, 1.1);
  EXPECT_EQ(out.orbit.vz, -0.0002);
  EXPECT_EQ(out.orbit.origin, 10);
  EXPECT_EQ(out.orbit.frame, 1u);
  EXPECT_EQ(out.orbit.has_covariance, 1);
  // The covariance is written twice, in the orbit block and in the result itself. Both are
  // compared byte for byte over all 36 doubles.
  EXPECT_EQ(std::memcmp(out.orbit.covariance, r.covariance.data(), sizeof(out.orbit.covariance)), 0);
  EXPECT_EQ(std::memcmp(out.covariance, r.covariance.data(), sizeof(out.covariance)), 0);
  // Nothing else of the orbit block.
  EXPECT_EQ(out.orbit.has_stm + out.orbit.has_stt + out.orbit.resolved_kind, 0);
  EXPECT_TRUE(std::all_of(std::begin(out.orbit.stm), std::end(out.orbit.stm), [](double v) { return v == 0.0; }));
  ASSERT_EQ(out.n_residuals, 2u);
  EXPECT_EQ(out.residuals[1].rejection_reason, 6);
  EXPECT_EQ(out.summary.num_obs, 4u);
  EXPECT_EQ(out.summary.chi2, 3.25);
  EXPECT_EQ(out.summary.rms_cross_track, 0.125);
  // rms_ra was never set in made_up_result, and an unset number arrives as NaN, so a reader can
  // tell it from a true zero.
  EXPECT_TRUE(std::isnan(out.summary.rms_ra));
  EXPECT_EQ(out.iterations, 7u);
  EXPECT_EQ(out.update_norm, 3.5e-9);
  EXPECT_EQ(out.converged, 1);
  EXPECT_EQ(out.covariance_representation, 0u);
  EXPECT_EQ(out.has_covariance_9x9, 0);
  EXPECT_TRUE(std::all_of(std::begin(out.covariance_9x9), std::end(out.covariance_9x9), [](double v) { return v == 0.0; }));
  EXPECT_EQ(out.has_non_grav_delta, 0);
  // Absent values are not all written alike: the missing delta is NaN, while the missing 9x9
  // covariance above is filled with zeros. The has_ flags are what tells them apart from data.
  EXPECT_TRUE(std::isnan(out.non_grav_delta[0]) && std::isnan(out.non_grav_delta[2]));
  // The whole non-gravitational block is zero, its flags included.
  const auto* block = reinterpret_cast<const unsigned char*>(&out) + offsetof(VornalisOdResult, has_non_grav);
  EXPECT_TRUE(std::all_of(block, block + (offsetof(VornalisOdResult, rejection_passes) - offsetof(VornalisOdResult, has_non_grav)),
                          [](unsigned char b) { return b == 0; }));
  EXPECT_EQ(out.rejection_passes, 2u);
  EXPECT_EQ(out.num_oppositions_fit, 1u);
  EXPECT_EQ(out.force_model_used, 2u);  // Full is reported as standard
  EXPECT_EQ(out.solve_for_used, 0u);
  EXPECT_EQ(out.acceptability.fit_acceptable, 1);
  EXPECT_EQ(out.acceptability.extrapolation_acceptable, 0);
  EXPECT_EQ(out.acceptability.rms_value_arcsec, 0.4);
  EXPECT_EQ(out.acceptability.arc_days_threshold, 7.0);
  EXPECT_TRUE(std::isnan(out.acceptability.reduced_chi2_value));
  ASSERT_EQ(out.n_station_biases, 2u);
  EXPECT_EQ(c_text(out.station_biases[0].obs_code), "F51");
  EXPECT_EQ(out.station_biases[0].n_obs, 12u);
  EXPECT_EQ(out.station_biases[0].has_timing, 0);
  EXPECT_TRUE(std::isnan(out.station_biases[0].timing_sec) && std::isnan(out.station_biases[0].sigma_timing_sec));
  EXPECT_EQ(out.station_biases[0].significance, 4.0);
  EXPECT_EQ(out.station_biases[1].obs_code, nullptr);
  EXPECT_EQ(out.station_biases[1].has_timing, 1);
  EXPECT_EQ(out.station_biases[1].timing_sec, 0.5);
  EXPECT_EQ(out.station_biases[1].sigma_timing_sec, 0.25);

  // The free resets the four fields and leaves the rest; twice is harmless.
  vornalis_od_result_free(&out);
  EXPECT_EQ(out.residuals, nullptr);
  EXPECT_EQ(out.n_residuals, 0u);
  EXPECT_EQ(out.station_biases, nullptr);
  EXPECT_EQ(out.n_station_biases, 0u);
  // The plain numbers stay readable after the free, as only the two arrays and their counts are
  // reset. Because the pointers are null by then, the second call finds nothing to release.
  EXPECT_EQ(out.iterations, 7u);
  vornalis_od_result_free(&out);
  vornalis_od_result_free(nullptr);
  vornalis_evaluate_result_free(nullptr);
  VornalisEvaluateResult evaluated{};
  vornalis_evaluate_result_free(&evaluated);
  EXPECT_EQ(evaluated.residuals, nullptr);
}

TEST(OdResultRecord, NonGravitationalModels) {
  ODResult r = made_up_result();
  NonGravModel model;  // the default law
  model.a1 = 1e-9;
  // The models are stored beside the states by index, and 0 belongs to the one state that
  // made_up_result pushed.
  r.orbit.non_grav()[0] = model;
  VornalisOdResult out{};
  ASSERT_EQ(od_result_to_c(r, out), kOk);
  EXPECT_EQ(out.has_non_grav, 1);
  EXPECT_EQ(out.a1, 1e-9);
  EXPECT_EQ(out.a2, 0.0);
  // A model with the default law leaves the five law numbers at zero, although has_non_grav is 1.
  // Zeros here therefore do not mean that there is no model.
  for (const double v : {out.ng_alpha, out.ng_r0, out.ng_m, out.ng_n, out.ng_k}) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(out.has_non_grav_dt, 0);
  EXPECT_TRUE(std::isnan(out.non_grav_dt));
  EXPECT_EQ(out.has_non_grav_cov, 0);

  // A law of its own is written; the 9x9 gives the A block and the delta its values.
  model.alpha = 0.1112620426;
  model.r0 = 2.808;
  model.m = 2.15;
  model.n = 5.093;
  model.k = 4.6142;
  model.dt = 12.5;
  r.orbit.non_grav()[0] = model;
  std::array<double, 81> c9{};
  // Each entry holds its own row-major index, row * 9 + column. The A block is rows and columns 6
  // to 8, so it begins at 6 * 9 + 6 = 60, and its next rows begin at 69 and 78.
  for (std::size_t k = 0; k < 81; ++k) c9[k] = static_cast<double>(k);
  r.covariance_9x9 = c9;
  r.non_grav_delta = std::array<double, 3>{1e-10, -2e-11, 0.0};
  // A fresh record for each conversion keeps values of the previous one from passing as written.
  VornalisOdResult own{};
  ASSERT_EQ(od_result_to_c(r, own), kOk);
  EXPECT_EQ(own.ng_alpha, 0.1112620426);
  EXPECT_EQ(own.ng_k, 4.6142);
  EXPECT_EQ(own.has_non_grav_dt, 1);
  EXPECT_EQ(own.non_grav_dt, 12.5);
  EXPECT_EQ(own.has_covariance_9x9, 1);
  EXPECT_EQ(own.covariance_9x9[80], 80.0);
  EXPECT_EQ(own.has_non_grav_cov, 1);
  EXPECT_EQ((std::vector<double>(own.non_grav_cov, own.non_grav_cov + 9)),
            (std::vector<double>{60, 61, 62, 69, 70, 71, 78, 79, 80}));
  EXPECT_EQ(own.has_non_grav_delta, 1);
  EXPECT_EQ(own.non_grav_delta[1], -2e-11);

  // The other kind of model has no law to write.
  model.kind = NonGravModel::Kind::RadialInverseSquare;
  // The model still carries the law numbers set above. They must come out as zero all the same, so
  // the kind decides and not the numbers.
  r.orbit.non_grav()[0] = model;
  VornalisOdResult inverse{};
  ASSERT_EQ(od_result_to_c(r, inverse), kOk);
  EXPECT_EQ(inverse.has_non_grav, 1);
  EXPECT_EQ(inverse.ng_alpha, 0.0);
  EXPECT_EQ(inverse.ng_r0, 0.0);
}

TEST(OdResultRecord, OrbitsTheRecordCannotHold) {
  ODResult empty;
  ODResult kepler = made_up_result();
  // The state is copied because the orbits it comes from are replaced two lines later. Starting
  // again from an empty Orbits makes the Keplerian state the only one.
  OrbitState state = kepler.orbit.states()[0];
  state.representation = Representation::Keplerian;
  kepler.orbit = Orbits{};
  ASSERT_TRUE(kepler.orbit.push("orbit_0", state));
  // The row gives the conversion something it could allocate. A null out.residuals after the
  // refusal shows that the orbit is checked before any array is handed over.
  kepler.residuals = {optical_row(60000.0, 0)};
  for (const auto& [result, text] : std::vector<std::pair<ODResult, std::string>>{
           {empty, "OD result orbit is empty"}, {kepler, "OD result orbit is not in Cartesian representation"}}) {
    VornalisOdResult out{};
    // 99 is a marker that neither result holds, so finding it unchanged after the refusal shows
    // that the record was not written.
    out.iterations = 99;
    EXPECT_EQ(od_result_to_c(result, out), kNoResult);
    // The message is read straight after the failing call, before another call into the interface
    // could replace it.
    EXPECT_EQ(std::string(vornalis_last_error()), text);
    EXPECT_EQ(out.iterations, 99u);  // untouched
    EXPECT_EQ(out.residuals, nullptr);
  }
}

}  // namespace
}  // namespace vornalis::capi
