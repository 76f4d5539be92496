// The impact functions' method records and the readers of the impact and
// b-plane records, on hand-built records.
#include "native/impact.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vornalis::py {
namespace {

TEST(MethodTags, FixedParametersPerTag) {
  // Tag 1 appears twice to show that the output has one record per input tag, in input order, with
  // duplicates kept.
  const std::int32_t tags[] = {0, 1, 2, 3, 4, 1};
  const auto specs = parse_method_tags(tags).value();
  const auto c = uncertainty_methods_to_c(specs);
  ASSERT_EQ(c.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(c[i].method_tag, tags[i]);
  // Every field a tag does not use is 0.
  const auto zero_except = [](const VornalisUncertaintyMethod& m, int tag) {
    // A record is checked against each group its tag does not own. Tags 0 and 1 own none, so all
    // three groups must be zero for them.
    if (tag != 2) {
      EXPECT_EQ(m.sigma_n_sigma, 0.0);
      EXPECT_EQ(m.sigma_samples_per_plane, 0u);
    }
    if (tag != 3) {
      EXPECT_EQ(m.mc_n_samples, 0u);
      EXPECT_EQ(m.has_mc_seed, 0);
      EXPECT_EQ(m.mc_seed, 0u);
    }
    if (tag != 4) {
      EXPECT_EQ(m.auto_low_threshold, 0.0);
      EXPECT_EQ(m.auto_high_threshold, 0.0);
      EXPECT_EQ(m.auto_ip_threshold, 0.0);
      EXPECT_EQ(m.auto_max_depth, 0u);
      EXPECT_EQ(m.auto_components_per_split, 0u);
    }
  };
  for (std::size_t i = 0; i < 6; ++i) zero_except(c[i], tags[i]);
  // The caller passes a bare tag, so the parameters of tags 2, 3 and 4 are constants filled in by
  // the conversion.
  EXPECT_EQ(c[2].sigma_n_sigma, 1.0);
  EXPECT_EQ(c[2].sigma_samples_per_plane, 8u);
  EXPECT_EQ(c[3].mc_n_samples, 1000u);
  // The flag separates a given seed from none, since mc_seed is 0 for the other tags as well.
  EXPECT_EQ(c[3].has_mc_seed, 1);
  EXPECT_EQ(c[3].mc_seed, 42u);
  EXPECT_EQ(c[4].auto_low_threshold, 0.1);
  EXPECT_EQ(c[4].auto_high_threshold, 10.0);
  EXPECT_EQ(c[4].auto_ip_threshold, 1e-12);
  EXPECT_EQ(c[4].auto_max_depth, 3u);
  EXPECT_EQ(c[4].auto_components_per_split, 3u);

  EXPECT_TRUE(parse_method_tags({}).value().empty());
  for (const std::int32_t bad : {5, -1, std::numeric_limits<std::int32_t>::min()}) {
    // One bad tag fails the whole list. The 7 behind it is invalid too, but the message names the
    // first bad one.
    const std::int32_t list[] = {0, bad, 7};
    EXPECT_EQ(parse_method_tags(list).error(),
              "unknown uncertainty method tag: " + std::to_string(bad) + " (expected 0..=4)");
  }
}

TEST(ImpactRows, ValuesTagsAndBodies) {
  VornalisImpactProbability r{};
  char orbit[] = "orbit_1";
  r.orbit_id = orbit;
  r.method_tag = 3;
  // 2000000 plus the asteroid number, read back below as asteroid 433.
  r.body_naif_id = 2000433;
  r.epoch_mjd_tdb = 61000.5;
  r.miss_distance_au = 1.0;
  r.ip_mc = std::numeric_limits<double>::quiet_NaN();
  r.conditioning_residual = 0.25;
  r.ip_agm_error = 0.125;
  r.mc_n_samples = 1000;
  r.mc_n_impacts = 7;
  auto row = impact_row_from_c(r).value();
  EXPECT_EQ(row.method_tag, 3);
  EXPECT_EQ(row.orbit_id, "orbit_1");
  // object_id was left NULL in the zeroed record and reads as an empty string.
  EXPECT_EQ(row.object_id, "");
  EXPECT_EQ(row.body, (OriginCode{OriginCode::Asteroid, 433}));
  EXPECT_EQ(row.epoch.mjd, 61000.5);
  // The chosen numbers tie fields to positions in values: miss_distance_au is 0,
  // conditioning_residual 10, ip_agm_error 12 and ip_mc 13. Reordering the reader would break
  // these lines.
  EXPECT_EQ(row.values[0], 1.0);
  EXPECT_EQ(row.values[10], 0.25);
  EXPECT_EQ(row.values[12], 0.125);
  EXPECT_TRUE(std::isnan(row.values[13]));
  EXPECT_EQ(row.mc_n_samples, 1000u);
  EXPECT_EQ(row.mc_n_impacts, 7u);
  // A tag outside 1 to 4 is read as 0 and does not fail the row, unlike an unknown body id below.
  for (const int tag : {0, 5, 255}) {
    r.method_tag = static_cast<std::uint8_t>(tag);
    EXPECT_EQ(impact_row_from_c(r)->method_tag, 0);
  }
  // 2000000 would be asteroid number 0, which does not exist, so the range starts one higher. The
  // method tag is still 255 from the loop above, which has no effect on this error.
  for (const std::int32_t id : {500, 3, -1, 2000000}) {
    r.body_naif_id = id;
    EXPECT_EQ(impact_row_from_c(r).error().message, "C ABI returned unknown NAIF id for body: " + std::to_string(id));
  }
}

TEST(BPlaneRows, BodyNamesReadBack) {
  struct Case {
    const char* name;
    std::optional<OriginCode> body;
  };
  // Planet names ignore case and surrounding spaces, and Mars maps to its barycenter. The
  // "Asteroid N (name)" form is strict: capital A, an unsigned number from 1 to 999999 and a
  // closed pair of parentheses. The name inside is not compared with the number, so "(x)" is
  // accepted. A bare asteroid name such as "Vesta" is refused.
  const Case cases[] = {
      {"Earth", OriginCode{OriginCode::Earth}},
      {"  EARTH ", OriginCode{OriginCode::Earth}},
      {"Mars", OriginCode{OriginCode::MarsBarycenter}},
      {"Moon", OriginCode{OriginCode::Moon}},
      {"asteroid_433", OriginCode{OriginCode::Asteroid, 433}},
      // The engine's own form of its asteroid perturbers.
      {"Asteroid 1 (Ceres)", OriginCode{OriginCode::Asteroid, 1}},
      {"Asteroid 704 (Interamnia)", OriginCode{OriginCode::Asteroid, 704}},
      {"Asteroid 999999 (x)", OriginCode{OriginCode::Asteroid, 999999}},
      {"Asteroid 1", std::nullopt},
      {"Asteroid 1 Ceres", std::nullopt},
      {"Asteroid 0 (x)", std::nullopt},
      {"Asteroid 1000000 (x)", std::nullopt},
      {"Asteroid -1 (x)", std::nullopt},
      {"Asteroid +1 (x)", std::nullopt},
      {"Asteroid 1 (Ceres", std::nullopt},
      {"asteroid 1 (Ceres)", std::nullopt},
      {"Vesta", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto body = b_plane_body_from_name(c.name);
    if (c.body) {
      EXPECT_EQ(body.value(), *c.body) << c.name;
    } else {
      // Stops before error() is read on a result that holds a value, which would be undefined.
      ASSERT_FALSE(body) << c.name;
      EXPECT_EQ(body.error().message, std::string("C ABI returned unrecognized body name: ") + c.name);
      EXPECT_EQ(body.error().code, -1);
    }
  }
}

TEST(BPlaneRows, RecordsAndANullBody) {
  VornalisBPlane r{};
  // A writable array, because the record's body field is a plain char pointer that cannot take a
  // string literal.
  char earth[] = "Earth";
  r.body = earth;
  r.method_tag = 4;
  r.epoch_mjd_tdb = 60400.0;
  r.b_dot_t_km = 1.0;
  r.ip_linear = std::numeric_limits<double>::quiet_NaN();
  const auto row = b_plane_row_from_c(r).value();
  EXPECT_EQ(row.method_tag, 4);
  EXPECT_EQ(row.body, (OriginCode{OriginCode::Earth}));
  EXPECT_EQ(row.epoch_mjd_tdb, 60400.0);
  EXPECT_EQ(row.values[0], 1.0);
  // ip_linear sits at position 12 here, and its NaN is passed through instead of being refused or
  // replaced.
  EXPECT_TRUE(std::isnan(row.values[12]));
  r.method_tag = 9;
  // As with the impact rows, an unknown tag becomes 0 and the row is still returned.
  EXPECT_EQ(b_plane_row_from_c(r)->method_tag, 0);
  r.body = nullptr;
  const auto failed = b_plane_row_from_c(r);
  ASSERT_FALSE(failed);
  // A null body is reported like an empty name, which leaves two spaces before the code.
  EXPECT_EQ(failed.error().display(), "C ABI returned unrecognized body name:  (code -1)");
}

}  // namespace
}  // namespace vornalis::py
