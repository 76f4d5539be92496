/*
 * Checks how an Orbits batch is built, either in one go with create or orbit by orbit with push.
 * Both paths must keep ids, states and the optional columns at equal length and allow only one
 * representation per batch. Refusals come back as an OrbitsBuildError inside the result, so the
 * tests look at the result before using the batch. Two small helpers supply uniform states and
 * check that the optional columns exist but hold nothing.
 */
#include "vornalis/orbits/orbits.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "tavik/jets.hpp"
#include "vornalis/states/cartesian_state.hpp"

namespace {

using namespace vornalis;
using OB = OrbitsBuildError;

// States are plain values, copied bit for bit into worker tasks, over both
// scalars that the transforms and two-body propagation use.
static_assert(std::is_trivially_copyable_v<OrbitState>);
static_assert(std::is_trivially_copyable_v<CartesianState<double>>);
// The jet scalar needs its own check, because a template can be trivially copyable for double and
// lose that with another scalar type.
static_assert(std::is_trivially_copyable_v<CartesianState<tavik::Jet1<6>>>);

// Only the representation and the first element vary, so the first element serves as a tag that
// tells otherwise equal states apart.
OrbitState state_of(Representation r, double first_element = 1.0) {
  OrbitState s;
  s.representation = r;
  s.epoch = Epoch{60000.5, TimeScale::UTC};
  s.origin = Origin::Sun;
  s.elements = {first_element, 0.1, 0.2, 0.3, 0.4, 0.5};
  s.frame = Frame::EclipticJ2000;
  return s;
}

// The sizes are asserted first because the loop indexes all four columns up to size(). A failed
// assertion here returns from this helper only, and the calling test goes on.
void expect_optional_columns_absent(const Orbits& batch) {
  ASSERT_EQ(batch.object_ids().size(), batch.size());
  ASSERT_EQ(batch.non_grav().size(), batch.size());
  ASSERT_EQ(batch.photometry().size(), batch.size());
  ASSERT_EQ(batch.thrust().size(), batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    EXPECT_FALSE(batch.object_ids()[i].has_value());
    EXPECT_FALSE(batch.non_grav()[i].has_value());
    EXPECT_FALSE(batch.photometry()[i].has_value());
    EXPECT_FALSE(batch.thrust()[i].has_value());
  }
}

TEST(Orbits, CreateMovesInIdsAndStates) {
  OrbitState a = state_of(Representation::Keplerian, 2.0);
  // Both covariance blocks get one nonzero entry, so a batch that dropped or zeroed either block
  // would fail the equality check on the stored state. Index 14 is row 2, column 2 of the 6x6
  // matrix.
  a.covariance = std::array<double, 36>{};
  (*a.covariance)[14] = 1e-8;
  a.non_grav_covariance = NonGravCovariance{};
  a.non_grav_covariance->params[0] = 1e-20;
  const OrbitState b = state_of(Representation::Keplerian, 3.0);

  auto batch = Orbits::create({"2024 AB", "433"}, {a, b});
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ(batch->ids()[0], "2024 AB");
  EXPECT_EQ(batch->ids()[1], "433");
  // Every field of the states is kept, covariance blocks included.
  EXPECT_EQ(batch->states()[0], a);
  EXPECT_EQ(batch->states()[1], b);
  expect_optional_columns_absent(*batch);

  // Callers fill the optional entries in place afterwards.
  batch->object_ids()[1] = "(433) Eros";
  NonGravModel model;
  model.a1 = 1e-9;
  batch->non_grav()[0] = model;
  EXPECT_EQ(batch->object_ids()[1], "(433) Eros");
  EXPECT_EQ(batch->non_grav()[0]->a1, 1e-9);
  // The test never sets m, so this pins the model's default value and shows that it survives the
  // assignment into the column.
  EXPECT_EQ(batch->non_grav()[0]->m, 2.0);
}

TEST(Orbits, CreateRefusals) {
  using R = Representation;
  struct Case {
    std::vector<std::string> ids;
    std::vector<OrbitState> states;
    OB error;
    const char* message;
  };
  // In a length mismatch the id count comes first and the state count second. In a mixed batch the
  // first state's representation is the expected one, and the earliest state that differs is
  // reported.
  const Case cases[] = {
      {{"a", "b", "c"},
       {state_of(R::Cartesian), state_of(R::Cartesian)},
       OB{OB::LengthMismatch{3, 2}},
       "length mismatch: 3 orbit IDs but 2 coordinates"},
      {{}, {state_of(R::Cartesian)}, OB{OB::LengthMismatch{0, 1}}, "length mismatch: 0 orbit IDs but 1 coordinates"},
      // The length check comes first, then only the first mismatch counts.
      {{"a"},
       {state_of(R::Cartesian), state_of(R::Keplerian)},
       OB{OB::LengthMismatch{1, 2}},
       "length mismatch: 1 orbit IDs but 2 coordinates"},
      {{"a", "b", "c"},
       {state_of(R::Cartesian), state_of(R::Keplerian), state_of(R::Cometary)},
       OB{OB::MixedRepresentation{R::Cartesian, R::Keplerian}},
       "mixed representations: expected Cartesian, got Keplerian"},
      {{"a", "b", "c"},
       {state_of(R::Spherical), state_of(R::Spherical), state_of(R::Cometary)},
       OB{OB::MixedRepresentation{R::Spherical, R::Cometary}},
       "mixed representations: expected Spherical, got Cometary"},
  };
  // The error is compared both as a value and as text: the value pins the kind and its payload,
  // the message pins the wording.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto batch = Orbits::create(c.ids, c.states);
    ASSERT_FALSE(batch.has_value());
    EXPECT_EQ(batch.error(), c.error);
    EXPECT_EQ(batch.error().message(), c.message);
  }
}

// Zero ids match zero states, and there is no first state to set a representation, so neither
// refusal applies. A default-constructed batch counts as empty too.
TEST(Orbits, EmptyBatchIsNoError) {
  const auto batch = Orbits::create({}, {});
  ASSERT_TRUE(batch.has_value());
  EXPECT_TRUE(batch->empty());
  EXPECT_TRUE(Orbits{}.empty());
}

TEST(Orbits, PushKeepsOneRepresentation) {
  Orbits batch;
  // An empty batch takes any representation; later orbits must match it.
  ASSERT_TRUE(batch.push("first", state_of(Representation::Cometary)).has_value());
  ASSERT_TRUE(batch.push("second", state_of(Representation::Cometary, 7.0)).has_value());
  // The batch took Cometary from its first orbit, so a Cartesian state is refused even though its
  // id is new.
  const auto refused = batch.push("third", state_of(Representation::Cartesian));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "mixed representations: expected Cometary, got Cartesian");
  // The refused orbit left no trace.
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch.ids()[1], "second");
  EXPECT_EQ(batch.states()[1].elements[0], 7.0);
  expect_optional_columns_absent(batch);

  // Growing past several reallocations keeps the columns aligned.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(batch.push(std::to_string(i), state_of(Representation::Cometary)));
  // The two accepted orbits plus the hundred from the loop make 102; the refused one is not
  // counted.
  EXPECT_EQ(batch.size(), 102u);
  expect_optional_columns_absent(batch);
}

// The representation fixed by create also binds later pushes. The error names the batch's
// Spherical first and the incoming Keplerian second, the same order that create uses.
TEST(Orbits, PushAfterCreateChecksTheFirstState) {
  auto batch = Orbits::create({"a"}, {state_of(Representation::Spherical)});
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(batch->push("b", state_of(Representation::Keplerian)).error(),
            (OB{OB::MixedRepresentation{Representation::Spherical, Representation::Keplerian}}));
}

}  // namespace
