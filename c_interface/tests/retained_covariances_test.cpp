// The retained-covariance exports: every row of their failure table, the
// record's fields from hand-built retained results, and real first- and
// second-order propagations read back through both exports.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "force_model_fixture.hpp"
#include "lib/export_frame.hpp"
#include "propagation/retained_covariances.hpp"
#include "propagation/retained_result.hpp"
#include "vornalis/propagation/propagate.hpp"

namespace vornalis::capi {
namespace {

using K = ResolvedKind;
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
// The text for an orbit without a covariance to propagate. The single-epoch export gives it with
// code -7, the series export gives the same words with code -3.
const std::string kNoInitial =
    "sensitivity chain has no initial covariance (propagation was f64-only or the input orbit had no covariance)";

// Element (i, i) of the flat 6 x 6 matrix lies at 6 * i + i = 7 * i, so i = 2 writes index 14; the
// other entries stay zero from the empty braces.
Matrix6 identity() {
  Matrix6 m{};
  for (int i = 0; i < 6; ++i) m[i * 7] = 1.0;
  return m;
}

Matrix6 diagonal(const std::array<double, 6>& d) {
  Matrix6 m{};
  for (int i = 0; i < 6; ++i) m[i * 7] = d[i];
  return m;
}

// One chain over `grid` with identity STMs, small second-order tensors and
// the given kinds and initial covariance.
SensitivityTables chain_of(std::vector<double> grid, std::vector<K> kinds, std::optional<Matrix6> p0) {
  SensitivityTables c;
  // The generator is seeded afresh on each call, so chains over grids of equal length carry the
  // same second-order tensors and the tests repeat from run to run.
  std::mt19937_64 rng(3);
  std::normal_distribution<double> normal;
  for (std::size_t k = 0; k < grid.size(); ++k) {
    // Each list grows by one entry per grid epoch, so index k means the same epoch in all of them.
    // A new per-epoch list has to be filled here too. The wide and third-order entries are
    // default-constructed.
    c.stms.push_back(identity());
    c.stms_wide.emplace_back();
    Stt t;
    for (double& x : t) x = 1e-3 * normal(rng);
    c.stts.emplace_back(t);
    c.stts_wide.emplace_back();
    c.stts3.emplace_back();
    c.stts3_wide.emplace_back();
  }
  // Moved only now, because the loop above still needs the size of the grid.
  c.epochs = std::move(grid);
  c.resolved = std::move(kinds);
  c.initial_covariance = p0;
  c.frame = Frame::EclipticJ2000;
  c.origin = Origin::SolarSystemBarycenter;
  return c;
}

// A retained result built by hand: per orbit its chain (or none) and the
// epochs of its output states, which the call asked for `n_epochs` of.
struct Built {
  // Owned here until record() moves it out, so one Built serves for one record.
  std::unique_ptr<RetainedResult> retained = std::make_unique<RetainedResult>();

  // Orbits are numbered in the order of these calls. Returning the builder itself lets the calls
  // be strung together and end in record().
  Built& orbit(std::optional<SensitivityTables> chain, const std::vector<double>& state_epochs,
               std::optional<MixtureSeries> mixture = std::nullopt) {
    PropagationResult& r = retained->result;
    OrbitChainSlice slice{std::nullopt, 0, state_epochs.size()};
    if (chain) {
      // The index is the length before the push. Chains are counted apart from orbits: if orbit 0
      // has none, orbit 1 refers to chain 0.
      slice.chain = r.sensitivity.size();
      r.sensitivity.push_back(std::move(*chain));
      // Pushed for each chain, even when there is no mixture, so that a chain and its mixture
      // share one index.
      r.mixtures.push_back(std::move(mixture));
    }
    r.orbit_chains.push_back(slice);
    for (double t : state_epochs) {
      CartesianState<double> s;
      s.epoch = Epoch{t, TimeScale::TDB};
      // Counts the states of all orbits so far, which makes each row recognisable: the second
      // state has i = 1, hence x = 1.0 + 1 = 2.0 and a last velocity of 0.03 + 1. A lookup that
      // lands on the wrong row shows up in these values.
      const double i = static_cast<double>(r.states.coordinates.size());
      s.position = {1.0 + i, 2.0, 3.0};
      s.velocity = {0.01, 0.02, 0.03 + i};
      r.states.orbit_ids.push_back("orbit");
      r.states.object_ids.emplace_back();
      r.states.coordinates.push_back(s);
      r.states.covariances.emplace_back();
    }
    return *this;
  }
  VornalisPropagationResult record(std::uint64_t n_epochs) {
    // Set before the result is moved away below. The number need not match the states that were
    // added; the grid tests pass a larger one on purpose.
    retained->n_epochs = n_epochs;
    VornalisPropagationResult out{};
    out.retained = retain(std::move(retained));
    return out;
  }
};

// Frees the handle of a hand-built record at scope end.
struct Owned {
  // The one holder of its handle: a copy would hand the same pointer to release_retained a second
  // time. The tests therefore only pass the address of the record.
  VornalisPropagationResult record;
  ~Owned() { release_retained(record.retained); }
};

// Copies the text, so comparisons are by content and a later call cannot change what was read.
std::string last() { return vornalis_last_error(); }

// Puts a known text in place before a call. If it is still there afterwards, the call set no
// message of its own; if it is gone, the message is not a leftover from an earlier call.
void mark_last_error() { set_last_error("marker"); }

// Runs the series export for its code alone: a series that was made is freed unread, and a failure
// must have cleared the pointer.
std::int32_t series_code(const VornalisPropagationResult* r, std::uint64_t orbit) {
  // Starts at a non-null address that is not a real series, so the null check after a failure
  // proves that the export wrote null and did not just leave the pointer alone.
  VornalisTaggedCovarianceSeries* s = reinterpret_cast<VornalisTaggedCovarianceSeries*>(0x1);
  const std::int32_t code = vornalis_propagation_covariance_series_cartesian(r, orbit, &s);
  if (code == 0) {
    vornalis_tagged_covariance_series_free(s);
  } else {
    EXPECT_EQ(s, nullptr) << "series pointer left set after failure";
  }
  return code;
}

TEST(RetainedCovariances, FailureTable) {
  const Matrix6 p0 = diagonal({1e-8, 2e-8, 3e-8, 1e-12, 2e-12, 3e-12});
  // Orbit 0 has states but no chain. Orbit 1 has a chain whose second epoch is Monte Carlo, so its
  // series fails as a whole although its first epoch is linear.
  Owned ok{Built()
               .orbit(std::nullopt, {60000.0, 60010.0})
               .orbit(chain_of({60000.0, 60010.0}, {K::Linear, K::MonteCarlo}, p0), {60000.0, 60010.0})
               .record(2)};
  VornalisTaggedCovariance out;
  // Each byte gets a non-zero pattern, so the memcmp after a failed call notices a partial write,
  // even one that only stores zeros.
  std::memset(&out, 0xAB, sizeof out);
  const VornalisTaggedCovariance untouched = out;
  const VornalisPropagationResult zeroed{};

  struct Case {
    const VornalisPropagationResult* result;
    bool with_out;
    std::uint64_t orbit, epoch;
    std::int32_t code;
    std::string message;
  };
  const std::string mc =
      "epoch resolved to Monte Carlo; its sample covariance comes from the MC propagation path, not the chain-based "
      "Uncertainty handle";
  // In the row for orbit 0, epoch 2, the state index 0 x 2 + 2 = 2 does exist: it is orbit 1's
  // first state. Code -8 shows that the epoch is held against n_epochs and not against the number
  // of states, and that this comes before the complaint about the absent chain.
  const std::vector<Case> single = {
      {nullptr, true, 0, 0, -1, "null pointer argument"},
      {&ok.record, false, 0, 0, -1, "null pointer argument"},
      {&zeroed, true, 0, 0, -1, "propagation result carries no retained handle"},
      {&ok.record, true, 0, 2, -8, "orbit or epoch index out of range"},
      {&ok.record, true, 2, 0, -8, "orbit or epoch index out of range"},
      {&ok.record, true, 0, 0, -7, kNoInitial},
      {&ok.record, true, 1, 1, -7, mc},
  };
  for (const Case& c : single) {
    mark_last_error();
    EXPECT_EQ(vornalis_propagation_covariance_at_cartesian(c.result, c.orbit, c.epoch, c.with_out ? &out : nullptr),
              c.code)
        << c.message;
    EXPECT_EQ(last(), c.message);
    EXPECT_EQ(std::memcmp(&out, &untouched, sizeof out), 0) << c.message;
  }

  // The codes differ from the single export's: an orbit out of range is -2 and names the index and
  // the count, a missing covariance is -3, and a failed evaluation keeps -7 but puts a prefix
  // before the text.
  const std::vector<Case> series = {
      {nullptr, true, 0, 0, -1, "null pointer argument"},
      {&zeroed, true, 0, 0, -1, "propagation result carries no retained handle"},
      {&ok.record, true, 2, 0, -2, "orbit_index 2 out of range (have 2 orbits)"},
      {&ok.record, true, 0, 0, -3, kNoInitial},
      {&ok.record, true, 1, 0, -7, "uncertainty construction failed: " + mc},
  };
  for (const Case& c : series) {
    mark_last_error();
    EXPECT_EQ(series_code(c.result, c.orbit), c.code) << c.message;
    EXPECT_EQ(last(), c.message);
  }
  // Called directly, because series_code always passes the address of its own pointer and cannot
  // try a null one.
  mark_last_error();
  EXPECT_EQ(vornalis_propagation_covariance_series_cartesian(&ok.record, 1, nullptr), -1);
  EXPECT_EQ(last(), "null pointer argument");
}

// The state index orbit x n_epochs + epoch past the states is -5 without a
// message; a grid that does not line up with the states is -5 with one.
TEST(RetainedCovariances, StateGridChecks) {
  const Matrix6 p0 = diagonal({1e-8, 2e-8, 3e-8, 1e-12, 2e-12, 3e-12});
  const std::vector<double> grid{60000.0, 60005.0, 60010.0};
  const std::vector<K> linear(3, K::Linear);
  VornalisTaggedCovariance out{};

  // The call asked for four epochs, one of which (a NaN) gave no row: the
  // states of orbit 0 end at index 2 and orbit 1's rows start at index 3,
  // where 4 x 1 + e expects them one later.
  Owned shifted{Built()
                    .orbit(chain_of(grid, linear, p0), grid)
                    .orbit(chain_of(grid, linear, p0), {60001.0, 60006.0, 60011.0})
                    .record(4)};
  mark_last_error();
  EXPECT_EQ(vornalis_propagation_covariance_at_cartesian(&shifted.record, 1, 2, &out), -5);
  EXPECT_EQ(last(), "marker");  // 4 + 2 = 6 is past the six states
  // Index 4 x 1 + 0 = 4 exists but holds epoch 60006.0, while the chain's first epoch is 60000.0.
  // This failure has a message, unlike the one above.
  EXPECT_EQ(vornalis_propagation_covariance_at_cartesian(&shifted.record, 1, 0, &out), -5);
  EXPECT_EQ(last(), "covariance-series epoch does not align with the propagated state grid");
  mark_last_error();
  // The series starts at epoch 0 and so meets the same mismatch.
  EXPECT_EQ(series_code(&shifted.record, 1), -5);
  EXPECT_EQ(last(), "covariance-series epoch does not align with the propagated state grid");
  // Orbit 0 lines up.
  EXPECT_EQ(vornalis_propagation_covariance_at_cartesian(&shifted.record, 0, 2, &out), 0) << last();

  // The last state is 5e-10 days off its grid epoch, which must still count as aligned. Doubles
  // near 60010 are about 7e-12 apart, so the offset survives the addition and the two epochs
  // really differ.
  Owned nan_state{Built().orbit(chain_of(grid, linear, p0), {60000.0, kNan, 60010.0 + 5e-10}).record(3)};
  EXPECT_EQ(vornalis_propagation_covariance_at_cartesian(&nan_state.record, 0, 2, &out), 0) << last();
  // A NaN compares false with everything, so the alignment check has to be written such that a NaN
  // difference counts as a mismatch.
  EXPECT_EQ(vornalis_propagation_covariance_at_cartesian(&nan_state.record, 0, 1, &out), -5);
  EXPECT_EQ(last(), "covariance-series epoch does not align with the propagated state grid");

  // The series meets a state index past the states at its first epoch.
  Owned past{Built().orbit(chain_of({60000.0}, {K::Linear}, p0), {60000.0})
                 .orbit(chain_of({60000.0}, {K::Linear}, p0), {60000.0})
                 .record(5)};
  // With five epochs asked for, orbit 1 starts at index 5 x 1 + 0 = 5, but there are only two
  // states, so no message is set.
  mark_last_error();
  EXPECT_EQ(series_code(&past.record, 1), -5);
  EXPECT_EQ(last(), "marker");
}

TEST(RetainedCovariances, RecordFields) {
  // Smallest eigenvalue -1e-9 beside a largest of 1e-4: the check fails.
  const Matrix6 indefinite = diagonal({1e-4, 1e-5, 1e-6, 1e-7, 1e-8, -1e-9});
  const Matrix6 p0 = diagonal({1e-8, 2e-8, 3e-8, 1e-12, 2e-12, 3e-12});
  const std::vector<double> grid{60000.0, 60005.0, 60010.0};
  // Two components of 0.5 with means +1e-3 and -1e-3 in the first coordinate have a joint mean of
  // zero. Their spread adds 0.5 x 1e-6 + 0.5 x 1e-6 = 1e-6 to matrix element 0 on top of p0.
  MixtureComponent a{Origin::SolarSystemBarycenter, 0.5, {1e-3, 0, 0, 0, 0, 0}, p0, Frame::EclipticJ2000};
  MixtureComponent b = a;
  b.mean[0] = -1e-3;
  Owned r{Built()
              .orbit(chain_of(grid, std::vector<K>(3, K::Linear), indefinite), grid)
              .orbit(chain_of(grid, std::vector<K>(3, K::SecondOrder), p0), grid)
              .orbit(chain_of(grid, std::vector<K>(3, K::Mixture), p0), grid, MixtureSeries{grid, {{a, b}, {a, b}, {a, b}}})
              .orbit(chain_of({}, {}, p0), {})
              .record(3)};
  // Evaluates the same retained result without the exports, as the reference for the second-order
  // record below.
  const UncertaintyHandle handle(retained_of(r.record)->result);

  VornalisTaggedCovariance out{};
  ASSERT_EQ(vornalis_propagation_covariance_at_cartesian(&r.record, 0, 1, &out), 0) << last();
  EXPECT_EQ(out.epoch_mjd_tdb, 60005.0);
  EXPECT_EQ(out.state[0], 2.0);  // state 1
  EXPECT_EQ(out.state[5], 0.03 + 1.0);
  // With identity STMs the linear covariance is the initial one, so the bytes can be compared
  // without a tolerance.
  EXPECT_EQ(std::memcmp(out.matrix, indefinite.data(), sizeof out.matrix), 0);
  EXPECT_EQ(out.kind, 0);
  EXPECT_EQ(out.quality, 1);
  EXPECT_EQ(out.quality_min_eig, -1e-9);
  EXPECT_EQ(out.has_mc_seed, 0);
  EXPECT_EQ(out.mc_seed, 0u);
  EXPECT_EQ(out.has_mean_shift_input, 0);
  EXPECT_EQ(out.has_mean_shift_prop, 0);
  EXPECT_EQ(out.basis_representation, 0u);
  EXPECT_EQ(out.frame, 1u);
  // The origin is written as a NAIF id: 0 is the solar system barycenter, and Earth gives 399 in
  // the conversion test.
  EXPECT_EQ(out.origin, 0);
  EXPECT_EQ(out.solved_width, 6u);
  EXPECT_EQ(out.thrust_segments, 0u);
  EXPECT_EQ(out.target_functional, 0);

  ASSERT_EQ(vornalis_propagation_covariance_at_cartesian(&r.record, 1, 2, &out), 0) << last();
  const auto second = UncertaintyHandle::covariance_at(*handle.locate_epoch(1, 2));
  ASSERT_TRUE(second && second->mean_shift_prop);
  EXPECT_EQ(out.kind, 1);
  // The names cross over: the core's mean_shift_prop arrives in the record's mean_shift_input. The
  // record's own prop shift stays unset, with flag 0 and six zeros.
  EXPECT_EQ(out.has_mean_shift_input, 1);
  EXPECT_EQ(std::memcmp(out.mean_shift_input, second->mean_shift_prop->data(), sizeof out.mean_shift_input), 0);
  EXPECT_EQ(out.has_mean_shift_prop, 0);
  for (double x : out.mean_shift_prop) EXPECT_EQ(x, 0.0);
  // A passed check reports 0 and a NaN eigenvalue; the eigenvalue is filled in for the failed
  // check of orbit 0.
  EXPECT_EQ(out.quality, 0);
  EXPECT_TRUE(std::isnan(out.quality_min_eig));

  ASSERT_EQ(vornalis_propagation_covariance_at_cartesian(&r.record, 2, 1, &out), 0) << last();
  EXPECT_EQ(out.kind, 3);
  EXPECT_EQ(out.matrix[0], p0[0] + 1e-6);  // the spread of the two means
  EXPECT_EQ(out.has_mean_shift_input, 0);

  // Series: every grid epoch in order, each the single export's record.
  for (std::uint64_t orbit = 0; orbit < 3; ++orbit) {
    VornalisTaggedCovarianceSeries* series = nullptr;
    ASSERT_EQ(vornalis_propagation_covariance_series_cartesian(&r.record, orbit, &series), 0) << last();
    ASSERT_EQ(series->count, 3u);
    for (std::uint64_t e = 0; e < 3; ++e) {
      ASSERT_EQ(vornalis_propagation_covariance_at_cartesian(&r.record, orbit, e, &out), 0);
      EXPECT_EQ(series->items[e].epoch_mjd_tdb, grid[e]);
      // Compared as bytes because a passed check leaves a NaN in quality_min_eig, which would
      // never be equal to itself field by field.
      EXPECT_EQ(std::memcmp(&series->items[e], &out, sizeof out), 0) << orbit << " " << e;
    }
    vornalis_tagged_covariance_series_free(series);
  }
  // Orbit 3 has a chain without epochs. That is a success with an empty series, not an error, and
  // both the empty series and a null pointer may be given to the free function.
  VornalisTaggedCovarianceSeries* empty = nullptr;
  ASSERT_EQ(vornalis_propagation_covariance_series_cartesian(&r.record, 3, &empty), 0) << last();
  EXPECT_EQ(empty->count, 0u);
  EXPECT_EQ(empty->items, nullptr);
  vornalis_tagged_covariance_series_free(empty);
  vornalis_tagged_covariance_series_free(nullptr);
}

// Calls the conversion directly, since the exports refuse Monte Carlo epochs and a seed could not
// be reached through them.
TEST(RetainedCovariances, ConversionCarriesWhatOtherProducersSet) {
  TaggedCovariance c;
  c.kind = ResolvedKind::MonteCarlo;
  c.mc_seed = 42;
  c.mean_shift_prop = Vector6{1, 2, 3, 4, 5, 6};
  c.mean_shift_input = Vector6{-1, -2, -3, -4, -5, -6};
  c.solved_a2 = true;
  c.thrust_segments = 2;
  c.target_functional = 1;
  c.origin = Origin::Earth;
  c.frame = Frame::ICRF;
  const auto record = covariance_from_handle(60000.0, {1, 2, 3, 4, 5, 6}, c);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->kind, 4);
  EXPECT_EQ(record->mc_seed, 42u);
  EXPECT_EQ(record->has_mc_seed, 1);
  EXPECT_EQ(record->mean_shift_input[5], 6.0);  // the core's first shift
  EXPECT_EQ(record->mean_shift_prop[5], -6.0);
  EXPECT_EQ(record->has_mean_shift_input + record->has_mean_shift_prop, 2);
  // The weights 1, 2 and 4 give each combination of flags its own sum, so 2 means that
  // extra_param_2 alone is set, from solved_a2.
  EXPECT_EQ(record->extra_param_1 + 2 * record->extra_param_2 + 4 * record->extra_param_3, 2);
  // Six for the state, one for A2 and three for each of the two thrust segments: 13.
  EXPECT_EQ(record->solved_width, 6u + 1u + 6u);
  EXPECT_EQ(record->target_functional, 1);
  EXPECT_EQ(record->origin, 399);
  EXPECT_EQ(record->frame, 0u);

  // A record can only hold a NAIF id as its origin, so an observatory makes the conversion fail
  // instead of yielding a record.
  c.origin = Origin::observatory('C', '5', '1');
  const auto refused = covariance_from_handle(60000.0, {}, c);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "covariance basis origin is an observatory (no NAIF id)");

  // Through both exports: -7 with the text, without the series prefix.
  SensitivityTables chain = chain_of({60000.0}, {K::Linear}, diagonal({1, 1, 1, 1, 1, 1}));
  chain.origin = Origin::observatory('C', '5', '1');
  Owned r{Built().orbit(std::move(chain), {60000.0}).record(1)};
  VornalisTaggedCovariance out{};
  EXPECT_EQ(vornalis_propagation_covariance_at_cartesian(&r.record, 0, 0, &out), -7);
  EXPECT_EQ(last(), "covariance basis origin is an observatory (no NAIF id)");
  mark_last_error();
  EXPECT_EQ(series_code(&r.record, 0), -7);
  EXPECT_EQ(last(), "covariance basis origin is an observatory (no NAIF id)");
}

// Real propagations of [plain orbit, orbit with covariance]: orbit 1 reads
// back the covariance of its own states, orbit 0 has none.
TEST(RetainedCovariances, FirstAndSecondOrderPropagations) {
  const EphemerisData data(force_model_test::full_kernel(), force_model_test::gm_table(), {}, std::nullopt,
                           std::nullopt);
  const double t0 = force_model_test::mjd_of_day(force_model_test::kFirstDay + 30.0);
  const auto state = [&](double a) {
    OrbitState s;
    s.epoch = Epoch{t0, TimeScale::TDB};
    s.origin = Origin::Sun;
    s.frame = Frame::EclipticJ2000;
    s.elements = {a, 0.0, 0.01, 0.0, 0.0172 / std::sqrt(a), 0.001};
    return s;
  };
  OrbitState with_cov = state(1.3);
  // Only the second orbit gets a covariance, so both outcomes come from one propagation.
  with_cov.covariance = diagonal({1e-12, 2e-12, 3e-12, 1e-16, 2e-16, 3e-16});
  auto orbits = Orbits::create({"plain", "covariance"}, {state(1.1), with_cov});
  ASSERT_TRUE(orbits);
  const std::vector<Epoch> epochs{Epoch{t0 + 5.0, TimeScale::TDB}, Epoch{t0 + 20.0, TimeScale::TDB},
                                  Epoch{t0 + 40.0, TimeScale::TDB}};
  // The loop value doubles as the expected record: 0 is first order without a mean shift, 1 is
  // second order with one, so kind and has_mean_shift_input are both compared with it.
  for (const std::uint8_t kind : {std::uint8_t{0}, std::uint8_t{1}}) {
    PropagationConfig config;
    config.uncertainty_method = kind == 0 ? UncertaintyMethod{UncertaintyMethod::FirstOrder{}}
                                          : UncertaintyMethod{UncertaintyMethod::SecondOrder{}};
    config.force_model = ForceModelTier::Approximate;
    config.frame = Frame::EclipticJ2000;
    auto result = propagate(*orbits, epochs, data, config);
    ASSERT_TRUE(result) << result.error().message();
    auto retained = std::make_unique<RetainedResult>();
    retained->result = std::move(*result);
    retained->n_epochs = epochs.size();
    // Refers to the result itself and not to the unique_ptr, so it can still be read after retain
    // has taken the pointer, for as long as r lives.
    const RetainedResult& kept = *retained;
    // Made empty and filled on the next line, so the handle is released at the end of each round,
    // also when an ASSERT leaves the test early.
    Owned r{VornalisPropagationResult{}};
    r.record.retained = retain(std::move(retained));

    VornalisTaggedCovariance out{};
    for (std::uint64_t e = 0; e < 3; ++e) {
      EXPECT_EQ(vornalis_propagation_covariance_at_cartesian(&r.record, 0, e, &out), -7);
      EXPECT_EQ(last(), kNoInitial);
    }
    EXPECT_EQ(series_code(&r.record, 0), -3);

    VornalisTaggedCovarianceSeries* series = nullptr;
    ASSERT_EQ(vornalis_propagation_covariance_series_cartesian(&r.record, 1, &series), 0) << last();
    ASSERT_EQ(series->count, 3u);
    for (std::uint64_t e = 0; e < 3; ++e) {
      ASSERT_EQ(vornalis_propagation_covariance_at_cartesian(&r.record, 1, e, &out), 0) << last();
      EXPECT_EQ(std::memcmp(&series->items[e], &out, sizeof out), 0) << e;
      EXPECT_EQ(out.kind, kind);
      EXPECT_EQ(out.has_mean_shift_input, kind);
      EXPECT_EQ(out.has_mean_shift_prop, 0);
      EXPECT_EQ(out.frame, 1u);
      EXPECT_EQ(out.epoch_mjd_tdb, t0 + (e == 0 ? 5.0 : e == 1 ? 20.0 : 40.0));
      // Orbit 0 fills rows 0 to 2, so epoch e of orbit 1 is row 1 x 3 + e. Its velocity follows
      // the three position values in the record, which puts velocity[1] at state[4].
      const CartesianState<double>& s = kept.result.states.coordinates[3 + e];
      EXPECT_EQ(out.state[0], s.position[0]);
      EXPECT_EQ(out.state[4], s.velocity[1]);
      const auto& own = kept.result.states.covariances[3 + e];
      ASSERT_TRUE(own);
      if (kind == 0) {
        // The linear covariance is the one propagated with the state.
        double largest = 0.0;
        // The tolerance is taken from the largest element, so entries near zero are not held to
        // 1e-12 of their own size.
        for (double x : *own) largest = std::max(largest, std::fabs(x));
        for (int i = 0; i < 36; ++i) EXPECT_NEAR(out.matrix[i], (*own)[i], 1e-12 * largest) << e << " " << i;
      } else {
        // The core's own second-order evaluation, its mean shift included.
        const UncertaintyHandle handle(kept.result);
        const auto want = UncertaintyHandle::covariance_at(*handle.locate_epoch(1, e));
        ASSERT_TRUE(want && want->mean_shift_prop);
        // Here both sides come from the same evaluation of the same retained data, so they must
        // agree to the last bit.
        EXPECT_EQ(std::memcmp(out.matrix, want->matrix.data(), sizeof out.matrix), 0);
        EXPECT_EQ(std::memcmp(out.mean_shift_input, want->mean_shift_prop->data(), sizeof out.mean_shift_input), 0);
      }
    }
    vornalis_tagged_covariance_series_free(series);
  }
}

}  // namespace
}  // namespace vornalis::capi
