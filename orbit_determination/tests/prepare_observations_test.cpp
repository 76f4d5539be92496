/*
 * Runs prepare_observations on hand-made rows and checks which rows become observations, which are
 * set aside with a reason code, and which input fails the whole call. The rows come from row() and
 * are resolved against a small synthetic ephemeris built afresh by world(), so the tests share no
 * state. Two helpers reduce a result to plain lists of ids and reason codes that can be compared
 * in one step, order included. The debiasing test has no stored angles: it repeats the conversion,
 * debiasing and observer steps by hand and expects the same outcome.
 */
#include "vornalis/od/prepare_observations.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../astrodynamics/tests/kernel_fixtures.hpp"
#include "vornalis/observation/observers.hpp"

namespace vornalis {
namespace {

using kernel_fixtures::add_earth_orientation;
using kernel_fixtures::context;
using kernel_fixtures::linear;
using kernel_fixtures::site;
using kernel_fixtures::spk_of;

// The Earth about the barycentre over days 0 to 20 of J2000 and an Earth
// orientation over days 0 to 10; two registry sites.
EphemerisData world() {
  ObservatoryRegistry registry;
  // The zeros put this site at the geocentre. G96 lies on the surface (0.845107 and 0.533611 Earth
  // radii, whose squares sum to about 0.9989), so its position also depends on the Earth's
  // orientation.
  registry.insert(site("500", 0.0, 0.0, 0.0));
  registry.insert(site("G96", 249.21128, 0.845107, 0.533611));
  EphemerisData data = context(spk_of({linear(399, 3, 0, 20, {4000, -3000, 2000}, {30, 20, 10}),
                                       linear(3, 0, 0, 20, {kKmPerAu, 2e7, -1e7}, {1e5, 2.5e6, 1e6})}),
                               std::move(registry));
  // Half of the ten-day orientation span; each angular rate below is scaled by it.
  const double radius = 5 * kernel_fixtures::kDay;
  add_earth_orientation(data, 0, 10, {0.01, 0.4, 1.0}, {1e-8 * radius, 2e-10 * radius, 7.292115e-5 * radius});
  return data;
}

// The default time is four days after J2000 (noon on 1 January 2000), inside both the 20-day
// ephemeris and the 10-day orientation. A default moved past day 10 would leave the orientation's
// span.
ObservationRow row(const std::string& id, const std::string& stn, std::optional<std::string> mode = std::nullopt,
                   const std::string& time = "2000-01-05T12:00:00Z") {
  ObservationRow r;
  r.obs_id = id;
  r.stn = stn;
  r.obs_time = time;
  r.ra = 187.5;
  r.dec = -12.25;
  r.mode = std::move(mode);
  r.ast_cat = "Gaia2";
  return r;
}

// A row without a rejection is listed as -1, which matches none of the expected codes, so the
// comparison fails instead of reading an empty optional.
std::vector<std::pair<std::string, int>> excluded_of(const PreparedObservations& p) {
  std::vector<std::pair<std::string, int>> out;
  for (const auto& r : p.excluded) out.emplace_back(r.obs_id, r.rejection ? r.rejection->reason : -1);
  return out;
}

std::vector<std::string> prepared_ids(const std::vector<Observation>& list) {
  std::vector<std::string> out;
  for (const auto& o : list) out.push_back(o.obs_id);
  return out;
}

TEST(PrepareObservations, ExcludedRowsComeInReasonOrder) {
  const EphemerisData data = world();
  const std::vector<ObservationRow> rows = {row("occ", "G96", "OCC"), row("a", "G96"),      row("rad", "G96", "rad"),
                                            row("x", "XXX"),          row("b", "500"),      row("y", "YYY")};
  const auto prepared = prepare_observations(rows, data, nullptr);
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_EQ(prepared_ids(prepared->observations), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(prepared->observers.size(), 2u);
  // The order is by reason code, then by input order: "occ" is first in the input but has code 8
  // and comes last, while "x" and "y" share code 6 and keep their order.
  EXPECT_EQ(excluded_of(*prepared),
            (std::vector<std::pair<std::string, int>>{{"x", 6}, {"y", 6}, {"rad", 7}, {"occ", 8}}));

  // Losing every row is still a success, with no observations and the full list of exclusions.
  const std::vector<ObservationRow> none = {row("x", "XXX"), row("y", "YYY")};
  const auto nothing = prepare_observations(none, data, nullptr);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->observations.empty());
  EXPECT_EQ(excluded_of(*nothing), (std::vector<std::pair<std::string, int>>{{"x", 6}, {"y", 6}}));
}

TEST(PrepareObservations, DebiasesOnlyWithATable) {
  const EphemerisData data = world();
  const std::vector<ObservationRow> rows = {row("a", "G96"), row("b", "500")};
  const auto converted = observations_from_rows(rows);
  ASSERT_TRUE(converted);

  const auto plain = prepare_observations(rows, data, nullptr);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->observations, converted->observations);  // angles bit for bit

  auto table = std::make_shared<DebiasTable>();
  table->letters = {'V', 'W', 'X', 'Y', 'Z', 'U'};
  table->nside = 1;
  // With nside 1 the sky has 12 pixels, so 12 * 6 entries cover each pixel and letter. They are
  // all equal, so the result does not depend on which entry a row picks.
  table->entries.assign(12 * 6, {0.3f, -0.2f, 5.0f, 1.0f});
  auto expected = converted->observations;
  // Debiasing comes before the observers are computed, since the comparison below covers both.
  debias_observations(*table, expected);
  const auto want = observers_for_observations(expected, data);
  const auto debiased = prepare_observations(rows, data, table);
  ASSERT_TRUE(debiased);
  EXPECT_EQ(debiased->observations, want.observations);
  // Without this check, a table that changed nothing would pass the comparison above.
  EXPECT_NE(debiased->observations, converted->observations);
  ASSERT_EQ(debiased->observers.size(), want.observers.size());
  for (std::size_t i = 0; i < want.observers.size(); ++i)
    EXPECT_EQ(debiased->observers[i].position(), want.observers[i].position());
}

TEST(PrepareObservations, BadTimeFailsTheCall) {
  // One unreadable time fails the call even though row "a" is good, unlike an unknown station,
  // which only excludes its own row.
  const std::vector<ObservationRow> rows = {row("a", "G96"), row("b", "G96", std::nullopt, "2000-13-45")};
  const auto prepared = prepare_observations(rows, world(), nullptr);
  ASSERT_FALSE(prepared);
  EXPECT_TRUE(prepared.error().message().starts_with(
      "observation conversion failed: time conversion failed for '2000-13-45': cannot parse time: "))
      << prepared.error().message();
}

}  // namespace
}  // namespace vornalis
