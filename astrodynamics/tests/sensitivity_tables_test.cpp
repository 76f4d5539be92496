// Sensitivity tables from the batch's rows, and the assembly of synthetic
// per-orbit results: runs of rows, resolved kinds, mixture snapshots, the
// first stop event and dense output, the length checks.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "force_model_fixture.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/propagation/orbit_task.hpp"
#include "vornalis/propagation/sensitivity_tables.hpp"

namespace {

using namespace vornalis;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

Stm stm_with(double value) {
  Stm m{};
  m[7] = value;
  return m;
}

// One orbit's result: a row per stm given, with that STM in its sensitivity row.
OrbitPropagation orbit_result(const std::string& id, const std::vector<double>& stm_values,
                              std::vector<ResolvedKind> kinds = {}, double t0 = 60000.0) {
  OrbitPropagation out;
  for (std::size_t k = 0; k < stm_values.size(); ++k) {
    const double t = t0 + static_cast<double>(k);
    PropagatedRow row;
    row.orbit_id = id;
    row.state.epoch = Epoch{t, TimeScale::TDB};
    out.rows.push_back(row);
    push_placeholder_row(out.series, t);
    out.series.stms.back() = stm_with(stm_values[k]);
  }
  out.resolved_kinds = std::move(kinds);
  return out;
}

template <class... R>
std::vector<OrbitPropagation> list(R... results) {
  std::vector<OrbitPropagation> out;
  (out.push_back(std::move(results)), ...);
  return out;
}

struct AssemblyTest : ::testing::Test {
  AssemblyTest() {
    auto s = build_dynamical_system(spk_, gm_, 0, Frame::ICRF, {}, nullptr);
    if (!s) throw std::runtime_error(s.error().message());
    system = std::make_shared<const DynamicalSystem>(std::move(*s));
  }
  PropagationResult assemble(std::vector<OrbitPropagation> results, const std::vector<std::string>& ids) {
    Orbits orbits;
    for (const std::string& id : ids) (void)orbits.push(id, OrbitState{});
    const std::vector<double> epochs(4, 60000.0);
    PropagationConfig config;
    config.frame = Frame::ICRF;
    auto r = assemble_propagation_result(std::move(results), epochs, orbits, *system, config);
    if (!r) throw std::runtime_error(r.error().message());
    return std::move(*r);
  }
  // NOTE: the system points at its kernels and GMs; they live as long as it.
  SpkCollection spk_ = force_model_test::full_kernel();
  GmTable gm_ = force_model_test::gm_table();
  std::shared_ptr<const DynamicalSystem> system;
};

TEST_F(AssemblyTest, RunsOfOneIdentifier) {
  using K = ResolvedKind;
  // Adjacent orbits of one identifier form one run.
  const PropagationResult adjacent =
      assemble(list(orbit_result("A", {1, 1}, {K::Linear, K::SecondOrder}), orbit_result("A", {1}, {K::Mixture})),
               {"A", "A"});
  ASSERT_EQ(adjacent.sensitivity.size(), 1u);
  EXPECT_EQ(adjacent.sensitivity[0].epochs.size(), 3u);
  EXPECT_EQ(adjacent.sensitivity[0].resolved, (std::vector<K>{K::Linear, K::SecondOrder, K::Mixture}));
  EXPECT_TRUE(adjacent.notes.empty());

  // B, A, C, A: each run of A gets its own orbit's kinds, and no note.
  const PropagationResult separated = assemble(list(orbit_result("B", {1}), orbit_result("A", {1, 1}, {K::SecondOrder, K::SecondOrder}),
                                                    orbit_result("C", {1}), orbit_result("A", {1}, {K::Mixture})),
                                               {"B", "A", "C", "A"});
  ASSERT_EQ(separated.sensitivity.size(), 4u);
  EXPECT_EQ(separated.sensitivity[1].resolved, (std::vector<K>{K::SecondOrder, K::SecondOrder}));
  EXPECT_EQ(separated.sensitivity[3].resolved, (std::vector<K>{K::Mixture}));
  EXPECT_TRUE(separated.notes.empty());
  EXPECT_EQ(separated.mixtures.size(), separated.sensitivity.size());

  // A list that cannot cover its run: Linear, and one note with n, m and the identifier.
  const PropagationResult short_list = assemble(list(orbit_result("A", {1, 1, 1}, {K::Mixture})), {"A"});
  ASSERT_EQ(short_list.notes.size(), 1u);
  EXPECT_EQ(short_list.notes[0].kind(), 5u);
  EXPECT_EQ(short_list.notes[0],
            (PropagationNote{PropagationNote::ResolvedKindMismatch{3, 1, "A"}}));
  EXPECT_EQ(short_list.sensitivity[0].resolved, (std::vector<K>(3, K::Linear)));
}

TEST_F(AssemblyTest, EveryInputOrbitFindsItsRows) {
  // A, A share a run; B's run keeps nothing; C has no rows; D's chain is the
  // second although D is the fifth orbit.
  const PropagationResult r =
      assemble(list(orbit_result("A", {1, 1}), orbit_result("A", {1}), orbit_result("B", {0, 0}),
                    orbit_result("C", {}), orbit_result("D", {3})),
               {"A", "A", "B", "C", "D"});
  ASSERT_EQ(r.sensitivity.size(), 2u);
  EXPECT_EQ(r.orbit_chains, (std::vector<OrbitChainSlice>{
                                {0, 0, 2}, {0, 2, 1}, {std::nullopt, 0, 2}, {std::nullopt, 0, 0}, {1, 0, 1}}));
  EXPECT_EQ(r.sensitivity[1].stms[0][7], 3.0);
}

TEST_F(AssemblyTest, InformationMixturesAndFirstOfEach) {
  // All-zero STMs give no tables; the others keep their order. A NaN counts; one row works.
  const PropagationResult r = assemble(
      list(orbit_result("Z", {0, 0}), orbit_result("N", {kNan}), orbit_result("Y", {0, 2})), {"Z", "N", "Y"});
  ASSERT_EQ(r.sensitivity.size(), 2u);
  EXPECT_EQ(r.sensitivity[0].epochs, (std::vector<double>{60000.0}));
  EXPECT_TRUE(std::isnan(r.sensitivity[0].stms[0][7]));
  EXPECT_EQ(r.sensitivity[1].stms[1][7], 2.0);
  EXPECT_FALSE(r.sensitivity[0].initial_covariance);  // no input covariance
  EXPECT_EQ(r.states.size(), 5u);
  EXPECT_EQ(r.diagnostics.size(), 3u);

  // Mixture snapshots: epochs in TDB, one series per kept table; an orbit without rows loses its lists.
  OrbitPropagation with_mixture = orbit_result("M", {1});
  with_mixture.mixture_entries.push_back(MixtureEntry{{MixtureComponent{}}, Epoch{60000.5, TimeScale::UTC}});
  OrbitPropagation rowless;
  rowless.mixture_entries.push_back(MixtureEntry{{}, Epoch{1.0, TimeScale::TDB}});
  // The stop event and the dense output come from the first orbit that has them.
  OrbitPropagation first_stop = orbit_result("S", {0});
  first_stop.stop_event = EventRecord{event_records::Impact{"S", "Earth", {}, Epoch{1.0, TimeScale::TDB}}};
  OrbitPropagation second_stop = orbit_result("T", {0});
  second_stop.stop_event = EventRecord{event_records::Impact{"T", "Earth", {}, Epoch{2.0, TimeScale::TDB}}};
  second_stop.dense.emplace();
  second_stop.dense->trajectory.start = 5.0;
  OrbitPropagation third = orbit_result("U", {0});
  third.dense.emplace();
  third.dense->trajectory.start = 6.0;
  std::vector<OrbitPropagation> results;
  results.push_back(std::move(with_mixture));
  results.push_back(std::move(rowless));
  results.push_back(std::move(first_stop));
  results.push_back(std::move(second_stop));
  results.push_back(std::move(third));
  const PropagationResult m = assemble(std::move(results), {"M", "R", "S", "T", "U"});
  ASSERT_EQ(m.mixtures.size(), 1u);
  ASSERT_TRUE(m.mixtures[0]);
  EXPECT_EQ(m.mixtures[0]->epochs, (std::vector<double>{mjd_tdb(Epoch{60000.5, TimeScale::UTC})}));
  EXPECT_EQ(std::get<event_records::Impact>(m.stop_event->value).orbit_id, "S");
  EXPECT_EQ(m.dense->trajectory.start, 5.0);
}

TEST(SensitivityTables, LengthChecksInOrder) {
  const std::vector<std::string> names = {"stms", "stms_wide", "stts", "stts_wide", "stts3", "stts3_wide"};
  for (std::size_t wrong = 0; wrong < names.size(); ++wrong) {
    const auto n = [&](std::size_t k) { return k == wrong ? std::size_t{1} : std::size_t{2}; };
    try {
      (void)make_sensitivity_tables({1.0, 2.0}, std::vector<Stm>(n(0)), std::vector<OptionalBox<WideStm>>(n(1)),
                                    std::vector<OptionalBox<Stt>>(n(2)), std::vector<OptionalBox<SttWide>>(n(3)),
                                    std::vector<OptionalBox<Stt3>>(n(4)), std::vector<OptionalBox<Stt3Wide>>(n(5)),
                                    std::nullopt, Frame::ICRF, Origin::SolarSystemBarycenter);
      FAIL() << names[wrong];
    } catch (const InternalStop& e) {
      EXPECT_NE(std::string(e.what()).find(names[wrong] + " length must match epochs\n  left: 1\n right: 2"),
                std::string::npos)
          << e.what();
    }
  }
}

TEST(SensitivityTables, CopySeriesRowAndSecondOrderRows) {
  SensitivitySeries s;
  Stt stt{};
  stt[5] = 3.0;
  push_second_order_row(s, stm_with(1.0), stt, 1.0);
  push_placeholder_row(s, 2.0);
  copy_series_row(s, 0, 1);
  EXPECT_EQ(s.epochs, (std::vector<double>{1.0, 1.0}));
  ASSERT_TRUE(s.stts[1]);
  EXPECT_EQ((*s.stts[1])[5], 3.0);
  EXPECT_FALSE(s.stms_wide[1]);
  EXPECT_THROW(copy_series_row(s, 0, 2), InternalStop);
}

}  // namespace
