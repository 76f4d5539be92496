// The row conversions of orbit batches: what the CSV and JSON files can hold,
// and the Parquet reader export against the core reader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "io/orbit_batch.hpp"
#include "vornalis/io/orbit_parquet.hpp"

namespace vornalis::capi {
namespace {

// Each bad code is repaired before the next one is set, so each expected message has a single
// cause. The messages carry the index of the offending record, and the last part shows that the
// codes which do have names pass: representation 3 gives "spherical" and frame 1 gives
// "ecliptic_j2000".
TEST(OrbitBatch, RowsRefuseCodesTheFilesCannotName) {
  VornalisOrbit orbits[2]{};
  char a[] = "a";
  char b[] = "b";
  char* ids[] = {a, b};
  // The null third member means that the batch has no object identifiers at all. The rows must
  // then hold an absent object_id, not an empty string.
  const VornalisOrbitBatch batch{orbits, ids, nullptr, 2};
  orbits[1].state.frame = 2;
  EXPECT_EQ(batch_to_rows(batch).error(), "orbit 1: frame 2 cannot be stored in an orbit CSV or JSON file");
  orbits[1].state.frame = 1;
  orbits[0].state.representation = 7;
  EXPECT_EQ(batch_to_rows(batch).error(), "orbit 0: unknown representation code: 7");
  orbits[0].state.representation = 3;
  const auto rows = batch_to_rows(batch).value();
  EXPECT_EQ(rows[0].representation, "spherical");
  EXPECT_EQ(rows[1].frame, "ecliptic_j2000");
  EXPECT_FALSE(rows[1].object_id.has_value());
}

TEST(OrbitBatch, RowsBackToABatch) {
  std::vector<OrbitRow> rows(2);
  // The explicit length 8 keeps the embedded NUL and the three letters after it. A C string cannot
  // carry such an identifier, and the batch gets an empty string, not the cut-off "with".
  rows[0].orbit_id = std::string("with\0nul", 8);
  rows[0].representation = "KEPLERIAN";
  rows[0].frame = "Ecliptic";
  // A matrix of zeros is still a matrix: has_covariance must follow its presence, not its values.
  rows[0].covariance = std::array<double, 36>{};
  rows[1].orbit_id = "b";
  rows[1].object_id = "obj";
  rows[1].representation = "cartesian";
  rows[1].frame = "ICRF";
  auto batch = rows_to_batch(rows).value();
  EXPECT_EQ(std::string(batch.orbit_ids[0]), "");
  EXPECT_EQ(batch.object_ids[0], nullptr);
  EXPECT_EQ(std::string(batch.object_ids[1]), "obj");
  EXPECT_EQ(batch.orbits[0].state.representation, 1);
  EXPECT_EQ(batch.orbits[0].state.frame, 1);
  EXPECT_EQ(batch.orbits[0].state.has_covariance, 1);
  EXPECT_EQ(batch.orbits[1].phot_system, -1);
  // The first call must reset the batch, because the second one gets the same record and would
  // otherwise release the same arrays again.
  free_orbit_batch(batch);
  free_orbit_batch(batch);
  EXPECT_EQ(batch.count, 0u);

  rows[1].frame = "ecliptic j2000";
  EXPECT_EQ(rows_to_batch(rows).error(), "unknown frame: ecliptic j2000");
  // The frame of this row is still wrong, so the message shows that the representation is looked
  // up first. It quotes the name in lower case.
  rows[1].representation = "Kepler";
  EXPECT_EQ(rows_to_batch(rows).error(), "unknown representation: kepler");
}

// Enough rows for the export to build them in several blocks on the pool:
// its records are those of the core reader's batch, byte for byte, and with
// orbits no record can hold, its failure is the core path's (the lowest row).
TEST(OrbitBatch, ParquetRecordsInBlocksEqualTheCoreReadersBatch) {
  const auto dir = std::filesystem::temp_directory_path() / ("vornalis-parquet-blocks-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::vector<std::string> ids;
  std::vector<OrbitState> states;
  for (int k = 0; k < 20000; ++k) {
    OrbitState s;
    s.representation = Representation::Keplerian;
    // The moduli 7, 2 and 3 have no common factor, so time scale, frame and covariance occur in
    // each combination within 42 rows.
    s.epoch = Epoch{60000.0 + 0.001 * k, k % 7 == 0 ? TimeScale::UTC : TimeScale::TDB};
    s.origin = Origin::Sun;
    s.frame = k % 2 == 0 ? Frame::EclipticJ2000 : Frame::ICRF;
    s.elements = {1.0 + 1e-4 * k, 0.1, 0.2, 0.3, 0.4, 0.5};
    if (k % 3 == 0) {
      std::array<double, 36> p{};
      // Index 7 * i is the diagonal of a row-major 6 x 6 matrix. The variance grows with k, so a
      // matrix attached to the wrong row shows up.
      for (std::size_t i = 0; i < 6; ++i) p[7 * i] = 1e-10 * static_cast<double>(k + 1);
      s.covariance = p;
    }
    ids.push_back("o" + std::to_string(k));
    states.push_back(s);
  }
  // The lambda reads ids and states by reference, so a later call builds a batch from the edited
  // states. It uses EXPECT_TRUE because ASSERT_TRUE cannot be used in a function that returns a
  // value.
  const auto batch_of = [&] {
    auto made = Orbits::create(ids, states);
    EXPECT_TRUE(made);
    for (std::size_t k = 0; k < ids.size(); k += 5) made->object_ids()[k] = "obj" + std::to_string(k);
    return std::move(*made);
  };
  const Orbits orbits = batch_of();
  const std::string path = (dir / "o.parquet").string();
  ASSERT_TRUE(write_orbits(path, orbits));
  auto ours = orbit_parquet_to_batch(path);
  auto core = read_orbits(path);
  ASSERT_TRUE(ours) << ours.error();
  ASSERT_TRUE(core) << core.error().debug();
  auto theirs = orbits_to_batch(*core);
  ASSERT_TRUE(theirs) << theirs.error();
  ASSERT_EQ(ours->count, theirs->count);
  for (std::size_t i = 0; i < ours->count; ++i) {
    // Comparing bytes lets NaN fields match, which == would not, and it requires both paths to
    // fill padding alike.
    ASSERT_EQ(std::memcmp(&ours->orbits[i], &theirs->orbits[i], sizeof(VornalisOrbit)), 0) << i;
    ASSERT_STREQ(ours->orbit_ids[i], theirs->orbit_ids[i]) << i;
    ASSERT_EQ(ours->object_ids[i] == nullptr, theirs->object_ids[i] == nullptr) << i;
    if (ours->object_ids[i] != nullptr) {
      ASSERT_STREQ(ours->object_ids[i], theirs->object_ids[i]) << i;
    }
  }
  free_orbit_batch(*ours);
  free_orbit_batch(*theirs);

  for (const std::size_t row : {8100u, 16100u, 19900u}) states[row].origin = Origin::observatory('S', 'S', 'B');
  // Writing accepts observatory origins. The refusal comes when the file is turned into C records,
  // where an origin needs a NAIF number.
  ASSERT_TRUE(write_orbits(path, batch_of()));
  const auto refused = orbit_parquet_to_batch(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "orbit 8100: origin SSB is an observatory, which has no NAIF id");
  EXPECT_EQ(refused.error(), orbits_to_batch(*read_orbits(path)).error());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vornalis::capi
