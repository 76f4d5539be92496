// The orbit-determination configuration dictionary read back from the C
// record that the engine receives, and the result dictionary of made-up C
// records.
#include "lib/od_config.hpp"
// (binding.hpp first: Python.h and the NumPy array API.)

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "lib/od_result_dict.hpp"
#include "embedded_python.hpp"

namespace vornalis::py {
namespace {

// Floating-point fields compare by their 64 bits, not by ==. Two NaNs with the same bits therefore
// count as equal, which unset epochs need, while 0.0 and -0.0 count as different. The cast
// requires an eight-byte type, so a float field would not compile here.
template <class T>
bool same_bits(const T& a, const T& b) {
  // The choice is made at compile time because bit_cast of a four-byte integer or a one-byte flag
  // to uint64 would not compile even in a branch that is not taken.
  if constexpr (std::is_floating_point_v<T>)
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
  else
    return a == b;
}

// Every field of two records; the arrays they point to by content.
std::vector<std::string> config_differences(const VornalisOdConfig& a, const VornalisOdConfig& b) {
  // Paths are collected in the order of the list below, with the three pointer checks last. The
  // table test compares the whole vector, so moving an entry means reordering the expected names
  // too: origin.policy has to come before origin.explicit_naif.
  std::vector<std::string> out;
// The macro turns the compared member path into its own text, so a difference in preset is
// reported as "weighting.preset". A member missing from this list is not compared.
#define SAME(f) \
  if (!same_bits(a.f, b.f)) out.push_back(#f);
  // The pointer members are left out of this list, since two equal arrays in different places
  // would have different addresses.
  SAME(force_model) SAME(epsilon) SAME(max_light_time_iterations) SAME(num_threads) SAME(frame)
  SAME(weighting.enabled) SAME(weighting.preset) SAME(weighting.default_sigma_arcsec) SAME(weighting.sigma_policy)
  SAME(weighting.n_additional_layers) SAME(debiasing.enabled) SAME(debiasing.table_id) SAME(debiasing.resolution)
  SAME(n_excluded_perturbers) SAME(origin.policy) SAME(origin.explicit_naif) SAME(iod.max_triplet_attempts)
  SAME(iod.max_triplet_span_days) SAME(iod.opposition_gap_days) SAME(iod.max_iod_arc_days)
  SAME(iod.curvature_snr_threshold) SAME(iod.max_iod_fractional_sigma_a) SAME(output_epoch.mode)
  SAME(output_epoch.mjd_tdb) SAME(max_iterations) SAME(convergence_tol) SAME(use_stm_cache) SAME(solve_for)
  SAME(auto_escalation.reduced_chi2) SAME(auto_escalation.at_ct_ratio) SAME(auto_escalation.min_arc_days)
  SAME(auto_escalation.min_n_obs) SAME(acceptability.reduced_chi2) SAME(acceptability.rms_arcsec)
  SAME(acceptability.at_ct_ratio) SAME(acceptability.min_arc_days) SAME(acceptability.fractional_sigma_a)
  SAME(station_biases.station_radec) SAME(station_biases.sigma_prior_arcsec)
  SAME(station_biases.min_obs_per_station) SAME(station_biases.use_span_grouping) SAME(rejection.enabled)
  SAME(rejection.kind) SAME(rejection.chi2_base) SAME(rejection.lambda) SAME(rejection.max_threshold)
  SAME(rejection.chi2_rej) SAME(rejection.chi2_rec) SAME(rejection.max_passes) SAME(auto_force_model)
  SAME(output_representation)
#undef SAME
  if (a.weighting.n_additional_layers == b.weighting.n_additional_layers && a.weighting.n_additional_layers > 0 &&
      std::memcmp(a.weighting.additional_layers, b.weighting.additional_layers,
                  a.weighting.n_additional_layers * sizeof(VornalisWeightingLayer)) != 0)
    out.push_back("weighting.additional_layers");
  // Contents are compared when both counts agree and are above zero. Unequal counts are already
  // reported by n_excluded_perturbers and would let memcmp run past the shorter array; a count of
  // zero goes with a null pointer. For [299, 2000433] against the defaults, 2 differs from 0, so
  // the count is the one entry. Ids take four bytes each.
  if (a.n_excluded_perturbers == b.n_excluded_perturbers && a.n_excluded_perturbers > 0 &&
      std::memcmp(a.excluded_perturbers_naif, b.excluded_perturbers_naif, a.n_excluded_perturbers * 4) != 0)
    out.push_back("excluded_perturbers_naif");
  // The first operand catches the case where one path is null and the other is not. When the
  // second operand runs, both are null or both are set, so testing a alone is enough to protect
  // strcmp.
  if ((a.debiasing.bias_dat_path == nullptr) != (b.debiasing.bias_dat_path == nullptr) ||
      (a.debiasing.bias_dat_path && std::strcmp(a.debiasing.bias_dat_path, b.debiasing.bias_dat_path) != 0))
    out.push_back("debiasing.bias_dat_path");
  return out;
}

// Keeps the parsed options and the C record together. The record holds raw pointers to layers, ids
// and a path, so what they refer to has to live as long as a test reads the record.
struct Held {
  OdOptions options;
  OdConfigHolder holder;
};

// Takes a Python expression through the same two steps as real input: parse_od_config reads the
// dictionary into options, then od_config_to_c fills the C record. If the dictionary is refused,
// the test is marked failed with the Python error text and the result is null.
std::unique_ptr<Held> held_config(const std::string& dict) {
  const Ref d = eval(dict);
  auto options = parse_od_config(d.get());
  if (!options) {
    // ADD_FAILURE is used because the ASSERT macros return without a value and so cannot appear in
    // a function that returns a pointer.
    ADD_FAILURE() << raised(options.error()).second;
    return nullptr;
  }
  // The options reach their final place on the heap before the conversion. A pointer the record
  // takes into them then stays valid when the unique_ptr is returned; moving them afterwards could
  // leave it dangling, for example for a short string stored inside its own object.
  auto held = std::make_unique<Held>();
  held->options = std::move(*options);
  od_config_to_c(held->options, held->holder);
  return held;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Pins the values that an empty dictionary leaves in the C record. The table test below measures
// its rows against the same record, so a changed default can also change which fields its rows
// report as different.
TEST(OdConfigDict, EmptyDictGivesTheModulesDefaults) {
  const auto held = held_config("{}");
  const VornalisOdConfig& c = held->holder.record;
  EXPECT_EQ(c.force_model, 2u);
  EXPECT_EQ(c.epsilon, 1e-9);
  EXPECT_EQ(c.max_light_time_iterations, 3u);
  EXPECT_EQ(c.num_threads, 0u);
  EXPECT_EQ(c.frame, 0u);
  EXPECT_EQ(c.weighting.enabled, 1);
  // The neighbouring codes appear in the table test: 'none' gives 0 and 'neodys' gives 2.
  EXPECT_EQ(c.weighting.preset, 1);
  EXPECT_EQ(c.weighting.default_sigma_arcsec, 1.0);
  // -1 stands for no policy named. It has to stay distinct from 0, which is what 'default_only'
  // selects.
  EXPECT_EQ(c.weighting.sigma_policy, -1);
  // ASSERT rather than EXPECT, because the next line indexes the array. With no layers given, the
  // record still carries one, of the kind that 'nightly_deweighting' selects; an explicit empty
  // list removes it.
  ASSERT_EQ(c.weighting.n_additional_layers, 1u);
  const VornalisWeightingLayer& layer = c.weighting.additional_layers[0];
  EXPECT_EQ(layer.kind, 1u);
  // The explicit length brings all four bytes into the comparison. Built from the pointer alone,
  // the string would stop at the first zero byte.
  EXPECT_EQ(std::string(layer.obs_code, 4), std::string(4, '\0'));
  EXPECT_EQ(layer.sigma_ra_arcsec, 0.0);
  EXPECT_EQ(layer.sigma_dec_arcsec, 0.0);
  // A missing epoch bound is stored as NaN. NaN is unequal even to itself, so isnan is needed here
  // instead of EXPECT_EQ.
  EXPECT_TRUE(std::isnan(layer.start_epoch_mjd_tdb) && std::isnan(layer.end_epoch_mjd_tdb));
  EXPECT_EQ(layer.scale, 0.0);
  EXPECT_EQ(layer.max_gap_days, 0.5);
  EXPECT_EQ(c.debiasing.enabled, 1);
  EXPECT_EQ(c.debiasing.table_id, 0u);
  EXPECT_EQ(c.debiasing.resolution, 0u);
  EXPECT_EQ(c.debiasing.bias_dat_path, nullptr);
  EXPECT_EQ(c.n_excluded_perturbers, 0u);
  EXPECT_EQ(c.excluded_perturbers_naif, nullptr);
  EXPECT_EQ(c.origin.policy, 0u);
  EXPECT_EQ(c.origin.explicit_naif, 0);
  EXPECT_EQ(c.iod.max_triplet_attempts, 10u);
  EXPECT_EQ(c.iod.max_triplet_span_days, 30.0);
  EXPECT_EQ(c.iod.opposition_gap_days, 90.0);
  EXPECT_EQ(c.iod.max_iod_arc_days, 30.0);
  EXPECT_EQ(c.iod.curvature_snr_threshold, 3.0);
  EXPECT_EQ(c.iod.max_iod_fractional_sigma_a, 1.0);
  // Mode 0 is also what 'mid_arc' selects, which is why the row that names it in the table test
  // expects no differences.
  EXPECT_EQ(c.output_epoch.mode, 0u);
  EXPECT_EQ(c.output_epoch.mjd_tdb, 0.0);
  EXPECT_EQ(c.max_iterations, 100u);
  EXPECT_EQ(c.convergence_tol, 1e-5);
  EXPECT_EQ(c.use_stm_cache, 1);
  // The words 'state' and 'state_and_non_grav' give 0 and 1, so the default is neither of them.
  EXPECT_EQ(c.solve_for, 2u);
  EXPECT_EQ(c.auto_escalation.reduced_chi2, 10.0);
  EXPECT_EQ(c.auto_escalation.at_ct_ratio, 3.0);
  EXPECT_EQ(c.auto_escalation.min_arc_days, 30.0);
  EXPECT_EQ(c.auto_escalation.min_n_obs, 50u);
  EXPECT_EQ(c.acceptability.reduced_chi2, 3.0);
  EXPECT_EQ(c.acceptability.rms_arcsec, 1.0);
  EXPECT_EQ(c.acceptability.at_ct_ratio, 3.0);
  EXPECT_EQ(c.acceptability.min_arc_days, 7.0);
  EXPECT_EQ(c.acceptability.fractional_sigma_a, 0.1);
  EXPECT_EQ(c.station_biases.station_radec, 0);
  EXPECT_EQ(c.station_biases.sigma_prior_arcsec, 0.3);
  EXPECT_EQ(c.station_biases.min_obs_per_station, 5u);
  EXPECT_EQ(c.station_biases.use_span_grouping, 0);
  EXPECT_EQ(c.rejection.enabled, 1);
  EXPECT_EQ(c.rejection.kind, 0);
  EXPECT_EQ(c.rejection.chi2_base, 9.21);
  EXPECT_EQ(c.rejection.lambda, 1.0);
  EXPECT_EQ(c.rejection.max_threshold, 100.0);
  EXPECT_EQ(c.rejection.chi2_rej, 8.0);
  EXPECT_EQ(c.rejection.chi2_rec, 7.0);
  EXPECT_EQ(c.rejection.max_passes, 4u);
  EXPECT_EQ(c.auto_force_model, 0);
  EXPECT_EQ(c.output_representation, 0u);

  // Unnamed keys, keys in another case and empty nested dicts change nothing.
  for (const char* d : {"{'Force_Model': 'fast', 'extra': None}", "{'weighting': {}, 'iod': {}, 'rejection': {}}",
                        "{'weighting': {'sigma_policy': None, 'additional_layers': None}}",
                        "{'debiasing': {'bias_dat_path': None}, 'origin': {'mode': 'AUTO', 'naif_id': 3}}"}) {
    // Adds the dictionary text to a failure message, since the rows share the same check.
    SCOPED_TRACE(d);
    // The temporary Held lives until the end of this full expression, so the record's pointers are
    // still valid during the comparison. In the last row naif_id 3 is not read because the mode is
    // 'auto', and explicit_naif stays 0.
    EXPECT_EQ(config_differences(held_config(d)->holder.record, c), std::vector<std::string>{});
  }
}

// Sets one key path at a time, or a few that belong together, and compares the record with the
// defaults. Because the list of differences must match exactly, a row shows both that the key
// reaches its field and that it disturbs no other compared field: {'epsilon': 1} must yield
// "epsilon" and nothing else.
TEST(OdConfigDict, OneRowPerKeyPath) {
  using C = VornalisOdConfig;
  struct Case {
    std::string dict;
    // Names in the order in which config_differences reports them. An empty list means the record
    // stays at its defaults, as for 'Mid_Arc', which names the default, and for the path with a
    // NUL byte, which leaves the path null.
    std::vector<std::string> changed;
    // Looks at the value itself. Rows with an empty function rely on the difference alone.
    std::function<void(const C&)> check;
  };
  // The words are written in mixed case to show that case does not matter, and np.uint64(4) and
  // np.bool_(False) show that NumPy scalars are accepted. An integer such as 1 is accepted where a
  // double is stored.
  const Case cases[] = {
      {"{'force_model': 'Basic'}", {"force_model"}, [](const C& c) { EXPECT_EQ(c.force_model, 1u); }},
      {"{'epsilon': 1}", {"epsilon"}, [](const C& c) { EXPECT_EQ(c.epsilon, 1.0); }},
      {"{'max_light_time_iterations': 10}", {"max_light_time_iterations"}, [](const C&) {}},
      {"{'num_threads': np.uint64(4)}", {"num_threads"}, [](const C& c) { EXPECT_EQ(c.num_threads, 4u); }},
      {"{'frame': 'ECLIPTIC_J2000'}", {"frame"}, [](const C& c) { EXPECT_EQ(c.frame, 1u); }},
      {"{'frame': 'itrf_93'}", {"frame"}, [](const C& c) { EXPECT_EQ(c.frame, 2u); }},
      {"{'weighting': {'enabled': np.bool_(False)}}", {"weighting.enabled"}, [](const C&) {}},
      {"{'weighting': {'preset': 'NEODyS'}}", {"weighting.preset"},
       [](const C& c) { EXPECT_EQ(c.weighting.preset, 2); }},
      {"{'weighting': {'preset': 'none'}}", {"weighting.preset"}, [](const C& c) { EXPECT_EQ(c.weighting.preset, 0); }},
      {"{'weighting': {'default_sigma_arcsec': 0.7}}", {"weighting.default_sigma_arcsec"}, [](const C&) {}},
      {"{'weighting': {'sigma_policy': 'Floor'}}", {"weighting.sigma_policy"},
       [](const C& c) { EXPECT_EQ(c.weighting.sigma_policy, 1); }},
      // The word selects the engine's own-sigma policy (code 0).
      {"{'weighting': {'sigma_policy': 'default_only'}}", {"weighting.sigma_policy"},
       [](const C& c) { EXPECT_EQ(c.weighting.sigma_policy, 0); }},
      {"{'weighting': {'additional_layers': []}}", {"weighting.n_additional_layers"},
       [](const C& c) { EXPECT_EQ(c.weighting.additional_layers, nullptr); }},
      {"{'weighting': {'additional_layers': iter([{'kind': 'Observatory_Rule', 'obs_code': 'F51', 'sigma': [0.2, "
       "0.3]}, {'kind': 'nightly_deweighting', 'max_gap_days': 0.25, 'obs_code': 'ignored'}])}}",
       {"weighting.n_additional_layers"},
       [](const C& c) {
         // Inside a lambda, ASSERT leaves the lambda and not the test, which is enough to keep the
         // lines below from indexing past the array. The layers came from iter(), so an iterable
         // that can be walked once is accepted as well as a list.
         ASSERT_EQ(c.weighting.n_additional_layers, 2u);
         const VornalisWeightingLayer& rule = c.weighting.additional_layers[0];
         EXPECT_EQ(rule.kind, 0u);
         // The length of 4 keeps the trailing zero byte in the expected string; without it the
         // constructor would stop after "F51" and the sizes would differ.
         EXPECT_EQ(std::string(rule.obs_code, 4), std::string("F51\0", 4));
         EXPECT_EQ(rule.sigma_ra_arcsec, 0.2);
         EXPECT_EQ(rule.sigma_dec_arcsec, 0.3);
         EXPECT_TRUE(std::isnan(rule.start_epoch_mjd_tdb) && std::isnan(rule.end_epoch_mjd_tdb));
         // An observatory rule without a scale gets 1.0, while the default nightly layer carries
         // 0.0 in the same field.
         EXPECT_EQ(rule.scale, 1.0);
         EXPECT_EQ(rule.max_gap_days, 0.0);
         const VornalisWeightingLayer& nightly = c.weighting.additional_layers[1];
         EXPECT_EQ(nightly.kind, 1u);
         // The row gives this layer an obs_code, but a nightly layer does not take it over and the
         // four bytes stay zero.
         EXPECT_EQ(std::string(nightly.obs_code, 4), std::string(4, '\0'));
         EXPECT_EQ(nightly.max_gap_days, 0.25);
       }},
      {"{'weighting': {'additional_layers': [{'kind': 'observatory_rule', 'obs_code': 'LONGER', 'sigma': (1, 2), "
       "'start_epoch_mjd_tdb': 60000, 'end_epoch_mjd_tdb': None, 'scale': 2.0}]}}",
       {"weighting.additional_layers"},
       [](const C& c) {
         // This row has one layer, like the defaults, so the counts agree and the difference is
         // reported under additional_layers and not under n_additional_layers.
         const VornalisWeightingLayer& rule = c.weighting.additional_layers[0];
         // 'LONGER' is cut to its first four characters instead of being refused.
         EXPECT_EQ(std::string(rule.obs_code, 4), "LONG");
         EXPECT_EQ(rule.start_epoch_mjd_tdb, 60000.0);
         // An explicit None for a bound gives the same NaN as leaving the key out.
         EXPECT_TRUE(std::isnan(rule.end_epoch_mjd_tdb));
         EXPECT_EQ(rule.scale, 2.0);
       }},
      {"{'debiasing': {'enabled': False}}", {"debiasing.enabled"}, [](const C&) {}},
      {"{'debiasing': {'resolution': 'HiRes'}}", {"debiasing.resolution"},
       [](const C& c) { EXPECT_EQ(c.debiasing.resolution, 1u); }},
      {"{'debiasing': {'bias_dat_path': '/data/bias.dat'}}", {"debiasing.bias_dat_path"},
       [](const C& c) { EXPECT_STREQ(c.debiasing.bias_dat_path, "/data/bias.dat"); }},
      {"{'debiasing': {'bias_dat_path': 'bias\\0.dat'}}", {}, [](const C&) {}},
      {"{'excluded_perturbers_naif': [299, 2000433]}", {"n_excluded_perturbers"},
       [](const C& c) {
         // Stops before the pointer is indexed if the count is wrong. The ids keep the order of
         // the Python list.
         ASSERT_EQ(c.n_excluded_perturbers, 2u);
         EXPECT_EQ(c.excluded_perturbers_naif[0], 299);
         EXPECT_EQ(c.excluded_perturbers_naif[1], 2000433);
       }},
      {"{'origin': {'mode': 'explicit', 'naif_id': 399}}", {"origin.policy", "origin.explicit_naif"},
       [](const C& c) { EXPECT_EQ(c.origin.explicit_naif, 399); }},
      {"{'origin': {'mode': 'explicit', 'naif_id': 2000433}}", {"origin.policy", "origin.explicit_naif"},
       [](const C& c) { EXPECT_EQ(c.origin.explicit_naif, 2000433); }},
      {"{'iod': {'max_triplet_attempts': 3}}", {"iod.max_triplet_attempts"}, [](const C&) {}},
      {"{'iod': {'max_triplet_span_days': 5}}", {"iod.max_triplet_span_days"}, [](const C&) {}},
      {"{'iod': {'opposition_gap_days': -1.0}}", {"iod.opposition_gap_days"}, [](const C&) {}},
      {"{'iod': {'max_iod_arc_days': 5}}", {"iod.max_iod_arc_days"}, [](const C&) {}},
      {"{'iod': {'curvature_snr_threshold': 5}}", {"iod.curvature_snr_threshold"}, [](const C&) {}},
      {"{'iod': {'max_iod_fractional_sigma_a': 5}}", {"iod.max_iod_fractional_sigma_a"}, [](const C&) {}},
      {"{'output_epoch': {'mode': 'epoch', 'mjd_tdb': 60000.0}}", {"output_epoch.mode", "output_epoch.mjd_tdb"},
       [](const C& c) { EXPECT_EQ(c.output_epoch.mjd_tdb, 60000.0); }},
      {"{'output_epoch': {'mode': 'IOD', 'mjd_tdb': 'unread'}}", {"output_epoch.mode"},
       [](const C& c) { EXPECT_EQ(c.output_epoch.mode, 3u); }},
      {"{'output_epoch': {'mode': 'last_observation'}}", {"output_epoch.mode"},
       [](const C& c) { EXPECT_EQ(c.output_epoch.mode, 1u); }},
      {"{'output_epoch': {'mode': 'Mid_Arc'}}", {}, [](const C&) {}},
      {"{'max_iterations': 0}", {"max_iterations"}, [](const C&) {}},
      {"{'convergence_tol': 1e-8}", {"convergence_tol"}, [](const C&) {}},
      {"{'use_stm_cache': False}", {"use_stm_cache"}, [](const C&) {}},
      {"{'solve_for': 'State_And_Non_Grav'}", {"solve_for"}, [](const C& c) { EXPECT_EQ(c.solve_for, 1u); }},
      {"{'solve_for': 'state'}", {"solve_for"}, [](const C& c) { EXPECT_EQ(c.solve_for, 0u); }},
      {"{'auto_escalation': {'reduced_chi2': 2}}", {"auto_escalation.reduced_chi2"}, [](const C&) {}},
      {"{'auto_escalation': {'at_ct_ratio': 2}}", {"auto_escalation.at_ct_ratio"}, [](const C&) {}},
      {"{'auto_escalation': {'min_arc_days': 2}}", {"auto_escalation.min_arc_days"}, [](const C&) {}},
      {"{'auto_escalation': {'min_n_obs': 2}}", {"auto_escalation.min_n_obs"}, [](const C&) {}},
      {"{'acceptability': {'reduced_chi2': 2}}", {"acceptability.reduced_chi2"}, [](const C&) {}},
      {"{'acceptability': {'rms_arcsec': 2}}", {"acceptability.rms_arcsec"}, [](const C&) {}},
      {"{'acceptability': {'at_ct_ratio': 2}}", {"acceptability.at_ct_ratio"}, [](const C&) {}},
      {"{'acceptability': {'min_arc_days': 2}}", {"acceptability.min_arc_days"}, [](const C&) {}},
      {"{'acceptability': {'fractional_sigma_a': 2}}", {"acceptability.fractional_sigma_a"}, [](const C&) {}},
      {"{'fit_station_biases': True}", {"station_biases.station_radec"}, [](const C&) {}},
      {"{'station_radec': {'sigma_prior_arcsec': 0.5}}", {"station_biases.sigma_prior_arcsec"}, [](const C&) {}},
      {"{'station_radec': {'min_obs_per_station': 2**64 - 1}}", {"station_biases.min_obs_per_station"}, [](const C&) {}},
      {"{'use_span_grouping': True}", {"station_biases.use_span_grouping"}, [](const C&) {}},
      {"{'rejection': {'enabled': False}}", {"rejection.enabled"}, [](const C&) {}},
      {"{'rejection': {'kind': 'CMC2003', 'chi2_base': 5.0}}", {"rejection.kind", "rejection.chi2_base"},
       [](const C& c) { EXPECT_EQ(c.rejection.kind, 1); }},
      {"{'rejection': {'lambda': 0}}", {"rejection.lambda"}, [](const C&) {}},
      {"{'rejection': {'max_threshold': 50}}", {"rejection.max_threshold"}, [](const C&) {}},
      {"{'rejection': {'chi2_rej': 9}}", {"rejection.chi2_rej"}, [](const C&) {}},
      {"{'rejection': {'chi2_rec': 6}}", {"rejection.chi2_rec"}, [](const C&) {}},
      {"{'rejection': {'max_passes': 4294967295}}", {"rejection.max_passes"}, [](const C&) {}},
      {"{'auto_force_model': True}", {"auto_force_model"}, [](const C&) {}},
      // Reaches the engine, which refuses it there.
      {"{'output_representation': 'Keplerian'}", {"output_representation"},
       [](const C& c) { EXPECT_EQ(c.output_representation, 1u); }},
  };
  // Built once and kept for the whole loop, because the comparison follows the pointers inside
  // this record too.
  const auto defaults = held_config("{}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dict);
    const auto held = held_config(c.dict);
    // Ends the whole test, not just this row, since the lines below dereference the pointer. The
    // reason has already been recorded by held_config.
    ASSERT_TRUE(held);
    // A mismatch here does not stop the row, so the value check still runs and both results show
    // in one report.
    EXPECT_EQ(config_differences(held->holder.record, defaults->holder.record), c.changed);
    c.check(held->holder.record);
  }
}

// Pins the Python exception type and, where a text is given, the exact message for dictionaries
// that must not be accepted. Unknown words are quoted in lower case, whatever the caller wrote:
// 'GCRF' is reported as gcrf.
TEST(OdConfigDict, RefusalsWithTheirTextsAndKinds) {
  struct Case {
    // An empty text means that the exception type alone is compared.
    std::string dict, type, text;
  };
  // The first row holds two bad words and names output_representation first, yet force_model is
  // reported, so the order of checking does not follow the dictionary. Numbers fail in two ways:
  // 2**31 does not fit the 32-bit id and overflows, while 12345 and -7 fit and are refused as
  // unknown ids. Types are strict as well: 1 is not a bool, 1.0 is not an integer, and the string
  // '12' is not a pair of sigmas although it has two characters.
  const Case cases[] = {
      {"{'output_representation': 'polar', 'force_model': 'fast'}", "ValueError", "unknown force_model: fast"},
      {"{'frame': 'GCRF'}", "ValueError", "unknown frame: gcrf"},
      {"{'weighting': {'preset': 'MPC'}}", "ValueError", "unknown weighting preset: mpc"},
      {"{'weighting': {'sigma_policy': 'Own'}}", "ValueError", "unknown sigma_policy: own"},
      {"{'debiasing': {'resolution': 'low'}}", "ValueError", "unknown debiasing resolution: low"},
      {"{'origin': {'mode': 'sun'}}", "ValueError", "unknown origin.mode: sun"},
      {"{'output_epoch': {'mode': 'first'}}", "ValueError", "unknown output_epoch.mode: first"},
      {"{'solve_for': 'everything'}", "ValueError", "unknown solve_for: everything"},
      {"{'rejection': {'kind': 'CMC'}}", "ValueError", "rejection.kind must be 'adaptive' or 'cmc2003' (got 'cmc')"},
      {"{'output_representation': 'polar'}", "ValueError", "unknown output_representation: polar"},
      {"{'weighting': {'additional_layers': [{'kind': 'other'}]}}", "ValueError", "unknown weighting layer kind: other"},
      {"{'origin': {}}", "ValueError", "origin.mode is required"},
      {"{'origin': {'mode': 'explicit', 'naif_id': None}}", "ValueError",
       "origin.naif_id is required when mode = 'explicit'"},
      {"{'origin': {'mode': 'explicit', 'naif_id': 12345}}", "ValueError", "unknown NAIF id in origin.naif_id: 12345"},
      {"{'origin': {'mode': 'explicit', 'naif_id': -7}}", "ValueError", "unknown NAIF id in origin.naif_id: -7"},
      {"{'origin': {'mode': 'explicit', 'naif_id': 2**31}}", "OverflowError",
       "out of range integral type conversion attempted"},
      {"{'output_epoch': {}}", "ValueError", "output_epoch.mode is required"},
      {"{'output_epoch': {'mode': 'Epoch'}}", "ValueError", "output_epoch.mjd_tdb is required when mode = 'explicit'"},
      {"{'weighting': {'additional_layers': [{}]}}", "ValueError", "weighting layer missing 'kind'"},
      {"{'weighting': {'additional_layers': [{'kind': 'observatory_rule'}]}}", "ValueError",
       "observatory_rule layer missing obs_code"},
      {"{'weighting': {'additional_layers': [{'kind': 'observatory_rule', 'obs_code': 'F51'}]}}", "ValueError",
       "observatory_rule layer missing sigma"},
      {"{'weighting': {'additional_layers': [{'kind': 'observatory_rule', 'obs_code': 'F51', 'sigma': [1, 2, 3]}]}}",
       "ValueError", "observatory_rule sigma must be 2-element list, got 3"},
      {"{'weighting': {'additional_layers': [{'kind': 'observatory_rule', 'obs_code': 'F51', 'sigma': '12'}]}}",
       "TypeError", ""},
      {"{'weighting': {'additional_layers': [{'kind': 'observatory_rule', 'obs_code': 'F51', 'sigma': None}]}}",
       "TypeError", ""},
      {"{'weighting': {'additional_layers': 5}}", "TypeError", ""},
      {"{'weighting': {'additional_layers': [[]]}}", "TypeError", ""},
      {"{'excluded_perturbers_naif': [299, 3]}", "ValueError", "unknown NAIF id in excluded_perturbers: 3"},
      {"{'excluded_perturbers_naif': '299'}", "TypeError", ""},
      {"{'excluded_perturbers_naif': None}", "TypeError", ""},
      // None counts as absent only for the six nullable keys.
      {"{'weighting': None}", "TypeError", ""},
      {"{'epsilon': None}", "TypeError", ""},
      {"{'max_iterations': None}", "TypeError", ""},
      {"{'force_model': None}", "TypeError", ""},
      {"{'use_stm_cache': 1}", "TypeError", ""},
      {"{'use_stm_cache': None}", "TypeError", ""},
      {"{'epsilon': '1e-9'}", "TypeError", ""},
      {"{'max_iterations': 1.0}", "TypeError", ""},
      {"{'debiasing': {'bias_dat_path': 5}}", "TypeError", ""},
      {"{'max_iterations': -1}", "OverflowError", "out of range integral type conversion attempted"},
      {"{'max_iterations': 2**32}", "OverflowError", "out of range integral type conversion attempted"},
      {"{'rejection': {'max_passes': -1}}", "OverflowError", "out of range integral type conversion attempted"},
      {"{'num_threads': -1}", "OverflowError", ""},
      {"{'num_threads': 2**64}", "OverflowError", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dict);
    const Ref d = eval(c.dict);
    // A row whose Python text does not evaluate stops here, before a null pointer reaches the
    // parser.
    ASSERT_TRUE(d);
    auto options = parse_od_config(d.get());
    // Must be an ASSERT: error() may be called only when the result holds no options.
    ASSERT_FALSE(options);
    const auto [type, text] = raised(options.error());
    EXPECT_EQ(type, c.type);
    // The type has been checked by now; rows without a text are finished.
    if (!c.text.empty()) {
      EXPECT_EQ(text, c.text);
    }
  }
}

// ---- result dictionaries of made-up C records ---------------------------------------------

std::vector<std::string> keys_of(PyObject* dict) {
  // The names are copied in the order PyDict_Next yields them, which is insertion order. The
  // position checks below depend on that.
  std::vector<std::string> out;
  // PyDict_Next keeps its place in this variable. It has to start at 0 and must not be changed
  // between calls.
  Py_ssize_t pos = 0;
  // Both pointers are borrowed from the dictionary, so nothing is released here.
  PyObject *key = nullptr, *value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) out.emplace_back(PyUnicode_AsUTF8(key));
  return out;
}

// Returns a borrowed reference that is good while the dictionary lives, or null if the key is
// absent. Callers must not release it.
PyObject* at(PyObject* dict, const char* key) { return PyDict_GetItemString(dict, key); }

// Starts from a zeroed record, so pointers are null, counts are 0 and the optional blocks are
// switched off. Origin 10 and frame 1 are codes that the conversion accepts; tests then change
// just the fields they are about.
VornalisOdResult made_up_fit() {
  VornalisOdResult r{};
  r.orbit.epoch_mjd_tdb = 60000.5;
  r.orbit.x = 1.5;
  r.orbit.origin = 10;
  r.orbit.frame = 1;
  return r;
}

// Checks the layout by position, first without a non-gravitational model and then with the
// optional keys switched on in steps.
TEST(OdResultDict, KeysInOrderAndTheNonGravitationalBlock) {
  auto record = od_result_from_c(made_up_fit());
  ASSERT_TRUE(record);
  Ref dict = od_result_to_dict(*record).value();
  const auto keys = keys_of(dict.get());
  // ASSERT guards the fixed indexes below. In this layout the residual columns fill positions 12
  // to 37, which makes the 26 columns that the residual test counts on its own.
  ASSERT_EQ(keys.size(), 94u);
  EXPECT_EQ(keys[0], "orbit_orbit_id");
  EXPECT_EQ(keys[11], "orbit_covariance");
  EXPECT_EQ(keys[12], "obs_ids");
  EXPECT_EQ(keys[37], "track_position_angles");
  EXPECT_EQ(keys[38], "summary_num_obs");
  EXPECT_EQ(keys[56], "acceptability_fit_acceptable");
  EXPECT_EQ(keys[70], "acceptability_whole_arc_ok");
  EXPECT_EQ(keys[76], "iterations");
  EXPECT_EQ(keys[84], "solve_for_used");
  EXPECT_EQ(keys[85], "station_bias_obs_codes");
  EXPECT_EQ(repr(at(dict.get(), "orbit_orbit_id")), "''");
  EXPECT_EQ(repr(at(dict.get(), "orbit_origin")), "10");
  // Observation counts come back as a Python list, the bias values as a NumPy array. Both are
  // present and empty when there are no stations.
  EXPECT_EQ(repr(at(dict.get(), "station_bias_n_obs")), "[]");
  EXPECT_EQ(repr(at(dict.get(), "station_bias_ra_arcsec")), "array([], dtype=float64)");

  // A model whose coefficients are all zero writes no model key, whatever
  // else it carries; a NaN coefficient counts as a model.
  VornalisOdResult c = made_up_fit();
  // The flags, the exponent and the delay are set while a1, a2 and a3 stay 0, so the count of 94
  // below shows that none of them is enough to write a key.
  c.has_non_grav = 1;
  c.ng_alpha = 1.0;
  c.has_non_grav_dt = 1;
  c.non_grav_dt = 3.0;
  c.has_non_grav_cov = 1;
  EXPECT_EQ(keys_of(od_result_to_dict(*od_result_from_c(c)).value().get()).size(), 94u);
  c.a1 = kNaN;
  // The delay and covariance flags are cleared so that the next count covers the model's own keys:
  // 94 + 8 = 102, at positions 12 to 19.
  c.has_non_grav_dt = 0;
  c.has_non_grav_cov = 0;
  const auto with_model = keys_of(od_result_to_dict(*od_result_from_c(c)).value().get());
  ASSERT_EQ(with_model.size(), 102u);
  EXPECT_EQ(with_model[12], "orbit_a1");
  EXPECT_EQ(with_model[19], "orbit_ng_k");
  c.has_non_grav_dt = 1;
  c.has_non_grav_cov = 1;
  c.has_covariance_9x9 = 1;
  c.has_non_grav_delta = 1;
  const auto everything = keys_of(od_result_to_dict(*od_result_from_c(c)).value().get());
  // Four more flags give four more keys, 102 + 4 = 106. Ten of the twelve additions stand in the
  // orbit block, so later keys move by ten: covariance_9x9 at 91 stands where position 81 was in
  // the plain layout.
  ASSERT_EQ(everything.size(), 106u);
  EXPECT_EQ(everything[20], "orbit_non_grav_dt");
  EXPECT_EQ(everything[21], "orbit_non_grav_cov");
  EXPECT_EQ(everything[91], "covariance_9x9");
  EXPECT_EQ(everything[92], "non_grav_delta");
}

// Two treatments of codes: representation 7 and solve-for 9 still read as a word, while a bad
// origin or frame makes od_result_from_c refuse the whole record.
TEST(OdResultDict, WordsAndRefusedRecords) {
  VornalisOdResult c = made_up_fit();
  c.covariance_representation = 7;
  c.force_model_used = 2;
  c.solve_for_used = 9;
  Ref dict = od_result_to_dict(*od_result_from_c(c)).value();
  EXPECT_EQ(repr(at(dict.get(), "covariance_representation")), "'spherical'");
  EXPECT_EQ(repr(at(dict.get(), "force_model_used")), "'standard'");
  EXPECT_EQ(repr(at(dict.get(), "solve_for_used")), "'auto'");

  // The configuration tests accept 2000433 as an origin, so the refusal of 2000000 shows that
  // being in that number range is not enough.
  for (const std::int32_t id : {2000000, 3000000, 1}) {
    VornalisOdResult bad = made_up_fit();
    bad.orbit.origin = id;
    const auto refused = od_result_from_c(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "C ABI returned unknown NAIF id for origin: " + std::to_string(id) + " (code -1)");
  }
  // A fresh record with the valid origin 10, so that the frame is what gets refused.
  VornalisOdResult bad = made_up_fit();
  bad.orbit.frame = 3;
  EXPECT_EQ(od_result_from_c(bad).error().display(), "unknown frame code: 3 (code -1)");
}

// Builds two stations, one filled and one left almost at zero, to show how missing text and
// missing timing appear in the columns.
TEST(OdResultDict, StationBiasColumns) {
  // The byte FF cannot occur in UTF-8. It is read as the replacement character U+FFFD, whose three
  // UTF-8 bytes EF BF BD stand in the expected text.
  char code[] = "F5\xFF";
  VornalisStationBias biases[2]{};
  biases[0].obs_code = code;
  biases[0].n_obs = 7;
  biases[0].ra_arcsec = 0.25;
  biases[0].has_timing = 1;
  biases[0].timing_sec = 0.5;
  biases[0].sigma_timing_sec = 0.125;
  // has_timing stays 0 here, so the column shows None and this NaN does not appear. The null
  // obs_code of the same entry reads as an empty string.
  biases[1].timing_sec = kNaN;
  VornalisOdResult c = made_up_fit();
  // The record borrows this local array, which must stay alive until od_result_from_c has read it.
  c.station_biases = biases;
  c.n_station_biases = 2;
  Ref dict = od_result_to_dict(*od_result_from_c(c)).value();
  EXPECT_EQ(repr(at(dict.get(), "station_bias_obs_codes")), "['F5\xEF\xBF\xBD', '']");
  EXPECT_EQ(repr(at(dict.get(), "station_bias_n_obs")), "[7, 0]");
  EXPECT_EQ(repr(at(dict.get(), "station_bias_ra_arcsec")), "array([0.25, 0.  ])");
  EXPECT_EQ(repr(at(dict.get(), "station_bias_timing_sec")), "[0.5, None]");
  EXPECT_EQ(repr(at(dict.get(), "station_bias_sigma_timing_sec")), "[0.125, None]");
}

// Four rows cover the odd inputs of the residual columns: broken UTF-8, codes of different
// lengths, null and empty names, and rejection codes inside and outside the table.
TEST(ResidualColumns, RowsOfTheEngine) {
  // C3 opens a two-byte sequence that "(" cannot complete. One replacement character takes its
  // place and the bracket is kept.
  char bad_id[] = "o\xC3(";
  char empty[] = "";
  char gaia[] = "Gaia2";
  VornalisResidualRow rows[4]{};
  rows[0].obs_id = bad_id;
  // Copies three bytes without a terminator; the zeroed row supplies the rest.
  std::memcpy(rows[0].obs_code, "F51", 3);
  rows[0].ast_cat = gaia;
  rows[0].dof = 2;
  // A value other than 1 shows that the flag is turned into a real bool: 7 must read True.
  rows[0].selected = 7;
  rows[0].rejection_reason = 6;
  rows[0].cooks_distance = kNaN;
  // Seven characters are stored, but the column shows the first four, "ABCD".
  std::memcpy(rows[1].obs_code, "ABCDEFG", 7);
  // An empty catalogue name reads as None, the same as the null pointers of the last two rows.
  rows[1].ast_cat = empty;
  rows[1].rejection_reason = 10;
  // A negative code must not index the table of words; it reads 'not_evaluated'.
  rows[2].rejection_reason = -1;
  rows[3].rejection_reason = 4;
  rows[3].obs_epoch = 60000.25;
  const auto records = residual_rows_from_c(rows, 4);
  // PyDict_New returns a new reference, so steal takes it over without adding another.
  Ref dict = Ref::steal(PyDict_New());
  ASSERT_TRUE(set_residual_columns(dict.get(), records));
  const auto keys = keys_of(dict.get());
  ASSERT_EQ(keys.size(), 26u);
  EXPECT_EQ(repr(at(dict.get(), "obs_ids")), "['o\xEF\xBF\xBD(', '', '', '']");
  EXPECT_EQ(repr(at(dict.get(), "obs_codes")), "['F51', 'ABCD', '', '']");
  EXPECT_EQ(repr(at(dict.get(), "ast_cats")), "['Gaia2', None, None, None]");
  // The dtype is part of the expected text, so a column that changed its integer width would fail
  // here even with the same values.
  EXPECT_EQ(repr(at(dict.get(), "dofs")), "array([2, 0, 0, 0], dtype=uint32)");
  EXPECT_EQ(repr(at(dict.get(), "selecteds")), "array([ True, False, False, False])");
  EXPECT_EQ(repr(at(dict.get(), "rejection_reasons")),
            "['cmc2003', 'tracklet_trial', 'not_evaluated', 'adaptive']");
  EXPECT_EQ(repr(at(dict.get(), "cooks_distances")), "array([nan,  0.,  0.,  0.])");
  EXPECT_EQ(repr(at(dict.get(), "obs_epochs")), "array([    0.  ,     0.  ,     0.  , 60000.25])");
  // The numeric columns adopt their buffers: a capsule base frees them.
  for (const char* key : {"obs_epochs", "dofs", "selecteds", "track_position_angles"})
    EXPECT_TRUE(PyCapsule_CheckExact(PyArray_BASE(reinterpret_cast<PyArrayObject*>(at(dict.get(), key))))) << key;

  // Thirteen and every code past the table read "not_evaluated"; no rows: 26 empty columns.
  Ref none = Ref::steal(PyDict_New());
  // A null pointer is allowed together with a count of 0.
  ASSERT_TRUE(set_residual_columns(none.get(), residual_rows_from_c(nullptr, 0)));
  EXPECT_EQ(keys_of(none.get()), keys);
  // Empty columns keep their dtypes, so callers can treat a result without rows like any other.
  EXPECT_EQ(repr(at(none.get(), "dofs")), "array([], dtype=uint32)");
  EXPECT_EQ(repr(at(none.get(), "selecteds")), "array([], dtype=bool)");
  VornalisResidualRow thirteen{};
  thirteen.rejection_reason = 13;
  EXPECT_EQ(residual_rows_from_c(&thirteen, 1)[0].rejection_reason, kNotEvaluated);
}

}  // namespace
}  // namespace vornalis::py
