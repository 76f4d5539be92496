/*
 * Writes small made-up kernel files into a temporary directory, loads them through EphemerisData
 * and checks the values, error texts and object identities that come back. The segments hold
 * constants, so a returned number tells which file answered. Orientation data start out null and
 * grow with successful load_bpc calls, which must come before anyone else shares ownership of
 * them. The last test therefore finishes all loading first and then lets eight threads read the
 * same object.
 */
#include "vornalis/ephemeris_data/ephemeris_data.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "daf_test_writer.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/dynamics/forces/gravity/spherical_harmonics.hpp"

namespace vornalis {
namespace {

using testing::type2_words;
using testing::write_daf;

constexpr double kDay = 86400.0;

// One record with a single Chebyshev coefficient per component, so the value is `v` at any time
// inside it. The record starts at second 0; a segment that begins later has to call type2_words
// itself, as earth_b.bpc does.
std::vector<double> constant_type2(double v, double days) {
  return type2_words(0.0, days * kDay, {{{{v}, {v}, {v}}}});
}

class EphemerisDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes running side by side from overwriting
    // or deleting each other's files.
    std::string leaf = "vornalis_ephdata_";
    leaf.append(std::to_string(::getpid())).append("_").append(
        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    dir_ = std::filesystem::temp_directory_path() / leaf;
    std::filesystem::create_directories(dir_);
    // The Sun 1000 km from the barycentre along x, y, z for two days.
    write_daf(dir_ / "sun.bsp", "DAF/SPK", {{0.0, 2 * kDay, {10, 0, 1, 2}, constant_type2(1000.0, 2)}});
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a test reads it.
    std::ofstream(dir_ / "gm.tpc") << "KPL/PCK\n\\begindata\nBODY10_GM = ( 1.3271244004127942D+11 )\n"
                                      "BODY399_GM = ( 3.9860043550702266D+05 )\n";
    // Earth: the first file covers days 0 to 2, the second days 1 to 3.
    write_daf(dir_ / "earth_a.bpc", "DAF/PCK", {{0.0, 2 * kDay, {3000, 17, 2}, constant_type2(1.0, 2)}});
    // The second argument of type2_words is a length, not an end: starting on day 1 with two days
    // gives the segment's end on day 3.
    write_daf(dir_ / "earth_b.bpc", "DAF/PCK",
              {{kDay, 3 * kDay, {3000, 17, 2}, type2_words(kDay, 2 * kDay, {{{{2.0}, {2.0}, {2.0}}}})}});
    write_daf(dir_ / "moon.bpc", "DAF/PCK", {{0.0, 2 * kDay, {31008, 1, 2}, constant_type2(3.0, 2)}});
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Throws on failure because gtest's ASSERT macros only work in functions that return void.
  EphemerisData minimal() {
    auto data = EphemerisData::from_files(dir_ / "sun.bsp", dir_ / "gm.tpc");
    if (!data) throw std::runtime_error(data.error().message());
    return std::move(*data);
  }

  // First orientation angle, `days` after J2000 (MJD 51544.5), which is second 0 of the files: 1.5
  // gives MJD 51546.0, or 129600 s. Needs a successful load_bpc first, since orientation() is null
  // until then.
  static double angle(const EphemerisData& data, std::int32_t body, std::int32_t ref, double days) {
    return data.orientation()->orientation(body, ref, 51544.5 + days).value()[0];
  }

  std::filesystem::path dir_;
};

TEST_F(EphemerisDataTest, ContextFromTwoFiles) {
  const EphemerisData data = minimal();
  EXPECT_EQ(data.observatories(), nullptr);
  EXPECT_EQ(data.orientation(), nullptr);
  EXPECT_EQ(data.shared_orientation(), nullptr);
  EXPECT_TRUE(data.gravity_fields().empty());
  // The scale turns km^3/s^2 into AU^3/day^2: for the Sun 1.327e11 * 2.23e-15 is about 2.959e-4.
  EXPECT_EQ(data.gm_table().scale, 2.2297247205467538e-15);
  EXPECT_EQ(data.gm(Origin::Sun), 1.3271244004127942e11 * 2.2297247205467538e-15);
  // A body without an entry in the GM file gives no value, not zero.
  EXPECT_EQ(data.gm(Origin::Moon), std::nullopt);
  // The barycentre's GM is the sum over the bodies in the file, here Sun and Earth. Each is scaled
  // before adding, because scaling the sum instead could change the last bit of this exact
  // comparison.
  EXPECT_EQ(data.origin_gm(Origin::SolarSystemBarycenter).value(),
            -0.0 + 1.3271244004127942e11 * 2.2297247205467538e-15 + 3.9860043550702266e5 * 2.2297247205467538e-15);
  const auto sun = data.spk().state(10, 0, 51545.0);
  ASSERT_TRUE(sun.has_value());
  EXPECT_EQ((*sun)[0], 1000.0);
}

TEST_F(EphemerisDataTest, ContextFromTwoFilesFailures) {
  std::ofstream(dir_ / "fk.tpc") << "KPL/FK\n";
  struct Case {
    std::filesystem::path spk;
    std::filesystem::path gm;
    std::string message;
  };
  // Each case spoils one argument only, so the message prefix shows which of the two loads failed.
  const Case cases[] = {
      {dir_ / "absent.bsp", dir_ / "gm.tpc", "failed to load SPK: IO Error: No such file or directory"},
      {dir_ / "gm.tpc", dir_ / "gm.tpc", "failed to load SPK: Invalid Format: File is smaller than one DAF record (1024 bytes)."},
      {dir_ / "sun.bsp", dir_ / "absent.tpc", "failed to load GM: TPC I/O error: No such file or directory"},
      {dir_ / "sun.bsp", dir_ / "fk.tpc", "failed to load GM: TPC invalid header: expected KPL/PCK, got \"KPL/FK\""},
  };
  for (const auto& c : cases) {
    const auto data = EphemerisData::from_files(c.spk, c.gm);
    ASSERT_FALSE(data.has_value()) << c.message;
    EXPECT_EQ(data.error().message(), c.message);
  }
}

TEST_F(EphemerisDataTest, AttachedFilesAreAppendedAndTheLaterWins) {
  EphemerisData data = minimal();
  ASSERT_TRUE(data.load_bpc(dir_ / "earth_a.bpc").has_value());
  ASSERT_NE(data.orientation(), nullptr);
  EXPECT_EQ(angle(data, 3000, 17, 1.5), 1.0);
  ASSERT_TRUE(data.load_bpc(dir_ / "earth_b.bpc").has_value());
  // Day 0.5 lies outside the second file, so the lookup falls back to the first; day 1.5 lies in
  // both and day 2.5 only in the second.
  EXPECT_EQ(angle(data, 3000, 17, 0.5), 1.0);
  EXPECT_EQ(angle(data, 3000, 17, 1.5), 2.0);
  EXPECT_EQ(angle(data, 3000, 17, 2.5), 2.0);

  // A file of new pairs adds them without touching the existing lists.
  ASSERT_TRUE(data.load_bpc(dir_ / "moon.bpc").has_value());
  EXPECT_EQ(data.orientation()->segment_lists().size(), 2u);
  EXPECT_EQ(data.orientation()->segment_lists().at({3000, 17}).segments.size(), 2u);
  EXPECT_EQ(angle(data, 31008, 1, 1.0), 3.0);

  // The same file twice: its segments twice, the same values.
  ASSERT_TRUE(data.load_bpc(dir_ / "moon.bpc").has_value());
  EXPECT_EQ(data.orientation()->segment_lists().at({31008, 1}).segments.size(), 2u);
  EXPECT_EQ(angle(data, 31008, 1, 1.0), 3.0);
}

TEST_F(EphemerisDataTest, FailedAttachmentsChangeNothing) {
  EphemerisData data = minimal();
  struct Case {
    std::filesystem::path path;
    std::string message;
  };
  // The second file is a well-formed DAF of the wrong kind, so it is refused by its identification
  // word, which is padded to eight characters, hence the blank inside the quotes.
  const Case cases[] = {
      {dir_ / "absent.bpc", "failed to load BPC: IO Error: No such file or directory"},
      {dir_ / "sun.bsp", "failed to load BPC: Invalid Format: Expected DAF/PCK, got \"DAF/SPK \""},
  };
  for (const auto& c : cases) {
    const auto got = data.load_bpc(c.path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(data.orientation(), nullptr);
  }
  ASSERT_TRUE(data.load_bpc(dir_ / "earth_a.bpc").has_value());
  // A raw pointer, because holding shared_orientation() would add an owner and make load_bpc stop
  // instead of returning an error.
  const BpcData* before = data.orientation();
  for (const auto& c : cases) {
    ASSERT_FALSE(data.load_bpc(c.path).has_value());
    EXPECT_EQ(data.orientation(), before);
    EXPECT_EQ(data.orientation()->segment_lists().size(), 1u);
    EXPECT_EQ(data.orientation()->segment_lists().at({3000, 17}).segments.size(), 1u);
  }
}

TEST_F(EphemerisDataTest, AttachingToSharedOrientationStops) {
  EphemerisData data = minimal();
  ASSERT_TRUE(data.load_bpc(dir_ / "earth_a.bpc").has_value());
  const auto held = data.shared_orientation();
  // The file itself is good, as other tests load it; the second owner `held` is what causes the
  // stop, and its data stay unchanged.
  EXPECT_THROW((void)data.load_bpc(dir_ / "moon.bpc"), InternalStop);
  EXPECT_EQ(held->segment_lists().size(), 1u);
}

TEST_F(EphemerisDataTest, BuiltinEarthZonals) {
  EphemerisData data = minimal();
  register_builtin_earth_zonals(data);
  ASSERT_EQ(data.gravity_fields().size(), 1u);
  // Weak, so that the test does not keep the first field alive and hide whether it was released.
  const std::weak_ptr<const GravityField> first = data.gravity_fields().at(Origin::Earth);
  {
    // The reference stays inside this block because the second registration below destroys the
    // field it refers to.
    const auto& f = *data.gravity_fields().at(Origin::Earth);
    EXPECT_EQ(f.name(), "Earth zonals (J2-J4, JGM-3 / built-in)");
    EXPECT_EQ(f.radius_km(), 6378.137);
    EXPECT_EQ(f.gm_km3_s2(), 398600.4415);
    EXPECT_EQ(f.max_degree(), 4u);
    EXPECT_EQ(f.max_order(), 0u);
    const double eps = std::numeric_limits<double>::epsilon();
    const double j[] = {0.0010826358, -2.532e-06, -1.6199e-06};
    for (std::uint64_t n = 2; n <= 4; ++n) {
      const double jn = j[n - 2];
      // The zonal coefficient is minus J_n, normalized by sqrt(2n + 1): for n = 2, -0.0010826358 /
      // sqrt(5) is about -4.8417e-4.
      EXPECT_EQ(f.normalized_c()[GravityField::index(n, 0)], -jn / std::sqrt(static_cast<double>(2 * n + 1)));
      EXPECT_NEAR(f.c()[GravityField::index(n, 0)], -jn, 2 * eps * std::abs(jn));
    }
  }
  // Run twice: one Earth entry, the second field; the first is released.
  register_builtin_earth_zonals(data);
  EXPECT_EQ(data.gravity_fields().size(), 1u);
  EXPECT_TRUE(first.expired());
}

TEST_F(EphemerisDataTest, SharedReadOnlyAcrossThreads) {
  auto spk = SpkCollection::load(::open((dir_ / "sun.bsp").c_str(), O_RDONLY | O_CLOEXEC));
  auto pck = TextPck::parse(dir_ / "gm.tpc");
  auto registry = parse_obscodes(R"({"568": {"Longitude": 204.5278, "cos": 0.94171, "sin": 0.33725}})");
  ASSERT_TRUE(spk.has_value() && pck.has_value() && registry.has_value());
  // Built through the constructor because from_files leaves the observatories null, and the
  // threads look one up.
  EphemerisData built(std::move(*spk), gm_table_from(*pck), {}, std::nullopt, std::move(*registry));
  ASSERT_TRUE(built.load_bpc(dir_ / "earth_a.bpc").has_value());
  ASSERT_TRUE(built.load_bpc(dir_ / "earth_b.bpc").has_value());
  register_builtin_earth_zonals(built);
  const EphemerisData& data = built;  // readers hold it by const reference only

  std::vector<std::thread> threads;
  // One int per thread, written by that thread alone, so no lock is needed.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Cycles through 0, 0.25, ... 2.75, covering the first file alone, the overlap and the
        // second file alone. Day 1.0 itself already belongs to the second.
        const double days = 0.25 * (i % 12);
        const auto earth = data.orientation()->orientation(3000, 17, 51544.5 + days);
        const double want = days < 1.0 ? 1.0 : 2.0;
        if (!earth || (*earth)[0] != want) ++failures[t];
        if (data.gm(Origin::Sun) != 1.3271244004127942e11 * 2.2297247205467538e-15) ++failures[t];
        if (data.observatories()->get("568") == nullptr) ++failures[t];
        if (data.gravity_fields().at(Origin::Earth)->max_degree() != 4) ++failures[t];
        // Halved because the Sun's segment ends on day 2: the largest value asked for is 1.375.
        const auto sun = data.spk().state(10, 0, 51544.5 + days / 2);
        if (!sun || (*sun)[1] != 1000.0) ++failures[t];
        const auto held = data.shared_orientation();  // reference counts change concurrently
        if (held.get() != data.orientation()) ++failures[t];
      }
    });
  }
  // The counts may be read only after the joins, which make the threads' writes visible here.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << t;
}

}  // namespace
}  // namespace vornalis
