// The propagation entry's option checks and the batch on its thread pool,
// driven through injected per-orbit tasks.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "batch_probe.hpp"
#include "core/batch_pool.hpp"
#include "force_model_fixture.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/propagation/orbit_task.hpp"
#include "vornalis/propagation/propagate.hpp"

namespace {

using namespace vornalis;
using Tag = UncertaintyMethod::Tag;

// Thirty days after kFirstDay, so the targets one or two days before the start still fall after
// that day.
const double kStartEpoch = force_model_test::mjd_of_day(force_model_test::kFirstDay + 30.0);

EphemerisData ephemeris_without_fields() {
  return EphemerisData(force_model_test::full_kernel(), force_model_test::gm_table(), {}, std::nullopt,
                       std::nullopt);
}

// Builds n heliocentric orbits that differ in id and in distance from the Sun: orbit 3 is
// "orbit-3" and starts at x = 1.3 au. The shared speed of 0.017 au/day is close to circular at 1
// au. The different starts make a swap between orbits visible in the results. No covariance is
// set, so tests that need one add it themselves, and n = 0 must give a valid empty set.
Orbits orbits_of(std::size_t n) {
  std::vector<std::string> ids;
  std::vector<OrbitState> states;
  for (std::size_t i = 0; i < n; ++i) {
    ids.push_back("orbit-" + std::to_string(i));
    OrbitState s;
    s.epoch = Epoch{kStartEpoch, TimeScale::TDB};
    s.origin = Origin::Sun;
    s.elements = {1.0 + 0.1 * static_cast<double>(i), 0.0, 0.0, 0.0, 0.017, 0.0};
    states.push_back(s);
  }
  // create() can refuse its input. The helper throws because the ASSERT macros only work in
  // functions that return void; GoogleTest turns the exception into a test failure.
  auto made = Orbits::create(std::move(ids), std::move(states));
  if (!made) throw std::runtime_error(made.error().message());
  return std::move(*made);
}

// Maps each tag to a method with fixed parameters. There is no default case, so a compiler that
// checks enum switches can point out a tag that was added but not handled here.
UncertaintyMethod method_of(Tag tag) {
  switch (tag) {
    case Tag::FirstOrder: return {UncertaintyMethod::FirstOrder{}};
    case Tag::SecondOrder: return {UncertaintyMethod::SecondOrder{}};
    case Tag::GaussianMixture: return {UncertaintyMethod::GaussianMixture{}};
    case Tag::SigmaPoint: return {UncertaintyMethod::SigmaPoint{}};
    case Tag::MonteCarlo: return {UncertaintyMethod::MonteCarlo{100, 7}};
    case Tag::ThirdOrder: return {UncertaintyMethod::ThirdOrder{}};
    case Tag::Auto: return {UncertaintyMethod::Auto{}};
  }
  return {};
}

// The message propagate returns, or "ok" when it got as far as the batch.
std::string outcome(const EphemerisData& data, const PropagationConfig& config, std::span<const Epoch> epochs) {
  const Orbits orbits = orbits_of(1);
  auto result = propagate(orbits, epochs, data, config);
  return result ? "ok" : result.error().message();
}

TEST(PropagationOptions, EveryMethodAgainstEveryDiagnostic) {
  // Tier 3 without gravity fields: a request that passes the option checks
  // ends in the force-model builder, so a refusal shows that nothing was built.
  const EphemerisData data = ephemeris_without_fields();
  // This error stands for "the options were accepted". With these data no table entry expects
  // "ok"; an accepted request is recognised by failing later, in the builder.
  const std::string built =
      "System build error: Mercury spherical harmonics requested but no gravity field provided. Load via "
      "EphemerisData::load_gravity_field_sha().";
  const std::string third =
      "Not implemented: DiagnosticsConfig flags (sensitivity/nonlinearity/lyapunov/keyholes/bifurcations) are not "
      "wired through the ThirdOrder propagation path. Use SecondOrder if you need the diagnostic timeseries.";
  // Pins the length of the text without its 17-character prefix, 208 - 17 = 191. The literal is
  // joined from two pieces, and a space lost or doubled at the seam would change the count.
  ASSERT_EQ(third.size() - std::string("Not implemented: ").size(), 191u);
  // Fills in the shared refusal sentence. For "lyapunov" it starts: diagnostic `lyapunov` requires
  // Jet1 or higher (AD-based propagation).
  auto refused = [](const char* name, const char* requirement) {
    return std::string("diagnostic `") + name + "` requires " + requirement +
           "; the selected uncertainty method does not produce it";
  };
  const std::string jet1 = "Jet1 or higher (AD-based propagation)";
  const std::string jet2 = "Jet2 or higher";

  // Flags: none, sensitivity, nonlinearity, lyapunov, keyholes, bifurcations,
  // sensitivity with nonlinearity.
  struct Row {
    Tag tag;
    // Indexed by the flag number of the loop below, so the order of these seven entries must match
    // the assignments to d.
    std::array<std::string, 7> expected;
  };
  // The last column shows which refusal comes first when two flags are set. SigmaPoint and
  // MonteCarlo support neither flag and report sensitivity; FirstOrder accepts sensitivity, so it
  // reports nonlinearity. ThirdOrder gives one common message whichever flag is set.
  const std::vector<Row> rows = {
      {Tag::FirstOrder, {built, built, refused("nonlinearity", "Jet2 or higher"), built, built,
                         refused("bifurcations", "Jet2 or higher"), refused("nonlinearity", "Jet2 or higher")}},
      {Tag::SecondOrder, {built, built, built, built, built, built, built}},
      {Tag::GaussianMixture, {built, built, built, built, built, built, built}},
      {Tag::SigmaPoint,
       {built, refused("sensitivity", jet1.c_str()), refused("nonlinearity", jet2.c_str()),
        refused("lyapunov", jet1.c_str()), refused("keyholes", jet1.c_str()), refused("bifurcations", jet2.c_str()),
        refused("sensitivity", jet1.c_str())}},
      {Tag::MonteCarlo,
       {built, refused("sensitivity", jet1.c_str()), refused("nonlinearity", jet2.c_str()),
        refused("lyapunov", jet1.c_str()), refused("keyholes", jet1.c_str()), refused("bifurcations", jet2.c_str()),
        refused("sensitivity", jet1.c_str())}},
      {Tag::ThirdOrder, {built, third, third, third, third, third, third}},
      {Tag::Auto, {built, built, built, built, built, built, built}},
  };
  const std::vector<Epoch> epochs = {Epoch{kStartEpoch, TimeScale::TDB}};
  for (const Row& row : rows) {
    for (std::size_t flag = 0; flag < 7; ++flag) {
      PropagationConfig config;
      config.force_model = ForceModelTier::Full;
      config.uncertainty_method = method_of(row.tag);
      DiagnosticsConfig& d = config.diagnostics;
      // Flag 0 matches none of these comparisons and leaves the diagnostics off; flag 6 turns on
      // two at once.
      d.sensitivity = flag == 1 || flag == 6;
      d.nonlinearity = flag == 2 || flag == 6;
      d.lyapunov = flag == 3;
      d.keyholes = flag == 4;
      d.bifurcations = flag == 5;
      EXPECT_EQ(outcome(data, config, epochs), row.expected[flag])
          << "method " << static_cast<int>(row.tag) << " flag " << flag;
      // The checks come before everything else, the epoch list included.
      if (row.expected[flag] != built) {
        // An empty list has an error of its own, "Times array is empty" in the batch. Getting the
        // option's refusal instead shows that the options are looked at first. Accepted
        // combinations are skipped, since they have no refusal to compare.
        EXPECT_EQ(outcome(data, config, {}), row.expected[flag]);
      }
    }
  }
}

TEST(PropagationOptions, NonIntegrationFramesAreRefusedBeforeTheBuild) {
  const EphemerisData data = ephemeris_without_fields();
  const std::vector<Epoch> epochs = {Epoch{kStartEpoch, TimeScale::TDB}};
  for (const ForceModelTier tier : {ForceModelTier::Approximate, ForceModelTier::Standard}) {
    PropagationConfig config;
    config.force_model = tier;
    config.frame = Frame::ITRF93;
    const Orbits orbits = orbits_of(1);
    auto result = propagate(orbits, epochs, data, config);
    ASSERT_FALSE(result);
    // Compares the typed error, which holds the bare reason; the next check covers the text, where
    // message() puts "System build error: " in front.
    EXPECT_EQ(result.error(),
              PropagationError{PropagationError::SystemBuild{"ITRF93 is not a valid integration frame"}});
    EXPECT_EQ(result.error().message(), "System build error: ITRF93 is not a valid integration frame");
  }
}

// ---- the batch, on injected tasks ----

struct BatchTest : ::testing::Test {
  // Default member initialisers run before this body, so spk_ and gm_ are already filled here
  // although they are declared further down. GoogleTest makes a new fixture for each test, so no
  // test sees a system used by another.
  BatchTest() {
    auto s = build_dynamical_system(spk_, gm_, 0, Frame::ICRF, {}, nullptr);
    if (!s) throw std::runtime_error(s.error().message());
    system = std::make_shared<const DynamicalSystem>(std::move(*s));
  }
  // NOTE: the system points at its kernels and GMs; they live as long as it.
  SpkCollection spk_ = force_model_test::full_kernel();
  GmTable gm_ = force_model_test::gm_table();
  // Declared last, so it is destroyed first, while the kernels and GMs it points at still exist.
  // Keep this order, and let no copy of the pointer outlive the fixture.
  std::shared_ptr<const DynamicalSystem> system;
};

// One row per target, with its placeholder sensitivity row: position (orbit
// index, target, order of the target).
OrbitPropagation rows_for(const BatchInputs& inputs, std::size_t i) {
  OrbitPropagation out;
  for (std::size_t k = 0; k < inputs.epochs_tdb.size(); ++k) {
    PropagatedRow row;
    row.orbit_id = std::string(inputs.orbits.ids()[i]);
    row.state.epoch = Epoch{inputs.epochs_tdb[k], TimeScale::TDB};
    // Encodes where the row came from, so a misplaced row can be told from its numbers. Orbit 3
    // with targets t0 and t1 gives {3, t0, 0} and then {3, t1, 1}.
    row.state.position = {static_cast<double>(i), inputs.epochs_tdb[k], static_cast<double>(k)};
    out.rows.push_back(row);
    push_placeholder_row(out.series, inputs.epochs_tdb[k]);
  }
  // The orbit index travels in the Lyapunov value, which lets a test check that diagnostics stay
  // with their orbit as well as the states.
  out.diagnostics.emplace(1, DiagnosticSample{std::nullopt, std::nullopt, static_cast<double>(i), {}});
  return out;
}

TEST_F(BatchTest, EmptyEpochListsAndEmptyBatches) {
  // Atomic because tasks may run on several pool threads at once.
  std::atomic<int> calls = 0;
  auto task = [&](const BatchInputs& inputs, std::size_t i) -> OrbitTaskResult {
    ++calls;
    return rows_for(inputs, i);
  };
  PropagationConfig config;
  // With n = 0 both lists are empty and the error is still the one about times, so the epoch check
  // comes before the shortcut for an empty batch.
  for (const std::size_t n : {0u, 2u}) {
    const Orbits orbits = orbits_of(n);
    auto result = propagate_batch(orbits, {}, system, config, OrbitTask(task));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Times array is empty");
  }
  // Both refusals must come before a task is started.
  EXPECT_EQ(calls, 0);
  const std::vector<Epoch> epochs = {Epoch{kStartEpoch, TimeScale::TDB}};
  // No orbits is a success with empty results, unlike no epochs, which is an error.
  auto empty = propagate_batch(orbits_of(0), epochs, system, config, OrbitTask(task));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->states.size(), 0u);
  EXPECT_TRUE(empty->diagnostics.empty());
  EXPECT_TRUE(empty->events.empty());
  EXPECT_TRUE(empty->sensitivity.empty());
  EXPECT_FALSE(empty->stop_event);
  EXPECT_FALSE(empty->dense);
}

TEST_F(BatchTest, TheLowestFailingOrbitWinsWhateverFinishesFirst) {
  auto task = [&](const BatchInputs& inputs, std::size_t i) -> OrbitTaskResult {
    // Holds back orbit 1 so that orbit 2 can fail well before it. Reporting the first failure in
    // time would name orbit 2; the expected error is the one with the lowest index.
    if (i == 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (i == 0) return rows_for(inputs, i);
    return std::unexpected(PropagationError{PropagationError::NotImplemented{"orbit " + std::to_string(i)}});
  };
  PropagationConfig config;
  // One worker per orbit. On a single worker orbit 1 would fail first in any case and the test
  // would prove nothing.
  config.num_threads = 3;
  const std::vector<Epoch> epochs = {Epoch{kStartEpoch, TimeScale::TDB}};
  auto result = propagate_batch(orbits_of(3), epochs, system, config, OrbitTask(task));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Not implemented: orbit 1");
}

TEST_F(BatchTest, AnInternalStopReachesTheCallerAfterEveryTask) {
  std::atomic<int> finished = 0;
  auto task = [&](const BatchInputs& inputs, std::size_t i) -> OrbitTaskResult {
    // internal_stop throws, so this orbit never reaches the counter. Two orbits stop, to show that
    // the lower index is the one rethrown.
    if (i == 2) internal_stop("stopped in orbit 2");
    if (i == 5) internal_stop("stopped in orbit 5");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++finished;
    // An ordinary error at a lower index than either stop. The caller must still get the stop, so
    // stops take precedence over returned errors.
    if (i == 1) return std::unexpected(PropagationError{PropagationError::NotImplemented{"orbit 1"}});
    return rows_for(inputs, i);
  };
  PropagationConfig config;
  config.num_threads = 4;
  const std::vector<Epoch> epochs = {Epoch{kStartEpoch, TimeScale::TDB}};
  try {
    (void)propagate_batch(orbits_of(12), epochs, system, config, OrbitTask(task));
    FAIL() << "no stop";
  } catch (const InternalStop& e) {
    EXPECT_STREQ(e.what(), "stopped in orbit 2");
  }
  // Twelve orbits less the two that stop. Orbit 1 counts too, because it is counted before it
  // returns its error. A smaller number would mean that a stop cancelled tasks or that the caller
  // was released too early.
  EXPECT_EQ(finished, 10);
}

TEST_F(BatchTest, EpochsReachEveryTaskUnchangedInTdb) {
  // Out of order, with one target repeated and two time scales mixed: a batch that sorted the
  // targets, dropped the duplicate or left UTC values unconverted would fail the comparison.
  const std::vector<Epoch> epochs = {Epoch{kStartEpoch + 5.0, TimeScale::TDB}, Epoch{kStartEpoch - 2.0, TimeScale::UTC},
                                     Epoch{kStartEpoch + 5.0, TimeScale::TDB}, Epoch{kStartEpoch + 1.0, TimeScale::UTC}};
  std::vector<double> expected;
  // Uses the library's own conversion, so the vectors can be compared exactly, without a
  // tolerance.
  for (const Epoch& e : epochs) expected.push_back(mjd_tdb(e));
  std::atomic<int> unchanged = 0;
  auto task = [&](const BatchInputs& inputs, std::size_t i) -> OrbitTaskResult {
    if (std::vector<double>(inputs.epochs_tdb.begin(), inputs.epochs_tdb.end()) == expected) ++unchanged;
    return rows_for(inputs, i);
  };
  PropagationConfig config;
  auto result = propagate_batch(orbits_of(3), epochs, system, config, OrbitTask(task));
  ASSERT_TRUE(result);
  EXPECT_EQ(unchanged, 3);

  // MJD 40000 falls in 1968, and UTC as used here begins at MJD 41317, 1 January 1972. The first
  // epoch is valid, so the stop comes from the second. It arrives as an exception, not as an error
  // in the result.
  const std::vector<Epoch> early = {Epoch{kStartEpoch, TimeScale::TDB}, Epoch{40000.0, TimeScale::UTC}};
  try {
    (void)propagate_batch(orbits_of(3), early, system, config, OrbitTask(task));
    FAIL() << "no stop";
  } catch (const InternalStop& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with(
        "mjd_tdb() requires post-1972 UTC epoch; use to_tdb() for fallible conversion"))
        << e.what();
  }
}

TEST_F(BatchTest, ResultsAreInInputOrderForEveryThreadCount) {
  // The later target comes first, so input order and time order differ and the rows must follow
  // the input.
  const std::vector<Epoch> epochs = {Epoch{kStartEpoch + 3.0, TimeScale::TDB}, Epoch{kStartEpoch + 1.0, TimeScale::TDB}};
  auto task = [&](const BatchInputs& inputs, std::size_t i) -> OrbitTaskResult {
    // Later orbits finish first.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (16 - i)));
    return rows_for(inputs, i);
  };
  std::optional<CartesianStateBatch> reference;
  // Zero and the largest size_t are the limits of the setting. Both must give complete results, so
  // the value cannot be taken literally as a number of threads to start.
  for (const std::size_t threads : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{8},
                                    std::numeric_limits<std::size_t>::max()}) {
    PropagationConfig config;
    config.num_threads = threads;
    auto result = propagate_batch(orbits_of(16), epochs, system, config, OrbitTask(task));
    ASSERT_TRUE(result) << threads;
    ASSERT_EQ(result->states.size(), 32u);
    ASSERT_EQ(result->diagnostics.size(), 16u);
    for (std::size_t i = 0; i < 16; ++i) {
      // The rows are flat, two per orbit: orbit 5 owns rows 10 and 11. Row 10 carries its id and
      // position[0] = 5, and row 11 has position[2] = 1 because it belongs to the second target.
      EXPECT_EQ(result->states.orbit_ids[2 * i], "orbit-" + std::to_string(i));
      EXPECT_EQ(result->states.coordinates[2 * i].position[0], static_cast<double>(i));
      EXPECT_EQ(result->states.coordinates[2 * i + 1].position[2], 1.0);
      EXPECT_EQ((*result->diagnostics[i])[0].lyapunov, static_cast<double>(i));
    }
    // The first thread count supplies the reference, so the comparison below only tells something
    // from the second pass on.
    if (!reference) reference = result->states;
    EXPECT_EQ(result->states, *reference) << threads;
  }
}

TEST_F(BatchTest, RealTasksGiveTheSameResultsOnEveryThreadCount) {
  // The per-orbit task itself, plain (no covariance), first order and Monte
  // Carlo (its samples run on the orbit's worker; the rows are the nominal
  // orbit's): nothing an orbit computes may depend on the worker it ran on or
  // on the orbits beside it.
  const std::vector<Epoch> epochs = {Epoch{kStartEpoch + 2.0, TimeScale::TDB}, Epoch{kStartEpoch - 1.0, TimeScale::TDB}};
  const Orbits plain = orbits_of(5);
  std::vector<std::string> ids(plain.ids().begin(), plain.ids().end());
  std::vector<OrbitState> states(plain.states().begin(), plain.states().end());
  std::array<double, 36> covariance{};
  // Indices 0, 7, 14, 21, 28 and 35 are the diagonal of the 6x6 matrix. The variances give
  // standard deviations of 1e-6 for the position components and 1e-8 for the velocity components,
  // small beside the orbit itself.
  for (std::size_t k = 0; k < 6; ++k) covariance[7 * k] = k < 3 ? 1e-12 : 1e-16;
  for (OrbitState& s : states) s.covariance = covariance;
  auto uncertain = Orbits::create(std::move(ids), std::move(states));
  ASSERT_TRUE(uncertain) << uncertain.error().message();
  const struct {
    const Orbits* orbits;
    UncertaintyMethod method;
    const char* name;
    // Whether the rows should carry a covariance. Only first order with an input covariance does:
    // the plain orbits have none to propagate, and Monte Carlo's rows are the nominal orbit's.
    bool row_covariances;
  } cases[] = {{&plain, method_of(Tag::FirstOrder), "plain", false},
               {&*uncertain, method_of(Tag::FirstOrder), "first order", true},
               {&*uncertain, {UncertaintyMethod::MonteCarlo{16, 5}}, "Monte Carlo", false}};
  for (const auto& c : cases) {
    std::optional<PropagationResult> reference;
    // One thread comes first, so the sequential run is the reference for the others.
    for (const std::size_t threads : {std::size_t{1}, std::size_t{4}, std::size_t{0}}) {
      PropagationConfig config;
      config.uncertainty_method = c.method;
      config.num_threads = threads;
      // No task is passed here, so the batch runs the real per-orbit propagation.
      auto result = propagate_batch(*c.orbits, epochs, system, config);
      ASSERT_TRUE(result) << c.name << ": " << result.error().message();
      ASSERT_EQ(result->states.size(), 10u) << c.name;
      if (!reference) {
        EXPECT_EQ(result->states.covariances[0].has_value(), c.row_covariances) << c.name;
        // Moving leaves the result unusable for the comparisons below, hence the continue.
        reference = std::move(*result);
        continue;
      }
      // The states must be equal bit for bit in value, without tolerance; events are compared by
      // number only.
      EXPECT_EQ(result->states, reference->states) << c.name << " on " << threads << " threads";
      EXPECT_EQ(result->events.size(), reference->events.size()) << c.name << " on " << threads << " threads";
    }
  }
}

TEST_F(BatchTest, MonteCarloSamplesOfOneOrbitRunOnSeveralWorkers) {
  // One orbit: the orbits give the pool nothing to spread, its samples must.
  // On one thread they stay on the calling thread.
  std::vector<OrbitState> states = {orbits_of(1).states()[0]};
  std::array<double, 36> covariance{};
  // The samples are drawn from this covariance; an orbit without one would run plain and give the
  // pool nothing to share out.
  for (std::size_t k = 0; k < 6; ++k) covariance[7 * k] = k < 3 ? 1e-12 : 1e-16;
  states[0].covariance = covariance;
  auto orbits = Orbits::create({"sampled"}, std::move(states));
  ASSERT_TRUE(orbits) << orbits.error().message();
  const std::vector<Epoch> epochs = {Epoch{kStartEpoch + 1.0, TimeScale::TDB}};
  for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
    PropagationConfig config;
    config.uncertainty_method = {UncertaintyMethod::MonteCarlo{32, 5}};
    config.num_threads = threads;
    // An ASSERT inside the lambda leaves only the lambda, so the checks on the thread count below
    // still run after a failed propagation.
    const std::size_t running = batch_probe::threads_running([&] {
      auto result = propagate_batch(*orbits, epochs, system, config);
      ASSERT_TRUE(result) << result.error().message();
    });
    // hardware_concurrency() may return 0 when the count is unknown; that is treated as one core.
    const std::size_t cores = std::max(std::thread::hardware_concurrency(), 1u);
    // Holds in both directions. With 4 threads on 8 cores more than one must run; with 1 thread,
    // or on a single core, more than one must not.
    EXPECT_EQ(running > 1, threads > 1 && cores > 1) << running << " on " << threads << " threads";
    EXPECT_LE(running, threads);
  }
}

TEST_F(BatchTest, ResolvedKindsFollowTheMethodOnThePlainPath) {
  // Without a covariance every method but Monte Carlo's sampling runs plain
  // numbers; each row still gets its method's kind, and the automatic method
  // with no encounter leaves every row Linear and adds no regime event.
  OrbitState start = orbits_of(1).states()[0];
  // The context below is made without an origin, so the state is labelled barycentric. Its numbers
  // stay as they are, since only row counts, kinds and events are checked.
  start.origin = Origin::SolarSystemBarycenter;
  // The NaN sits between two valid targets, the second of which is the start epoch itself. Three
  // targets give two rows: the NaN is dropped without an error and does not end the list, and a
  // target at the start still gets its row.
  const std::vector<double> targets = {kStartEpoch + 1.0, std::numeric_limits<double>::quiet_NaN(), kStartEpoch};
  const struct {
    Tag tag;
    ResolvedKind kind;
  } cases[] = {
      {Tag::FirstOrder, ResolvedKind::Linear},     {Tag::SecondOrder, ResolvedKind::SecondOrder},
      {Tag::GaussianMixture, ResolvedKind::Mixture}, {Tag::SigmaPoint, ResolvedKind::Linear},
      {Tag::MonteCarlo, ResolvedKind::Linear},     {Tag::ThirdOrder, ResolvedKind::ThirdOrder},
      {Tag::Auto, ResolvedKind::Linear},
  };
  for (const auto& c : cases) {
    PropagationConfig config;
    config.uncertainty_method = method_of(c.tag);
    // A new context for each method, so neither cached body states nor settings carry over from
    // the case before.
    PropagationContextBase context(system);
    auto out = propagate_orbit("A", std::nullopt, start, targets, context, config);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->rows.size(), 2u) << static_cast<int>(c.tag);
    EXPECT_EQ(out->resolved_kinds, std::vector<ResolvedKind>(2, c.kind)) << static_cast<int>(c.tag);
    EXPECT_TRUE(std::none_of(out->events.begin(), out->events.end(),
                             [](const EventRecord& e) { return e.kind() == EventKind::covariance_regime_change; }))
        << static_cast<int>(c.tag);
  }
}

TEST_F(BatchTest, NestedPoolsFinish) {
  const std::vector<Epoch> epochs = {Epoch{kStartEpoch + 1.0, TimeScale::TDB}};
  const Orbits orbits = orbits_of(6);
  auto task = [&](const BatchInputs& inputs, std::size_t i) -> OrbitTaskResult {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return rows_for(inputs, i);
  };
  PropagationConfig inner;
  inner.num_threads = 2;
  // Runs on the outer pool's workers as well as on the test thread, so a failure is thrown and
  // passed on rather than asserted here.
  auto one_call = [&] {
    auto r = propagate_batch(orbits, epochs, system, inner, OrbitTask(task));
    if (!r) throw std::runtime_error(r.error().message());
    return r->states;
  };
  // Made before the outer pool exists, from the test thread alone. The call itself still uses two
  // inner threads.
  const CartesianStateBatch sequential = one_call();

  auto outer = std::make_shared<std::promise<std::vector<CartesianStateBatch>>>();
  std::future<std::vector<CartesianStateBatch>> done = outer->get_future();
  // NOTE: a deadlock would hang the thread; the time guard below reports it.
  std::thread([outer, &one_call] {
    try {
      std::vector<CartesianStateBatch> results(4);
      // One slot per call, like the results, so the workers write without a lock. Catching here
      // keeps exceptions out of the outer pool, which leaves the nesting as the only thing under
      // test.
      std::vector<std::exception_ptr> failures(results.size());
      auto call = [&](std::size_t k) {
        try {
          results[k] = one_call();
        } catch (...) {
          failures[k] = std::current_exception();
        }
      };
      // Two outer workers share four calls, and each call opens an inner batch of six orbits on
      // two threads. If an inner batch waited for workers that the outer one holds, this would
      // never return.
      run_batch_in_order(2, results.size(), call);
      for (const std::exception_ptr& f : failures)
        if (f) std::rethrow_exception(f);
      outer->set_value(std::move(results));
    } catch (...) {
      // Success or failure, the promise is settled, so only a real hang can use up the wait below.
      outer->set_exception(std::current_exception());
    }
  }).detach();
  // The tasks sleep 4 x 6 x 2 ms = 48 ms in total even when run one after another, so 60 seconds
  // leaves ample room for a slow machine.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "nested pools did not finish";
  // get() rethrows an exception stored by the thread, which then fails the test with its own
  // message.
  for (const CartesianStateBatch& r : done.get()) EXPECT_EQ(r, sequential);
}

}  // namespace
