#include "ephemeris/ephemeris_export.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "force_model_fixture.hpp"
#include "lib/context.hpp"
#include "lib/export_frame.hpp"
#include "vornalis/core/internal_stop.hpp"

namespace vornalis::capi {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kT0 = force_model_test::mjd_of_day(force_model_test::kFirstDay + 30.0);

VornalisContext& fixture_context() {
  // A function-local static is built once, on the first call, and then serves every later caller,
  // so the kernel is not loaded again for each test.
  static VornalisContext context(
      EphemerisData(force_model_test::full_kernel(), force_model_test::gm_table(), {}, std::nullopt, std::nullopt));
  return context;
}

// A heliocentric ecliptic Cartesian orbit near a AU, with a covariance.
VornalisOrbit orbit_record(double a) {
  VornalisOrbit o{};
  o.state.epoch_mjd_tdb = kT0;
  // The speed is that of a circular orbit about the Sun in AU per day, k / sqrt(a) with k close to
  // 0.0172. For a = 1.1 it is about 0.0164.
  const double elements[6] = {a, 0.0, 0.01, 0.0, 0.0172 / std::sqrt(a), 0.001};
  std::copy(std::begin(elements), std::end(elements), o.state.elements);
  o.state.frame = 1;
  o.state.origin = 10;
  // In a 6 by 6 matrix stored as 36 numbers the diagonal sits at 0, 7, 14 and so on up to 35,
  // hence the step of 7. The variances stand for errors of 1e-6 AU in position and 1e-8 AU per day
  // in velocity.
  for (int i = 0; i < 6; ++i) o.state.covariance[7 * i] = i < 3 ? 1e-12 : 1e-16;
  o.state.has_covariance = 1;
  // NaN and -1 mark values that are not given, since zero would be a real magnitude and 0 is the
  // code of the HG system.
  o.non_grav_dt = kNaN;
  o.phot_system = -1;
  o.h_mag = kNaN;
  return o;
}

// A fixed barycentric observer near the Earth's distance.
VornalisObserverState observer_record(const char* code, double epoch) {
  VornalisObserverState o{};
  // At most three bytes are copied, and the record was zeroed first, so a shorter code such as
  // "F5" is followed by NUL bytes. The reader has to turn those into padding.
  std::memcpy(o.obs_code, code, std::min<std::size_t>(std::strlen(code), 3));
  o.epoch = epoch;
  o.x = 0.98;
  o.y = 0.2;
  o.z = 0.01;
  o.observing_night = -1;
  return o;
}

VornalisEphemerisSettings first_order_settings() {
  // The zeroed fields are meaningful: zero iterations and a zero tolerance both ask for the
  // defaults, and zero diagnostics means off.
  VornalisEphemerisSettings s{};
  s.propagation.force_model = 0;
  s.propagation.frame = 1;
  return s;
}

std::string last_error() { return last_error_text(); }

// Comparing bytes lets a NaN match itself and also notices a change in any field or padding byte,
// which a comparison of chosen fields would miss.
bool same_bytes(const void* a, const void* b, std::size_t n) { return std::memcmp(a, b, n) == 0; }

// The destructor frees the arrays even when a failed ASSERT leaves the test early. A copy would
// hold the same pointers and free them twice, so pass it by reference.
struct Result {
  VornalisEphemerisResult r{};
  ~Result() { vornalis_ephemeris_result_free(&r); }
};

// What a stand-in generation saw of its inputs.
struct Seen {
  // These are copies, because the orbits and spans handed to a generation need not outlive its
  // call.
  std::vector<OrbitState> states;
  std::vector<std::optional<PhotometricModel>> photometry;
  std::vector<std::optional<NonGravModel>> non_grav;
  std::vector<Observer> observers;
  std::optional<EphemerisConfig> config;
};

// A result of one row per orbit and observer, with the observer's code.
EphemerisResult rows_for(const Orbits& orbits, std::span<const Observer> observers) {
  EphemerisResult r;
  // Rows run orbit by orbit: with n observers, orbit i and observer k land in row i * n + k. The
  // tests rely on this order when they index the entries.
  for (std::size_t i = 0; i < orbits.size(); ++i) {
    for (const Observer& o : observers) {
      r.orbit_id.push_back(orbits.ids()[i]);
      r.object_id.push_back(std::nullopt);
      CartesianState<double> s;
      s.epoch = o.state.epoch;
      // Position is read as range in AU, right ascension and declination in degrees, and velocity
      // as their daily rates.
      s.position = {1.5, 100.0 + static_cast<double>(i), -20.0};
      s.velocity = {0.01, 0.2, -0.1};
      r.state.push_back(s);
      r.covariance.push(std::nullopt);
      r.observer.push_back(o);
      r.light_time.push_back(0.0087);
      // Each column gets one value per row, empty or not. The conversion to C stops at the
      // shortest column, so a column left out here would drop rows.
      for (auto* column : {&r.phase_angle, &r.elongation, &r.heliocentric_distance, &r.mag, &r.mag_sigma,
                           &r.zenith_angle, &r.azimuth, &r.hour_angle, &r.lunar_elongation, &r.position_angle,
                           &r.sky_rate})
        column->push_back(std::nullopt);
      r.retarded_state.push_back(std::nullopt);
      r.retarded_covariance.push(std::nullopt);
    }
  }
  return r;
}

// Many rows carry more than one fault, and the expected message tells which check came first. The
// order is null pointers, force model tier, frame, orbits, observers, uncertainty method and then
// the generation.
TEST(EphemerisExport, ChecksInTheirOrderAndLeaveTheResultUntouched) {
  VornalisContext& ctx = fixture_context();
  const VornalisOrbit good[] = {orbit_record(1.1), orbit_record(1.2)};
  VornalisOrbit bad_frame[] = {orbit_record(1.1), orbit_record(1.2)};
  // The fault sits in the second record, so the message must name orbit 1 and not just the first
  // one looked at.
  bad_frame[1].state.frame = 3;
  VornalisOrbit mixed[] = {orbit_record(1.1), orbit_record(1.2)};
  // The first orbit sets the representation for the batch, and a later one that differs is
  // refused.
  mixed[1].state.representation = 1;
  const VornalisObserverState observers[] = {observer_record("500", kT0 + 1.0), observer_record("F51", kT0 + 2.0)};
  VornalisObserverState bad_code[] = {observer_record("500", kT0 + 1.0), observer_record("F51", kT0 + 2.0)};
  bad_code[1].obs_code[1] = '\xC3';  // a lead byte followed by an ASCII byte
  // Here the code ends before the third byte of the character, so the text is reported as
  // incomplete. In bad_code an ASCII byte follows the lead byte, which makes the sequence invalid
  // instead.
  VornalisObserverState cut_code[] = {observer_record("500", kT0 + 1.0)};
  cut_code[0].obs_code[0] = 'X';
  cut_code[0].obs_code[1] = '\xE2';  // the first two bytes of a three-byte sequence
  cut_code[0].obs_code[2] = '\x80';
  const VornalisEphemerisSettings ok = first_order_settings();
  VornalisEphemerisSettings full = ok;
  full.propagation.force_model = 3;
  VornalisEphemerisSettings tier4 = ok;
  tier4.propagation.force_model = 4;
  VornalisEphemerisSettings all_bits = ok;
  // The message for this tier shows -1, so the value is printed as signed, while a frame code with
  // the same bits is printed as 4294967295.
  all_bits.propagation.force_model = 0xFFFFFFFFu;
  VornalisEphemerisSettings frame3 = ok;
  frame3.propagation.frame = 3;
  VornalisEphemerisSettings method5 = ok;
  method5.propagation.uncertainty_method = 5;
  // Two faults in one record: the tier must be reported before the frame.
  VornalisEphemerisSettings full_frame3 = full;
  full_frame3.propagation.frame = 3;

  // Counts how often a generation is reached, to prove that a refused argument never gets that
  // far.
  int runs = 0;
  auto runner = [&](const EphemerisData&, const Orbits& o, std::span<const Observer> b,
                    const EphemerisConfig&) -> std::expected<EphemerisResult, CoreError> {
    ++runs;
    return rows_for(o, b);
  };
  auto failing = [&](const EphemerisData&, const Orbits&, std::span<const Observer>,
                     const EphemerisConfig&) -> std::expected<EphemerisResult, CoreError> {
    ++runs;
    return std::unexpected(CoreError{CoreError::Propagation{"observer 1 has a non-finite epoch (MJD TDB NaN)"}});
  };
  // Fixes the counting generation as the last argument, so that a table row spells out only the
  // arguments it varies.
  auto call = [&](const VornalisContext* c, const VornalisOrbit* o, std::size_t n_o, const VornalisObserverState* b,
                  std::size_t n_b, const VornalisEphemerisSettings* s, VornalisEphemerisResult* r) {
    return generate_ephemeris_with(c, o, n_o, b, n_b, s, r, runner);
  };

  const std::string null_text = "null pointer argument";
  const std::string full_text = "ForceModelTier::Full is not exposed in v0.7.0 \u2014 pass 2 for Standard tier";
  struct Case {
    const char* what;
    std::function<std::int32_t(VornalisEphemerisResult*)> run;
    std::int32_t code;
    std::string message;
  };
  // A null array is refused even when its count is 0, so callers with nothing to pass still need a
  // valid pointer.
  const std::vector<Case> cases = {
      {"context", [&](auto* r) { return call(nullptr, good, 2, observers, 2, &ok, r); }, -1, null_text},
      {"orbits", [&](auto* r) { return call(&ctx, nullptr, 2, observers, 2, &ok, r); }, -1, null_text},
      {"orbits with count 0", [&](auto* r) { return call(&ctx, nullptr, 0, observers, 2, &ok, r); }, -1, null_text},
      {"observers with count 0", [&](auto* r) { return call(&ctx, good, 2, nullptr, 0, &ok, r); }, -1, null_text},
      {"settings", [&](auto* r) { return call(&ctx, good, 2, observers, 2, nullptr, r); }, -1, null_text},
      {"result", [&](auto*) { return call(&ctx, good, 2, observers, 2, &ok, nullptr); }, -1, null_text},
      {"full tier before any orbit", [&](auto* r) { return call(&ctx, bad_frame, 2, bad_code, 2, &full, r); }, -1,
       full_text},
      {"tier before frame", [&](auto* r) { return call(&ctx, good, 2, observers, 2, &full_frame3, r); }, -1,
       full_text},
      {"tier 4", [&](auto* r) { return call(&ctx, good, 2, observers, 2, &tier4, r); }, -1,
       "unknown force model tier: 4"},
      {"tier with every bit set", [&](auto* r) { return call(&ctx, good, 2, observers, 2, &all_bits, r); }, -1,
       "unknown force model tier: -1"},
      {"frame 3 before any orbit", [&](auto* r) { return call(&ctx, bad_frame, 2, observers, 2, &frame3, r); }, -1,
       "Invalid argument: unknown frame code: 3"},
      {"bad orbit record", [&](auto* r) { return call(&ctx, bad_frame, 2, observers, 2, &ok, r); }, -1,
       "orbit 1: Invalid argument: unknown frame code: 3"},
      {"mixed representations", [&](auto* r) { return call(&ctx, mixed, 2, observers, 2, &ok, r); }, -1,
       "orbit 1: mixed representations: expected Cartesian, got Keplerian"},
      {"bad orbit before bad observer", [&](auto* r) { return call(&ctx, bad_frame, 2, bad_code, 2, &ok, r); }, -1,
       "orbit 1: Invalid argument: unknown frame code: 3"},
      {"observer code not UTF-8", [&](auto* r) { return call(&ctx, good, 2, bad_code, 2, &ok, r); }, -1,
       "observer 1: invalid UTF-8 in obs_code: invalid utf-8 sequence of 1 bytes from index 1"},
      {"observer code cut inside a character", [&](auto* r) { return call(&ctx, good, 2, cut_code, 1, &ok, r); },
       -1, "observer 0: invalid UTF-8 in obs_code: incomplete utf-8 byte sequence from index 1"},
      {"bad observer before bad method", [&](auto* r) { return call(&ctx, good, 2, bad_code, 2, &method5, r); }, -1,
       "observer 1: invalid UTF-8 in obs_code: invalid utf-8 sequence of 1 bytes from index 1"},
      {"bad method after orbits and observers",
       [&](auto* r) { return call(&ctx, good, 2, observers, 2, &method5, r); }, -1,
       "unknown uncertainty method tag: 5"},
      {"generation failed",
       [&](auto* r) { return generate_ephemeris_with(&ctx, good, 2, observers, 2, &ok, r, failing); }, -4,
       "Propagation error: observer 1 has a non-finite epoch (MJD TDB NaN)"},
  };
  VornalisEphemerisResult untouched{};
  untouched.n_entries = 12345;  // a caller's value that a failure must leave alone
  for (const Case& c : cases) {
    // Each case starts from a fresh copy, so what one case does to the result cannot hide what the
    // next one does. The row with a null result leaves this copy unused.
    VornalisEphemerisResult r = untouched;
    runs = 0;
    EXPECT_EQ(c.run(&r), c.code) << c.what;
    EXPECT_EQ(last_error(), c.message) << c.what;
    EXPECT_TRUE(same_bytes(&r, &untouched, sizeof r)) << c.what;
    // Only the row with code -4 gets past all the checks, so it alone runs a generation, once.
    EXPECT_EQ(runs, c.code == -4 ? 1 : 0) << c.what;
  }
}

TEST(EphemerisExport, RecordsBecomeTheGenerationsInputs) {
  VornalisOrbit orbits[] = {orbit_record(1.1), orbit_record(1.2), orbit_record(1.3), orbit_record(1.4),
                            orbit_record(1.5)};
  orbits[0].phot_system = 0;  // HG without H: no photometry
  orbits[1].phot_system = 5;  // unknown system: no photometry
  // The magnitude is present here, so the unknown system alone is the reason for having no
  // photometry.
  orbits[1].h_mag = 14.0;
  orbits[2].phot_system = 1;
  orbits[2].h_mag = 15.5;
  orbits[2].slope1 = 0.2;
  orbits[2].slope2 = 0.3;
  orbits[3].phot_system = 2;
  orbits[3].h_mag = 16.0;
  orbits[3].slope1 = 0.4;
  orbits[3].slope2 = 0.9;  // not read for HG12
  orbits[4].phot_system = 0;
  orbits[4].h_mag = 17.0;
  orbits[4].slope1 = 0.15;
  orbits[4].a1 = 1e-9;  // a model, but its parameter covariance is never passed on
  orbits[4].has_non_grav_cov = 1;
  orbits[4].non_grav_cov[0] = 1e-20;
  orbits[4].orbit_id = "named";  // not read
  VornalisObserverState observers[] = {observer_record("F5", kT0 + 1.0), observer_record("", kT0 + 2.0),
                                       observer_record("G96", kT0 + 3.0)};
  // One night is set, one stays at -1 and one is -7, which shows that a negative number other than
  // -1 also means no night.
  observers[0].observing_night = 20211231;
  observers[2].observing_night = -7;
  VornalisEphemerisSettings s = first_order_settings();
  s.propagation.frame = 2;  // accepted: every frame code gives the same predictions
  s.propagation.uncertainty_method = 3;
  s.propagation.mc_n_samples = 77;
  s.propagation.has_mc_seed = 1;
  s.propagation.mc_seed = 5;
  s.propagation.epsilon = 1e-3;  // not read: the configuration keeps its defaults
  s.propagation.num_threads = 3;
  s.propagation.close_approaches = 1;
  // NaN is not a usable tolerance and falls back to the default of 1e-10. The iteration count left
  // at 0 likewise becomes 3.
  s.light_time_tolerance_days = kNaN;
  // Any nonzero byte switches the diagnostics on, not just 1.
  s.compute_diagnostics = 2;

  Seen seen;
  auto runner = [&](const EphemerisData&, const Orbits& o, std::span<const Observer> b,
                    const EphemerisConfig& c) -> std::expected<EphemerisResult, CoreError> {
    seen.states.assign(o.states().begin(), o.states().end());
    seen.photometry.assign(o.photometry().begin(), o.photometry().end());
    seen.non_grav.assign(o.non_grav().begin(), o.non_grav().end());
    seen.observers.assign(b.begin(), b.end());
    seen.config = c;
    // Names are made from the input index, so the fifth orbit is "orbit_4" although its record
    // says "named".
    EXPECT_EQ(o.ids()[4], "orbit_4");
    return rows_for(o, b);
  };
  Result result;
  ASSERT_EQ(generate_ephemeris_with(&fixture_context(), orbits, 5, observers, 3, &s, &result.r, runner), 0)
      << last_error();

  ASSERT_EQ(seen.photometry.size(), 5u);
  EXPECT_FALSE(seen.photometry[0]);
  EXPECT_FALSE(seen.photometry[1]);
  EXPECT_EQ(seen.photometry[2], (PhotometricModel{PhotometricModel::System::HG1G2, 15.5, 0.2, 0.3, std::nullopt}));
  // The slope2 of 0.9 must arrive as 0.0, because HG12 has a single slope. Passing it on would
  // break this equality.
  EXPECT_EQ(seen.photometry[3], (PhotometricModel{PhotometricModel::System::HG12, 16.0, 0.4, 0.0, std::nullopt}));
  EXPECT_EQ(seen.photometry[4], (PhotometricModel{PhotometricModel::System::HG, 17.0, 0.15, 0.0, std::nullopt}));
  ASSERT_TRUE(seen.non_grav[4]);
  // The non-gravitational model arrives because a1 is nonzero, yet without the covariance that the
  // record also carried.
  EXPECT_FALSE(seen.non_grav[4]->covariance);
  EXPECT_FALSE(seen.non_grav[0]);

  ASSERT_EQ(seen.observers.size(), 3u);
  // Codes shorter than three characters are filled with spaces, so "F5" becomes "F5 " and an empty
  // code three spaces.
  const std::array<std::uint8_t, 3> f5{'F', '5', ' '};
  const std::array<std::uint8_t, 3> blank{' ', ' ', ' '};
  EXPECT_EQ(seen.observers[0].code, f5);
  EXPECT_EQ(seen.observers[1].code, blank);
  EXPECT_EQ(seen.observers[0].night, std::optional<std::uint32_t>(20211231u));
  EXPECT_FALSE(seen.observers[2].night);
  // The C record has no field here for scale, frame or origin: an observer is taken as TDB, ICRF
  // and barycentric.
  EXPECT_EQ(seen.observers[0].state.epoch, (Epoch{kT0 + 1.0, TimeScale::TDB}));
  EXPECT_EQ(seen.observers[0].state.origin, Origin::SolarSystemBarycenter);
  EXPECT_EQ(seen.observers[0].state.frame, Frame::ICRF);
  EXPECT_EQ(seen.observers[0].state.position, (std::array<double, 3>{0.98, 0.2, 0.01}));

  ASSERT_TRUE(seen.config);
  const EphemerisConfig& c = *seen.config;
  EXPECT_EQ(c.propagation.force_model, ForceModelTier::Approximate);
  EXPECT_EQ(c.propagation.frame, Frame::ITRF93);
  EXPECT_EQ(c.max_light_time_iterations, 3u);
  EXPECT_EQ(c.light_time_tolerance_days, 1e-10);
  EXPECT_TRUE(c.compute_diagnostics);
  // Everything but the tier, the frame and the method keeps the defaults.
  PropagationConfig defaults;
  // The three settings that may differ are copied over, and then the whole configuration is
  // compared. A value that leaked through from the record, such as the epsilon of 1e-3, would
  // break the equality.
  defaults.force_model = c.propagation.force_model;
  defaults.frame = c.propagation.frame;
  defaults.uncertainty_method = c.propagation.uncertainty_method;
  EXPECT_EQ(c.propagation, defaults);

  // The code is echoed with its padding; orbit-major names by input index.
  ASSERT_EQ(result.r.n_entries, 15u);
  EXPECT_STREQ(result.r.entries[0].obs_code, "F5 ");
  EXPECT_STREQ(result.r.entries[1].obs_code, "   ");
  // Five orbits by three observers give 15 rows, so row 14 is orbit 4 with observer 2.
  EXPECT_STREQ(result.r.entries[14].orbit_id, "orbit_4");
}

TEST(EphemerisExport, SettingsReaderDefaultsAndFrames) {
  struct Case {
    std::uint64_t iterations;
    double tolerance;
    std::uint8_t diagnostics;
    std::uint64_t want_iterations;
    double want_tolerance;
  };
  // Only a tolerance above zero is kept: 0, -1 and NaN all give 1e-10, while infinity passes
  // unchanged. Zero iterations give 3, and other counts stay as they are.
  for (const Case& k : {Case{0, 0.0, 0, 3, 1e-10}, Case{7, -1.0, 1, 7, 1e-10}, Case{1, kNaN, 255, 1, 1e-10},
                        Case{2, 1e-12, 0, 2, 1e-12}, Case{3, INFINITY, 1, 3, INFINITY}}) {
    VornalisEphemerisSettings s = first_order_settings();
    s.max_light_time_iterations = k.iterations;
    s.light_time_tolerance_days = k.tolerance;
    s.compute_diagnostics = k.diagnostics;
    auto c = ephemeris_config_from_c(s);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->max_light_time_iterations, k.want_iterations);
    EXPECT_EQ(c->light_time_tolerance_days, k.want_tolerance);
    EXPECT_EQ(c->compute_diagnostics, k.diagnostics != 0);
  }
  for (std::uint32_t frame : {0u, 1u, 2u}) {
    VornalisEphemerisSettings s = first_order_settings();
    s.propagation.frame = frame;
    EXPECT_TRUE(ephemeris_config_from_c(s)) << frame;
  }
  VornalisEphemerisSettings s = first_order_settings();
  // With the tier valid, the frame is the only fault, and the largest 32-bit code must be printed
  // without a sign.
  s.propagation.frame = 0xFFFFFFFFu;
  EXPECT_EQ(ephemeris_config_from_c(s).error(), "Invalid argument: unknown frame code: 4294967295");
}

// A core result with every form of sensitivity record: wide with and without
// Hessian, narrow with Hessian, neither; a row without observer; an
// identifier holding a NUL byte; columns of different lengths.
TEST(EphemerisExport, CoreResultToRecords) {
  EphemerisResult r;
  // Adds one value to every column, with the right ascension telling the rows apart. A code must
  // have at least three characters, since three bytes are copied from it.
  auto push_row = [&](std::string id, std::optional<std::string> code, double ra) {
    r.orbit_id.push_back(std::move(id));
    r.object_id.push_back(std::nullopt);
    CartesianState<double> s;
    s.epoch = Epoch{kT0, TimeScale::TDB};
    s.position = {2.0, ra, -5.0};
    s.velocity = {0.1, 0.2, 0.3};
    r.state.push_back(s);
    if (code) {
      Observer o;
      std::memcpy(o.code.data(), code->data(), 3);
      r.observer.push_back(o);
    } else {
      r.observer.push_back(std::nullopt);
    }
    r.light_time.push_back(0.01);
    for (auto* column : {&r.phase_angle, &r.elongation, &r.heliocentric_distance, &r.mag_sigma, &r.zenith_angle,
                         &r.azimuth, &r.hour_angle, &r.lunar_elongation, &r.position_angle, &r.sky_rate})
      column->push_back(std::nullopt);
    r.mag.push_back(18.25);
  };
  push_row("orbit_0", "F51", 10.0);
  // The explicit length keeps the NUL inside the string; without it the identifier would be just
  // "a". A C string cannot carry it, so the entry shows "?" instead.
  push_row(std::string("a\0b", 3), std::nullopt, 20.0);
  push_row("orbit_1", "500", 30.0);
  r.light_time.pop_back();  // the third row is not complete: two entries

  // The sizes are six outputs by six or nine parameters: 6 * 6 = 36 and 6 * 9 = 54 for the first
  // derivatives, 6 * 6 * 6 = 216 and 6 * 9 * 9 = 486 for the second.
  std::array<double, 36> j6{};
  std::array<double, 54> j9{};
  std::array<double, 216> h6{};
  std::array<double, 486> h9{};
  // The entries within each matrix differ from one another, so a shifted, transposed or truncated
  // copy cannot pass the byte comparison.
  for (std::size_t i = 0; i < j9.size(); ++i) j9[i] = 0.5 + static_cast<double>(i);
  for (std::size_t i = 0; i < j6.size(); ++i) j6[i] = -1.0 - static_cast<double>(i);
  for (std::size_t i = 0; i < h6.size(); ++i) h6[i] = 1e-3 * static_cast<double>(i);
  for (std::size_t i = 0; i < h9.size(); ++i) h9[i] = 2e-3 * static_cast<double>(i);
  EphemerisSensitivity wide;
  wide.orbit_id = "orbit_0";
  wide.object_id = "(433) Eros";
  wide.obs_code = "F51";
  wide.epochs = {kT0, kT0 + 1.0, kT0 + 2.0};
  wide.frame = Frame::EclipticJ2000;
  wide.origin = Origin::Sun;
  // All four matrix columns hold one slot per epoch, and an empty slot keeps the later ones in
  // step. The first two epochs use the wide Jacobian, and the third has only the narrow one.
  wide.jacobians_wide.push(j9);
  wide.jacobians_wide.push(j9);
  wide.jacobians_wide.push(std::nullopt);
  wide.hessians_wide.push(h9);
  wide.hessians_wide.push(std::nullopt);
  wide.hessians_wide.push(std::nullopt);
  for (int k = 0; k < 3; ++k) wide.hessians.push(std::nullopt);
  wide.jacobians.push(std::nullopt);
  wide.jacobians.push(std::nullopt);
  wide.jacobians.push(j6);  // the third epoch: narrow, without Hessian
  EphemerisSensitivity narrow;
  narrow.orbit_id = "orbit_1";
  narrow.obs_code = "500";
  narrow.epochs = {kT0 + 5.0, kT0 + 6.0};
  // The frame is left at its default, which shows up below as basis code 0.
  narrow.origin = Origin::SolarSystemBarycenter;
  narrow.jacobians.push(j6);
  narrow.jacobians.push(std::nullopt);  // neither matrix
  narrow.hessians.push(h6);
  narrow.hessians.push(std::nullopt);
  for (int k = 0; k < 2; ++k) {
    narrow.jacobians_wide.push(std::nullopt);
    narrow.hessians_wide.push(std::nullopt);
  }
  r.sensitivities = {wide, narrow};

  Result out;
  ASSERT_EQ(ephemeris_result_to_c(std::move(r), out.r), 0);
  ASSERT_EQ(out.r.n_entries, 2u);
  const VornalisEphemerisEntry& e0 = out.r.entries[0];
  EXPECT_STREQ(e0.orbit_id, "orbit_0");
  EXPECT_STREQ(e0.obs_code, "F51");
  EXPECT_EQ(e0.epoch_mjd_tdb, kT0);
  EXPECT_EQ(e0.rho_au, 2.0);
  EXPECT_EQ(e0.ra_deg, 10.0);
  EXPECT_EQ(e0.dec_deg, -5.0);
  EXPECT_EQ(e0.vrho_au_day, 0.1);
  EXPECT_EQ(e0.vra_deg_day, 0.2);
  EXPECT_EQ(e0.vdec_deg_day, 0.3);
  EXPECT_EQ(e0.light_time_days, 0.01);
  EXPECT_EQ(e0.mag, 18.25);
  // Quantities that were not computed become NaN, because a plain double has no other way to say
  // so.
  for (double v : {e0.phase_angle_deg, e0.elongation_deg, e0.heliocentric_distance_au, e0.mag_sigma,
                   e0.zenith_angle_deg, e0.azimuth_deg, e0.hour_angle_deg, e0.lunar_elongation_deg,
                   e0.position_angle_deg, e0.sky_rate_deg_day})
    EXPECT_TRUE(std::isnan(v));
  const VornalisEphemerisEntry& e1 = out.r.entries[1];
  EXPECT_STREQ(e1.orbit_id, "?");
  // A row without an observer gets four zero bytes, which reads as an empty code, not as one
  // padded with spaces.
  const char no_code[4] = {0, 0, 0, 0};
  EXPECT_TRUE(same_bytes(e1.obs_code, no_code, 4));

  // There is one record per epoch, not per sensitivity: three from the wide one and two from the
  // narrow one.
  ASSERT_EQ(out.r.n_sensitivities, 5u);
  struct Want {
    const char* orbit_id;
    const char* object_id;
    const char* code;
    double epoch;
    std::uint8_t n_params;
    const double* jacobian;
    std::size_t jacobian_len;
    const double* hessian;
    std::size_t hessian_len;
    std::uint32_t basis_code;
    std::int32_t basis_origin;
  };
  // A record's width follows the Jacobian it holds: 9 parameters for a wide one and 6 for a narrow
  // one. The last row has no matrix at all and still reports 6, with null pointers and zero
  // lengths.
  const Want wants[] = {
      {"orbit_0", "(433) Eros", "F51", kT0, 9, j9.data(), 54, h9.data(), 486, 1, 10},
      {"orbit_0", "(433) Eros", "F51", kT0 + 1.0, 9, j9.data(), 54, nullptr, 0, 1, 10},
      {"orbit_0", "(433) Eros", "F51", kT0 + 2.0, 6, j6.data(), 36, nullptr, 0, 1, 10},
      {"orbit_1", nullptr, "500", kT0 + 5.0, 6, j6.data(), 36, h6.data(), 216, 0, 0},
      {"orbit_1", nullptr, "500", kT0 + 6.0, 6, nullptr, 0, nullptr, 0, 0, 0},
  };
  for (std::size_t k = 0; k < 5; ++k) {
    const VornalisEphemerisSensitivity& s = out.r.sensitivities[k];
    const Want& w = wants[k];
    EXPECT_STREQ(s.orbit_id, w.orbit_id) << k;
    // A missing object name is a null pointer, not an empty string, so callers must test it before
    // reading.
    if (w.object_id == nullptr) EXPECT_EQ(s.object_id, nullptr) << k;
    else EXPECT_STREQ(s.object_id, w.object_id) << k;
    EXPECT_STREQ(s.obs_code, w.code) << k;
    EXPECT_EQ(s.epoch_mjd_tdb, w.epoch) << k;
    EXPECT_EQ(s.n_params, w.n_params) << k;
    // The length is asserted first, because the comparison below reads that many doubles and would
    // run past a shorter array.
    ASSERT_EQ(s.jacobian_len, w.jacobian_len) << k;
    EXPECT_EQ(s.jacobian == nullptr, w.jacobian == nullptr) << k;
    if (w.jacobian != nullptr) {
      // The factor 8 is the size of a double in bytes, so the 54 numbers of a wide Jacobian are
      // compared over 432 bytes.
      EXPECT_TRUE(same_bytes(s.jacobian, w.jacobian, 8 * w.jacobian_len)) << k;
    }
    ASSERT_EQ(s.hessian_len, w.hessian_len) << k;
    EXPECT_EQ(s.hessian == nullptr, w.hessian == nullptr) << k;
    if (w.hessian != nullptr) {
      EXPECT_TRUE(same_bytes(s.hessian, w.hessian, 8 * w.hessian_len)) << k;
    }
    EXPECT_EQ(s.basis_code, w.basis_code) << k;
    EXPECT_EQ(s.basis_origin, w.basis_origin) << k;
  }
}

TEST(EphemerisExport, EmptySidesAndFrees) {
  // Rows and no sensitivity records: the free releases the entries only.
  Orbits orbits;
  OrbitState s;
  s.epoch = Epoch{kT0, TimeScale::TDB};
  ASSERT_TRUE(orbits.push("orbit_0", s));
  Observer o;
  o.state.epoch = Epoch{kT0 + 1.0, TimeScale::TDB};
  EphemerisResult rows = rows_for(orbits, std::span<const Observer>(&o, 1));
  VornalisEphemerisResult r{};
  ASSERT_EQ(ephemeris_result_to_c(std::move(rows), r), 0);
  EXPECT_EQ(r.n_entries, 1u);
  EXPECT_EQ(r.sensitivities, nullptr);
  EXPECT_EQ(r.n_sensitivities, 0u);
  vornalis_ephemeris_result_free(&r);
  EXPECT_EQ(r.entries, nullptr);
  EXPECT_EQ(r.n_entries, 0u);
  vornalis_ephemeris_result_free(&r);  // a second call finds nothing
  vornalis_ephemeris_result_free(nullptr);

  // No rows at all: both sides NULL and 0.
  VornalisEphemerisResult empty{};
  // A success overwrites whatever the caller left in the result, even when there are no rows. A
  // refused call, in contrast, leaves it alone.
  empty.n_entries = 99;
  ASSERT_EQ(ephemeris_result_to_c(EphemerisResult{}, empty), 0);
  EXPECT_EQ(empty.entries, nullptr);
  EXPECT_EQ(empty.n_entries, 0u);
  EXPECT_EQ(empty.n_sensitivities, 0u);
}

TEST(EphemerisExport, InternalStopsAreCaught) {
  const VornalisOrbit orbits[] = {orbit_record(1.1)};
  const VornalisObserverState observers[] = {observer_record("500", kT0 + 1.0)};
  const VornalisEphemerisSettings s = first_order_settings();
  // A stop inside the generation, and a sensitivity basis about an
  // observatory (no NAIF id) met while the records are filled.
  auto stop = [](const EphemerisData&, const Orbits&, std::span<const Observer>,
                 const EphemerisConfig&) -> std::expected<EphemerisResult, CoreError> { internal_stop("forced"); };
  auto observatory_basis = [](const EphemerisData&, const Orbits& o, std::span<const Observer> b,
                              const EphemerisConfig&) -> std::expected<EphemerisResult, CoreError> {
    EphemerisResult r = rows_for(o, b);
    EphemerisSensitivity bad;
    bad.orbit_id = "orbit_0";
    bad.obs_code = "500";
    bad.epochs = {kT0, kT0 + 1.0};
    bad.origin = Origin::observatory('5', '0', '0');
    // Both epochs have a narrow Jacobian, so the sensitivity is well formed apart from its origin.
    for (int k = 0; k < 2; ++k) {
      bad.jacobians.push(std::array<double, 36>{});
      bad.jacobians_wide.push(std::nullopt);
      bad.hessians.push(std::nullopt);
      bad.hessians_wide.push(std::nullopt);
    }
    r.sensitivities = {bad};
    return r;
  };
  // Both stops must end the same way: code -99, a message that names the export, and a result
  // still empty. The second stop comes after the generation has returned rows, so this also shows
  // that no half-filled result reaches the caller.
  for (bool in_generation : {true, false}) {
    VornalisEphemerisResult r{};
    const std::int32_t code =
        in_generation ? generate_ephemeris_with(&fixture_context(), orbits, 1, observers, 1, &s, &r, stop)
                      : generate_ephemeris_with(&fixture_context(), orbits, 1, observers, 1, &s, &r, observatory_basis);
    EXPECT_EQ(code, -99);
    EXPECT_EQ(last_error(), "panic in vornalis_generate_ephemeris");
    EXPECT_EQ(r.entries, nullptr);
    EXPECT_EQ(r.n_sensitivities, 0u);
  }
}

// The real generation on the fixture's kernel (also under the sanitizers):
// two orbits, two observers, first and second order.
TEST(EphemerisExport, GeneratesOnTheFixtureKernel) {
  const VornalisOrbit orbits[] = {orbit_record(1.1), orbit_record(1.3)};
  const VornalisObserverState observers[] = {observer_record("500", kT0 + 3.0), observer_record("X05", kT0 + 9.0)};
  // Method 0 is first order and gives Jacobians only; method 1 is second order and adds a Hessian
  // of 216 numbers to each record.
  for (std::uint8_t method : {std::uint8_t{0}, std::uint8_t{1}}) {
    VornalisEphemerisSettings s = first_order_settings();
    s.propagation.uncertainty_method = method;
    Result result;
    ASSERT_EQ(vornalis_generate_ephemeris(&fixture_context(), orbits, 2, observers, 2, &s, &result.r), 0)
        << last_error();
    ASSERT_EQ(result.r.n_entries, 4u);
    // With two observers, k / 2 is the orbit and k % 2 the observer: row 2 is orbit 1 seen from
    // "500".
    for (std::size_t k = 0; k < 4; ++k) {
      const VornalisEphemerisEntry& e = result.r.entries[k];
      EXPECT_STREQ(e.orbit_id, k < 2 ? "orbit_0" : "orbit_1");
      // The epoch is compared exactly: the row reports the observer's own time, not one shifted by
      // the light time.
      EXPECT_EQ(e.epoch_mjd_tdb, observers[k % 2].epoch);
      EXPECT_STREQ(e.obs_code, k % 2 == 0 ? "500" : "X05");
      EXPECT_TRUE(std::isfinite(e.ra_deg) && e.ra_deg >= 0.0 && e.ra_deg < 360.0);
      EXPECT_TRUE(std::isfinite(e.light_time_days));
      EXPECT_TRUE(std::isnan(e.mag));  // no photometry
      EXPECT_TRUE(std::isnan(e.phase_angle_deg));  // no diagnostics
    }
    // Each pair of orbit and observer has one sensitivity epoch, so two by two gives four records.
    ASSERT_EQ(result.r.n_sensitivities, 4u);
    for (std::size_t k = 0; k < 4; ++k) {
      const VornalisEphemerisSensitivity& x = result.r.sensitivities[k];
      EXPECT_EQ(x.n_params, 6);
      EXPECT_EQ(x.jacobian_len, 36u);
      EXPECT_EQ(x.hessian_len, method == 1 ? 216u : 0u);
      EXPECT_EQ(x.object_id, nullptr);
    }
  }
}

}  // namespace
}  // namespace vornalis::capi
