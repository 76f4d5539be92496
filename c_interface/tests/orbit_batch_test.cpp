// The row conversions of orbit batches: what the CSV and JSON files can hold.
#include <gtest/gtest.h>

#include <string>

#include "io/orbit_batch.hpp"

namespace vornalis::capi {
namespace {

TEST(OrbitBatch, RowsRefuseCodesTheFilesCannotName) {
  VornalisOrbit orbits[2]{};
  char a[] = "a";
  char b[] = "b";
  char* ids[] = {a, b};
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
  rows[0].orbit_id = std::string("with\0nul", 8);
  rows[0].representation = "KEPLERIAN";
  rows[0].frame = "Ecliptic";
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
  free_orbit_batch(batch);
  free_orbit_batch(batch);
  EXPECT_EQ(batch.count, 0u);

  rows[1].frame = "ecliptic j2000";
  EXPECT_EQ(rows_to_batch(rows).error(), "unknown frame: ecliptic j2000");
  rows[1].representation = "Kepler";
  EXPECT_EQ(rows_to_batch(rows).error(), "unknown representation: kepler");
}

}  // namespace
}  // namespace vornalis::capi
