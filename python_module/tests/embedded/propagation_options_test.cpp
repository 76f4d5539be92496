// The propagation settings dictionary laid over the starting values, read
// back from the C record that the engine receives.
#include "lib/propagation_options.hpp"
// (binding.hpp first: Python.h and the NumPy array API.)
#include "embedded_python.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <string>

namespace vornalis::py {
namespace {

// A caller's starting record: `_propagate`'s, basic tier at first order.
PropagationOptions caller_options() {
  // Fields not set here keep the values PropagationOptions starts with. In the option words tested
  // below, force model 1 lies between 'approximate' (0) and 'standard' (2), and frame 0 is 'icrf'.
  PropagationOptions o;
  o.force_model = 1;
  o.frame = 0;
  return o;
}

// Runs one dictionary through parser and C conversion, or hands back the parser's error. Only the
// record is returned: the object propagation_options_to_c made around it is gone when the call
// ends, so do not follow the record's id-list pointers here. The row test below keeps that object
// in a variable for this reason.
PyResult<VornalisPropagationSettings> settings_after(const std::string& dict) {
  PropagationOptions o = caller_options();
  const Ref d = eval(dict);
  if (auto ok = parse_propagation_options(d.get(), o); !ok) return std::unexpected(ok.error());
  return propagation_options_to_c(o).record;
}

// Doubles compare by bit pattern, so 0.0 and -0.0 count as different and a NaN equals the same
// NaN. The cast needs an 8-byte type, so a float field would not compile. Pointer fields take the
// other branch and compare by address, not by what they point at.
template <class T>
bool same(const T& a, const T& b) {
  if constexpr (std::is_floating_point_v<T>)
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
  else
    return a == b;
}

// Every field of two records, doubles by their bits (NaN patterns included).
std::vector<std::string> differences(const VornalisPropagationSettings& a, const VornalisPropagationSettings& b) {
  // Collects names instead of stopping at the first difference, so a failed expectation prints the
  // fields that moved.
  std::vector<std::string> out;
// Tests one field and records its name as text through #f, which keeps the reported names
// identical to the C field names.
#define SAME(f) \
  if (!same(a.f, b.f)) out.push_back(#f);
  // The order here is the order of the returned names, and the tables below must list their fields
  // in the same order. A field missing from this list is never compared, so a new field of the
  // record has to be added here.
  SAME(force_model) SAME(n_excluded_perturbers) SAME(excluded_perturbers_naif) SAME(uncertainty_method)
  SAME(sigma_n_sigma) SAME(sigma_samples_per_plane) SAME(mc_n_samples) SAME(has_mc_seed) SAME(mc_seed)
  SAME(auto_low_threshold) SAME(auto_high_threshold) SAME(auto_ip_threshold) SAME(auto_max_depth)
  SAME(auto_components_per_split) SAME(compute_stm) SAME(frame) SAME(close_approaches) SAME(impacts)
  SAME(atmospheric) SAME(possible_impacts) SAME(shadow_events) SAME(n_body_filter) SAME(body_filter_naif)
  SAME(dense_output) SAME(dense_output_cadence_days) SAME(sensitivity) SAME(nonlinearity) SAME(lyapunov)
  SAME(keyholes) SAME(bifurcations) SAME(sample_stride) SAME(sensitivity_threshold) SAME(lyapunov_threshold)
  SAME(nonlinearity_threshold) SAME(num_threads) SAME(integrator) SAME(epsilon) SAME(dt_initial) SAME(dt_min)
  SAME(encounter_timescale_divisor) SAME(max_steps) SAME(max_dense_steps) SAME(cache_integrator_steps)
  SAME(origin_switching) SAME(hysteresis)
#undef SAME
  return out;
}

// Keys match by exact case, so 'FORCE_MODEL' with a bogus value is ignored and not refused. Empty
// nested dictionaries change nothing. None counts as not given for num_threads and the three
// advanced keys tried here, whereas the refusal test shows None rejected for 'frame',
// 'compute_stm' and 'events'.
TEST(PropagationOptionsDict, EmptyOrUnnamedKeysLeaveTheCallersRecord) {
  const auto start = propagation_options_to_c(caller_options()).record;
  for (const char* d : {"{}", "{'FORCE_MODEL': 'bogus', 'Frame': 3, 'extra': None}",
                        "{'events': {}, 'diagnostics': {}, 'advanced': {'origin_switching': {}}}",
                        "{'advanced': {'epsilon': None, 'dt_min': None, 'max_steps': None}, 'num_threads': None}"}) {
    SCOPED_TRACE(d);
    const auto s = settings_after(d).value();
    // Compared with an empty list and not with a count, so the failure text names the fields.
    EXPECT_EQ(differences(s, start), std::vector<std::string>{});
  }
}

TEST(PropagationOptionsDict, OneRowPerKeyPath) {
  using S = VornalisPropagationSettings;
  struct Case {
    std::string dict;
    // Compared element by element, so the names must stand in the order used by differences(). An
    // empty list means the key is accepted but its value equals the starting one.
    std::vector<std::string> changed;  // the C fields that differ from the start
    // Looks at the values themselves; it is an empty lambda where the list of changed fields says
    // enough.
    std::function<void(const S&)> check;
  };
  // Option words ignore letter case. 'icrf', 'GR15' and origin switching enabled=True give an
  // empty list because they are the starting values, and 'monte_carlo', 'sigma_point' and
  // 'gaussian_mixture' all leave the method at 0. Number fields take Python and NumPy scalars: the
  // integer 3 becomes 3.0, and np.float32(0.5) is exact in binary, so equality holds. Disabling
  // origin switching stores 2, so that field is not a plain 0/1 flag. A hysteresis of -1.0 is
  // passed on unchanged.
  const Case cases[] = {
      {"{'force_model': 'STANDARD'}", {"force_model"}, [](const S& s) { EXPECT_EQ(s.force_model, 2u); }},
      {"{'force_model': 'Approximate'}", {"force_model"}, [](const S& s) { EXPECT_EQ(s.force_model, 0u); }},
      {"{'excluded_perturbers_naif': (399, 2000433)}", {"n_excluded_perturbers", "excluded_perturbers_naif"},
       [](const S& s) {
         // The count is asserted first because the next lines index the array. A failed ASSERT
         // inside a lambda leaves only the lambda, so the loop goes on with the next row.
         ASSERT_EQ(s.n_excluded_perturbers, 2u);
         EXPECT_EQ(s.excluded_perturbers_naif[0], 399);
         // Asteroid ids are 2000000 plus the asteroid's number, so this is asteroid 433.
         EXPECT_EQ(s.excluded_perturbers_naif[1], 2000433);
       }},
      {"{'excluded_perturbers_naif': []}", {}, [](const S& s) { EXPECT_EQ(s.excluded_perturbers_naif, nullptr); }},
      {"{'uncertainty_method': 'Second_Order'}", {"uncertainty_method"},
       [](const S& s) { EXPECT_EQ(s.uncertainty_method, 1); }},
      {"{'uncertainty_method': 'MONTE_CARLO'}", {}, [](const S& s) { EXPECT_EQ(s.uncertainty_method, 0); }},
      {"{'uncertainty_method': 'sigma_point'}", {}, [](const S&) {}},
      {"{'uncertainty_method': 'gaussian_mixture'}", {}, [](const S&) {}},
      {"{'uncertainty_method': 'auto'}",
       {"uncertainty_method", "auto_low_threshold", "auto_high_threshold", "auto_ip_threshold", "auto_max_depth",
        "auto_components_per_split"},
       [](const S& s) {
         // The word 'auto' alone also fills five parameters, which the starting record holds at
         // other values. They are the same numbers that method tag 4 gets in the impact functions'
         // tests.
         EXPECT_EQ(s.uncertainty_method, 4);
         EXPECT_EQ(s.auto_low_threshold, 0.1);
         EXPECT_EQ(s.auto_high_threshold, 10.0);
         EXPECT_EQ(s.auto_ip_threshold, 1e-12);
         EXPECT_EQ(s.auto_max_depth, 3u);
         EXPECT_EQ(s.auto_components_per_split, 3u);
       }},
      {"{'compute_stm': np.bool_(True)}", {"compute_stm"}, [](const S& s) { EXPECT_EQ(s.compute_stm, 1); }},
      {"{'frame': 'EclipticJ2000'}", {"frame"}, [](const S& s) { EXPECT_EQ(s.frame, 1u); }},
      {"{'frame': 'ecliptic_j2000'}", {"frame"}, [](const S& s) { EXPECT_EQ(s.frame, 1u); }},
      {"{'frame': 'ITRF_93'}", {"frame"}, [](const S& s) { EXPECT_EQ(s.frame, 2u); }},
      {"{'frame': 'icrf'}", {}, [](const S&) {}},
      {"{'events': {'close_approaches': False}}", {"close_approaches"}, [](const S&) {}},
      {"{'events': {'impacts': False}}", {"impacts"}, [](const S&) {}},
      {"{'events': {'atmospheric': False}}", {"atmospheric"}, [](const S&) {}},
      {"{'events': {'possible_impacts': False}}", {"possible_impacts"}, [](const S&) {}},
      {"{'events': {'shadow_events': False}}", {"shadow_events"}, [](const S&) {}},
      {"{'events': {'body_filter_naif': [2000001, 2999999]}}", {"n_body_filter", "body_filter_naif"},
       [](const S& s) {
         ASSERT_EQ(s.n_body_filter, 2u);
         // 2000001 and 2999999 are the two ends of the accepted asteroid range, numbers 1 to
         // 999999. The refusal test tries the ids just outside, 2000000 and 3000000.
         EXPECT_EQ(s.body_filter_naif[1], 2999999);
       }},
      {"{'events': {'dense_output': True}}", {"dense_output"}, [](const S&) {}},
      {"{'events': {'dense_output_cadence_days': np.float32(0.5)}}", {"dense_output_cadence_days"},
       [](const S& s) { EXPECT_EQ(s.dense_output_cadence_days, 0.5); }},
      {"{'diagnostics': {'sensitivity': True}}", {"sensitivity"}, [](const S&) {}},
      {"{'diagnostics': {'nonlinearity': True}}", {"nonlinearity"}, [](const S&) {}},
      {"{'diagnostics': {'lyapunov': True}}", {"lyapunov"}, [](const S&) {}},
      {"{'diagnostics': {'keyholes': True}}", {"keyholes"}, [](const S&) {}},
      {"{'diagnostics': {'bifurcations': True}}", {"bifurcations"}, [](const S&) {}},
      {"{'diagnostics': {'sample_stride': np.uint64(5)}}", {"sample_stride"},
       [](const S& s) { EXPECT_EQ(s.sample_stride, 5u); }},
      {"{'diagnostics': {'sensitivity_threshold': 3}}", {"sensitivity_threshold"},
       [](const S& s) { EXPECT_EQ(s.sensitivity_threshold, 3.0); }},
      {"{'diagnostics': {'lyapunov_threshold': 0.25}}", {"lyapunov_threshold"}, [](const S&) {}},
      {"{'diagnostics': {'nonlinearity_threshold': 0.5}}", {"nonlinearity_threshold"}, [](const S&) {}},
      {"{'num_threads': 2}", {"num_threads"}, [](const S& s) { EXPECT_EQ(s.num_threads, 2u); }},
      {"{'advanced': {'integrator': 'Dop853'}}", {"integrator"}, [](const S& s) { EXPECT_EQ(s.integrator, 1u); }},
      {"{'advanced': {'integrator': 'GR15'}}", {}, [](const S&) {}},
      {"{'advanced': {'epsilon': 0}}", {"epsilon"}, [](const S& s) { EXPECT_EQ(s.epsilon, 0.0); }},
      {"{'advanced': {'dt_initial': 0.01}}", {"dt_initial"}, [](const S& s) { EXPECT_EQ(s.dt_initial, 0.01); }},
      {"{'advanced': {'dt_min': 1e-6}}", {"dt_min"}, [](const S&) {}},
      {"{'advanced': {'encounter_timescale_divisor': 10.0}}", {"encounter_timescale_divisor"}, [](const S&) {}},
      {"{'advanced': {'max_steps': 7}}", {"max_steps"}, [](const S& s) { EXPECT_EQ(s.max_steps, 7u); }},
      {"{'advanced': {'max_dense_steps': 8}}", {"max_dense_steps"}, [](const S&) {}},
      {"{'advanced': {'cache_integrator_steps': True}}", {"cache_integrator_steps"}, [](const S&) {}},
      {"{'advanced': {'origin_switching': {'enabled': False}}}", {"origin_switching"},
       [](const S& s) { EXPECT_EQ(s.origin_switching, 2); }},
      {"{'advanced': {'origin_switching': {'enabled': True}}}", {}, [](const S&) {}},
      {"{'advanced': {'origin_switching': {'hysteresis': -1.0}}}", {"hysteresis"},
       [](const S& s) { EXPECT_EQ(s.hysteresis, -1.0); }},
  };
  const auto start = propagation_options_to_c(caller_options()).record;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dict);
    // Fresh options for each row, so a key set by one row cannot show up in the differences of the
    // next.
    PropagationOptions o = caller_options();
    const Ref d = eval(c.dict);
    // A refused row ends the whole test here, so later rows are not run.
    ASSERT_TRUE(parse_propagation_options(d.get(), o));
    // Held in a named variable until the check has run, since some checks read through the
    // record's id-list pointers.
    const PropagationSettingsC held = propagation_options_to_c(o);
    EXPECT_EQ(differences(held.record, start), c.changed);
    c.check(held.record);
  }
}

TEST(PropagationOptionsDict, RefusalsWithTheirTexts) {
  struct Case {
    // An empty text means that only the exception type is compared, as for the 2**64 row.
    std::string dict, type, text;
  };
  const Case cases[] = {
      {"{'force_model': ' standard'}", "ValueError", "unknown force_model:  standard"},
      {"{'force_model': 'full'}", "ValueError", "unknown force_model: full"},
      // Only ASCII letters are folded for the option words.
      {"{'force_model': 'BAS\\u0130C'}", "ValueError", "unknown force_model: bas\xC4\xB0" "c"},
      {"{'excluded_perturbers_naif': [399, 3]}", "ValueError", "unknown NAIF id in excluded_perturbers: 3"},
      {"{'excluded_perturbers_naif': [-1]}", "ValueError", "unknown NAIF id in excluded_perturbers: -1"},
      {"{'excluded_perturbers_naif': '399'}", "TypeError",
       "argument 'excluded_perturbers_naif': a str is not accepted as a sequence of int"},
      {"{'excluded_perturbers_naif': [2**31]}", "OverflowError", "out of range integral type conversion attempted"},
      {"{'excluded_perturbers_naif': [2**64]}", "OverflowError", ""},
      {"{'uncertainty_method': 'third_order'}", "ValueError", "unknown uncertainty_method: third_order"},
      {"{'frame': 'Galactic'}", "ValueError", "unknown frame: galactic"},
      {"{'frame': None}", "TypeError", "key 'frame': expected str, got NoneType"},
      {"{'compute_stm': 1}", "TypeError", "key 'compute_stm': expected bool, got int"},
      {"{'compute_stm': None}", "TypeError", "key 'compute_stm': expected bool, got NoneType"},
      {"{'events': None}", "TypeError", "key 'events': expected dict, got NoneType"},
      {"{'events': {'body_filter_naif': [2000000]}}", "ValueError", "unknown NAIF id in body_filter: 2000000"},
      {"{'events': {'body_filter_naif': [3000000]}}", "ValueError", "unknown NAIF id in body_filter: 3000000"},
      {"{'events': {'dense_output_cadence_days': 'x'}}", "TypeError", "must be real number, not str"},
      {"{'num_threads': -1}", "OverflowError", "can't convert negative int to unsigned"},
      {"{'num_threads': 2.0}", "TypeError", "'float' object cannot be interpreted as an integer"},
      {"{'advanced': {'max_steps': 5.0}}", "TypeError", "'float' object cannot be interpreted as an integer"},
      {"{'advanced': {'integrator': 'IAS15'}}", "ValueError",
       "advanced.integrator = \"ias15\"; valid choices are \"GR15\" (default) and \"DOP853\". IAS15 is not built "
       "into the vornalis distribution."},
      {"{'advanced': {'integrator': 'a\"b\\\\c\\n\\x01'}}", "ValueError",
       "advanced.integrator = \"a\\\"b\\\\c\\n\\u{1}\"; valid choices are \"GR15\" (default) and \"DOP853\". "
       "IAS15 is not built into the vornalis distribution."},
      // The frame fails before "events" (whose value would fail too) is read.
      {"{'force_model': 'basic', 'frame': 'galactic', 'events': {'impacts': 'no'}}", "ValueError",
       "unknown frame: galactic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dict);
    const auto r = settings_after(c.dict);
    // Must hold before r.error() is read, since asking a successful result for its error is
    // undefined.
    ASSERT_FALSE(r);
    const auto [type, text] = raised(r.error());
    EXPECT_EQ(type, c.type);
    if (!c.text.empty()) {
      EXPECT_EQ(text, c.text);
    }
  }
}

// The parser writes into the options as it reads and does not roll back, so a caller that goes on
// using them after a refusal has a partly updated set.
TEST(PropagationOptionsDict, FieldsBeforeARefusalKeepTheirValues) {
  PropagationOptions o = caller_options();
  const Ref d = eval("{'force_model': 'standard', 'compute_stm': True, 'frame': 'x', 'num_threads': 3}");
  ASSERT_FALSE(parse_propagation_options(d.get(), o));
  // Nothing else here consumes the Python exception, and left pending it would disturb later
  // Python calls in the same process.
  PyErr_Clear();
  EXPECT_EQ(o.force_model, 2u);
  EXPECT_TRUE(o.compute_stm);
  // 'num_threads' is read after the frame, whose value 'x' stopped the parse, so the 3 never
  // arrives and the starting 0 stays.
  EXPECT_EQ(o.num_threads, 0u);
}

}  // namespace
}  // namespace vornalis::py
