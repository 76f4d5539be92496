// Encounter orbits from synthetic groups of samples: the events inside the
// span, covariances mapped by each sample's STM, second-order tables, spans.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "vornalis/core/internal_stop.hpp"
#include "vornalis/propagation/output_states.hpp"

namespace {

using namespace vornalis;
using namespace vornalis::event_records;

EventRecord zone_start(const std::string& orbit, double t) {
  return EventRecord{CloseApproachStart{orbit, "Earth", {}, Epoch{t, TimeScale::TDB}, Origin::Earth}};
}
EventRecord capture(const std::string& orbit, double t) {
  CaptureStart c;
  c.orbit_id = orbit;
  c.epoch = Epoch{t, TimeScale::TDB};
  return EventRecord{c};
}
// The class doubles as a marker by which the tests tell one entry from another after filtering and
// sorting.
EventRecord shadow(const std::string& orbit, double t, std::uint8_t shadow_class) {
  ShadowEntry s;
  s.orbit_id = orbit;
  s.epoch = Epoch{t, TimeScale::TDB};
  s.shadow_class = shadow_class;
  return EventRecord{s};
}

// Only the epoch and x vary between samples; the velocity is the same throughout.
CartesianState<double> sample(double t, double x) {
  return CartesianState<double>{Epoch{t, TimeScale::TDB}, Origin::Earth, {x, 0.0, 0.0}, {0.0, 1e-3, 0.0},
                                Frame::EclipticJ2000};
}

// Phi P0 Phi^T term by term in long double, as a reference.
Covariance6 mapped(const Stm& phi, const Covariance6& p0) {
  Covariance6 out{};
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) {
      // Matrices are stored row by row, so phi[j * 6 + l] reads the transposed factor without
      // building a transpose. The cast on the first factor makes the whole product long double,
      // not just the sum.
      long double sum = 0.0L;
      for (int k = 0; k < 6; ++k)
        for (int l = 0; l < 6; ++l)
          sum += static_cast<long double>(phi[i * 6 + k]) * p0[k * 6 + l] * phi[j * 6 + l];
      out[i * 6 + j] = static_cast<double>(sum);
    }
  return out;
}

// Holds the inputs that the assembly takes through its context. Orbit A has an object id and a
// covariance; orbit B appears only in the event list, which makes it the case with neither.
struct EncounterTest : ::testing::Test {
  OrbitIdMap<std::optional<std::string>> object_ids;
  OrbitIdMap<Covariance6> covariances;
  PropagationConfig config;
  SpkCollection spk;
  std::vector<EventRecord> events;

  EncounterTest() {
    config.frame = Frame::EclipticJ2000;
    object_ids["A"] = "2024 AB";
    Covariance6 p0{};
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j) p0[i * 6 + j] = (i == j ? 1e-10 : 2e-12) * (1.0 + 0.1 * (i + j));
    // Symmetric, as a covariance must be, because i + j is. The diagonal grows from 1e-10 to 2e-10
    // and outweighs the other elements, which start at 2.2e-12; the uneven values let a mixed-up
    // index show.
    covariances["A"] = p0;
    // At 11.0 the shadow entry of A stands before its zone entry, so the result reveals whether
    // ties keep this order.
    events = {zone_start("A", 9.5),    shadow("A", 10.0, 1), capture("A", 10.5), zone_start("B", 11.0),
              shadow("A", 11.0, 2),    zone_start("A", 11.0), shadow("A", 12.0, 3), zone_start("A", 12.5),
              zone_start("A", std::nan(""))};
  }
  // Built on each call, so a test may change the members before asking for it.
  EncounterAssemblyContext context() const { return {object_ids, events, covariances, config, spk}; }
};

TEST_F(EncounterTest, EventsCovariancesAndTables) {
  std::vector<SampleSensitivity> rows(3);
  for (std::size_t r = 0; r < 3; ++r) {
    // The middle row is filled like the others but marked absent, so using its numbers by mistake
    // would be noticed.
    rows[r].present = r != 1;
    // These are not physical transition matrices. Their lack of symmetry is what matters, since it
    // exposes a swapped transpose.
    for (int i = 0; i < 36; ++i) rows[r].stm[i] = std::sin(1.0 + i + 7.0 * static_cast<double>(r));
    rows[r].stt[3] = 0.5 * static_cast<double>(r);
  }
  const Covariance6 p0 = covariances.at("A");
  // Copied before the call because the rows are moved into it. Only the two present rows are kept,
  // so index 1 here belongs to sample 2.
  const std::vector<Stm> phis = {rows[0].stm, rows[2].stm};
  EncounterOrbit e = assemble_encounter_orbit(context(), {"A", "A", "A"},
                                              {sample(10.0, 1e-3), sample(11.0, 2e-3), sample(12.0, 3e-3)},
                                              std::move(rows), Origin::Earth);
  EXPECT_EQ(e.orbit_id, "A");
  EXPECT_EQ(e.object_id, std::optional<std::string>("2024 AB"));
  EXPECT_EQ(e.t_first, 10.0);
  EXPECT_EQ(e.t_last, 12.0);
  EXPECT_EQ(e.origin, Origin::Earth);
  // The three shadow entries (both ends included) and the zone entry at 11.0, in epoch order with ties stable;
  // not the capture (another kind), not B's, not those outside, not the NaN one.
  ASSERT_EQ(e.events.size(), 4u);
  EXPECT_EQ(std::get<ShadowEntry>(e.events[0].value).shadow_class, 1);
  EXPECT_EQ(std::get<ShadowEntry>(e.events[1].value).shadow_class, 2);
  EXPECT_EQ(e.events[2].kind(), EventKind::close_approach_start);
  EXPECT_EQ(std::get<ShadowEntry>(e.events[3].value).shadow_class, 3);

  ASSERT_EQ(e.states.size(), 3u);
  // A sample without a sensitivity keeps its state but gets no covariance, and the positions of
  // the other samples do not shift.
  EXPECT_FALSE(e.states.covariances[1]);
  for (std::size_t k = 0; k < 2; ++k) {
    const Covariance6& got = *e.states.covariances[k == 0 ? 0 : 2];
    const Covariance6 want = mapped(phis[k], p0);
    // The error is the root of the summed squares relative to the whole matrix, so an element that
    // nearly cancels does not demand its own 1e-14.
    double diff = 0.0, norm = 0.0;
    for (int i = 0; i < 36; ++i) {
      diff += (got[i] - want[i]) * (got[i] - want[i]);
      norm += want[i] * want[i];
    }
    EXPECT_LE(std::sqrt(diff / norm), 1e-14);
  }
  ASSERT_TRUE(e.tables);
  // Unlike the states, the tables leave the absent row out: three samples give two entries.
  EXPECT_EQ(e.tables->epochs, (std::vector<double>{10.0, 12.0}));
  EXPECT_EQ(e.tables->resolved, (std::vector<ResolvedKind>(2, ResolvedKind::SecondOrder)));
  // The marker was 0.5 * r, so 1.0 identifies row 2 as the second entry; the absent row would show
  // 0.5.
  EXPECT_EQ((*e.tables->stts[1])[3], 1.0);
  EXPECT_EQ(e.tables->origin, Origin::Earth);
  EXPECT_EQ(*e.tables->initial_covariance, p0);
  EXPECT_EQ(e.states.coordinates[1].origin, Origin::Earth);  // no re-centring asked
}

TEST_F(EncounterTest, EmptyGroupsAndOrbitsWithoutCovariance) {
  // With no sample to take a span from, both ends are 0.0 and no event is selected.
  const EncounterOrbit empty = assemble_encounter_orbit(context(), {}, {}, {}, Origin::Earth);
  EXPECT_EQ(empty.t_first, 0.0);
  EXPECT_EQ(empty.t_last, 0.0);
  EXPECT_EQ(empty.orbit_id, "");
  EXPECT_TRUE(empty.events.empty());
  EXPECT_FALSE(empty.tables);

  std::vector<SampleSensitivity> rows(1);
  rows[0].present = true;
  const EncounterOrbit b = assemble_encounter_orbit(context(), {"B"}, {sample(11.0, 1e-3)}, rows, Origin::Earth);
  EXPECT_FALSE(b.object_id);
  // The sensitivity is present, yet without an initial covariance there is neither a mapped
  // covariance nor a table.
  EXPECT_FALSE(b.tables);
  EXPECT_FALSE(b.states.covariances[0]);
  // A single sample makes a span of zero length, from 11.0 to 11.0, and an event exactly on it
  // still counts. A's events at the same epoch are left out.
  ASSERT_EQ(b.events.size(), 1u);  // B's zone entry at 11.0
}

TEST(CartesianStateBatch, LengthChecks) {
  const auto batch = CartesianStateBatch::create({"a", "b"}, std::vector<CartesianState<double>>(2),
                                                 std::vector<std::optional<Covariance6>>(2));
  // Object ids are not passed in; the batch fills in one empty entry per orbit.
  EXPECT_EQ(batch.object_ids, (std::vector<std::optional<std::string>>(2)));
  EXPECT_THROW((void)CartesianStateBatch::create({"a"}, std::vector<CartesianState<double>>(2),
                                                 std::vector<std::optional<Covariance6>>(1)),
               InternalStop);
  // Ids and states agree here, so only the covariance length can cause the stop, and the message
  // shows which check it was.
  try {
    (void)CartesianStateBatch::create({"a"}, std::vector<CartesianState<double>>(1),
                                      std::vector<std::optional<Covariance6>>(0));
    // Reached only if nothing was thrown.
    FAIL();
  } catch (const InternalStop& e) {
    EXPECT_NE(std::string(e.what()).find("orbit_ids and covariances must have the same length"), std::string::npos);
  }
}

}  // namespace
