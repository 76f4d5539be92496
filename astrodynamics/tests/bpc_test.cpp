/*
 * Checks loading and lookup of type 2 PCK segments against files that the tests write themselves.
 * Each test describes segments as summary values plus an array of words, the fixture writes them
 * to a temporary DAF file, and the resulting BpcData is queried by body, reference frame and MJD
 * for three angles and their three rates. Load problems are expected as returned errors with exact
 * message texts, whereas too many coefficients stop the lookup with an exception. Segment order
 * matters throughout, because the last segment covering an epoch supplies the answer.
 */
#include "vornalis/development_ephemeris/bpc.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include "daf_test_writer.hpp"
#include "vornalis/core/internal_stop.hpp"

namespace vornalis {
namespace {

using testing::DafTestSegment;
using testing::type2_words;
using testing::write_daf;

constexpr double kEps = std::numeric_limits<double>::epsilon();

// Epochs in these tests are whole quarters of a day from J2000, so that the
// MJD of an ET (and the ET the lookup computes back from it) are exact.
constexpr double kDay = 86400.0;
// 51544.5 is the MJD of J2000, so ET 0 maps to 51544.5 and ET 43200 s to 51545.0.
double mjd_from_et(double et) { return et / kDay + 51544.5; }

class BpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string leaf = "vornalis_bpc_";
    leaf.append(std::to_string(::getpid())).append("_").append(
        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The process id and the test name in the leaf keep tests that run in parallel processes from
    // deleting or overwriting each other's files.
    dir_ = std::filesystem::temp_directory_path() / leaf;
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The path is the same for each call within a test, so a later call replaces the earlier file.
  // The descriptor is handed to BpcData::load and is not closed here.
  std::expected<BpcData, DafError> load(const std::vector<DafTestSegment>& segments,
                                        const std::string& locidw = "DAF/PCK") {
    const auto path = dir_ / "k.bpc";
    write_daf(path, locidw, segments);
    return BpcData::load(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }

  std::filesystem::path dir_;
};

// One record over [0, 2R] s with three quadratic angle expansions.
std::vector<std::array<std::vector<double>, 3>> quadratic_record() {
  return {{{{0.5, 0.25, -0.125}, {1.0, -0.5, 0.0625}, {2.0, 1e-3, 4e-4}}}};
}

TEST_F(BpcTest, AnglesAndRatesOfChebyshevExpansions) {
  const double intlen = 2 * kDay;
  // A segment lists its start and end ET, then body, reference frame and data type, then its array
  // of words.
  const auto data = load({{0.0, intlen, {3000, 17, 2}, type2_words(0.0, intlen, quadratic_record())}});
  ASSERT_TRUE(data.has_value()) << data.error().message();
  const double radius = intlen / 2;
  // The first and last epochs give s = -1 and s = 1, so both ends of the record are evaluated as
  // well as its inside.
  for (const double mjd : {51544.5, 51544.6, 51545.0, 51545.3, 51546.5}) {
    // An MJD such as 51544.6 is rounded to about 7e-12 day, far coarser than the tolerances below.
    // Repeating the lookup's own arithmetic gives the same rounded ET on both sides.
    const double et = (mjd - 51544.5) * kDay;  // as the lookup computes it
    const double s = (et - radius) / radius;
    const auto got = data->orientation(3000, 17, mjd);
    ASSERT_TRUE(got.has_value());
    const auto rec = quadratic_record()[0];
    for (std::size_t j = 0; j < 3; ++j) {
      const auto& c = rec[j];
      // Sums T0 = 1, T1 = s and T2 = 2s^2 - 1. At MJD 51545.0, s = -0.5, and the first angle is
      // 0.5 - 0.125 + 0.0625 = 0.4375.
      const double angle = c[0] + c[1] * s + c[2] * (2 * s * s - 1);
      // The derivative of T2 is 4s, and dividing by the radius turns a rate per unit of s into one
      // per second. At s = -0.5 the first rate is 0.5 / 86400.
      const double rate = (c[1] + 4 * c[2] * s) / radius;
      // Chebyshev polynomials stay within [-1, 1] on the interval, so this sum bounds the size of
      // the angle and gives the rounding tolerance its scale.
      const double scale = std::abs(c[0]) + std::abs(c[1]) + std::abs(c[2]);
      EXPECT_NEAR((*got)[j], angle, 4 * kEps * scale) << mjd << " " << j;
      EXPECT_NEAR((*got)[j + 3], rate, 8 * kEps * scale / radius) << mjd << " " << j;
    }
  }
}

TEST_F(BpcTest, ConstantAndEmptyExpansions) {
  // m = 1 gives the constants and zero rates.
  std::vector<double> one{5.0, 5.0, 0.1, 0.2, 0.3, 0.0, 10.0, 5.0, 1.0};
  // A record size of 2 leaves room for MID and RADIUS only, so there are zero coefficients per
  // angle. That is the smallest size accepted, and it yields an all-zero state.
  std::vector<double> none{5.0, 5.0, 0.0, 10.0, 2.0, 1.0};
  const auto data = load({{0.0, 10.0, {1, 2, 2}, one}, {0.0, 10.0, {3, 4, 2}, none}});
  ASSERT_TRUE(data.has_value()) << data.error().message();
  // Constants do not depend on s, so exact comparison holds even though 5 s has no exact MJD.
  EXPECT_EQ(data->orientation(1, 2, mjd_from_et(5.0)).value(), (EulerState{0.1, 0.2, 0.3, 0.0, 0.0, 0.0}));
  EXPECT_EQ(data->orientation(3, 4, mjd_from_et(5.0)).value(), (EulerState{}));
}

TEST_F(BpcTest, LastCoveringSegmentWinsAndBoundsAreCovered) {
  const auto constant = [](double v) {
    // Two identical records, so that with one-day intervals each segment spans the two days its
    // summary claims.
    return std::vector<std::array<std::vector<double>, 3>>{{{{v}, {v}, {v}}}, {{{v}, {v}, {v}}}};
  };
  // Historical [0, 2] days, predicted [1, 3] days: inside the overlap the later one.
  const auto data = load({{0.0, 2 * kDay, {3000, 17, 2}, type2_words(0.0, kDay, constant(1.0))},
                          {kDay, 3 * kDay, {3000, 17, 2}, type2_words(kDay, kDay, constant(2.0))},
                          {0.0, 2 * kDay, {31008, 1, 2}, type2_words(0.0, kDay, constant(3.0))}});
  ASSERT_TRUE(data.has_value()) << data.error().message();
  struct Case {
    double days;
    double want;  // NaN: not covered
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Day 1 is the start of the second segment and day 2 the end of the first; both lie in the
  // overlap and give 2. Day 3 is the very end of coverage and still counts as inside.
  for (const Case& c : {Case{0.0, 1.0}, Case{0.75, 1.0}, Case{1.0, 2.0}, Case{2.0, 2.0}, Case{3.0, 2.0},
                        Case{-0.25, nan}, Case{3.25, nan}}) {
    const double mjd = mjd_from_et(c.days * kDay);
    const auto got = data->orientation(3000, 17, mjd);
    // find_segment and orientation must agree on coverage, at the bounds too.
    EXPECT_EQ(data->find_segment(3000, 17, mjd), got.has_value()) << c.days;
    if (std::isnan(c.want)) {
      ASSERT_FALSE(got.has_value()) << c.days;
      // NotCovered means that the pair has segments but none reaches this epoch; a pair without
      // segments gives NoSegments instead, as checked below.
      EXPECT_EQ(got.error(), (OrientationError{OrientationError::NotCovered{3000, 17, mjd}}));
    } else {
      ASSERT_TRUE(got.has_value()) << c.days;
      EXPECT_EQ((*got)[0], c.want) << c.days;
    }
  }
  const double mid = mjd_from_et(0.5 * kDay);
  EXPECT_EQ(data->orientation(31008, 1, mid).value()[2], 3.0);
  // Pairs are ordered: the reference frame is part of the key.
  EXPECT_FALSE(data->find_segment(3000, 1, mid));
  EXPECT_EQ(data->orientation(3000, 1, mid).error(), (OrientationError{OrientationError::NoSegments{3000, 1}}));
  EXPECT_EQ(BpcData{}.orientation(3000, 17, 51544.5).error(),
            (OrientationError{OrientationError::NoSegments{3000, 17}}));
  EXPECT_FALSE(BpcData{}.find_segment(3000, 17, 51544.5));
}

TEST_F(BpcTest, RecordSelectionAtTheEdges) {
  // Record k holds the constant k; the epoch INIT + N * INTLEN uses record N - 1.
  std::vector<std::array<std::vector<double>, 3>> records;
  for (int k = 0; k < 4; ++k) {
    const double v = k;
    // Only the first angle has a slope. The second is exactly k anywhere in record k, so it
    // reveals which record was chosen.
    records.push_back({{{v, 1.0}, {v, 0.0}, {v, 0.0}}});
  }
  const auto data = load({{0.0, 4 * kDay, {3000, 17, 2}, type2_words(0.0, kDay, records)}});
  ASSERT_TRUE(data.has_value()) << data.error().message();
  const auto angle = [&](double days) { return data->orientation(3000, 17, mjd_from_et(days * kDay)).value()[1]; };
  EXPECT_EQ(angle(0.0), 0.0);
  EXPECT_EQ(angle(0.75), 0.0);
  // An epoch shared by two records belongs to the later one: day 1 uses record 1 at s = -1.
  EXPECT_EQ(angle(1.0), 1.0);
  // Day 4 divided by the interval gives index 4, one past the last of four records, so the lookup
  // has to fall back to record 3.
  EXPECT_EQ(angle(4.0), 3.0);
  // s = 1 at the end of the last record: angle 1 = c0 + c1.
  EXPECT_EQ(data->orientation(3000, 17, mjd_from_et(4 * kDay)).value()[0], 4.0);
}

TEST_F(BpcTest, CoefficientLimit) {
  const auto record = [](std::size_t m) {
    std::vector<double> c(m, 0.0);
    c[0] = 1.0;
    return std::vector<std::array<std::vector<double>, 3>>{{{c, c, c}}};
  };
  // Both segments load, since the coefficient limit is enforced at evaluation: 32 per angle is the
  // largest count that works.
  const auto data = load({{0.0, 10.0, {1, 2, 2}, type2_words(0.0, 10.0, record(32))},
                          {0.0, 10.0, {3, 4, 2}, type2_words(0.0, 10.0, record(33))}});
  ASSERT_TRUE(data.has_value()) << data.error().message();
  EXPECT_EQ(data->orientation(1, 2, mjd_from_et(3.0)).value()[0], 1.0);
  try {
    (void)data->orientation(3, 4, mjd_from_et(3.0));
    ADD_FAILURE() << "33 coefficients were accepted";
  } catch (const InternalStop& e) {
    EXPECT_EQ(std::string(e.what()), "BPC Chebyshev coefficient count 33 exceeds MAX_CHEBYSHEV_COEFFS");
  }
}

TEST_F(BpcTest, OtherSegmentTypesArePassedOverUnread) {
  // A type 3 segment whose addresses lie far outside the file.
  DafTestSegment other{0.0, 10.0, {3000, 17, 3}, {1.0}};
  auto data = load({other, {0.0, 10.0, {3000, 17, 2}, type2_words(0.0, 10.0, {{{{7.0}, {8.0}, {9.0}}}})}});
  ASSERT_TRUE(data.has_value()) << data.error().message();
  // Both segments name the same pair, so a kept type 3 segment would show up as a second entry in
  // this list.
  ASSERT_EQ(data->segment_lists().size(), 1u);
  EXPECT_EQ(data->segment_lists().at({3000, 17}).segments.size(), 1u);
}

TEST_F(BpcTest, LoadFailures) {
  struct Case {
    std::string name;
    std::string locidw;
    std::vector<double> words;
    std::string message;
  };
  // Nine words: MID 5, RADIUS 5 and three coefficients, then the trailer INIT 0, INTLEN 10, record
  // size 5 and record count 1. The variants below change one word, counting from the end for the
  // trailer.
  const auto good = type2_words(0.0, 10.0, {{{{1.0}, {2.0}, {3.0}}}});
  auto rsize_one = good;
  rsize_one[rsize_one.size() - 2] = 1.0;
  auto too_many = good;
  too_many.back() = 2.0;
  auto huge = good;
  // Converting a double beyond the integer range is undefined in C++, so the count must be limited
  // first; the expected message shows it held at 2^64 - 1.
  huge.back() = 1e300;
  auto nan_count = good;
  // A NaN count is expected to be treated as no records.
  nan_count.back() = std::nan("");
  const auto with_intlen = [&](double intlen) {
    auto words = good;
    words[words.size() - 3] = intlen;
    return words;
  };
  // With INIT -4 the record would also be off its interval, but the coverage message is expected,
  // so the summary's span must be checked before the records.
  const auto with_init = [&](double init) {
    auto words = good;
    words[words.size() - 4] = init;
    return words;
  };
  auto moved = good;
  // MID 6 with RADIUS 5 spans 1 to 11 s, while INIT and INTLEN place record 0 at 0 to 10 s.
  moved[0] = 6.0;
  const Case cases[] = {
      {"spk", "DAF/SPK", good, "Invalid Format: Expected DAF/PCK, got \"DAF/SPK \""},
      {"short", "DAF/PCK", {1.0, 2.0, 3.0}, "Invalid Format: PCK type 2 array has 3 words, fewer than its trailer of 4"},
      {"rsize", "DAF/PCK", rsize_one, "Invalid Format: PCK type 2 record size 1 is below 2"},
      {"many", "DAF/PCK", too_many,
       "Invalid Format: PCK type 2 segment announces 2 records of 5 words, but its array holds 5 words before the "
       "trailer"},
      {"huge", "DAF/PCK", huge,
       "Invalid Format: PCK type 2 segment announces 18446744073709551615 records of 5 words, but its array holds 5 "
       "words before the trailer"},
      {"none", "DAF/PCK", nan_count, "Invalid Format: PCK type 2 segment has no records"},
      {"intlen 0", "DAF/PCK", with_intlen(0.0), "Invalid Format: PCK type 2 interval length 0 s is not positive"},
      {"negative intlen", "DAF/PCK", with_intlen(-10.0),
       "Invalid Format: PCK type 2 interval length -10 s is not positive"},
      {"intlen NaN", "DAF/PCK", with_intlen(std::nan("")),
       "Invalid Format: PCK type 2 interval length nan s is not finite"},
      {"intlen inf", "DAF/PCK", with_intlen(HUGE_VAL), "Invalid Format: PCK type 2 interval length inf s is not finite"},
      // The one record spans [0, 10] s, as the summary does.
      {"init NaN", "DAF/PCK", with_init(std::nan("")), "Invalid Format: PCK type 2 segment start INIT nan s is not finite"},
      {"init 1e300", "DAF/PCK", with_init(1e300),
       "Invalid Format: PCK type 2 segment claims ET 0..10 s, beyond the ET 1e+300..1e+300 s that its 1 records of "
       "10 s from INIT cover"},
      {"init before the record", "DAF/PCK", with_init(-4.0),
       "Invalid Format: PCK type 2 segment claims ET 0..10 s, beyond the ET -4..6 s that its 1 records of 10 s from "
       "INIT cover"},
      {"record off its interval", "DAF/PCK", moved,
       "Invalid Format: PCK type 2 record 0 spans ET 1..11 s (MID 6, RADIUS 5), not the ET 0..10 s that INIT and "
       "INTLEN give it"},
  };
  for (const auto& c : cases) {
    const auto data = load({{0.0, 10.0, {3000, 17, 2}, c.words}}, c.locidw);
    ASSERT_FALSE(data.has_value()) << c.name;
    EXPECT_EQ(data.error().message(), c.message) << c.name;
  }
  // A summary that claims a hundred days past the record: the record's
  // polynomial would be extrapolated there.
  const auto past = load({{0.0, 10.0 + 100.0 * 86400.0, {3000, 17, 2}, good}}, "DAF/PCK");
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().message(),
            "Invalid Format: PCK type 2 segment claims ET 0..8640010 s, beyond the ET 0..10 s that its 1 records of "
            "10 s from INIT cover");
}

TEST_F(BpcTest, AppendKeepsTheOrderOfFiles) {
  const auto one = [](double v) { return type2_words(0.0, 10.0, {{{{v}, {v}, {v}}}}); };
  auto first = load({{0.0, 10.0, {3000, 17, 2}, one(1.0)}});
  auto second = load({{0.0, 10.0, {3000, 17, 2}, one(2.0)}, {0.0, 10.0, {31008, 1, 2}, one(3.0)}});
  ASSERT_TRUE(first.has_value() && second.has_value());
  // The second file's segments go behind those already held for the same pair, which gives the
  // file appended last priority where both cover an epoch.
  first->append(std::move(*second));
  ASSERT_EQ(first->segment_lists().size(), 2u);
  const auto& earth = first->segment_lists().at({3000, 17});
  // segments, start_et and end_et run in parallel, one entry per segment, so append has to extend
  // all three together.
  EXPECT_EQ(earth.segments.size(), 2u);
  EXPECT_EQ(earth.start_et.size(), 2u);
  EXPECT_EQ(earth.end_et.size(), 2u);
  EXPECT_EQ(first->orientation(3000, 17, mjd_from_et(5.0)).value()[0], 2.0);
  // This pair occurs only in the second file, so append must also create lists for new pairs.
  EXPECT_EQ(first->orientation(31008, 1, mjd_from_et(5.0)).value()[0], 3.0);
}

}  // namespace
}  // namespace vornalis
