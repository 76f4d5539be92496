// write_orbits and read_orbits on what the C records cannot carry: widened
// 9x9 covariances, photometry, observatory and asteroid origins, UTC epochs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "io/parquet/parquet.hpp"
#include "vornalis/io/orbit_parquet.hpp"

namespace vornalis {
namespace {

// The process id in the name keeps two test processes running at once from overwriting each
// other's file.
std::string temp_path(const std::string& name) {
  return (std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()) + ".parquet")).string();
}

// The epoch's quarter day has an exact binary form, so the test can compare epochs with plain
// equality after the round trip.
OrbitState state(Origin origin) {
  OrbitState s;
  s.representation = Representation::Keplerian;
  s.epoch = Epoch{60000.25, TimeScale::UTC};
  s.origin = origin;
  s.elements = {2.5, 0.1, 0.2, 0.3, 0.4, 0.5};
  return s;
}

// Goes through the general table reader instead of read_orbits, so the test sees the columns as
// stored, before any conversion back to orbits. A failed read ends in value() on an error result.
parquet::Table raw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return parquet::read_parquet(bytes).value();
}

// Returns a reference into t, so the table must outlive it. A missing name throws, which fails the
// test instead of comparing against some other column.
const parquet::Column& column(const parquet::Table& t, std::string_view name) {
  for (const auto& c : t.columns)
    if (c.field.name == name) return c;
  throw std::runtime_error("no column");
}

TEST(OrbitParquet, WideCovariancePhotometryAndOriginsSurviveAFile) {
  OrbitState wide = state(Origin::asteroid(1));
  std::array<double, 36> p{};
  // min(i, j) gives mirrored entries the same value: (1, 2) and (2, 1) are both 1.25, while the
  // diagonal entry (2, 2) is 1 + 0.5 + 3 = 4.5.
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) p[i * 6 + j] = 1.0 + static_cast<double>(std::min(i, j)) * 0.25 + (i == j ? 3.0 : 0.0);
  NonGravCovariance blocks;
  // The 18 cross terms run from 0.001 to 0.018 with no repeats, so a swapped or transposed index
  // would show in the final comparison.
  for (std::size_t k = 0; k < 18; ++k) blocks.cross[k] = 1e-3 * static_cast<double>(k + 1);
  blocks.params = {1e-6, 2e-7, 3e-7, 2e-7, 4e-6, 5e-7, 3e-7, 5e-7, 6e-6};
  wide.covariance = p;
  wide.non_grav_covariance = blocks;
  auto orbits = Orbits::create({"wide", "hg", "hg12"}, {wide, state(Origin::observatory('C', '5', '1')), state(Origin::Sun)}).value();
  orbits.object_ids()[0] = "2024 AA";
  orbits.photometry()[1] = PhotometricModel{PhotometricModel::System::HG, 15.2, 0.15, 0.9, std::nullopt};
  orbits.photometry()[2] = PhotometricModel{PhotometricModel::System::HG12, 14.1, 0.3, 0.7, std::nullopt};
  NonGravModel model;
  model.a1 = 1e-9;
  model.dt = 10.0;
  orbits.non_grav()[2] = model;

  const std::string path = temp_path("orbit_parquet_test");
  ASSERT_TRUE(write_orbits(path, orbits).has_value());
  const auto t = raw(path);
  EXPECT_EQ(column(t, "origin").text(0), "Asteroid(1)");
  EXPECT_EQ(column(t, "origin").text(1), "C51");
  EXPECT_EQ(column(t, "time_scale").text(0), "UTC");
  // The six elements plus the three non-gravitational parameters give a dimension of 9.
  EXPECT_EQ(column(t, "cov_dim").i32(0), 9);
  // Neither two-parameter system has a second slope, so the file holds a null, yet the HG row
  // reads back as 0.0 below.
  EXPECT_FALSE(column(t, "slope2").is_valid(1));
  EXPECT_FALSE(column(t, "slope2").is_valid(2));
  EXPECT_FALSE(column(t, "ng_alpha").is_valid(2));  // the default law writes nulls
  EXPECT_EQ(column(t, "non_grav_dt").f64(2), 10.0);

  ::testing::internal::CaptureStderr();
  // The read must sit between the start of the stderr capture and its collection, since the
  // expected notice is printed while reading.
  const auto back = read_orbits(path);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("fitted non-grav coefficients"), std::string::npos);
  ASSERT_TRUE(back.has_value()) << back.error().debug();
  std::filesystem::remove(path);
  const OrbitState& s = back->states()[0];
  EXPECT_EQ(s.epoch, wide.epoch);
  EXPECT_EQ(*s.covariance, p);  // symmetric input: the mirrored lower triangle is exact
  EXPECT_EQ(*s.non_grav_covariance, blocks);
  EXPECT_EQ(back->object_ids()[0], "2024 AA");
  EXPECT_EQ(back->states()[1].origin, Origin::observatory('C', '5', '1'));
  EXPECT_EQ(back->photometry()[1]->slope2, 0.0);
  EXPECT_EQ(back->photometry()[2]->phot_system, PhotometricModel::System::HG12);
  // The model's dt did reach the file, but the row comes back with no model at all, in line with
  // the notice captured above.
  EXPECT_FALSE(back->non_grav()[2].has_value());
}

TEST(OrbitParquet, ErrorRenderings) {
  const struct {
    OrbitsError error;
    const char* debug;
  } cases[] = {
      {{OrbitsError::Arrow{"column 3 (t) must be Float64"}}, R"(Arrow("column 3 (t) must be Float64"))"},
      {{OrbitsError::Parquet{"not a Parquet file"}}, R"(Parquet("not a Parquet file"))"},
      {{OrbitsError::Io{13, "Permission denied"}}, R"(Io(Os { code: 13, message: "Permission denied" }))"},
      {{OrbitsError::InvalidEnumValue{"slope2", "orbit a\"b: slope2 (G₂) required for HG1G2"}},
       R"(InvalidEnumValue { field: "slope2", value: "orbit a\"b: slope2 (G₂) required for HG1G2" })"},
      {{OrbitsError::UnknownRepresentation{}}, "UnknownRepresentation"},
      {{OrbitsError::Build{OrbitsBuildError{OrbitsBuildError::Empty{}}}}, "OrbitsError(Empty)"},
  };
  // In the InvalidEnumValue case the input holds a bare quote, and the expected text has a
  // backslash before it, while the subscript in G₂ passes through unescaped.
  for (const auto& c : cases) EXPECT_EQ(c.error.debug(), c.debug);
}

}  // namespace
}  // namespace vornalis
