/*
 * Runs the C propagation export with real and with prepared core results. vornalis_propagate
 * checks pointers, converts the records, reads the settings, runs the core and copies the outcome
 * into arrays that the caller frees. propagate_with takes the core step as an argument, so Canned
 * can stand in for it and hand over chosen events, chains and mixtures. The tests cover the order
 * of refusals, the fields each event kind fills, identifiers, ownership, and byte equality with a
 * direct call of the core.
 */
#include "propagation/propagation_export.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "force_model_fixture.hpp"
#include "lib/context.hpp"
#include "lib/export_frame.hpp"
#include "lib/orbit_records.hpp"
#include "propagation/event_records.hpp"
#include "propagation/propagation_settings.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/propagation/propagate.hpp"

namespace vornalis::capi {
namespace {

constexpr double kPropagationNaN = std::numeric_limits<double>::quiet_NaN();
// The orbits built here start at this date, and target epochs are written relative to it.
const double kT0 = force_model_test::mjd_of_day(force_model_test::kFirstDay + 30.0);

// The context is built once and shared, which spares each test the loading of the kernel.
VornalisContext& propagation_fixture_context() {
  static VornalisContext context(
      EphemerisData(force_model_test::full_kernel(), force_model_test::gm_table(), {}, std::nullopt, std::nullopt));
  return context;
}

// A heliocentric ICRF Cartesian orbit near a AU.
VornalisOrbit orbit_record(double a, const char* id = nullptr, bool with_covariance = false) {
  VornalisOrbit o{};
  o.state.epoch_mjd_tdb = kT0;
  const double elements[6] = {a, 0.0, 0.01, 0.0, 0.0172 / std::sqrt(a), 0.001};
  std::copy(std::begin(elements), std::end(elements), o.state.elements);
  o.state.representation = 0;
  o.state.frame = 0;
  o.state.origin = 10;
  if (with_covariance) {
    // The first three variances belong to the position and the last three to the velocity, in
    // row-major order with the diagonal at 7 * i.
    for (int i = 0; i < 6; ++i) o.state.covariance[7 * i] = i < 3 ? 1e-12 : 1e-16;
    // Entries (0, 1) and (1, 0) are set together to keep the matrix symmetric. With variances of
    // 1e-12 this is a correlation of 0.2, so the matrix is not merely diagonal.
    o.state.covariance[1] = o.state.covariance[6] = 2e-13;
    o.state.has_covariance = 1;
  }
  // The record borrows the pointer, so the text has to outlive the record.
  o.orbit_id = id;
  o.non_grav_dt = kPropagationNaN;
  o.phot_system = -1;
  o.h_mag = kPropagationNaN;
  return o;
}

// Settings for the plainest run: uncertainty_method stays 0, the first-order method, and no events
// or diagnostics are asked for. Tests copy this and switch on what they need.
VornalisPropagationSettings first_order_settings() {
  VornalisPropagationSettings s{};
  s.force_model = 0;
  s.frame = 0;
  // Finite steps are taken as given: a zero-filled record asks for steps of 0.
  s.dt_initial = s.dt_min = kPropagationNaN;
  // NaN leaves the thresholds unset, since a zero would be a finite threshold.
  s.sensitivity_threshold = s.lyapunov_threshold = s.nonlinearity_threshold = kPropagationNaN;
  return s;
}

std::string last_error() { return last_error_text(); }

// Owns a result record for one test.
struct Result {
  VornalisPropagationResult r{};
  // The destructor releases the arrays even when an ASSERT leaves the test early. Do not copy a
  // Result: both copies would release the same arrays.
  ~Result() { vornalis_propagation_result_free(&r); }
};

// Comparing bytes is stricter than == in one way and looser in another: 0.0 and -0.0 differ, while
// NaNs with equal bits match.
bool same_bytes(const void* a, const void* b, std::size_t n) { return std::memcmp(a, b, n) == 0; }

// Every state field that the propagation determines, padding excluded.
void expect_same_state(const VornalisPropagatedState& a, const VornalisPropagatedState& b, const std::string& what) {
  // The first comparison runs from the start of the record through the has_covariance byte, hence
  // the + 1. The later fields are compared one by one because gaps between them may hold leftover
  // bytes.
  EXPECT_TRUE(same_bytes(&a, &b, offsetof(VornalisPropagatedState, has_covariance) + 1)) << what;
  EXPECT_TRUE(same_bytes(a.stm, b.stm, sizeof a.stm)) << what;
  EXPECT_EQ(a.has_stm, b.has_stm) << what;
  EXPECT_TRUE(same_bytes(a.stt, b.stt, sizeof a.stt)) << what;
  EXPECT_EQ(a.has_stt, b.has_stt) << what;
  EXPECT_EQ(a.resolved_kind, b.resolved_kind) << what;
}

// Each case breaks one thing, or two where the order of the checks is at stake. Pointers come
// first, then the orbit records, then the settings, and last the failures of the run itself. A
// failure has to return its code, set the error text and leave the result record exactly as it
// was.
TEST(PropagateExport, ArgumentCheckOrder) {
  VornalisContext& ctx = propagation_fixture_context();
  const VornalisOrbit good[] = {orbit_record(1.1), orbit_record(1.2)};
  VornalisOrbit bad_frame[] = {orbit_record(1.1), orbit_record(1.2)};
  bad_frame[1].state.frame = 3;
  // Record 0 is Cartesian and sets the representation that record 1, now Keplerian, fails to
  // match.
  VornalisOrbit mixed[] = {orbit_record(1.1), orbit_record(1.2)};
  mixed[1].state.representation = 1;
  const double epochs[] = {kT0 + 1.0};
  const VornalisPropagationSettings ok = first_order_settings();
  VornalisPropagationSettings bad = ok;
  bad.force_model = 3;
  VornalisPropagationSettings diagnostic = ok;
  diagnostic.nonlinearity = 1;
  // Sample counts whose storage cannot be held: an allocation failure.
  const VornalisOrbit uncertain[] = {orbit_record(1.1, nullptr, true)};
  VornalisPropagationSettings monte_carlo = ok;
  monte_carlo.uncertainty_method = 3;
  // With 2^61 samples even one double for each would need 2^64 bytes, which is beyond a 64-bit
  // size. The count must be refused by arithmetic, before an overflowed product leads to a small
  // allocation.
  monte_carlo.mc_n_samples = std::uint64_t{1} << 61;
  VornalisPropagationSettings sigma_points = ok;
  sigma_points.uncertainty_method = 2;
  sigma_points.sigma_n_sigma = 1.0;
  // The product 15 * 2^62 is about 6.9e19 and exceeds the largest 64-bit number, about 1.8e19, so
  // this count must be caught before the multiplication wraps. The 15 planes are the pairs among
  // six coordinates: 6 * 5 / 2.
  sigma_points.sigma_samples_per_plane = std::uint64_t{1} << 62;

  VornalisPropagationResult untouched{};
  untouched.n_states = 12345;  // a caller's value that a failure must leave alone
  struct Case {
    const char* what;
    // The result pointer is a parameter so that the loop can give each case its own record. The
    // case that tests a null result ignores it.
    std::function<std::int32_t(VornalisPropagationResult*)> call;
    std::int32_t code;
    std::string message;
  };
  const std::string null_text = "null pointer argument";
  // A null orbit pointer is refused even with a count of 0, while a valid pointer with a count of
  // 0 goes on to the settings. The pair of bad records with bad settings shows that the records
  // are judged first. Codes: -1 for a bad argument, -2 for a run the core refuses, -5 for storage
  // that cannot be had.
  const std::vector<Case> cases = {
      {"context", [&](auto* r) { return vornalis_propagate(nullptr, good, 2, epochs, 1, &ok, r); }, -1, null_text},
      {"orbits", [&](auto* r) { return vornalis_propagate(&ctx, nullptr, 2, epochs, 1, &ok, r); }, -1, null_text},
      {"orbits with count 0", [&](auto* r) { return vornalis_propagate(&ctx, nullptr, 0, epochs, 1, &ok, r); }, -1,
       null_text},
      {"epochs", [&](auto* r) { return vornalis_propagate(&ctx, good, 2, nullptr, 1, &ok, r); }, -1, null_text},
      {"settings", [&](auto* r) { return vornalis_propagate(&ctx, good, 2, epochs, 1, nullptr, r); }, -1, null_text},
      {"result", [&](auto*) { return vornalis_propagate(&ctx, good, 2, epochs, 1, &ok, nullptr); }, -1, null_text},
      {"bad record", [&](auto* r) { return vornalis_propagate(&ctx, bad_frame, 2, epochs, 1, &ok, r); }, -1,
       "orbit 1: Invalid argument: unknown frame code: 3"},
      {"bad record before bad setting",
       [&](auto* r) { return vornalis_propagate(&ctx, bad_frame, 2, epochs, 1, &bad, r); }, -1,
       "orbit 1: Invalid argument: unknown frame code: 3"},
      {"mixed representation", [&](auto* r) { return vornalis_propagate(&ctx, mixed, 2, epochs, 1, &ok, r); }, -1,
       "orbit 1: mixed representations: expected Cartesian, got Keplerian"},
      {"no orbits reach the settings", [&](auto* r) { return vornalis_propagate(&ctx, good, 0, epochs, 1, &bad, r); },
       -1, "ForceModelTier::Full is not exposed in v0.7.0 \u2014 pass 2 for Standard tier"},
      {"no epochs", [&](auto* r) { return vornalis_propagate(&ctx, good, 2, epochs, 0, &ok, r); }, -2,
       "Times array is empty"},
      {"diagnostic of first order",
       [&](auto* r) { return vornalis_propagate(&ctx, good, 2, epochs, 1, &diagnostic, r); }, -2,
       "diagnostic `nonlinearity` requires Jet2 or higher; the selected uncertainty method does not produce it"},
      {"Monte Carlo samples", [&](auto* r) { return vornalis_propagate(&ctx, uncertain, 1, epochs, 1, &monte_carlo, r); },
       -5, "Allocation error: cannot hold the deviates of 2305843009213693952 Monte Carlo samples"},
      {"sigma points",
       [&](auto* r) { return vornalis_propagate(&ctx, uncertain, 1, epochs, 1, &sigma_points, r); }, -5,
       "Allocation error: cannot hold 15 x 4611686018427387904 sigma-point samples per orbit"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one failure from hiding what the next one writes.
    VornalisPropagationResult r = untouched;
    EXPECT_EQ(c.call(&r), c.code) << c.what;
    EXPECT_EQ(last_error(), c.message) << c.what;
    EXPECT_TRUE(same_bytes(&r, &untouched, sizeof r)) << c.what;
  }
  // Nothing was held after the refused counts: the next call succeeds.
  Result after;
  EXPECT_EQ(vornalis_propagate(&ctx, uncertain, 1, epochs, 1, &monte_carlo, &after.r), -5);
  // The lambdas above hold monte_carlo by reference, so changing it here is harmless just because
  // the loop over the cases is over.
  monte_carlo.mc_n_samples = 20;
  EXPECT_EQ(vornalis_propagate(&ctx, uncertain, 1, epochs, 1, &monte_carlo, &after.r), 0) << last_error();
  EXPECT_EQ(after.r.n_states, 1u);
}

// An internal stop is a C++ exception and must not cross the C boundary. The export has to turn it
// into code -99 and a fixed text that names the entry point. The word "forced" does not reach the
// caller.
TEST(PropagateExport, InternalStopIsCaught) {
  const VornalisOrbit orbits[] = {orbit_record(1.1)};
  const double epochs[] = {kT0 + 1.0};
  const VornalisPropagationSettings s = first_order_settings();
  // The return type is written out because the body returns nothing from which it could be
  // deduced, and propagate_with expects a runner of this shape.
  auto stop = [](const EphemerisData&, const Orbits&, std::span<const Epoch>,
                 const PropagationConfig&) -> std::expected<PropagationResult, PropagationError> {
    internal_stop("forced");
  };
  VornalisPropagationResult r{};
  EXPECT_EQ(propagate_with(&propagation_fixture_context(), orbits, 1, epochs, 1, &s, &r, stop), -99);
  EXPECT_EQ(last_error(), "panic in vornalis_propagate");
  EXPECT_EQ(r.retained, nullptr);
}

// A result as the core would hand it back for `orbits`: one state per orbit
// and epoch, the given events, chains and mixtures.
struct Canned {
  // These four members are copied into each result as they stand. Entries of mixtures run parallel
  // to those of sensitivity, one per chain, while chains has one slice per orbit that says which
  // chain, if there is one, the orbit owns.
  std::vector<EventRecord> events;
  std::vector<SensitivityTables> sensitivity;
  std::vector<std::optional<MixtureSeries>> mixtures;
  std::vector<OrbitChainSlice> chains;
  PropagationResult operator()(const Orbits& orbits, std::span<const Epoch> epochs) const {
    PropagationResult r;
    // The orbit loop is outermost, so states come out orbit by orbit with the epochs inside, and
    // state k belongs to orbit k / n_epochs. The export relies on this order when it pairs states
    // with tables.
    for (std::size_t o = 0; o < orbits.size(); ++o)
      for (const Epoch& t : epochs) {
        r.states.orbit_ids.push_back(orbits.ids()[o]);
        r.states.object_ids.push_back(std::nullopt);
        CartesianState<double> c;
        c.epoch = t;
        // The x coordinate is 1 for the first orbit and 2 for any other, which lets a test see
        // from which orbit a state came.
        c.position = {o == 0 ? 1.0 : 2.0, 2.0, 3.0};
        r.states.coordinates.push_back(c);
        r.states.covariances.push_back(std::nullopt);
      }
    // The operator is const and may be called again, so it hands out clones and keeps its own
    // events.
    for (const EventRecord& e : events) r.events.push_back(clone_event_record(e));
    r.sensitivity = sensitivity;
    r.mixtures = mixtures;
    r.orbit_chains = chains;
    return r;
  }
};

std::int32_t propagate_canned(const Canned& canned, const std::vector<VornalisOrbit>& orbits,
                              const std::vector<double>& epochs, VornalisPropagationResult* out) {
  // The runner ignores the context data and the configuration, but the export still checks and
  // converts the arguments as for a real run. It captures canned by reference, which is enough
  // because it is used within this call.
  auto runner = [&](const EphemerisData&, const Orbits& batch, std::span<const Epoch> targets,
                    const PropagationConfig&) -> std::expected<PropagationResult, PropagationError> {
    return canned(batch, targets);
  };
  const VornalisPropagationSettings s = first_order_settings();
  return propagate_with(&propagation_fixture_context(), orbits.data(), orbits.size(), epochs.data(), epochs.size(), &s, out,
                        runner);
}

// A null pointer becomes a visible marker, so tests can tell it from an empty string and can
// compare it without reading through null.
std::string text(const char* s) { return s == nullptr ? "<NULL>" : std::string(s); }

// One event of each kind goes in, in a known order, and the flat C records are checked field by
// field. A field that does not belong to a kind must hold its "unset" value: NaN for most numbers,
// 255 for the kind codes and -1 for the periapsis count.
TEST(PropagateExport, EventKindsFillTheirOwnFields) {
  namespace er = event_records;
  const Epoch t{kT0 + 2.0, TimeScale::TDB};
  const double km = 149597870.7;
  ImpactRecord ip;
  ip.orbit_id = "b";
  ip.body = "Earth";
  ip.body_origin = Origin::Earth;
  ip.epoch = t;
  ip.miss_distance_au = 1e-4;
  ip.miss_distance_km = 1e-4 * km;
  ip.effective_radius_au = 5e-5;
  ip.effective_radius_km = 5e-5 * km;
  ip.sigma_distance_au = 2e-5;
  ip.relative_velocity_au_day = 0.01;
  ip.ip_linear = 0.25;
  ip.nonlinearity = 0.5;  // the other optional probabilities stay absent
  Canned canned;
  // 17 events go in and 15 come out. SensitivityExceeded and Keyhole have no C record, and because
  // the first of these sits in the middle, the output indices after it are one lower: the regime
  // change is input 7 but record 6.
  canned.events = {
      EventRecord{er::CloseApproachStart{"a", "Earth", {}, t, Origin::Earth, 0.01, 0.01 * km}},
      EventRecord{er::Periapsis{7.0, {}, {}, "a", "Earth", {}, t, Origin::Earth, 0.002, 3e5, 0.01, {1, 2, 3},
                                {4, 5, 6}}},
      EventRecord{er::AtmosphericEntry{"a", "Earth", {}, t, Origin::Earth, 4.3e-5, {0, 0, 0}, {0, 0, 5e-3},
                                       BodyFixedGeometry{{}, {}, "WGS84", 10.0, 20.0, 100.0}}},
      EventRecord{er::AtmosphericExit{"a", "Earth", {}, t, Origin::Earth, 4.4e-5, {}, {}}},
      EventRecord{er::Impact{"a", "Moon", {}, t, Origin::Moon, {0, 0.25, 0}, {0, 0, 2e-3}, std::nullopt}},
      EventRecord{er::PossibleImpact{ip}},
      EventRecord{er::SensitivityExceeded{{"a", {}, t, 1.0, 0.5}}},  // internal: no record
      EventRecord{er::CovarianceRegimeChange{1, 3, "b", {}, t, 0.7, 0.1, 10.0}},
      EventRecord{er::CaptureStart{1.5, {}, 1.4, {}, "a", "Earth", {}, t, Origin::Earth, 0.005, 0.005 * km, -1e-6,
                                   1e-3}},
      EventRecord{er::CaptureEnd{{}, {}, {}, {}, "a", "Earth", {}, t, Origin::Earth, 0.006, 0.006 * km, -2e-6,
                                 2e-3, 4}},
      EventRecord{er::ShadowEntry{"a", "Earth", {}, t, Origin::Earth, 0.3, 0.7, 1}},
      EventRecord{er::ShadowExit{"a", "Earth", {}, t, Origin::Earth, 0.0, 1.0, 0}},
      EventRecord{er::LagrangePointEntry{{}, "a", "Sun\u2013Earth L2", {}, t, Origin::Earth, Origin::Sun,
                                         Origin::Earth, 0.01, 1}},
      EventRecord{er::LagrangePointExit{{}, "a", "Sun\u2013Earth L4", {}, t, Origin::Earth, Origin::Sun,
                                        Origin::Earth, 0.02, 3}},
      EventRecord{er::EphemerisOverlap{"a", "Earth", {}, t, Origin::Earth, 1e-6, 0.02}},
      EventRecord{er::CentralPeriapse{"unknown", {}, t, 0.9, 0.9 * km}},
      EventRecord{er::Keyhole{"a", "Earth", {}, t, Origin::Earth, 1.0, 2.0}},  // internal
  };
  // Two of the three orbits share the identifier "a". Events refer to orbits by identifier, so the
  // object text has to be found by lookup, and here the later entry must win. Orbit b has a null
  // object identifier, which events show as an empty string.
  VornalisOrbit a = orbit_record(1.1, "a"), b = orbit_record(1.2, "b"), a_again = orbit_record(1.3, "a");
  a.object_id = "first";
  b.object_id = nullptr;
  a_again.object_id = "later";  // a repeated identifier: the later record's object text
  Result res;
  ASSERT_EQ(propagate_canned(canned, {a, b, a_again}, {kT0 + 1.0}, &res.r), 0) << last_error();
  ASSERT_EQ(res.r.n_events, 15u);

  struct Want {
    const char* type;
    const char* orbit;
    const char* object;
    const char* body;
    std::int32_t naif;
  };
  // The two kinds without a body differ: a regime change has an empty body name and number 0,
  // while a central periapsis has a null name and -1. Its orbit "unknown" is in no input record,
  // so the object text is empty and the lookup must not fail.
  const Want want[] = {
      {"close_approach_start", "a", "later", "Earth", 399},
      {"periapsis", "a", "later", "Earth", 399},
      {"atmospheric_entry", "a", "later", "Earth", 399},
      {"atmospheric_exit", "a", "later", "Earth", 399},
      {"impact", "a", "later", "Moon", 301},
      {"possible_impact", "b", "", "Earth", 399},
      {"covariance_regime_change", "b", "", "", 0},
      {"capture_start", "a", "later", "Earth", 399},
      {"capture_end", "a", "later", "Earth", 399},
      {"shadow_entry", "a", "later", "Earth", 399},
      {"shadow_exit", "a", "later", "Earth", 399},
      {"lagrange_point_l2_entry", "a", "later", "Sun\u2013Earth L2", 399},
      {"lagrange_point_l4_exit", "a", "later", "Sun\u2013Earth L4", 399},
      {"ephemeris_overlap", "a", "later", "Earth", 399},
      {"central_periapse", "unknown", "", nullptr, -1},
  };
  const VornalisEvent* ev = res.r.events;
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(text(ev[i].event_type), want[i].type) << i;
    EXPECT_EQ(text(ev[i].orbit_id), want[i].orbit) << i;
    EXPECT_EQ(text(ev[i].object_id), want[i].object) << i;
    EXPECT_EQ(text(ev[i].body), want[i].body ? want[i].body : "<NULL>") << i;
    EXPECT_EQ(ev[i].body_naif_id, want[i].naif) << i;
    EXPECT_EQ(ev[i].epoch_mjd_tdb, kT0 + 2.0) << i;
    // Record 6 is the regime change, the one kind that fills these codes. 255 marks "unset"
    // because 0 is a real kind.
    if (i != 6) {
      EXPECT_EQ(ev[i].previous_kind, 255) << i;
      EXPECT_EQ(ev[i].resolved_kind, 255) << i;
    }
    // Record 8 is the end of a capture, the one kind that counts periapses.
    if (i != 8) {
      EXPECT_EQ(ev[i].n_periapses, -1) << i;
    }
  }

  // The numeric fields, as one row of (distance_au, distance_km, speed) per
  // record, NaN where unset; the kind-specific fields after.
  const double rows[][3] = {
      {0.01, 0.01 * km, kPropagationNaN},        {0.002, 3e5, 0.01},          {4.3e-5, 4.3e-5 * km, 5e-3},
      {4.4e-5, kPropagationNaN, kPropagationNaN},           {0.25, 0.25 * km, 2e-3},     {1e-4, 1e-4 * km, 0.01},
      {0.0, 0.0, 0.0},                {0.005, 0.005 * km, 1e-3},   {0.006, 0.006 * km, 2e-3},
      {kPropagationNaN, kPropagationNaN, kPropagationNaN},             {kPropagationNaN, kPropagationNaN, kPropagationNaN},          {0.01, 0.01 * km, kPropagationNaN},
      {0.02, 0.02 * km, kPropagationNaN},        {1e-6, 1e-6 * km, 0.02},     {0.9, 0.9 * km, kPropagationNaN},
  };
  // NaN compares unequal to itself, so an expected NaN needs its own test. Other values must match
  // exactly, without tolerance.
  const auto same = [](double got, double expected) {
    return std::isnan(expected) ? std::isnan(got) : got == expected;
  };
  // Some of these values are derived. The impact gives vectors, and its record holds their
  // lengths: (0, 0.25, 0) gives 0.25 and (0, 0, 2e-3) gives 2e-3. The atmospheric entry gets its
  // kilometres from 4.3e-5 times the length of the astronomical unit, whereas the exit leaves them
  // unset. The regime change has zeros in all three columns, not NaN.
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_TRUE(same(ev[i].distance_au, rows[i][0])) << i << " " << ev[i].distance_au;
    EXPECT_TRUE(same(ev[i].distance_km, rows[i][1])) << i << " " << ev[i].distance_km;
    EXPECT_TRUE(same(ev[i].relative_velocity_au_day, rows[i][2])) << i << " " << ev[i].relative_velocity_au_day;
  }
  // Position (1, 2, 3) and velocity (4, 5, 6) have six distinct values, so checking the first and
  // the last shows the order and that the vectors are not swapped.
  EXPECT_EQ(ev[1].relative_x, 1.0);
  EXPECT_EQ(ev[1].relative_vz, 6.0);
  EXPECT_TRUE(std::isnan(ev[0].relative_x));
  EXPECT_EQ(ev[2].impact_latitude_deg, 10.0);
  EXPECT_EQ(ev[2].impact_longitude_deg, 20.0);
  EXPECT_EQ(ev[2].impact_altitude_km, 100.0);
  EXPECT_TRUE(std::isnan(ev[4].impact_latitude_deg));  // no impact point recorded
  EXPECT_EQ(ev[5].effective_radius_au, 5e-5);
  EXPECT_EQ(ev[5].effective_radius_km, 5e-5 * km);
  EXPECT_EQ(ev[5].sigma_distance_au, 2e-5);
  EXPECT_EQ(ev[5].ip_linear, 0.25);
  EXPECT_EQ(ev[5].nonlinearity, 0.5);
  // The input left these probabilities absent. They must come out as NaN, since 0 would claim an
  // impact probability of zero.
  EXPECT_TRUE(std::isnan(ev[5].ip_second_order) && std::isnan(ev[5].ip_agm) && std::isnan(ev[5].ip_mc) &&
              std::isnan(ev[5].ip_agm_error));
  EXPECT_EQ(ev[6].previous_kind, 1);
  EXPECT_EQ(ev[6].resolved_kind, 3);
  EXPECT_EQ(ev[6].kappa, 0.7);
  EXPECT_EQ(ev[6].threshold_below, 0.1);
  EXPECT_EQ(ev[6].threshold_above, 10.0);
  EXPECT_EQ(ev[7].two_body_energy, -1e-6);
  EXPECT_EQ(ev[7].jacobi_constant, 1.5);
  // The event gives the Jacobi constant without its sigma. The missing sigma must be NaN, because
  // 0 would say that the constant is known exactly.
  EXPECT_TRUE(std::isnan(ev[7].jacobi_constant_sigma));
  EXPECT_EQ(ev[7].jacobi_constant_l1, 1.4);
  EXPECT_EQ(ev[8].n_periapses, 4);
  EXPECT_TRUE(std::isnan(ev[8].jacobi_constant));
  EXPECT_EQ(ev[9].shadow_fraction, 0.3);
  EXPECT_EQ(ev[9].illumination, 0.7);
  EXPECT_TRUE(std::isnan(ev[0].two_body_energy) && std::isnan(ev[0].shadow_fraction) &&
              std::isnan(ev[0].ip_linear) && std::isnan(ev[0].kappa));
}

// The array is sized by the events that have a C record, not by those the core returned. When none
// has one, the pointer must be null along with the count of 0. The states still exist, so retained
// is set and the result still has to be freed.
TEST(PropagateExport, OnlyUnnamedEventsGiveNoArray) {
  Canned canned;
  const Epoch t{kT0, TimeScale::TDB};
  canned.events = {EventRecord{event_records::Keyhole{"a", "Earth", {}, t, Origin::Earth, 1.0, 2.0}}};
  Result res;
  ASSERT_EQ(propagate_canned(canned, {orbit_record(1.1, "a")}, {kT0 + 1.0}, &res.r), 0) << last_error();
  EXPECT_EQ(res.r.n_events, 0u);
  EXPECT_EQ(res.r.events, nullptr);
  EXPECT_EQ(res.r.n_mixtures, 0u);
  EXPECT_EQ(res.r.mixtures, nullptr);
  EXPECT_NE(res.r.retained, nullptr);
}

// The first event converts and the second stops, because an observatory has no NAIF number for
// body_naif_id. The stop comes in the middle of the export, and the caller's record must still be
// untouched, with nothing to free.
TEST(PropagateExport, ObservatoryEventBodyIsAnInternalStop) {
  Canned canned;
  const Epoch t{kT0, TimeScale::TDB};
  canned.events = {
      EventRecord{event_records::CloseApproachStart{"a", "Earth", {}, t, Origin::Earth, 0.01, 1.0}},
      EventRecord{event_records::CloseApproachStart{"a", "X", {}, t, Origin::observatory('C', '5', '1'), 0.01, 1.0}}};
  VornalisPropagationResult r{};
  EXPECT_EQ(propagate_canned(canned, {orbit_record(1.1, "a")}, {kT0 + 1.0}, &r), -99);
  EXPECT_EQ(last_error(), "panic in vornalis_propagate");
  EXPECT_EQ(r.states, nullptr);
}

// Mixtures are listed by chain and not by orbit, so the identifier has to be found through the
// orbit's chain slice. Taking the mixture index as the orbit index would name the first one
// "plain" in place of "first".
TEST(PropagateExport, MixturesCarryTheirOwnOrbitsIdentifier) {
  MixtureComponent c1{Origin::SolarSystemBarycenter, 0.25, {1, 2, 3, 4, 5, 6}, {}, Frame::ICRF};
  c1.covariance[0] = 9.0;
  MixtureComponent c2 = c1;
  c2.weight = 0.75;
  // The three epochs have 1, 0 and 2 components. The empty one in the middle tests the offsets.
  MixtureSeries series{{kT0 + 1.0, kT0 + 2.0, kT0 + 3.0}, {{c1}, {}, {c1, c2}}};
  Canned canned;
  canned.sensitivity.resize(2);
  canned.mixtures = {std::nullopt, series};
  // Orbit 0 ran plain (no chain); orbits 1 and 2 own chains 0 and 1.
  canned.chains = {OrbitChainSlice{std::nullopt, 0, 1}, OrbitChainSlice{0, 0, 1}, OrbitChainSlice{1, 0, 1}};
  // The byte 0xFF cannot occur in UTF-8. The export must replace it with U+FFFD, the bytes EF BF
  // BD, both here and in the object_ids of the states.
  const std::string bad_utf8 = "x\xff" "y";
  Result res;
  ASSERT_EQ(propagate_canned(canned,
                             {orbit_record(1.1, "plain"), orbit_record(1.2, "first"),
                              orbit_record(1.3, bad_utf8.c_str())},
                             {kT0 + 1.0}, &res.r),
            0)
      << last_error();
  ASSERT_EQ(res.r.n_mixtures, 2u);
  // Chain 0 has no series but still gets a record, with its name, counts of 0 and null arrays, so
  // the index in mixtures stays the chain index.
  const VornalisMixture& none = res.r.mixtures[0];
  EXPECT_EQ(text(none.orbit_id), "first");
  EXPECT_EQ(none.n_epochs, 0u);
  EXPECT_EQ(none.epochs, nullptr);
  EXPECT_EQ(none.components, nullptr);
  const VornalisMixture& m = res.r.mixtures[1];
  EXPECT_EQ(text(m.orbit_id), "x\xEF\xBF\xBDy");
  ASSERT_EQ(m.n_epochs, 3u);
  ASSERT_EQ(m.n_components, 3u);
  EXPECT_EQ(std::vector<double>(m.epochs, m.epochs + 3), (std::vector<double>{kT0 + 1.0, kT0 + 2.0, kT0 + 3.0}));
  EXPECT_EQ(std::vector<std::uint64_t>(m.n_components_per_epoch, m.n_components_per_epoch + 3),
            (std::vector<std::uint64_t>{1, 0, 2}));
  // Each offset is the sum of the counts before it: 0, then 0 + 1 = 1, then 1 + 0 = 1. The empty
  // epoch shares its offset with the next one, so a reader must use the count and not the
  // difference to a neighbour's position.
  EXPECT_EQ(std::vector<std::uint64_t>(m.component_offsets, m.component_offsets + 3),
            (std::vector<std::uint64_t>{0, 1, 1}));
  // Component 2 is the second one of the third epoch: offset 1 plus 1. Its weight 0.75 tells it
  // from c1, and its covariance was copied from c1.
  EXPECT_EQ(m.components[2].weight, 0.75);
  EXPECT_EQ(m.components[2].mean[5], 6.0);
  EXPECT_EQ(m.components[2].covariance[0], 9.0);
  EXPECT_EQ(text(res.r.object_ids[2]), "x\xEF\xBF\xBDy");
}

TEST(PropagateExport, IdentifiersOfStatesAndEvents) {
  Canned canned;
  const Epoch t{kT0, TimeScale::TDB};
  // C3 opens a two-byte UTF-8 sequence, but "(" cannot continue it. C3 alone is replaced, and the
  // bracket must survive.
  const std::string bad_utf8 = "\xc3(";
  // The event carries the identifier in its repaired form, since that is what the core receives
  // after conversion. The object text must be found under this form and not under the caller's raw
  // bytes.
  canned.events = {EventRecord{event_records::ShadowEntry{"\xEF\xBF\xBD(", "Earth", {}, t, Origin::Earth, 0.1, 0.9, 1}},
                   EventRecord{event_records::ShadowEntry{"orbit_1", "Earth", {}, t, Origin::Earth, 0.1, 0.9, 1}}};
  VornalisOrbit first = orbit_record(1.1, bad_utf8.c_str());
  first.object_id = "\xff";
  Result res;
  // The second orbit's empty identifier is named by its index, as a missing one is.
  ASSERT_EQ(propagate_canned(canned, {first, orbit_record(1.2, "")}, {kT0 + 1.0, kT0 + 2.0, kT0 + 3.0}, &res.r), 0)
      << last_error();
  ASSERT_EQ(res.r.n_states, 6u);  // orbit-major: orbit 0 at three epochs, then orbit 1
  // State k belongs to orbit k / 3 and epoch k % 3. For example, k = 4 is the second orbit at kT0
  // + 2.
  for (std::size_t k = 0; k < 6; ++k) {
    EXPECT_EQ(text(res.r.object_ids[k]), k < 3 ? "\xEF\xBF\xBD(" : "orbit_1") << k;
    EXPECT_EQ(res.r.states[k].epoch_mjd_tdb, kT0 + (k % 3 == 0 ? 1.0 : k % 3 == 1 ? 2.0 : 3.0)) << k;
    EXPECT_EQ(res.r.states[k].x, k < 3 ? 1.0 : 2.0) << k;
    EXPECT_EQ(res.r.states[k].has_stm, 0) << k;
  }
  ASSERT_EQ(res.r.n_events, 2u);
  // The object text is itself invalid UTF-8, one byte FF, and is repaired in the same way as an
  // orbit identifier.
  EXPECT_EQ(text(res.r.events[0].object_id), "\xEF\xBF\xBD");
  EXPECT_EQ(text(res.r.events[1].orbit_id), "orbit_1");
  EXPECT_EQ(text(res.r.events[1].object_id), "");
}

// Freeing has to accept a null pointer, a record that was never filled and one that was already
// freed. The last works because the first call clears the pointers. The zeroed record must come
// back without a changed byte.
TEST(PropagateExport, FreeIsIdempotent) {
  vornalis_propagation_result_free(nullptr);
  VornalisPropagationResult zeroed{};
  vornalis_propagation_result_free(&zeroed);
  const VornalisPropagationResult empty{};
  EXPECT_TRUE(same_bytes(&zeroed, &empty, sizeof zeroed));
  Canned canned;
  VornalisPropagationResult r{};
  ASSERT_EQ(propagate_canned(canned, {orbit_record(1.1, "a")}, {kT0 + 1.0}, &r), 0);
  vornalis_propagation_result_free(&r);
  EXPECT_EQ(r.states, nullptr);
  EXPECT_EQ(r.retained, nullptr);
  vornalis_propagation_result_free(&r);
}

// A real run under the first- and second-order methods: [plain orbit, orbit
// with covariance]. The plain orbit keeps no sensitivity chain, so the
// covariance orbit's chain is chain 0; its states must still carry its own
// matrices, tensors and kinds.
TEST(PropagateExport, EachStateReadsItsOwnOrbitsTable) {
  VornalisContext& ctx = propagation_fixture_context();
  const std::vector<double> epochs = {kT0 + 5.0, kT0 + 20.0};
  const VornalisOrbit both[] = {orbit_record(1.1, "plain"), orbit_record(1.3, "covariance", true)};
  // Method 0 is first order, with matrices alone, and method 1 is second order, which adds the
  // tensors.
  for (const std::uint8_t method : {std::uint8_t{0}, std::uint8_t{1}}) {
    VornalisPropagationSettings s = first_order_settings();
    s.uncertainty_method = method;
    Result two, one;
    ASSERT_EQ(vornalis_propagate(&ctx, both, 2, epochs.data(), 2, &s, &two.r), 0) << last_error();
    // The covariance orbit runs again by itself, so its chain index and its orbit index are both
    // 0. This gives the reference for the mixed run, where the two indices differ.
    ASSERT_EQ(vornalis_propagate(&ctx, both + 1, 1, epochs.data(), 2, &s, &one.r), 0) << last_error();
    ASSERT_EQ(two.r.n_states, 4u);
    ASSERT_EQ(one.r.n_states, 2u);
    for (std::size_t e = 0; e < 2; ++e) {
      const std::string what = "method " + std::to_string(method) + " epoch " + std::to_string(e);
      EXPECT_EQ(two.r.states[e].has_stm, 0) << what;
      EXPECT_EQ(two.r.states[e].has_stt, 0) << what;
      EXPECT_EQ(two.r.states[e].has_covariance, 0) << what;
      EXPECT_EQ(two.r.states[e].resolved_kind, 0) << what;
      // The first two states belong to the plain orbit, so the covariance orbit's states start at
      // index 2.
      EXPECT_EQ(two.r.states[2 + e].has_stm, 1) << what;
      // The flag equals the method number: 0 means no tensor under first order and 1 means a
      // tensor under second order.
      EXPECT_EQ(two.r.states[2 + e].has_stt, method) << what;
      EXPECT_EQ(two.r.states[2 + e].has_covariance, 1) << what;
      expect_same_state(two.r.states[2 + e], one.r.states[e], what);
    }
  }
}

// The export against the core entry on the same inputs, and the thread count.
TEST(PropagateExport, EqualsTheCoreEntryBitForBit) {
  VornalisContext& ctx = propagation_fixture_context();
  // The epochs are unsorted, and one lies before the starting date. The run has to go both ways in
  // time, and the states must line up with the core's at each index.
  const std::vector<double> epochs = {kT0 + 3.0, kT0 - 4.0, kT0 + 12.0};
  std::vector<VornalisOrbit> records = {orbit_record(1.1, "a", true), orbit_record(0.9, "b"),
                                        orbit_record(1.4, "c", true)};
  records[1].a2 = 1e-12;  // a non-gravitational model
  VornalisPropagationSettings s = first_order_settings();
  // Orbit b has no covariance and would otherwise keep no chain. Asking for the matrices gives it
  // one, so the loop below can expect has_stm = 1 for all nine states.
  s.compute_stm = 1;
  s.close_approaches = 1;
  s.num_threads = 1;
  Result c1, c8;
  ASSERT_EQ(vornalis_propagate(&ctx, records.data(), records.size(), epochs.data(), epochs.size(), &s, &c1.r), 0)
      << last_error();
  // The same run on eight threads must give the same bits as on one, so the way work is split may
  // not affect the arithmetic or the order of the output.
  s.num_threads = 8;
  ASSERT_EQ(vornalis_propagate(&ctx, records.data(), records.size(), epochs.data(), epochs.size(), &s, &c8.r), 0)
      << last_error();

  // The core's input is put together here by the steps that the export has to perform: read the
  // state, turn angles into radians, then attach the non-gravitational model. If the export
  // converted anything differently, the results below would no longer match to the last bit.
  Orbits batch;
  for (const VornalisOrbit& r : records) {
    auto state = state_from_c(r.state);
    ASSERT_TRUE(state);
    ASSERT_TRUE(batch.push(r.orbit_id, state->to_radians()));
    // The model belongs to the orbit just pushed, at index size() - 1, so this line has to follow
    // the push.
    batch.non_grav()[batch.size() - 1] = non_grav_from_c(r, true);
  }
  auto config = propagation_config_from_c(s);
  ASSERT_TRUE(config);
  std::vector<Epoch> targets;
  for (const double t : epochs) targets.push_back(Epoch{t, TimeScale::TDB});
  const auto core = propagate(batch, targets, ctx.data, *config);
  ASSERT_TRUE(core) << core.error().message();

  ASSERT_EQ(c1.r.n_states, core->states.size());
  ASSERT_EQ(c8.r.n_states, c1.r.n_states);
  for (std::size_t k = 0; k < core->states.size(); ++k) {
    const VornalisPropagatedState& got = c1.r.states[k];
    const CartesianState<double>& want = core->states.coordinates[k];
    EXPECT_EQ(got.epoch_mjd_tdb, want.epoch.mjd);
    // 24 bytes are three doubles. Comparing from x on relies on y and z following it directly in
    // the record, and the same holds for the velocity from vx on.
    EXPECT_TRUE(same_bytes(&got.x, want.position.data(), 24)) << k;
    EXPECT_TRUE(same_bytes(&got.vx, want.velocity.data(), 24)) << k;
    EXPECT_EQ(got.origin, want.origin.naif_id());
    EXPECT_EQ(got.has_covariance, core->states.covariances[k].has_value()) << k;
    if (got.has_covariance) {
      // 288 bytes are the 36 doubles of a 6 x 6 matrix.
      EXPECT_TRUE(same_bytes(got.covariance, core->states.covariances[k]->data(), 288)) << k;
    }
    // With three epochs per orbit, k = 7 is orbit 2 at its second epoch. Its matrix is at
    // slice.first + 1 in the chain that the orbit's slice names, so both the chain and the start
    // within it have to be followed.
    const OrbitChainSlice& slice = core->orbit_chains[k / 3];
    ASSERT_TRUE(slice.chain) << k;  // compute_stm: every orbit keeps a chain
    const SensitivityTables& t = core->sensitivity[*slice.chain];
    EXPECT_EQ(got.has_stm, 1) << k;
    EXPECT_TRUE(same_bytes(got.stm, t.stms[slice.first + k % 3].data(), 288)) << k;
    EXPECT_EQ(got.resolved_kind, static_cast<std::uint8_t>(t.resolved[slice.first + k % 3])) << k;
    EXPECT_EQ(text(c1.r.object_ids[k]), core->states.orbit_ids[k]);
    expect_same_state(c8.r.states[k], got, "threads " + std::to_string(k));
  }
  // The core may return events that have no C record, so the expected number comes from the
  // export's own count and not from the size of the list.
  EXPECT_EQ(c1.r.n_events, count_exported_events(core->events));
  ASSERT_EQ(c8.r.n_events, c1.r.n_events);
  for (std::size_t i = 0; i < c1.r.n_events; ++i) {
    // The comparison starts at body_naif_id to leave out the string pointers, which can differ
    // between two results even when the texts are equal. From there to the end of the record the
    // bytes must match.
    EXPECT_TRUE(same_bytes(&c1.r.events[i].body_naif_id, &c8.r.events[i].body_naif_id,
                           sizeof(VornalisEvent) - offsetof(VornalisEvent, body_naif_id)))
        << i;
    // The event type is compared as text, which makes up for leaving its pointer out above.
    EXPECT_EQ(text(c1.r.events[i].event_type), text(c8.r.events[i].event_type));
  }
}

}  // namespace
}  // namespace vornalis::capi
